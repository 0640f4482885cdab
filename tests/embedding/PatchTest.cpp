#include "EmbeddingTestSupport.h"

#include "common/CException.h"
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CPatchOperations.h"
#include "embedding/CResourceArchive.h"
#include "embedding/CResourceArchiveUpdate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace embedding_test;

namespace {

enum class Step
{
    None,
    Source,
    Stream,
    Copy,
    Begin,
    AddFw,
    AddNm,
    Commit,
    MoveRunning,
    MoveNew,
    Start
};

// The real operations, except that the chosen step fails and the process never ends.
class FaultyOperations : public CPatchOperations
{
public:
    explicit FaultyOperations(Step failing) : m_failing(failing) {}

    std::unique_ptr<QIODevice> OpenSource(const QString& path) override
    {
        Check(Step::Source);
        return CPatchOperations::OpenSource(path);
    }
    std::unique_ptr<QBuffer> CreateOutputStream() override
    {
        Check(Step::Stream);
        return CPatchOperations::CreateOutputStream();
    }
    void CopyFile(const QString& from, const QString& to) override
    {
        Check(Step::Copy);
        CPatchOperations::CopyFile(from, to);
    }
    std::unique_ptr<CResourceArchiveUpdate> BeginUpdate(const QString& path) override
    {
        Check(Step::Begin);
        return CPatchOperations::BeginUpdate(path);
    }
    void AddEntry(CResourceArchiveUpdate& update, ResourceType type, const QString& name, std::uint16_t language,
                  QByteArray data) override
    {
        Check(++m_adds == 1 ? Step::AddFw : Step::AddNm);
        CPatchOperations::AddEntry(update, type, name, language, std::move(data));
    }
    void CommitUpdate(CResourceArchiveUpdate& update) override
    {
        Check(Step::Commit);
        CPatchOperations::CommitUpdate(update);
    }
    void MoveFile(const QString& from, const QString& to) override
    {
        ++m_moves;
        Check(m_moves == 1 ? Step::MoveRunning : m_moves == 2 ? Step::MoveNew : Step::None);
        CPatchOperations::MoveFile(from, to);
    }
    void StartProcess(const QString& program, const QStringList& arguments) override
    {
        started = QStringList{program} + arguments;
        Check(Step::Start);
        if (!realStart)
            return;
        CPatchOperations::StartProcess(program, arguments);
    }
    void EndProcess() override { ended = true; }

    QStringList started;
    bool ended = false;
    bool realStart = false; // only where the program cannot run

private:
    void Check(Step step)
    {
        if (step != Step::None && step == m_failing)
            throw CException(QStringLiteral("injected failure"));
    }

    Step m_failing;
    int m_adds = 0;
    int m_moves = 0;
};

const QByteArray Original = QByteArrayLiteral("the running program");
const QByteArray StaleOld = QByteArrayLiteral("left over from an earlier patch");
const QString PackageName = QStringLiteral("Zelk Firmware 3.8.0.zip");

enum class Content
{
    Absent,
    Original,
    Patched,
    StaleOld,
    Directory
};

class PatchTest : public ::testing::Test
{
protected:
    PatchTest()
        : exe(dir.filePath(QStringLiteral("loader.exe"))), newExe(dir.filePath(QStringLiteral("loader.NEW"))),
          oldExe(dir.filePath(QStringLiteral("loader.OLD"))), source(dir.filePath(QStringLiteral("package.zip"))),
          package(RandomBytes(5000, 42))
    {
        WriteFile(exe, Original);
        WriteFile(oldExe, StaleOld);
        WriteFile(source, package);
    }

    Content What(const QString& path) const
    {
        const QFileInfo info(path);
        if (!info.exists())
            return Content::Absent;
        if (info.isDir())
            return Content::Directory;
        const QByteArray bytes = ReadFile(path);
        if (bytes == Original)
            return Content::Original;
        if (bytes == StaleOld)
            return Content::StaleOld;
        // The patched program: the original followed by an archive with the package,
        // its digest stored with it.
        CFirmwareEmbedding store(TestPassphrase(), path);
        if (bytes.startsWith(Original) && store.GetFirmwareList() == QStringList{PackageName}
            && store.GetFirmwareStream(PackageName)->data() == package && store.LastPackageVerified())
            return Content::Patched;
        return Content::Absent;
    }

