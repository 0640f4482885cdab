// The per-user folders and the per-device lock on Windows: the folders under
// %LOCALAPPDATA%\KORVA are this user's, links and files under their names are refused;
// a device's lock admits one job on the PC, names its holder to the job it refuses,
// and is dropped by the system when its holder's process is killed.
#include "commission/DeviceLock.h"
#include "common/CException.h"
#include "common/OutputFile.h"
#include "common/PrivateFolder.h"
#include "common/WindowsApi.h"

#include "ErrorText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace {

// Exercises folder, file and lock functions against the running system and compares the outcome
// with what Windows reports. SecurityOf and ThisUserSid turn owners and access lists into SID
// text, so plain string comparison is enough, while RefusalOf and KindOf turn a raised error into
// a value. State folder, runtime folder and locks are tested in the user's actual %LOCALAPPDATA%;
// the refusals are tested on temporary directories. Where the system cannot set up a foreign owner
// or a link, that test is skipped instead of failed. The last test runs this program a second time
// to get a lock holder it can kill.
QString LocalAppData()
{
    // Forward slashes match the paths the tests build by appending "/KORVA/...". An unset variable
    // gives an empty string, which the first test rules out before comparing.
    return QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
}

QString RefusalOf(const QString& folder)
{
    return ErrorOf([&] { EnsurePrivateFolder(folder); });
}

// The owner's SID and the access list's entries of a file or folder, as text.
struct Security
{
    // Empty when the security of the path could not be read.
    QString Owner;
    // True when the access list is cut off from entries inherited from the parent folder.
    bool Protected = false;
    // Kept in the list's own order, so a comparison with a QStringList checks order and count as
    // well.
    QStringList Allowed; // the SIDs with an access-allowed entry
};

// A failed query returns the default Security, with no owner and no entries, so a comparison with
// an expected SID fails instead of passing by accident.
Security SecurityOf(const QString& path)
{
    Security result;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring native = WindowsPath(path);
    // The owner and dacl pointers returned here point into the descriptor. They are not freed on
    // their own, and the descriptor may be freed only after the last entry has been read.
    if (::GetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return result;
    // The system allocates the SID text with LocalAlloc, so it is copied into a QString before
    // LocalFree. A null or invalid SID gives an empty string.
    auto text = [](PSID sid) {
        wchar_t* s = nullptr;
        if (!sid || !::ConvertSidToStringSidW(sid, &s))
            return QString();
        const QString t = QString::fromWCharArray(s);
        ::LocalFree(s);
        return t;
    };
    result.Owner = text(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityDescriptorControl(descriptor, &control, &revision))
        result.Protected = (control & SE_DACL_PROTECTED) != 0;
    // A null access list, which to Windows means access for everyone, leaves Allowed empty just as
    // a list without entries does.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        // Entries of other types, such as denials, are passed over. SidStart is the first part of
        // a SID stored inside the entry itself, so its address serves as the SID pointer.
        if (::GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE)
            result.Allowed << text(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    }
    ::LocalFree(descriptor);
    return result;
}

QString ThisUserSid()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    // Receives a TOKEN_USER followed by the SID it points to. A SID takes at most 68 bytes, so 512
    // leaves ample room, and the SID must be converted while this buffer is alive.
    char buffer[512];
    DWORD size = 0;
    QString result;
    if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        wchar_t* s = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &s)) {
            result = QString::fromWCharArray(s);
            ::LocalFree(s);
        }
    }
    ::CloseHandle(token);
    return result;
}

// Whether the file system keeps a folder's own access list: a folder made with an
// access list for the Administrators alone reads back so.
bool KeepsAccessLists()
{
    QTemporaryDir dir;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The text describes a protected list (D:P) with one entry that allows (A) full file access
    // (FA) to the built-in Administrators (BA).
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BA)", SDDL_REVISION_1, &descriptor,
                                                                nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const QString probe = dir.filePath("probe");
    // The list is given at creation, so the folder does not start with entries inherited from the
    // temporary directory.
    const bool made = ::CreateDirectoryW(WindowsPath(probe).c_str(), &attributes);
    ::LocalFree(descriptor);
    // S-1-5-32-544 is the SID that BA stands for. Additional entries, or a folder that could not
    // be made, count as not keeping access lists.
    return made && SecurityOf(probe).Allowed == QStringList{"S-1-5-32-544"};
}

