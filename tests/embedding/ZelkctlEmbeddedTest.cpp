#include "EmbeddingTestSupport.h"
#include "OutputRun.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "embedding/CResourceArchive.h"
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace embedding_test;

namespace {

struct Result
{
    // Stays -1 until a run fills it in, so an unused Result cannot pass for a success.
    int exitCode = -1;
    // Both streams are decoded as UTF-8, which fits messages and JSON but would alter the bytes of
    // a package.
    QString out, err;
};

class ZelkctlEmbeddedTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the tests can rely on target
        // being there.
        if (QStringLiteral(ZELK_TEST_ZELKCTL).isEmpty())
            GTEST_SKIP() << "zelkctl is not built";
        // The packages go into a copy of the probe program, which must still run.
        target = dir.filePath(QStringLiteral("target program"));
        // QFile::copy carries the permissions over, so the copy can be executed. The space in its
        // name also tests that paths are passed on whole.
        ASSERT_TRUE(QFile::copy(QStringLiteral(ZELK_TEST_PROBE), target));
    }

    // Puts "embedded" in front of the arguments, waits up to 30 seconds and collects both streams.
    Result Zelkctl(const QStringList& args)
    {
        QProcess process;
        process.start(QStringLiteral(ZELK_TEST_ZELKCTL), QStringList{QStringLiteral("embedded")} + args);
        // An ASSERT cannot be used here, because it returns without a value and this method
        // returns a Result.
        EXPECT_TRUE(process.waitForFinished(30000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    QTemporaryDir dir;
    QString target;
};

TEST_F(ZelkctlEmbeddedTest, AddListAndExtract)
{
    const QByteArray package = RandomBytes(40000, 8);
    const QString file = dir.filePath(QStringLiteral("fw.zip"));
    WriteFile(file, package);
    EXPECT_EQ(Zelkctl({"add", file, "--name", "Zelk Firmware 3.8.0.zip", "--exe", target}).exitCode, 0);

    const Result list = Zelkctl({"list", "--exe", target, "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err.toStdString();
    const QJsonArray packages = QJsonDocument::fromJson(list.out.toUtf8()).array();
    // Must hold before packages[0] is read below.
    ASSERT_EQ(packages.size(), 1);
    const QJsonObject p = packages[0].toObject();
    EXPECT_EQ(p[QStringLiteral("name")].toString(), QStringLiteral("Zelk Firmware 3.8.0.zip"));
    // Size and hash describe the package as it was given to add.
    EXPECT_EQ(p[QStringLiteral("size")].toInteger(), package.size());
    EXPECT_EQ(p[QStringLiteral("sha256")].toString(),
              QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()));

    const QString extracted = dir.filePath(QStringLiteral("out.zip"));
    // The name was added in mixed case and is asked for in capitals: the lookup ignores case.
    EXPECT_EQ(Zelkctl({"extract", "ZELK FIRMWARE 3.8.0.ZIP", "-o", extracted, "--exe", target}).exitCode, 0);
    EXPECT_TRUE(ReadFile(extracted) == package);

    // The program that carries the package runs and sees it.
    QProcess probe;
    probe.start(target, {});
    ASSERT_TRUE(probe.waitForFinished(30000));
    // The tab after 40000 closes the number, so a longer one such as 400001 would not match.
    EXPECT_TRUE(probe.readAllStandardOutput().contains("PACKAGE\tZelk Firmware 3.8.0.zip\t40000\t"));
}

// list and extract check each package against its digest: a damaged one is shown
// as such and fails the command, and is never written out.
TEST_F(ZelkctlEmbeddedTest, ADamagedPackageFailsListAndExtract)
{
    const QByteArray package = RandomBytes(9000, 5);
    const QString file = dir.filePath(QStringLiteral("fw.zip"));
    WriteFile(file, package);
    ASSERT_EQ(Zelkctl({"add", file, "--name", "fw.zip", "--exe", target}).exitCode, 0);
    const Result good = Zelkctl({"list", "--exe", target, "--json"});
    EXPECT_EQ(QJsonDocument::fromJson(good.out.toUtf8()).array()[0].toObject()["digest"].toString(), "verified");

    const CResourceArchive archive = CResourceArchive::Read(target);
    const ResourceEntry* fw = archive.Find(ResourceType::RawData, QStringLiteral("FWFW.ZIP"), 0);
    ASSERT_TRUE(fw);
    QByteArray bytes = ReadFile(target);
    bytes[qsizetype(fw->Offset + fw->Size - 1)] = char(bytes[qsizetype(fw->Offset + fw->Size - 1)] ^ 1);
    WriteFile(target, bytes);

    const Result list = Zelkctl({"list", "--exe", target});
    EXPECT_EQ(list.exitCode, 1);
    EXPECT_TRUE(list.out.contains("The embedded package \"fw.zip\" is damaged")) << list.out.toStdString();
    const QString extracted = dir.filePath(QStringLiteral("out.zip"));
    const Result extract = Zelkctl({"extract", "fw.zip", "-o", extracted, "--exe", target});
    EXPECT_EQ(extract.exitCode, 1);
    EXPECT_TRUE(extract.err.contains("is damaged")) << extract.err.toStdString();
    EXPECT_FALSE(QFile::exists(extracted));
}

TEST_F(ZelkctlEmbeddedTest, FailuresAndMistakes)
{
    const Result missing = Zelkctl({"extract", "No Such Package", "-o", dir.filePath("x"), "--exe", target});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains(QStringLiteral("Unable to open firmware resource.")));
    EXPECT_FALSE(QFile::exists(dir.filePath("x")));

    EXPECT_EQ(Zelkctl({"add", target, "--name", "X"}).exitCode, 2);   // no --exe
    EXPECT_EQ(Zelkctl({"add", target, "--exe", target}).exitCode, 2); // no --name
    EXPECT_EQ(Zelkctl({"list", "--bogus"}).exitCode, 2);
    EXPECT_EQ(Zelkctl({"extract", "X", "-o", dir.filePath("a"), "-o", dir.filePath("b"), "--exe", target}).exitCode, 2);
    // Names that would break the list or act on a terminal.
    for (const QString& name : {QStringLiteral("A\nB"), QStringLiteral("A\tB"), QStringLiteral("A\x1b]0;x\aB"),
                                QStringLiteral("A\u009bB"), QStringLiteral("A\u202eB"), QStringLiteral("A\x7f")}) {
        EXPECT_EQ(Zelkctl({"add", target, "--name", name, "--exe", target}).exitCode, 2);
    }
    EXPECT_EQ(Zelkctl({"list", "--exe", target}).out, QString());
    EXPECT_EQ(Zelkctl({"frobnicate"}).exitCode, 2);

    const Result noSource = Zelkctl({"add", dir.filePath("none"), "--name", "X", "--exe", target});
    EXPECT_EQ(noSource.exitCode, 1);
    EXPECT_TRUE(noSource.err.contains(QStringLiteral("Error opening firmware source file.")));
    EXPECT_TRUE(noSource.err.contains(dir.filePath("none"))) << noSource.err.toStdString();

    QByteArray damaged = ReadFile(target);
    damaged.append("ZELKRSRC").append("\x01\0\0\0", 4).append(36, '\x7f');
    WriteFile(target, damaged);
    const Result list = Zelkctl({"list", "--exe", target});
    EXPECT_EQ(list.exitCode, 1);
    EXPECT_TRUE(list.err.contains(QStringLiteral("damaged resource archive"))) << list.err.toStdString();
}

// extract writes into a FIFO or to standard output in place, and refuses to
// overwrite the program it reads the package from or the program that runs.
TEST_F(ZelkctlEmbeddedTest, ExtractWritesInPlaceAndNeverOverAProgram)
{
    const QByteArray package = RandomBytes(300000, 9); // more than a pipe holds
    const QString file = dir.filePath(QStringLiteral("fw.zip"));
    WriteFile(file, package);
    ASSERT_EQ(Zelkctl({"add", file, "--name", "fw.zip", "--exe", target}).exitCode, 0);

    const QString fifo = dir.filePath(QStringLiteral("package.fifo"));
    ASSERT_TRUE(outputrun::MakeFifo(fifo));
    const outputrun::Outcome intoFifo = outputrun::RunIntoFifo(
        QStringLiteral(ZELK_TEST_ZELKCTL), {"embedded", "extract", "fw.zip", "-o", fifo, "--exe", target}, fifo);
    EXPECT_EQ(intoFifo.exitCode, 0) << intoFifo.err.toStdString();
    EXPECT_TRUE(outputrun::IsFifo(fifo));
    EXPECT_TRUE(intoFifo.out == package);

    QProcess raw;
    raw.start(QStringLiteral(ZELK_TEST_ZELKCTL), {"embedded", "extract", "fw.zip", "-o", "-", "--exe", target});
    ASSERT_TRUE(raw.waitForFinished(30000));
    EXPECT_EQ(raw.exitCode(), 0);
    EXPECT_TRUE(raw.readAllStandardOutput() == package);

    // The program read, and the running program (a copy of zelkctl, run from here).
    const QByteArray program = ReadFile(target);
    const QString zelkctl = dir.filePath(QStringLiteral("zelkctl"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZELK_TEST_ZELKCTL), zelkctl));
    const QByteArray zelkctlBytes = ReadFile(zelkctl);
    struct Case
    {
        QStringList args;
        QString kept;
        QByteArray bytes;
    };
    const Case cases[] = {
        {{"embedded", "extract", "fw.zip", "-o", target, "--exe", target}, target, program},
        {{"embedded", "extract", "fw.zip", "-o", zelkctl, "--exe", target}, zelkctl, zelkctlBytes},
        {{"embedded", "extract", "fw.zip", "-o", zelkctl, "--exe", zelkctl}, zelkctl, zelkctlBytes},
    };
    for (const Case& c : cases) {
        QProcess process;
        process.start(zelkctl, c.args);
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 2) << c.args.join(' ').toStdString();
        EXPECT_TRUE(process.readAllStandardError().contains("choose another output file"));
        EXPECT_TRUE(ReadFile(c.kept) == c.bytes) << c.kept.toStdString() << " was overwritten";
    }
}

