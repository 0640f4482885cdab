#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// The resources of an executable. On Linux (CResourceArchivePosix.cpp) an archive
// appended to the executable file (the loader ignores trailing bytes, so the program
// runs unchanged); docs/resource-archive.md describes the format. On Windows
// (CResourceArchiveWindows.cpp) the executable's own PE resources. Entries have a type, a name stored in upper case and
// compared without case, a language and their bytes.

enum class ResourceType : std::uint16_t
{
    RawData = 10, // firmware packages and their names
    Version = 16, // the version block
};

struct ResourceEntry
{
    ResourceType Type = ResourceType::RawData;
    QString Name; // upper case
    std::uint16_t Language = 0;
    std::uint64_t Offset = 0; // of the bytes in the file
    std::uint64_t Size = 0;
};

// The name as stored: every UTF-16 code unit upper-cased on its own, so the length
// never changes.
QString ResourceName(const QString& name);

// A read-only view of one file's archive, taken when it is read. Reading never
// throws: a file without an archive has no entries, and an unreadable file or a
// damaged archive is reported by State() and Error() with no entries.
class CResourceArchive
{
public:
    enum class State
    {
        NoArchive, // readable file, no archive at its end
        Valid,
        Invalid, // unreadable file or damaged archive; Error() tells which
    };

    static CResourceArchive Read(const QString& path);

    State GetState() const { return m_state; }
    const QString& Error() const { return m_error; }
    const QString& Path() const { return m_path; }
    // Size of the file when it was read.
    std::uint64_t FileSize() const { return m_fileSize; }
    // Where the executable proper ends: the archive's first byte, or the file size.
    std::uint64_t ArchiveStart() const { return m_archiveStart; }

    // All entries, in ascending order of type, name (UTF-16 code units) and language.
    const std::vector<ResourceEntry>& Entries() const { return m_entries; }
    // The entries of one type, in ascending order of their names.
    std::vector<ResourceEntry> EntriesOfType(ResourceType type) const;
    // The entry of that type and name (case ignored) with the lowest language, or null.
    const ResourceEntry* Find(ResourceType type, const QString& name) const;
    const ResourceEntry* Find(ResourceType type, const QString& name, std::uint16_t language) const;

    // The entry's bytes; throws CException when the file cannot be read as it was.
    QByteArray ReadEntry(const ResourceEntry& entry) const;
    // A read-only device over the entry's bytes, open, at position 0; throws
    // CException when the file cannot be opened.
    std::unique_ptr<QIODevice> OpenEntry(const ResourceEntry& entry) const;

private:
    QString m_path;
    State m_state = State::NoArchive;
    QString m_error;
    std::uint64_t m_fileSize = 0;
    std::uint64_t m_archiveStart = 0;
    std::vector<ResourceEntry> m_entries;
};
