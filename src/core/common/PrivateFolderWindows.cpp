// Private folders on Windows, under the user's local application data folder
// (%LOCALAPPDATA%\KORVA). Each folder is checked through a handle to the folder
// itself, opened without following a reparse point, so a symbolic link or a junction
// someone planted under the name is refused, never followed: it must be a real
// folder owned by this user (or by the owner this user's token gives new objects,
// the Administrators group for an elevated administrator). A folder made here gets
// an access list of its own, not inherited: full control for this user, SYSTEM and
// the Administrators, nobody else.
#include "common/PrivateFolder.h"

#include "common/CException.h"
#include "common/WindowsApi.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <memory>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace {

QString Named(const QString& path)
{
    return QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(path));
}

[[noreturn]] void Refuse(const QString& path, const QString& why)
{
    throw CException(QStringLiteral("Cannot use the folder %1: %2").arg(Named(path), why), ErrorKind::OutputUnwritable);
}

[[noreturn]] void RefuseLink(const QString& path)
{
    Refuse(path, QStringLiteral("it is a link (a symbolic link or a junction), not a folder of your own; files are "
                                "kept only in a folder nobody else can change. Remove the link, then try again."));
}

struct HandleCloser
{
    void operator()(void* h) const
    {
        if (h && h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The process token's user and owner, copied out of the token.
struct TokenSids
{
    QByteArray User;  // TOKEN_USER
    QByteArray Owner; // TOKEN_OWNER

    PSID UserSid() const
    {
        return User.isEmpty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(User.data())->User.Sid;
    }
    PSID OwnerSid() const
    {
        return Owner.isEmpty() ? nullptr : reinterpret_cast<const TOKEN_OWNER*>(Owner.data())->Owner;
    }
};

QByteArray TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind)
{
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    if (size == 0)
        return {};
    QByteArray bytes(qsizetype(size), '\0');
    if (!::GetTokenInformation(token, kind, bytes.data(), size, &size))
        return {};
    return bytes;
}

const TokenSids& ThisUser()
{
    static const TokenSids sids = [] {
        TokenSids result;
        HANDLE token = nullptr;
        if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            result.User = TokenInformation(token, TokenUser);
            result.Owner = TokenInformation(token, TokenOwner);
            ::CloseHandle(token);
        }
        return result;
    }();
    return sids;
}

QString SidText(PSID sid)
{
    wchar_t* text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text))
        return QStringLiteral("an unknown account");
    const QString result = QString::fromWCharArray(text);
    ::LocalFree(text);
    return result;
}

// "DOMAIN\name (S-1-5-...)", or the SID alone when it names no account known here.
QString AccountName(PSID sid)
{
    if (!sid)
        return QStringLiteral("an unknown account");
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (!::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return SidText(sid);
    const QString account = domainSize > 0
                                ? QString::fromWCharArray(domain) + QLatin1Char('\\') + QString::fromWCharArray(name)
                                : QString::fromWCharArray(name);
    return QStringLiteral("%1 (%2)").arg(account, SidText(sid));
}

bool IsThisUsers(PSID owner)
{
    const TokenSids& me = ThisUser();
    return owner && ::IsValidSid(owner)
           && ((me.UserSid() && ::EqualSid(owner, me.UserSid()))
               || (me.OwnerSid() && ::EqualSid(owner, me.OwnerSid())));
}

// Opens what lies at the path itself: a reparse point is opened as such, not followed.
Handle OpenItself(const QString& path, DWORD access)
{
    HANDLE h =
        ::CreateFileW(WindowsPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// Makes one folder with an access list for this user, SYSTEM and the Administrators
// alone. Returns the error, ERROR_ALREADY_EXISTS when something is there.
DWORD MakePrivateFolder(const QString& path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const PSID user = ThisUser().UserSid();
    const QString sddl = QStringLiteral("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;%1)").arg(SidText(user));
    if (user) {
        const std::wstring text = sddl.toStdWString();
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor,
                                                                    nullptr))
            descriptor = nullptr;
    }
    // Without the user's SID the folder inherits the access list of its parent, the
    // user's own profile folder.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const BOOL made = ::CreateDirectoryW(WindowsPath(path).c_str(), descriptor ? &attributes : nullptr);
    const DWORD error = made ? ERROR_SUCCESS : ::GetLastError();
    if (descriptor)
        ::LocalFree(descriptor);
    return error;
}

// The folder the programs' state folders live in: %LOCALAPPDATA%\KORVA.
QString StateHome()
{
    QString base = qEnvironmentVariable("LOCALAPPDATA");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir::cleanPath(QDir::fromNativeSeparators(base)) + QStringLiteral("/KORVA");
}

} // namespace