    // Runs the patch and returns its failure text (empty when it succeeded).
    QString Patch(FaultyOperations& ops, const QString& name = PackageName)
    {
        CFirmwareEmbedding store(TestPassphrase(), exe);
        store.SetPatchOperations(&ops);
        try {
            store.PatchFirmware(source, name);
        } catch (const CException& e) {
            EXPECT_FALSE(ops.ended);
            return e.Message();
        }
        return {};
    }

    QTemporaryDir dir;
    QString exe, newExe, oldExe, source;
    QByteArray package;
};

const char* Name(Content c)
{
    static const char* const names[] = {"absent", "original", "patched", "stale OLD", "directory"};
    return names[static_cast<int>(c)];
}

TEST_F(PatchTest, EachFailingStepLeavesTheFilesAsDocumented)
{
    struct Row
    {
        Step failing;
        const char* message;
        Content exe, newExe, oldExe;
    };
    const Row rows[] = {
        {Step::Source, "Error opening firmware source file.", Content::Original, Content::Absent, Content::StaleOld},
        {Step::Stream, "Could not create output stream.", Content::Original, Content::Absent, Content::StaleOld},
        {Step::Copy, "Can't create new executable.", Content::Original, Content::Absent, Content::StaleOld},
        {Step::Begin, "Could not open new EXE for update.", Content::Original, Content::Original, Content::StaleOld},
        {Step::AddFw, "Could not add firmware resource.", Content::Original, Content::Original, Content::StaleOld},
        {Step::AddNm, "Could not add firmware name resource.", Content::Original, Content::Original, Content::StaleOld},
        {Step::Commit, "Could not commit the update to the EXE.", Content::Original, Content::Original,
         Content::StaleOld},
        {Step::MoveRunning, "Could not rename the running EXE.", Content::Original, Content::Patched, Content::Absent},
        // The running program is moved back, so the executable never vanishes.
        {Step::MoveNew, "Could not rename the new EXE file extension.", Content::Original, Content::Patched,
         Content::Absent},
        {Step::Start, "Could not run new executable.", Content::Patched, Content::Absent, Content::Original},
        {Step::None, "", Content::Patched, Content::Absent, Content::Original},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        WriteFile(exe, Original);
        WriteFile(oldExe, StaleOld);
        QFile::remove(newExe);
        FaultyOperations ops(row.failing);
        EXPECT_EQ(Patch(ops), QString::fromUtf8(row.message));
        EXPECT_EQ(What(exe), row.exe) << "EXE is " << Name(What(exe));
        EXPECT_EQ(What(newExe), row.newExe) << "NEW is " << Name(What(newExe));
        EXPECT_EQ(What(oldExe), row.oldExe) << "OLD is " << Name(What(oldExe));
        const bool started = row.failing == Step::None || row.failing == Step::Start;
        EXPECT_EQ(ops.started, started ? QStringList({exe, QStringLiteral("/DeleteOld")}) : QStringList());
        EXPECT_EQ(ops.ended, row.failing == Step::None);
        // Nothing else is left in the folder (no temporary files of the update).
        EXPECT_LE(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot).size(), 4);
    }
}

TEST_F(PatchTest, FailureKeepsItsReasonAsTheCause)
{
    QFile::remove(source);
    CFirmwareEmbedding store(TestPassphrase(), exe);
    FaultyOperations ops(Step::None);
    store.SetPatchOperations(&ops);
    try {
        store.PatchFirmware(source, PackageName);
        FAIL() << "no exception";
    } catch (const CException& e) {
        const QStringList chain = ExceptionChain(std::make_exception_ptr(e));
        ASSERT_EQ(chain.size(), 2);
        EXPECT_EQ(chain[0], QStringLiteral("Error opening firmware source file."));
        EXPECT_TRUE(chain[1].contains(source)) << chain[1].toStdString();
    }
}

