// The executable's resources on Windows: its PE resources, read through the loader
// (the file mapped as data, never run). Only raw-data entries are listed; their
// bytes are read afresh from the file whenever they are asked for.
#include "CResourceArchive.h"

#include "common/CException.h"
#include "common/WindowsApi.h"

#include <QBuffer>
#include <QFileInfo>

#include <algorithm>
#include <tuple>

#include <windows.h>

namespace {

// The file loaded as a data file: its resources can be found, nothing of it runs.
class CDataModule
{
public:
    explicit CDataModule(const QString& path)
        : m_module(::LoadLibraryExW(WindowsPath(path).c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))
    {
        if (!m_module)
            m_error = ::GetLastError();
    }
    ~CDataModule()
    {
        if (m_module)
            ::FreeLibrary(m_module);
    }
    CDataModule(const CDataModule&) = delete;
    CDataModule& operator=(const CDataModule&) = delete;

    HMODULE Handle() const { return m_module; }
    DWORD Error() const { return m_error; }

private:
    HMODULE m_module;
    DWORD m_error = 0;
};

const wchar_t* TypeId(ResourceType type)
{
    return MAKEINTRESOURCEW(static_cast<std::uint16_t>(type));
}

struct Found
{
    std::vector<std::wstring> Names;
    std::vector<WORD> Languages;
};

BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param)
{
    // Entries with a numeric identifier are not packages.
    if (!IS_INTRESOURCE(name))
        reinterpret_cast<Found*>(param)->Names.emplace_back(name);
    return TRUE;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param)
{
    reinterpret_cast<Found*>(param)->Languages.push_back(language);
    return TRUE;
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
    const QFileInfo info(path);
    if (!info.isFile()) {
        archive.m_state = State::Invalid;
        archive.m_error = path + QStringLiteral(": ")
                          + (info.exists() ? QStringLiteral("not a regular file") : QStringLiteral("No such file"));
        return archive;
    }
    archive.m_fileSize = static_cast<std::uint64_t>(info.size());
    archive.m_archiveStart = archive.m_fileSize;

    const CDataModule module(path);
    if (!module.Handle()) {
        archive.m_state = State::Invalid;
        archive.m_error = path + QStringLiteral(": ") + WindowsErrorText(module.Error());
        return archive;
    }
    Found names;
    if (!::EnumResourceNamesW(module.Handle(), TypeId(ResourceType::RawData), CollectName,
                              reinterpret_cast<LONG_PTR>(&names))) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_RESOURCE_TYPE_NOT_FOUND || error == ERROR_RESOURCE_DATA_NOT_FOUND
            || error == ERROR_RESOURCE_NAME_NOT_FOUND || error == ERROR_RESOURCE_ENUM_USER_STOP)
            return archive; // no raw-data entries: nothing to list
        archive.m_state = State::Invalid;
        archive.m_error = path + QStringLiteral(": ") + WindowsErrorText(error);
        return archive;
    }
    std::vector<ResourceEntry> entries;
    for (const std::wstring& name : names.Names) {
        Found languages;
        ::EnumResourceLanguagesW(module.Handle(), TypeId(ResourceType::RawData), name.c_str(), CollectLanguage,
                                 reinterpret_cast<LONG_PTR>(&languages));
        for (WORD language : languages.Languages) {
            HRSRC resource = ::FindResourceExW(module.Handle(), TypeId(ResourceType::RawData), name.c_str(), language);
            if (!resource)
                continue;
            entries.push_back(ResourceEntry{ResourceType::RawData, ResourceName(QString::fromStdWString(name)),
                                            language, 0, ::SizeofResource(module.Handle(), resource)});
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const ResourceEntry& a, const ResourceEntry& b) { return OrderKey(a) < OrderKey(b); });
    archive.m_state = State::Valid;
    archive.m_entries = std::move(entries);
    return archive;
}

QByteArray CResourceArchive::ReadEntry(const ResourceEntry& entry) const
{
    const auto fail = [&](const QString& reason) {
        return CException(QStringLiteral("CResourceArchive: %1: %2").arg(m_path, reason));
    };
    const CDataModule module(m_path);
    if (!module.Handle())
        throw fail(WindowsErrorText(module.Error()));
    const std::wstring name = entry.Name.toStdWString();
    HRSRC resource = ::FindResourceExW(module.Handle(), TypeId(entry.Type), name.c_str(), entry.Language);
    HGLOBAL loaded = resource ? ::LoadResource(module.Handle(), resource) : nullptr;
    const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
    if (!bytes)
        throw fail(WindowsErrorText(::GetLastError()));
    const DWORD size = ::SizeofResource(module.Handle(), resource);
    if (size != entry.Size)
        throw fail(QStringLiteral("the resource changed since it was listed"));
    return QByteArray(static_cast<const char*>(bytes), static_cast<qsizetype>(size));
}

std::unique_ptr<QIODevice> CResourceArchive::OpenEntry(const ResourceEntry& entry) const
{
    auto device = std::make_unique<QBuffer>();
    device->setData(ReadEntry(entry));
    device->open(QIODevice::ReadOnly);
    return device;
}
