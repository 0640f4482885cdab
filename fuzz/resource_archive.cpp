// An executable's resource archive from a file: the archive read, every entry
// listed and read, the firmware store's list and packages, the version text, an
// update that adds an entry and commits (the entries kept must read back the same),
// and the version block reader on the raw bytes.
//
// The table's CRC stops almost every mutation at the footer, so each input is also
// tried with the CRC the footer should carry.

#include "FuzzSupport.h"

#include "common/CException.h"
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CResourceArchive.h"
#include "embedding/CResourceArchiveUpdate.h"
#include "embedding/ResourceArchiveFormat.h"
#include "embedding/VersionInfo.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

namespace fmt = ResourceArchiveFormat;

namespace {

using fuzz::Check;

// The input with the table CRC its footer should have, or empty when the footer
// names no table inside the file or already has it right.
QByteArray WithTableCrc(const QByteArray& bytes)
{
    if (std::size_t(bytes.size()) < fmt::FooterSize)
        return {};
    auto* footer = reinterpret_cast<const unsigned char*>(bytes.constData()) + bytes.size() - fmt::FooterSize;
    if (std::memcmp(footer, fmt::Magic, sizeof fmt::Magic) != 0)
        return {};
    const std::uint64_t footerOffset = std::uint64_t(bytes.size()) - fmt::FooterSize;
    const std::uint64_t tableOffset = fmt::Get64(footer + 24);
    const std::uint64_t tableSize = fmt::Get64(footer + 32);
    if (tableSize > footerOffset || tableOffset > footerOffset - tableSize)
        return {};
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.constData()) + tableOffset, static_cast<uInt>(tableSize)));
    if (crc == fmt::Get32(footer + 40))
        return {};
    QByteArray fixed(bytes.constData(), bytes.size());
    fmt::Put32(reinterpret_cast<unsigned char*>(fixed.data()) + footerOffset + 40, crc);
    return fixed;
}

using EntryKey = std::tuple<std::uint16_t, QString, std::uint16_t>;

void ReadFile(const QByteArray& bytes)
{
    const QString path = fuzz::ScratchFile(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                           std::size_t(bytes.size()), QStringLiteral(".exe"));
    const CResourceArchive archive = CResourceArchive::Read(path);
    Check(archive.GetState() == CResourceArchive::State::Valid || archive.Entries().empty(),
          "entries of an archive that is not valid");
    Check(archive.ArchiveStart() <= archive.FileSize(), "archive starts beyond the file");

    std::map<EntryKey, QByteArray> contents;
    for (const ResourceEntry& e : archive.Entries()) {
        Check(e.Offset >= archive.ArchiveStart() && e.Size <= archive.FileSize() - e.Offset, "entry outside the file");
        const QByteArray data = archive.ReadEntry(e); // the file is as it was read: must not fail
        Check(std::uint64_t(data.size()) == e.Size, "entry read short");
        contents[{std::uint16_t(e.Type), e.Name, e.Language}] = data;
        Check(archive.Find(e.Type, e.Name) != nullptr, "listed entry not found");
    }

    CFirmwareEmbedding store(fuzz::StorePassphrase(), path);
    store.GetFirmwareList();
    for (const ResourceEntry& e : archive.EntriesOfType(ResourceType::RawData)) {
        if (!e.Name.startsWith(QLatin1String("FW")))
            continue;
        // The store takes the name's entry of the lowest language.
        const ResourceEntry* first = archive.Find(ResourceType::RawData, e.Name);
        const auto package = store.GetFirmwareStream(e.Name.mid(2));
        Check(first && package->pos() == 0 && std::uint64_t(package->size()) == first->Size, "package of another size");
    }
    GetFileVersionText(path);

    if (archive.GetState() == CResourceArchive::State::Invalid)
        return;
    const EntryKey added{std::uint16_t(ResourceType::RawData), QStringLiteral("FUZZ"), 0};
    CResourceArchiveUpdate update(path);
    update.Add(ResourceType::RawData, QStringLiteral("fuzz"), 0, QByteArray("added"));
    update.Commit();
    const CResourceArchive updated = CResourceArchive::Read(path);
    Check(updated.GetState() == CResourceArchive::State::Valid, "an update left no valid archive");
    Check(updated.ArchiveStart() == archive.ArchiveStart(), "an update moved the archive start");
    contents[added] = QByteArray("added");
    Check(updated.Entries().size() == contents.size(), "an update changed the entry count");
    for (const ResourceEntry& e : updated.Entries()) {
        const auto it = contents.find({std::uint16_t(e.Type), e.Name, e.Language});
        Check(it != contents.end() && updated.ReadEntry(e) == it->second, "an update changed an entry");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = fuzz::Bytes(data, size);
    // The version block reader on its own, over the bytes as a block.
    const auto translations = VersionInfo::QueryValue(bytes, u"\\VarFileInfo\\Translation");
    VersionInfo::QueryText(bytes, u"\\StringFileInfo\\0C0904E4\\FileVersion");
    if (translations && translations->size() >= 4)
        VersionInfo::QueryText(bytes, u"\\StringFileInfo");

    try {
        ReadFile(bytes);
        const QByteArray fixed = WithTableCrc(bytes);
        if (!fixed.isEmpty())
            ReadFile(fixed);
    } catch (const CException& e) {
        // Reading a file that has not changed since it was read must not fail.
        std::fprintf(stderr, "resource_archive: unexpected error: %s\n", e.what());
        std::abort();
    }
    return 0;
}