void EnsurePrivateFolder(const QString& path)
{
    if (path.isEmpty() || QDir::isRelativePath(path))
        Refuse(path, QStringLiteral("it is not an absolute path."));
    const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const QString parent = QFileInfo(folder).absolutePath();
    if (!QDir().mkpath(parent))
        throw CException(
            QStringLiteral("Cannot make the folder %1: %2.").arg(Named(parent), WindowsErrorText(::GetLastError())),
            ErrorKind::OutputUnwritable);
    if (const DWORD error = MakePrivateFolder(folder); error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS)
        throw CException(QStringLiteral("Cannot make the folder %1: %2.").arg(Named(folder), WindowsErrorText(error)),
                         ErrorKind::OutputUnwritable);

    // A link by its name first (Wine shows a Unix symbolic link as a reparse point
    // only there), then the checks on the folder itself, whatever the path does
    // meanwhile.
    const DWORD named = ::GetFileAttributesW(WindowsPath(folder).c_str());
    if (named != INVALID_FILE_ATTRIBUTES && (named & FILE_ATTRIBUTE_REPARSE_POINT))
        RefuseLink(folder);
    const Handle handle = OpenItself(folder, READ_CONTROL | FILE_READ_ATTRIBUTES);
    if (!handle)
        Refuse(folder, WindowsErrorText(::GetLastError()) + QLatin1Char('.'));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info))
        Refuse(folder, WindowsErrorText(::GetLastError()) + QLatin1Char('.'));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        RefuseLink(folder);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        Refuse(folder, QStringLiteral("it is not a folder. Remove it, then try again."));

    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                         nullptr, nullptr, &descriptor);
    if (read != ERROR_SUCCESS)
        Refuse(folder, QStringLiteral("its owner cannot be read: %1.").arg(WindowsErrorText(read)));
    const bool mine = IsThisUsers(owner);
    const QString ownerName = mine ? QString() : AccountName(owner);
    ::LocalFree(descriptor);
    if (!mine)
        Refuse(folder, QStringLiteral("it belongs to %1, not to you (%2); another user may have made it to catch your "
                                      "files. Have it removed, then try again.")
                           .arg(ownerName, AccountName(ThisUser().UserSid())));
}

QString PrivateStateFolder(const QString& program)
{
    const QString folder = StateHome() + QLatin1Char('/') + program;
    EnsurePrivateFolder(folder);
    return folder;
}

QString UsableRuntimeDirectory()
{
    // Windows gives a session no folder of its own for running programs' files.
    return {};
}

QString PrivateRuntimeFolder()
{
    const QString folder = StateHome() + QStringLiteral("/runtime");
    EnsurePrivateFolder(folder);
    return folder;
}

void WriteNewPrivateFile(const QString& path, const QByteArray& bytes)
{
    auto failed = [&](DWORD error) {
        return CException(QStringLiteral("Cannot write %1: %2.").arg(Named(path), WindowsErrorText(error)),
                          ErrorKind::OutputUnwritable);
    };
    // CREATE_NEW fails on any name that exists, a link included; a link is never
    // written through.
    HANDLE h = ::CreateFileW(WindowsPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw failed(::GetLastError());
    DWORD error = ERROR_SUCCESS;
    for (qsizetype done = 0; done < bytes.size() && error == ERROR_SUCCESS;) {
        DWORD n = 0;
        const DWORD piece = DWORD(std::min<qsizetype>(bytes.size() - done, 1 << 30));
        if (!::WriteFile(h, bytes.constData() + done, piece, &n, nullptr))
            error = ::GetLastError();
        done += qsizetype(n);
    }
    if (error == ERROR_SUCCESS && !::FlushFileBuffers(h))
        error = ::GetLastError();
    if (!::CloseHandle(h) && error == ERROR_SUCCESS)
        error = ::GetLastError();
    if (error != ERROR_SUCCESS) {
        ::DeleteFileW(WindowsPath(path).c_str());
        throw failed(error);
    }
}

QByteArray ReadPrivateFile(const QString& path, qint64 maxBytes)
{
    const DWORD named = ::GetFileAttributesW(WindowsPath(path).c_str());
    if (named == INVALID_FILE_ATTRIBUTES || (named & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return {};
    const Handle handle = OpenItself(path, GENERIC_READ);
    if (!handle)
        return {};
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle.get(), &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return {};
    const qint64 size = (qint64(info.nFileSizeHigh) << 32) | qint64(info.nFileSizeLow);
    const qint64 start = size > maxBytes ? size - maxBytes : 0;
    LARGE_INTEGER offset{};
    offset.QuadPart = start;
    if (!::SetFilePointerEx(handle.get(), offset, nullptr, FILE_BEGIN))
        return {};
    QByteArray bytes(qsizetype(size - start), '\0');
    qsizetype got = 0;
    while (got < bytes.size()) {
        DWORD n = 0;
        const DWORD piece = DWORD(std::min<qsizetype>(bytes.size() - got, 1 << 30));
        if (!::ReadFile(handle.get(), bytes.data() + got, piece, &n, nullptr) || n == 0)
            break;
        got += qsizetype(n);
    }
    bytes.truncate(got);
    return bytes;
}
