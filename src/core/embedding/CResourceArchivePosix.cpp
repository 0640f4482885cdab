#include "CResourceArchive.h"

#include "ResourceArchiveFormat.h"
#include "common/CException.h"

#include <QFile>

#include <zlib.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace fmt = ResourceArchiveFormat;

namespace {

// A read-only window on a range of a file; reports an error when the file has become
// shorter than the range, never reading outside it.
class CFileRangeDevice : public QIODevice
{
public:
    CFileRangeDevice(const QString& path, std::uint64_t start, std::uint64_t size)
        : m_file(path), m_start(start), m_size(size)
    {}

    bool OpenRange()
    {
        if (!m_file.open(QIODevice::ReadOnly)) {
            setErrorString(m_file.errorString());
            return false;
        }
        return open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return static_cast<qint64>(m_size); }

    bool seek(qint64 pos) override
    {
        if (pos < 0 || static_cast<std::uint64_t>(pos) > m_size)
            return false;
        return QIODevice::seek(pos);
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const std::uint64_t pos = static_cast<std::uint64_t>(QIODevice::pos());
        const std::uint64_t left = pos < m_size ? m_size - pos : 0;
        const qint64 want = static_cast<qint64>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(maxSize)));
        if (want == 0)
            return 0;
        if (!m_file.seek(static_cast<qint64>(m_start + pos))) {
            setErrorString(m_file.errorString());
            return -1;
        }
        qint64 done = 0;
        while (done < want) {
            const qint64 n = m_file.read(data + done, want - done);
            if (n <= 0) {
                setErrorString(QStringLiteral("The file ended before the resource entry."));
                return -1;
            }
            done += n;
        }
        return done;
    }

    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QFile m_file;
    std::uint64_t m_start;
    std::uint64_t m_size;
};