TEST_F(PatchTest, RealFailuresOfSteps)
{
    struct Row
    {
        const char* what;
        std::function<void()> arrange;
        QString name;
        const char* message;
        Content exe, newExe, oldExe;
    };
    const QString nested = QStringLiteral("/x");
    const Row rows[] = {
        {"source missing", [&] { QFile::remove(source); }, PackageName, "Error opening firmware source file.",
         Content::Original, Content::Absent, Content::StaleOld},
        {"source is a folder",
         [&] {
             QFile::remove(source);
             QDir().mkpath(source);
         },
         PackageName, "Error opening firmware source file.", Content::Original, Content::Absent, Content::StaleOld},
        {"NEW is a folder", [&] { QDir().mkpath(newExe + nested); }, PackageName, "Can't create new executable.",
         Content::Original, Content::Directory, Content::StaleOld},
        {"name too long to store", [] {}, QString(1023, QLatin1Char('n')), "Could not add firmware resource.",
         Content::Original, Content::Original, Content::StaleOld},
        {"OLD is a folder",
         [&] {
             QFile::remove(oldExe);
             QDir().mkpath(oldExe + nested);
         },
         PackageName, "Could not rename the running EXE.", Content::Original, Content::Patched, Content::Directory},
        // The new program is this plain text without execute permission: it cannot start.
        {"new EXE cannot run", [] {}, PackageName, "Could not run new executable.", Content::Patched, Content::Absent,
         Content::Original},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        WriteFile(exe, Original);
        WriteFile(oldExe, StaleOld);
        WriteFile(source, package);
        row.arrange();
        FaultyOperations ops(Step::None);
        ops.realStart = true;
        EXPECT_EQ(Patch(ops, row.name), QString::fromUtf8(row.message));
        EXPECT_EQ(What(exe), row.exe) << "EXE is " << Name(What(exe));
        EXPECT_EQ(What(newExe), row.newExe) << "NEW is " << Name(What(newExe));
        EXPECT_EQ(What(oldExe), row.oldExe) << "OLD is " << Name(What(oldExe));
    }
}

TEST_F(PatchTest, DamagedArchiveIsNotBuiltUpon)
{
    const QByteArray damaged = Original + "ZELKRSRC" + QByteArray(40, '\xff');
    WriteFile(exe, damaged);
    FaultyOperations ops(Step::None);
    EXPECT_EQ(Patch(ops), QStringLiteral("Could not open new EXE for update."));
    EXPECT_EQ(ReadFile(exe), damaged);
    EXPECT_EQ(ReadFile(newExe), damaged);
    EXPECT_EQ(What(oldExe), Content::StaleOld);
}

