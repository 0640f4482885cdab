// The folders and files the programs make where nobody named a place for them, and
// the output files the operator names, against another user of the PC who plants a
// link or makes a folder first in a shared folder (as /tmp is).
#include "common/BugReportLog.h"
#include "common/CException.h"
#include "common/OutputFile.h"
#include "common/PrivateFolder.h"
#include "common/ReplacementFile.h"

#include "ErrorText.h"
#include "OtherUser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace othertest;

int ModeOf(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Sets an environment variable for one test (each test runs in a process of its own).
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const QString& value)
        : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, QFile::encodeName(value));
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

QString RefusalOf(const QString& folder)
{
    return ErrorOf([&] { EnsurePrivateFolder(folder); });
}

TEST(PrivateFolder, IsMadeForThisUserAloneAndNarrowedWhenItIsOurs)
{
    QTemporaryDir dir;
    const QString made = dir.filePath("a/b/state");
    EnsurePrivateFolder(made);
    EXPECT_EQ(ModeOf(made), 0700);

    const QString open = dir.filePath("open");
    ASSERT_TRUE(QDir().mkdir(open));
    ::chmod(QFile::encodeName(open).constData(), 0777);
    EnsurePrivateFolder(open);
    EXPECT_EQ(ModeOf(open), 0700);

    // Not a folder at all, or no absolute path.
    ASSERT_TRUE(WriteAll(dir.filePath("file"), "x"));
    EXPECT_EQ(RefusalOf(dir.filePath("file")),
              QStringLiteral("Cannot use the folder \"%1\": it is not a folder. Remove it, then try again.")
                  .arg(dir.filePath("file")));
    EXPECT_TRUE(RefusalOf("relative/state").contains("it is not an absolute path"));
}