TEST(WindowsPrivateFolder, TheFoldersAreTheUsersOwnUnderLocalAppData)
{
    ASSERT_FALSE(LocalAppData().isEmpty());
    const QString state = PrivateStateFolder(QStringLiteral("zelkctl"));
    EXPECT_EQ(state, LocalAppData() + QStringLiteral("/KORVA/zelkctl"));
    const QString runtime = PrivateRuntimeFolder();
    EXPECT_EQ(runtime, LocalAppData() + QStringLiteral("/KORVA/runtime"));
    // On Windows there is no separate runtime directory to use; the runtime folder lies under the
    // local application data instead.
    EXPECT_EQ(UsableRuntimeDirectory(), QString());
    EXPECT_TRUE(QFileInfo(state).isDir());

    // Made with an access list of its own: this user, SYSTEM and the Administrators
    // (where the file system keeps access lists: Wine's often gives every file the
    // same one).
    const Security made = SecurityOf(runtime);
    EXPECT_EQ(made.Owner, ThisUserSid());
    if (KeepsAccessLists()) {
        EXPECT_TRUE(made.Protected);
        // S-1-5-18 is SYSTEM and S-1-5-32-544 the Administrators. The order matters here, so a
        // change in how the list is built must keep it.
        EXPECT_EQ(made.Allowed, (QStringList{"S-1-5-18", "S-1-5-32-544", ThisUserSid()}));
    }

    // Asked again, the folder as it is is accepted.
    EXPECT_NO_THROW(EnsurePrivateFolder(runtime));
    // The same folder spelled with backslashes has to pass too.
    EXPECT_NO_THROW(EnsurePrivateFolder(QDir::toNativeSeparators(runtime)));
}

TEST(WindowsPrivateFolder, WhatIsNoFolderOfTheUsersIsRefused)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(RefusalOf(dir.filePath("file")),
              QStringLiteral("Cannot use the folder \"%1\": it is not a folder. Remove it, then try again.")
                  .arg(QDir::toNativeSeparators(dir.filePath("file"))));
    // This path is refused for its form: it depends on the current directory, so it names no fixed
    // folder.
    EXPECT_TRUE(RefusalOf("relative\\state").contains("it is not an absolute path"));
}

// A folder another account owns, as one made first by another user of the PC.
TEST(WindowsPrivateFolder, AFolderAnotherAccountOwnsIsRefused)
{
    QTemporaryDir dir;
    const QString other = dir.filePath("other");
    ASSERT_TRUE(QDir().mkdir(other));
    PSID users = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-545", &users)); // BUILTIN\Users
    // SetNamedSecurityInfoW takes a writable string, hence the copy that is not const.
    std::wstring native = WindowsPath(other);
    const DWORD given = ::SetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users,
                                                nullptr, nullptr, nullptr);
    ::LocalFree(users);
    // Giving a folder away usually needs a privilege. The owner is also read back, because a
    // reported success alone does not prove that the owner changed.
    if (given != ERROR_SUCCESS || SecurityOf(other).Owner != QStringLiteral("S-1-5-32-545"))
        GTEST_SKIP() << "this system does not let a folder be given to another account (" << given << ")";
    const QString refused = RefusalOf(other);
    // The message is checked in pieces because the account name between them varies with the
    // language of Windows, while the SID does not.
    EXPECT_TRUE(refused.startsWith(
        QStringLiteral("Cannot use the folder \"%1\": it belongs to ").arg(QDir::toNativeSeparators(other))))
        << refused.toStdString();
    EXPECT_TRUE(refused.contains("(S-1-5-32-545), not to you (")) << refused.toStdString();
    EXPECT_TRUE(refused.endsWith("another user may have made it to catch your files. Have it removed, then try again."))
        << refused.toStdString();
}

TEST(WindowsPrivateFolder, ALinkUnderTheFoldersNameIsRefusedNeverFollowed)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkdir(target));
    const QString link = dir.filePath("zelkctl");
    // The second flag lets an account without administrator rights make the link when developer
    // mode is on.
    if (!::CreateSymbolicLinkW(WindowsPath(link).c_str(), WindowsPath(target).c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "no symbolic links here (" << ::GetLastError() << ")";
    // Wine answers as if it had made the link (its runs plant a Unix link instead).
    if (::GetFileAttributesW(WindowsPath(link).c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "the system made no symbolic link";
    const QString refused = RefusalOf(link);
    EXPECT_TRUE(refused.contains("it is a link (a symbolic link or a junction), not a folder of your own"))
        << refused.toStdString();
    // Nothing was created through the link before the refusal.
    EXPECT_TRUE(QDir(target).isEmpty());
}

TEST(WindowsPrivateFolder, NewFilesAreNeverWrittenOverAndReadsKeepTheEnd)
{
    const QString folder = PrivateStateFolder(QStringLiteral("zelkctl"));
    const QString path = folder + QStringLiteral("/failed-1.txt");
    WriteNewPrivateFile(path, "10.0.0.5\r\n10.0.0.6\r\n");
    EXPECT_EQ(ReadPrivateFile(path, 1000), QByteArray("10.0.0.5\r\n10.0.0.6\r\n"));
    // Each line is 8 characters plus CR and LF, 10 bytes in all. A limit of 10 on the 20-byte file
    // therefore drops the first line and returns the second.
    EXPECT_EQ(ReadPrivateFile(path, 10), QByteArray("10.0.0.6\r\n"));
    const QString again = ErrorOf([&] { WriteNewPrivateFile(path, "other"); });
    EXPECT_TRUE(again.startsWith(QStringLiteral("Cannot write \"%1\": ").arg(QDir::toNativeSeparators(path))))
        << again.toStdString();
    // The system's error text may already end with a full stop, so the message must not add
    // another.
    EXPECT_FALSE(again.endsWith("..")) << again.toStdString();
    EXPECT_EQ(ReadPrivateFile(path, 1000), QByteArray("10.0.0.5\r\n10.0.0.6\r\n"));
    // A folder, like the missing file below, reads as empty instead of raising an error.
    EXPECT_EQ(ReadPrivateFile(folder, 1000), QByteArray());
    EXPECT_EQ(ReadPrivateFile(folder + QStringLiteral("/none.txt"), 1000), QByteArray());
}

TEST(WindowsOutputStream, AFileIsEmptiedAndWrittenAFolderIsRefused)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("zelkctl.log");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // The old text is longer on purpose: if the file were overwritten without being emptied,
        // its tail would remain after "new".
        old.write("an older run's log, longer than the new one\n");
    }
    {
        // The stream lives only in this block, so it is closed before the file is read back.
        const auto log = OpenOutputStream(QStringLiteral("zelkctl --log"), path);
        log->write("new\n");
    }
    QFile read(path);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), QByteArray("new\n"));
    const QString refused = ErrorOf([&] { OpenOutputStream(QStringLiteral("zelkctl --log"), dir.path()); });
    EXPECT_TRUE(refused.startsWith(
        QStringLiteral("zelkctl --log: Cannot write \"%1\": ").arg(QDir::toNativeSeparators(dir.path()))))
        << refused.toStdString();
}

