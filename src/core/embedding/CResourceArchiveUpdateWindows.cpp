// An update of the executable's PE resources on Windows: BeginUpdateResourceW when
// the update begins (the file's resources kept), UpdateResourceW for each entry, and
// EndUpdateResourceW to write the file. The system rewrites the file in place, so the
// update works on a copy beside it, which the commit moves over the file: the file is
// either wholly updated or left as it was. An update not committed is discarded.
#include "CResourceArchiveUpdate.h"

#include "common/CException.h"
#include "common/ReplacementFile.h"
#include "common/WindowsApi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <string>

#include <windows.h>

namespace {

// The longest name an entry may have, as in the Linux archive.
constexpr qsizetype MaxNameLength = 1024;

QString Prefix(const QString& path)
{
    return QStringLiteral("CResourceArchiveUpdate: %1: ").arg(path);
}

// The pending update: the copy it works on and the system's handle; both are
// discarded unless the update was committed.
struct UpdateHandle
{
    HANDLE Handle = nullptr;
    std::wstring Copy;
    ~UpdateHandle()
    {
        if (Handle)
            ::EndUpdateResourceW(Handle, TRUE);
        if (!Copy.empty())
            ::DeleteFileW(Copy.c_str());
    }
};

UpdateHandle& PendingUpdate(const std::shared_ptr<void>& platform)
{
    return *static_cast<UpdateHandle*>(platform.get());
}

} // namespace

CResourceArchiveUpdate::CResourceArchiveUpdate(const QString& path) : m_archive(CResourceArchive::Read(path))
{
    if (m_archive.GetState() == CResourceArchive::State::Invalid)
        throw CException(QStringLiteral("CResourceArchiveUpdate: ") + m_archive.Error());
    auto update = std::make_shared<UpdateHandle>();
    const QFileInfo file(path);
    for (int attempt = 0; attempt < 100 && update->Copy.empty(); ++attempt) {
        const QString name = QStringLiteral(".%1.%2.new")
                                 .arg(file.fileName())
                                 .arg(QRandomGenerator::global()->generate() & 0xFFFFFF, 6, 16, QLatin1Char('0'));
        const std::wstring copy = WindowsPath(file.dir().filePath(name));
        if (::CopyFileW(WindowsPath(path).c_str(), copy.c_str(), TRUE))
            update->Copy = copy;
        else if (::GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (update->Copy.empty())
        throw CException(Prefix(path) + QStringLiteral("cannot copy the file for the update: ")
                         + WindowsErrorText(::GetLastError()));
    update->Handle = ::BeginUpdateResourceW(update->Copy.c_str(), FALSE);
    if (!update->Handle)
        throw CException(Prefix(path) + QStringLiteral("cannot update the resources: ")
                         + WindowsErrorText(::GetLastError()));
    m_platform = std::move(update);
}

CResourceArchiveUpdate::Pending& CResourceArchiveUpdate::Place(ResourceType type, const QString& name,
                                                               std::uint16_t language, std::uint64_t size)
{
    if (m_finished)
        throw CException(Prefix(Path()) + QStringLiteral("the update is finished"));
    if (name.isEmpty() || name.size() > MaxNameLength || name.contains(QChar(0)))
        throw CException(Prefix(Path()) + QStringLiteral("resource name cannot be stored"));
    // The system keeps its own copy of the bytes once UpdateResourceW returns; they are
    // held here as well until the commit, which costs little and relies on nothing.
    m_entries.push_back(Pending{ResourceEntry{type, ResourceName(name), language, 0, size}, std::nullopt, {}});
    return m_entries.back();
}

void CResourceArchiveUpdate::Add(ResourceType type, const QString& name, std::uint16_t language, QByteArray data)
{
    // To the system an entry of no bytes means "delete the entry".
    if (data.isEmpty())
        throw CException(Prefix(Path()) + QStringLiteral("an empty entry cannot be stored in a Windows executable"));
    Pending& entry = Place(type, name, language, static_cast<std::uint64_t>(data.size()));
    entry.NewData = std::move(data);
    const std::wstring wideName = name.toStdWString();
    if (!::UpdateResourceW(PendingUpdate(m_platform).Handle, MAKEINTRESOURCEW(static_cast<std::uint16_t>(type)),
                           wideName.c_str(), language, entry.NewData->data(), DWORD(entry.NewData->size())))
        throw CException(Prefix(Path()) + QStringLiteral("cannot add ") + name + QStringLiteral(": ")
                         + WindowsErrorText(::GetLastError()));
}

void CResourceArchiveUpdate::AddStreamed(ResourceType type, const QString& name, std::uint16_t language,
                                         std::uint64_t size, EntryWriter writer)
{
    // A PE resource is handed to the system whole: the bytes are written to a
    // temporary file first, then read back.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw CException(Prefix(Path()) + scratch.errorString());
    const QString scratchPath = scratch.filePath(QStringLiteral("entry"));
    {
        CReplacementFile out(scratchPath);
        if (!out.Open())
            throw CException(Prefix(Path()) + out.ErrorString());
        const QString error = writer(out);
        if (!error.isEmpty())
            throw CException(Prefix(Path()) + error);
        if (static_cast<std::uint64_t>(out.Written()) != size)
            throw CException(Prefix(Path()) + QStringLiteral("an entry's writer wrote another size than announced"));
        if (!out.Commit())
            throw CException(Prefix(Path()) + out.ErrorString());
    }
    QFile in(scratchPath);
    if (!in.open(QIODevice::ReadOnly))
        throw CException(Prefix(Path()) + in.errorString());
    QByteArray data = in.readAll();
    in.close();
    if (static_cast<std::uint64_t>(data.size()) != size)
        throw CException(Prefix(Path()) + QStringLiteral("the entry could not be read back"));
    Add(type, name, language, std::move(data));
}

void CResourceArchiveUpdate::Commit()
{
    if (m_finished)
        throw CException(Prefix(Path()) + QStringLiteral("the update is finished"));
    m_finished = true;
    UpdateHandle& update = PendingUpdate(m_platform);
    HANDLE handle = update.Handle;
    update.Handle = nullptr;
    if (!::EndUpdateResourceW(handle, FALSE))
        throw CException(Prefix(Path()) + QStringLiteral("cannot write the resources: ")
                         + WindowsErrorText(::GetLastError()));
    if (!::MoveFileExW(update.Copy.c_str(), WindowsPath(Path()).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw CException(Prefix(Path()) + QStringLiteral("cannot replace the file: ")
                         + WindowsErrorText(::GetLastError()));
    update.Copy.clear();
}
