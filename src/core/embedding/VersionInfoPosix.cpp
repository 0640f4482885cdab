// The program's version text on Linux: the version block in the executable's archive.
#include "VersionInfo.h"

#include "CResourceArchive.h"
#include "ExecutablePath.h"
#include "ResourceArchiveFormat.h"

namespace fmt = ResourceArchiveFormat;

QString GetFileVersionText(const QString& path)
{
    try {
        const CResourceArchive archive = CResourceArchive::Read(path);
        const ResourceEntry* entry = archive.Find(ResourceType::Version, VersionInfo::EntryName);
        if (!entry || entry->Size == 0)
            return {};
        const QByteArray block = archive.ReadEntry(*entry);
        const std::optional<QByteArray> translations = VersionInfo::QueryValue(block, u"\\VarFileInfo\\Translation");
        if (!translations || translations->size() < 4)
            return {};
        const auto* p = reinterpret_cast<const unsigned char*>(translations->constData());
        const QString lookup =
            QString::asprintf("\\StringFileInfo\\%04X%04X\\FileVersion", fmt::Get16(p), fmt::Get16(p + 2));
        return VersionInfo::QueryText(block, lookup).value_or(QString());
    } catch (...) {
        return {};
    }
}

QString GetProgramVersion()
{
    return GetFileVersionText(RunningExecutablePath());
}