// The kind of the error a call raises, or nothing.
std::optional<ErrorKind> KindOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const CException& e) {
        // Only CException is turned into a value; an exception of another type passes through and
        // fails the test.
        return e.Kind();
    }
    return std::nullopt;
}

TEST(WindowsDeviceLock, OneHolderPerAddressEvenWithinOneProcess)
{
    {
        // The lock lasts as long as this object, so the refusals below must stay inside the block.
        const auto first = CDeviceLock::Acquire("10.0.0.5", "zelkctl update");
        EXPECT_EQ(KindOf([] { CDeviceLock::Acquire("10.0.0.5", "x"); }), ErrorKind::DeviceBusy);
        // The job refused is told who holds the device.
        EXPECT_EQ(ErrorOf([] { CDeviceLock::Acquire("10.0.0.5", "x"); }),
                  DeviceBusyText("10.0.0.5",
                                 QStringLiteral("zelkctl update, process %1").arg(QCoreApplication::applicationPid())));
        // A different address is independent of the held one. The returned lock is discarded,
        // which releases it at once.
        EXPECT_NO_THROW(CDeviceLock::Acquire("10.0.0.6", "x"));
    }
    // Leaving the block has released the first lock, so the same address can be taken again.
    EXPECT_NO_THROW(CDeviceLock::Acquire("10.0.0.5", "x"));
    EXPECT_EQ(CDeviceLock::LockPath("10.0.0.5"),
              LocalAppData() + QStringLiteral("/KORVA/runtime/device-10.0.0.5.lock"));
}

// The holder is this test program again, started with ZELK_TEST_LOCK_HOLDER: it takes
// the lock, says so and waits to be killed.
TEST(WindowsDeviceLock, AnotherProcessHoldsItUntilItIsKilled)
{
    const QString address = QStringLiteral("10.0.0.7");
    if (qEnvironmentVariableIsSet("ZELK_TEST_LOCK_HOLDER")) {
        // Must stay in scope through the sleep, or the lock would be released before the parent
        // tests it.
        const auto held = CDeviceLock::Acquire(address, QStringLiteral("zelkctl reset"));
        std::fputs("held\n", stdout);
        // Standard output is a pipe here and therefore buffered; without the flush the parent
        // would not see the word while this process sleeps.
        std::fflush(stdout);
        ::Sleep(50000);
        return;
    }
    QProcess holder;
    // Starts from the full environment so that the child finds the same LOCALAPPDATA, and with it
    // the same lock file.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZELK_TEST_LOCK_HOLDER"), QStringLiteral("1"));
    holder.setProcessEnvironment(env);
    wchar_t self[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    holder.start(QString::fromWCharArray(self),
                 {QStringLiteral("--gtest_filter=WindowsDeviceLock.AnotherProcessHoldsItUntilItIsKilled")});
    ASSERT_TRUE(holder.waitForStarted(20000));
    QByteArray said;
    // The test framework prints its own lines first, so output is gathered until the word appears,
    // for at most 100 waits of 300 ms, about 30 seconds. The child's sleep of 50 seconds is longer
    // than that.
    for (int i = 0; i < 100 && !said.contains("held"); ++i)
        if (holder.waitForReadyRead(300))
            said += holder.readAllStandardOutput();
    ASSERT_TRUE(said.contains("held")) << said.toStdString();

    EXPECT_EQ(ErrorOf([&] { CDeviceLock::Acquire(address, "x"); }),
              DeviceBusyText(address, QStringLiteral("zelkctl reset, process %1").arg(holder.processId())));
    // On Windows this terminates the process outright, so no destructor in the child releases the
    // lock.
    holder.kill();
    // The system lets go of the lock as the process ends, so the new attempt has to wait for that
    // end.
    ASSERT_TRUE(holder.waitForFinished(20000));
    EXPECT_NO_THROW(CDeviceLock::Acquire(address, "x"));
}

} // namespace
