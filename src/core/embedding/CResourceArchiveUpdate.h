#pragma once

#include "CResourceArchive.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// An update of a file's resource archive: begun on a file (its entries kept), entries
// added or replaced, then committed: the file is rewritten through a temporary file
// renamed into place, so it is either wholly updated or left as it was.
class CReplacementFile;

class CResourceArchiveUpdate
{
public:
    // Writes an entry's bytes, exactly the size announced, into the rewritten file at
    // commit time; returns empty text, or the reason it failed.
    using EntryWriter = std::function<QString(CReplacementFile& out)>;

    // Begins on the file at path. Throws CException when the file cannot be read or
    // carries a damaged archive.
    explicit CResourceArchiveUpdate(const QString& path);

    // Adds the entry, or replaces the one of the same type, name (case ignored) and
    // language. Throws CException for a name that cannot be stored (empty, longer
    // than 1024 UTF-16 code units, or holding a NUL) or after the commit.
    void Add(ResourceType type, const QString& name, std::uint16_t language, QByteArray data);
    // The same for an entry whose bytes are written at commit time, so that they are
    // never held in memory whole.
    void AddStreamed(ResourceType type, const QString& name, std::uint16_t language, std::uint64_t size,
                     EntryWriter writer);

    // Rewrites the file with the archive. Throws CException when it cannot, leaving
    // the file unchanged. The update is finished either way.
    void Commit();

    const QString& Path() const { return m_archive.Path(); }

private:
    struct Pending
    {
        ResourceEntry Entry;               // Offset/Size of the kept bytes in the file
        std::optional<QByteArray> NewData; // set for entries added by this update
        EntryWriter Writer;                // or this, for entries written at commit time
    };

    Pending& Place(ResourceType type, const QString& name, std::uint16_t language, std::uint64_t size);

    CResourceArchive m_archive;
    std::vector<Pending> m_entries;
    bool m_finished = false;
    std::shared_ptr<void> m_platform; // Windows (CResourceArchiveUpdateWindows.cpp): the pending update
};