TEST_F(PatchTest, CommandLineMessagesAndOutcomes)
{
    struct Row
    {
        QStringList parameters;
        bool ends;
        const char* message; // null: none
        bool patched;
    };
    const QString embed = QStringLiteral("/Embed:") + source;
    const QString name = QStringLiteral("/Name:") + PackageName;
    const Row rows[] = {
        {{}, false, nullptr, false},
        {{"/Patched", embed, name}, false, nullptr, false},
        {{embed, name}, false, nullptr, false},
        {{"/Patch", embed}, true, "Image must be named when patching.", false},
        {{"/Patch"}, true, "Image must be named when patching.", false},
        {{"/Patch", name}, true, "Filename must be specified when patching.", false},
        {{"/Patch", "/Embed", source, name}, true, "Filename must be specified when patching.", false},
        {{"/Patch", "/Embed:/nonexistent/package.zip", name}, true, "Error opening firmware source file.", false},
        {{"/Patch", embed, name, "/DeleteOld"}, true, "Old EXE removed, patching complete.", false},
        {{name, "/patch", embed}, true, nullptr, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.parameters.join(QLatin1Char(' ')).toStdString());
        WriteFile(exe, Original);
        WriteFile(oldExe, StaleOld);
        QFile::remove(newExe);
        CFirmwareEmbedding store(TestPassphrase(), exe);
        FaultyOperations ops(Step::None);
        store.SetPatchOperations(&ops);
        QStringList messages;
        int painted = 0;
        const bool ends = store.ProcessCommandLine(
            row.parameters, [&](const QString& m) { messages << m; }, [&] { ++painted; });
        EXPECT_EQ(ends, row.ends);
        EXPECT_EQ(messages, row.message ? QStringList{QString::fromUtf8(row.message)} : QStringList());
        EXPECT_EQ(What(exe), row.patched ? Content::Patched : Content::Original);
        EXPECT_EQ(ops.ended, row.patched);
        const bool cleanUp = row.parameters.contains(QStringLiteral("/DeleteOld"));
        EXPECT_EQ(What(oldExe), row.patched ? Content::Original : cleanUp ? Content::Absent : Content::StaleOld);
        EXPECT_EQ(painted, row.patched || (row.message && QByteArray(row.message).startsWith("Error")) ? 1 : 0);
    }
    // The clean-up reports the same when there is no OLD to remove.
    CFirmwareEmbedding store(TestPassphrase(), exe);
    QStringList messages;
    EXPECT_TRUE(store.ProcessCommandLine({"-deleteold"}, [&](const QString& m) { messages << m; }));
    EXPECT_EQ(messages, QStringList{"Old EXE removed, patching complete."});
}

// Waits for a condition that another process brings about.
bool Eventually(const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 30000)
            return false;
        QThread::msleep(20);
    }
    return true;
}

TEST(PatchEndToEnd, ProgramPatchesItselfRestartsAndCleansUp)
{
    QTemporaryDir root;
    // A folder with a dot and a program name with a space: no shell may split or
    // misread them.
    const QString dir = root.filePath(QStringLiteral("install.d"));
    QDir().mkpath(dir);
    const QString exe = dir + QStringLiteral("/zelk probe");
    const QString oldExe = exe + QStringLiteral(".OLD");
    const QString newExe = exe + QStringLiteral(".NEW");
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZELK_TEST_PROBE), exe));
    const QString output = root.filePath(QStringLiteral("output.txt"));

    auto patch = [&](const QByteArray& package, const QString& name) {
        const QString source = dir + QStringLiteral("/my package.zip");
        WriteFile(source, package);
        QFile::remove(output);
        QProcess process;
        // A file, not a pipe: the restarted program writes to the same output after
        // the patching process has ended.
        process.setStandardOutputFile(output);
        process.start(exe, {QStringLiteral("/Name:") + name, QStringLiteral("/Patch"),
                            QStringLiteral("/Embed:\"") + source + QStringLiteral("\"")});
        EXPECT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_TRUE(Eventually([&] {
            return ReadFile(output) == "Old EXE removed, patching complete.\n" && !QFile::exists(oldExe);
        })) << ReadFile(output).toStdString();
        EXPECT_FALSE(QFile::exists(newExe));
    };
    auto listing = [&] {
        QProcess process;
        process.start(exe, {});
        EXPECT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0);
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    auto line = [](const QString& name, const QByteArray& package) {
        return QStringLiteral("PACKAGE\t%1\t%2\t%3\n")
            .arg(name)
            .arg(package.size())
            .arg(QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()));
    };
    const QString version = QStringLiteral("VERSION\t" ZELK_TEST_FILE_VERSION "\n");

    const QByteArray first = RandomBytes(70000, 1);
    patch(first, QStringLiteral("Zelk Firmware 3.8.0.zip"));
    EXPECT_EQ(listing(), line(QStringLiteral("Zelk Firmware 3.8.0.zip"), first) + version);

    // An OLD left behind does not block the next patch; the same name in other letters
    // replaces the package, listed once as last spelt.
    WriteFile(oldExe, "left behind");
    const QByteArray second = RandomBytes(300, 2);
    patch(second, QStringLiteral("ZELK firmware 3.8.0.ZIP"));
    EXPECT_EQ(listing(), line(QStringLiteral("ZELK firmware 3.8.0.ZIP"), second) + version);
}

} // namespace
