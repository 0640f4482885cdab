// What the resource archive does alike on every platform: names compared without
// case, and the entries looked up by type, name and language.
#include "CResourceArchive.h"

QString ResourceName(const QString& name)
{
    // QChar::toUpper maps one unit to one unit, whereas QString::toUpper may lengthen the text:
    // "ß" stays "ß" here but would become "SS" there. Stored names and searched names must both
    // pass through this function to match.
    QString upper = name;
    for (QChar& c : upper)
        c = c.toUpper();
    return upper;
}

std::vector<ResourceEntry> CResourceArchive::EntriesOfType(ResourceType type) const
{
    std::vector<ResourceEntry> result;
    for (const ResourceEntry& e : m_entries)
        if (e.Type == type)
            result.push_back(e);
    return result;
}

const ResourceEntry* CResourceArchive::Find(ResourceType type, const QString& name) const
{
    // The returned pointer refers into m_entries and lasts only as long as this archive object
    // keeps that list.
    const QString stored = ResourceName(name);
    for (const ResourceEntry& e : m_entries)
        if (e.Type == type && e.Name == stored)
            return &e;
    return nullptr;
}

const ResourceEntry* CResourceArchive::Find(ResourceType type, const QString& name, std::uint16_t language) const
{
    const QString stored = ResourceName(name);
    for (const ResourceEntry& e : m_entries)
        if (e.Type == type && e.Language == language && e.Name == stored)
            return &e;
    return nullptr;
}