bool ReadExactly(QFile& file, std::uint64_t offset, char* data, std::uint64_t size)
{
    if (!file.seek(static_cast<qint64>(offset)))
        return false;
    std::uint64_t done = 0;
    while (done < size) {
        const qint64 n = file.read(data + done, static_cast<qint64>(size - done));
        if (n <= 0)
            return false;
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

auto OrderKey(const ResourceEntry& e)
{
    return std::make_tuple(static_cast<std::uint16_t>(e.Type), std::cref(e.Name), e.Language);
}

} // namespace

CResourceArchive CResourceArchive::Read(const QString& path)
{
    CResourceArchive archive;
    archive.m_path = path;
    auto fail = [&archive](const QString& reason) {
        archive.m_state = State::Invalid;
        archive.m_error = reason;
        archive.m_entries.clear();
        return archive;
    };
    auto damaged = [&](const char* reason) {
        return fail(QStringLiteral("%1: damaged resource archive: %2").arg(path, QString::fromUtf8(reason)));
    };

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("%1: %2").arg(path, file.errorString()));
    const qint64 fileSize = file.size();
    if (fileSize < 0)
        return fail(QStringLiteral("%1: cannot tell the file size").arg(path));
    archive.m_fileSize = static_cast<std::uint64_t>(fileSize);
    archive.m_archiveStart = archive.m_fileSize;
    if (archive.m_fileSize < fmt::FooterSize)
        return archive;

    unsigned char footer[fmt::FooterSize];
    const std::uint64_t footerOffset = archive.m_fileSize - fmt::FooterSize;
    if (!ReadExactly(file, footerOffset, reinterpret_cast<char*>(footer), fmt::FooterSize))
        return fail(QStringLiteral("%1: %2").arg(path, file.errorString()));
    if (std::memcmp(footer, fmt::Magic, sizeof fmt::Magic) != 0)
        return archive;

    const std::uint32_t version = fmt::Get32(footer + 8);
    const std::uint32_t count = fmt::Get32(footer + 12);
    const std::uint64_t start = fmt::Get64(footer + 16);
    const std::uint64_t tableOffset = fmt::Get64(footer + 24);
    const std::uint64_t tableSize = fmt::Get64(footer + 32);
    const std::uint32_t tableCrc = fmt::Get32(footer + 40);
    if (version != fmt::FormatVersion)
        return fail(QStringLiteral("%1: unsupported resource archive format version %2").arg(path).arg(version));
    if (fmt::Get32(footer + 44) != 0)
        return damaged("reserved footer field is not zero");
    if (count > fmt::MaxEntries || tableSize > fmt::MaxTableSize)
        return damaged("table too large");
    if (tableSize > footerOffset || tableOffset != footerOffset - tableSize)
        return damaged("table does not end at the footer");
    if (start > tableOffset)
        return damaged("archive start beyond the table");
    if (tableSize < std::uint64_t{count} * fmt::RecordFixedSize)
        return damaged("table too small for its entries");

    QByteArray table(static_cast<qsizetype>(tableSize), Qt::Uninitialized);
    if (!ReadExactly(file, tableOffset, table.data(), tableSize))
        return fail(QStringLiteral("%1: %2").arg(path, file.errorString()));
    if (crc32(0, reinterpret_cast<const Bytef*>(table.constData()), static_cast<uInt>(table.size())) != tableCrc)
        return damaged("table checksum mismatch");

    const auto* p = reinterpret_cast<const unsigned char*>(table.constData());
    std::uint64_t at = 0;
    std::vector<ResourceEntry> entries;
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (tableSize - at < fmt::RecordFixedSize)
            return damaged("entry record beyond the table");
        const unsigned char* r = p + at;
        ResourceEntry e;
        e.Type = static_cast<ResourceType>(fmt::Get16(r));
        e.Language = fmt::Get16(r + 2);
        const std::uint16_t nameLength = fmt::Get16(r + 4);
        if (fmt::Get16(r + 6) != 0)
            return damaged("reserved entry field is not zero");
        e.Offset = fmt::Get64(r + 8);
        e.Size = fmt::Get64(r + 16);
        at += fmt::RecordFixedSize;
        if (nameLength == 0 || nameLength > fmt::MaxNameLength)
            return damaged("entry name length out of range");
        if (tableSize - at < 2u * nameLength)
            return damaged("entry name beyond the table");
        QString name(nameLength, Qt::Uninitialized);
        for (std::uint16_t k = 0; k < nameLength; ++k)
            name[k] = QChar(fmt::Get16(p + at + 2u * k));
        at += 2u * nameLength;
        if (name.contains(QChar(0)) || name != ResourceName(name))
            return damaged("entry name not in stored form");
        e.Name = std::move(name);
        if (e.Offset < start || e.Offset > tableOffset || e.Size > tableOffset - e.Offset)
            return damaged("entry data outside the archive");
        entries.push_back(std::move(e));
    }
    if (at != tableSize)
        return damaged("table size does not match its entries");

    std::vector<const ResourceEntry*> byOffset;
    byOffset.reserve(entries.size());
    for (const ResourceEntry& e : entries)
        byOffset.push_back(&e);
    std::sort(byOffset.begin(), byOffset.end(),
              [](const ResourceEntry* a, const ResourceEntry* b) { return a->Offset < b->Offset; });
    for (std::size_t i = 1; i < byOffset.size(); ++i)
        if (byOffset[i - 1]->Offset + byOffset[i - 1]->Size > byOffset[i]->Offset)
            return damaged("entries overlap");

    std::sort(entries.begin(), entries.end(),
              [](const ResourceEntry& a, const ResourceEntry& b) { return OrderKey(a) < OrderKey(b); });
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (OrderKey(entries[i - 1]) == OrderKey(entries[i]))
            return damaged("duplicate entry");

    archive.m_state = State::Valid;
    archive.m_archiveStart = start;
    archive.m_entries = std::move(entries);
    return archive;
}

QByteArray CResourceArchive::ReadEntry(const ResourceEntry& entry) const
{
    std::unique_ptr<QIODevice> device = OpenEntry(entry);
    QByteArray bytes(static_cast<qsizetype>(entry.Size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 n = device->read(bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw CException(QStringLiteral("CResourceArchive: %1: %2").arg(m_path, device->errorString()));
        done += n;
    }
    return bytes;
}

std::unique_ptr<QIODevice> CResourceArchive::OpenEntry(const ResourceEntry& entry) const
{
    auto device = std::make_unique<CFileRangeDevice>(m_path, entry.Offset, entry.Size);
    if (!device->OpenRange())
        throw CException(QStringLiteral("CResourceArchive: %1: %2").arg(m_path, device->errorString()));
    return device;
}
