#include "CResourceArchiveUpdate.h"

#include "ResourceArchiveFormat.h"
#include "common/CException.h"
#include "common/ReplacementFile.h"

#include <QFile>

#include <zlib.h>

#include <algorithm>
#include <tuple>

namespace fmt = ResourceArchiveFormat;

namespace {

QString Prefix(const QString& path)
{
    return QStringLiteral("CResourceArchiveUpdate: %1: ").arg(path);
}

// Copies a range of one file into another in pieces of 1 MiB.
bool CopyRange(QFile& from, std::uint64_t offset, std::uint64_t size, CReplacementFile& to, QString& error)
{
    if (!from.seek(static_cast<qint64>(offset))) {
        error = from.errorString();
        return false;
    }
    constexpr qint64 Piece = 1 << 20;
    QByteArray buffer(static_cast<qsizetype>(std::min<std::uint64_t>(size, Piece)), Qt::Uninitialized);
    while (size > 0) {
        const qint64 want = static_cast<qint64>(std::min<std::uint64_t>(size, Piece));
        const qint64 n = from.read(buffer.data(), want);
        if (n <= 0) {
            error = QStringLiteral("the file ended early");
            return false;
        }
        if (!to.Write(QByteArrayView(buffer.constData(), n))) {
            error = to.ErrorString();
            return false;
        }
        size -= static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace

CResourceArchiveUpdate::CResourceArchiveUpdate(const QString& path) : m_archive(CResourceArchive::Read(path))
{
    if (m_archive.GetState() == CResourceArchive::State::Invalid)
        throw CException(QStringLiteral("CResourceArchiveUpdate: ") + m_archive.Error());
    for (const ResourceEntry& e : m_archive.Entries())
        m_entries.push_back({e, std::nullopt, {}});
}

CResourceArchiveUpdate::Pending& CResourceArchiveUpdate::Place(ResourceType type, const QString& name,
                                                               std::uint16_t language, std::uint64_t size)
{
    if (m_finished)
        throw CException(Prefix(Path()) + QStringLiteral("the update is finished"));
    if (name.isEmpty() || name.size() > static_cast<qsizetype>(fmt::MaxNameLength) || name.contains(QChar(0)))
        throw CException(Prefix(Path()) + QStringLiteral("resource name cannot be stored"));
    const QString stored = ResourceName(name);
    auto same = std::find_if(m_entries.begin(), m_entries.end(), [&](const Pending& p) {
        return p.Entry.Type == type && p.Entry.Language == language && p.Entry.Name == stored;
    });
    if (same == m_entries.end()) {
        if (m_entries.size() >= fmt::MaxEntries)
            throw CException(Prefix(Path()) + QStringLiteral("too many resource entries"));
        m_entries.push_back({});
        same = std::prev(m_entries.end());
    }
    *same = Pending{ResourceEntry{type, stored, language, 0, size}, std::nullopt, {}};
    return *same;
}

void CResourceArchiveUpdate::Add(ResourceType type, const QString& name, std::uint16_t language, QByteArray data)
{
    Place(type, name, language, static_cast<std::uint64_t>(data.size())).NewData = std::move(data);
}

void CResourceArchiveUpdate::AddStreamed(ResourceType type, const QString& name, std::uint16_t language,
                                         std::uint64_t size, EntryWriter writer)
{
    Place(type, name, language, size).Writer = std::move(writer);
}

void CResourceArchiveUpdate::Commit()
{
    if (m_finished)
        throw CException(Prefix(Path()) + QStringLiteral("the update is finished"));
    m_finished = true;
    const QString& path = Path();
    auto failed = [&path](const QString& reason) { return CException(Prefix(path) + reason); };

    QFile original(path);
    if (!original.open(QIODevice::ReadOnly))
        throw failed(original.errorString());
    if (static_cast<std::uint64_t>(original.size()) != m_archive.FileSize())
        throw failed(QStringLiteral("the file changed during the update"));

    std::sort(m_entries.begin(), m_entries.end(), [](const Pending& a, const Pending& b) {
        return std::make_tuple(static_cast<std::uint16_t>(a.Entry.Type), std::cref(a.Entry.Name), a.Entry.Language)
               < std::make_tuple(static_cast<std::uint16_t>(b.Entry.Type), std::cref(b.Entry.Name), b.Entry.Language);
    });

    // Written beside the file and renamed into its place; the rewritten executable
    // keeps its mode (it must stay runnable) and its owner.
    CReplacementFile out(path);
    if (!out.Open())
        throw failed(out.ErrorString());

    QString error;
    const std::uint64_t start = m_archive.ArchiveStart();
    if (!CopyRange(original, 0, start, out, error))
        throw failed(error);

    QByteArray table;
    std::uint64_t offset = start;
    for (const Pending& p : m_entries) {
        if (p.NewData) {
            if (!out.Write(*p.NewData))
                throw failed(out.ErrorString());
        } else if (p.Writer) {
            const qint64 before = out.Written();
            const QString reason = p.Writer(out);
            if (!reason.isEmpty())
                throw failed(reason);
            if (static_cast<std::uint64_t>(out.Written() - before) != p.Entry.Size)
                throw failed(QStringLiteral("the entry's source changed during the update"));
        } else if (!CopyRange(original, p.Entry.Offset, p.Entry.Size, out, error)) {
            throw failed(error);
        }
        unsigned char record[fmt::RecordFixedSize];
        fmt::Put16(record, static_cast<std::uint16_t>(p.Entry.Type));
        fmt::Put16(record + 2, p.Entry.Language);
        fmt::Put16(record + 4, static_cast<std::uint16_t>(p.Entry.Name.size()));
        fmt::Put16(record + 6, 0);
        fmt::Put64(record + 8, offset);
        fmt::Put64(record + 16, p.Entry.Size);
        table.append(reinterpret_cast<const char*>(record), sizeof record);
        for (QChar c : p.Entry.Name) {
            unsigned char unit[2];
            fmt::Put16(unit, c.unicode());
            table.append(reinterpret_cast<const char*>(unit), 2);
        }
        offset += p.Entry.Size;
    }

    // An update that leaves no entries leaves no archive either.
    if (!m_entries.empty()) {
        unsigned char footer[fmt::FooterSize];
        std::memcpy(footer, fmt::Magic, sizeof fmt::Magic);
        fmt::Put32(footer + 8, fmt::FormatVersion);
        fmt::Put32(footer + 12, static_cast<std::uint32_t>(m_entries.size()));
        fmt::Put64(footer + 16, start);
        fmt::Put64(footer + 24, offset);
        fmt::Put64(footer + 32, static_cast<std::uint64_t>(table.size()));
        fmt::Put32(footer + 40, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(table.constData()),
                                                                 static_cast<uInt>(table.size()))));
        fmt::Put32(footer + 44, 0);
        table.append(reinterpret_cast<const char*>(footer), sizeof footer);
        if (!out.Write(table))
            throw failed(out.ErrorString());
    }
    if (!out.Commit())
        throw failed(out.ErrorString());
}