// Another user makes the folder first, or a link under its name: refused, and nothing
// is changed where the link points.
TEST(PrivateFolder, AFolderOrALinkAnotherUserMadeFirstIsRefused)
{
    SKIP_UNLESS_OTHER_USER();
    SharedFolder shared;
    ASSERT_TRUE(AsOtherUser({"mkdir", "-m", "0777", shared.Path("zelkctl")}));
    const QString owned = RefusalOf(shared.Path("zelkctl"));
    EXPECT_TRUE(
        owned.startsWith(QStringLiteral("Cannot use the folder \"%1\": it belongs to nobody (uid 65534), not to "
                                        "you (root (uid 0)); another user may have made it to catch your files.")
                             .arg(shared.Path("zelkctl"))))
        << owned.toStdString();
    EXPECT_EQ(ModeOf(shared.Path("zelkctl")), 0777); // not touched

    ASSERT_TRUE(AsOtherUser({"ln", "-s", shared.Private(), shared.Path("zelk-loader")}));
    const QString linked = RefusalOf(shared.Path("zelk-loader"));
    EXPECT_TRUE(linked.contains("it is a symbolic link, not a folder of your own")) << linked.toStdString();
    EXPECT_EQ(ModeOf(shared.Private()), 0700);
    EXPECT_EQ(QDir(shared.Private()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{});

    // XDG_RUNTIME_DIR of another user's is not used: the runtime folder is this
    // user's own, in the state folder.
    QTemporaryDir home;
    const ScopedEnv runtime("XDG_RUNTIME_DIR", shared.Path("zelkctl"));
    const ScopedEnv state("XDG_STATE_HOME", home.filePath("state"));
    EXPECT_EQ(UsableRuntimeDirectory(), QString());
    const QString folder = PrivateRuntimeFolder();
    EXPECT_TRUE(folder == QStringLiteral("/run/user/0/korva-zelk")
                || folder == home.filePath("state/korva-zelk/runtime"))
        << folder.toStdString();
    EXPECT_EQ(ModeOf(folder), 0700);
}

TEST(PrivateFolder, TheRuntimeFolderIsInAUsableXdgRuntimeDir)
{
    QTemporaryDir dir;
    const QString runtime = dir.filePath("run");
    ASSERT_TRUE(QDir().mkdir(runtime));
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    const ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(UsableRuntimeDirectory(), runtime);
    EXPECT_EQ(PrivateRuntimeFolder(), runtime + "/korva-zelk");

    // One open to others is not this user's alone: not used, and not changed.
    ::chmod(QFile::encodeName(runtime).constData(), 0755);
    EXPECT_EQ(UsableRuntimeDirectory(), QString());
    EXPECT_EQ(ModeOf(runtime), 0755);
    const ScopedEnv relative("XDG_RUNTIME_DIR", "run");
    EXPECT_EQ(UsableRuntimeDirectory(), QString());
}

// A file made anew in a private folder is never written through a link or over a file.
TEST(PrivateFolder, ANewPrivateFileIsNeverWrittenThroughALinkOrOverAFile)
{
    QTemporaryDir dir;
    WriteNewPrivateFile(dir.filePath("list.txt"), "10.0.0.5\n");
    EXPECT_EQ(ReadAll(dir.filePath("list.txt")), "10.0.0.5\n");
    EXPECT_EQ(ModeOf(dir.filePath("list.txt")), 0600);
    EXPECT_TRUE(ErrorOf([&] { WriteNewPrivateFile(dir.filePath("list.txt"), "again"); }).endsWith(": File exists."));
    EXPECT_EQ(ReadAll(dir.filePath("list.txt")), "10.0.0.5\n");

    ASSERT_TRUE(WriteAll(dir.filePath("victim"), "precious"));
    ASSERT_TRUE(QFile::link(dir.filePath("victim"), dir.filePath("link.txt")));
    EXPECT_NE(ErrorOf([&] { WriteNewPrivateFile(dir.filePath("link.txt"), "evil"); }), "<no error>");
    EXPECT_EQ(ReadAll(dir.filePath("victim")), "precious");
    EXPECT_EQ(ReadPrivateFile(dir.filePath("link.txt"), 100), QByteArray()); // not read through the link either
    EXPECT_EQ(ReadPrivateFile(dir.filePath("victim"), 3), "ous");            // the end of a longer file
}

// An output the operator names in a shared folder, where another user planted a link
// under that name: the link is replaced, its target never written. The target itself,
// named, is replaced as usual.
TEST(OutputFileInASharedFolder, APlantedLinkIsReplacedNotFollowed)
{
    SKIP_UNLESS_OTHER_USER();
    SharedFolder shared;
    const QString victim = shared.Private("passwd");
    ASSERT_TRUE(WriteAll(victim, "root:x:0:0\n"));
    const QString report = shared.Path("handover.csv");
    ASSERT_TRUE(AsOtherUser({"ln", "-s", victim, report}));

    WriteOutputFile("zelkctl update --report", report, "ip,result\n");
    EXPECT_EQ(ReadAll(victim), "root:x:0:0\n");
    EXPECT_FALSE(QFileInfo(report).isSymLink());
    EXPECT_EQ(ReadAll(report), "ip,result\n");

    // A link the operator made is the operator's name for the file: it is replaced
    // too, never its target; naming the target replaces the target.
    QTemporaryDir mine;
    const QString target = mine.filePath("target.csv");
    ASSERT_TRUE(WriteAll(target, "old"));
    ASSERT_TRUE(QFile::link(target, mine.filePath("link.csv")));
    WriteOutputFile("zelkctl", mine.filePath("link.csv"), "new");
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_EQ(ReadAll(mine.filePath("link.csv")), "new");
    WriteOutputFile("zelkctl", target, "named");
    EXPECT_EQ(ReadAll(target), "named");

    // A log written as a run goes on: the same, never emptied through the link.
    const QString log = shared.Path("run.log");
    ASSERT_TRUE(AsOtherUser({"ln", "-s", victim, log}));
    {
        const std::unique_ptr<QFile> file = OpenOutputStream("zelkctl --log", log);
        file->write("10:00 127.0.0.5 connecting\n");
    }
    EXPECT_EQ(ReadAll(victim), "root:x:0:0\n");
    EXPECT_FALSE(QFileInfo(log).isSymLink());
    EXPECT_EQ(ReadAll(log), "10:00 127.0.0.5 connecting\n");
}

// bugreport.txt: in the user's private state folder, refused when another user made
// that folder a link; at a path of a shared folder, a planted link is replaced and
// what it points to neither read nor written.
TEST(BugReportLogInASharedFolder, NeverWritesOrReadsThroughAPlantedLink)
{
    SKIP_UNLESS_OTHER_USER();
    SharedFolder shared;
    ASSERT_TRUE(AsOtherUser({"ln", "-s", shared.Private(), shared.Path("zelk-loader")}));
    {
        const ScopedEnv state("XDG_STATE_HOME", shared.Path());
        CBugReportLog log = CBugReportLog::UserLog();
        EXPECT_EQ(log.Path(), shared.Path("zelk-loader/bugreport.txt"));
        EXPECT_TRUE(log.Append("CLoad: Could not initialise connection to Zelk"));
        EXPECT_TRUE(log.WriteError().contains("it is a symbolic link")) << log.WriteError().toStdString();
        EXPECT_EQ(QDir(shared.Private()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{});
    }

    const QString victim = shared.Private("secret");
    ASSERT_TRUE(WriteAll(victim, "a secret"));
    const QString path = shared.Path("bugreport.txt");
    ASSERT_TRUE(AsOtherUser({"ln", "-s", victim, path}));
    CBugReportLog log(path);
    EXPECT_TRUE(log.Append("an error"));
    EXPECT_EQ(log.WriteError(), QString());
    EXPECT_EQ(ReadAll(victim), "a secret");
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_FALSE(ReadAll(path).contains("a secret"));
    EXPECT_TRUE(ReadAll(path).contains("an error"));
}

} // namespace