// add rewrites the program whole: it keeps the program's mode and owner, and a
// write that fails (past a file size limit, as on a full disk) names the file and
// the system's reason and leaves the program as it was.
TEST_F(ZelkctlEmbeddedTest, AddKeepsModeAndOwnerAndReportsAFailedWrite)
{
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    WriteFile(file, RandomBytes(5000, 10));
    const QByteArray native = target.toLocal8Bit();
    // Only root can give a file to another user, so the owner is checked under root alone and the
    // mode in either case.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(native.constData(), 4321, 4322), 0);
    }
    ASSERT_EQ(::chmod(native.constData(), 04751), 0); // after chown, which clears set-user
    ASSERT_EQ(Zelkctl({"add", file, "--name", "fw.bin", "--exe", target}).exitCode, 0);
    struct stat after = {};
    ASSERT_EQ(::stat(native.constData(), &after), 0);
    // The mask drops the file type and keeps the set-user bit along with the permissions. A
    // rewrite that set the owner after the mode would lose that bit.
    EXPECT_EQ(after.st_mode & 07777, 04751u);
    if (root) {
        EXPECT_EQ(after.st_uid, 4321u);
        EXPECT_EQ(after.st_gid, 4322u);
    }

    const QByteArray before = ReadFile(target);
    // The limit is taken from the program's present size, which already includes fw.bin. The
    // division rounds down: 100000 / 512 is 195, and 195 units of 512 bytes are 99840. Rewriting
    // the whole program with one more package therefore has to run past it.
    const outputrun::Outcome full = outputrun::RunWithFileSizeLimit(
        QStringLiteral(ZELK_TEST_ZELKCTL), {"embedded", "add", file, "--name", "other.bin", "--exe", target},
        int(before.size() / 512));
    EXPECT_EQ(full.exitCode, 1);
    // "File too large" is the system's text for the error a write gives beyond the size limit.
    EXPECT_TRUE(full.err.contains(target) && full.err.contains("File too large")) << full.err.toStdString();
    EXPECT_TRUE(ReadFile(target) == before);
    // No half-written ".new" file may stay beside the program. Hidden files are listed too, so
    // that a name with a leading dot is also caught.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter(".new").size(), 0);
}

} // namespace
