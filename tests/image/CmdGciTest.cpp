// zelkctl gci, run as the real program.
#include "image/Gci.h"
#include "image/PanelComposition.h"

#include "OutputRun.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

struct Outcome
{
    int exitCode = -1;
    QString err;
};

// Runs the program with "gci" put before args and returns its exit code and stderr. A run that
// takes longer than 30 s is recorded as a failure, but the caller still gets an Outcome.
Outcome Zelkctl(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(ZELKCTL_PATH), QStringList{QStringLiteral("gci")} + args);
    EXPECT_TRUE(process.waitForFinished(30000));
    // QProcess gives a meaningful exit code only after a normal exit, so a crash becomes -1, which
    // matches none of the expected codes.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardError())};
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class CmdGci : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The largest channel values are 2 · 119 = 238 and 2 · 89 = 178, so nothing wraps and no
        // two pixels share a colour. PNG keeps RGB exactly, so tests may compose from source and
        // expect what the program makes of the file.
        source = QImage(120, 90, QImage::Format_RGB32);
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width(); ++x)
                source.setPixel(x, y, qRgb(x * 2, y * 2, 77));
        picture = dir.filePath("picture.png");
        ASSERT_TRUE(source.save(picture, "PNG"));
    }
    QString Out(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }

    QTemporaryDir dir;
    QImage source;
    QString picture;
};

TEST_F(CmdGci, WritesTheStreamForEachModel)
{
    struct Case
    {
        QStringList options;
        qint64 size;
        QByteArray header;
    };
    const Case cases[] = {
        {{}, 180006, QByteArray::fromHex("012C012C1000")},
        {{"--model", "small"}, 80006, QByteArray::fromHex("00C800C81000")},
        {{"--model", "large"}, 180006, QByteArray::fromHex("012C012C1000")},
    };
    for (const Case& c : cases) {
        const QString out = Out("out.gci");
        const Outcome run = Zelkctl(QStringList{picture, "-o", out} + c.options);
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QByteArray bytes = ReadAll(out);
        EXPECT_EQ(bytes.size(), c.size);
        EXPECT_EQ(bytes.left(6), c.header);
    }
}

TEST_F(CmdGci, OptionsReachTheCompositionAndThePreview)
{
    const Outcome run = Zelkctl({picture, "-o", Out("out.gci"), "--preview", Out("preview.png"), "--model", "small",
                                 "--mode", "fit-proportional", "--centred", "--lr", "10", "--tb", "20"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    PanelImageOptions options = PanelImageOptions::ForModel(DisplayModel::Small);
    options.Mode = PlacementMode::FitProportional;
    options.Centred = true;
    options.LR = 10;
    options.TB = 20;
    const QImage expected = ComposePanelPicture(source, options);
    QImage preview(Out("preview.png"));
    EXPECT_EQ(preview.convertToFormat(QImage::Format_RGB32), expected);
    {
        QFile file(Out("expected.gci"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        WriteGCI(expected, file);
    }
    EXPECT_EQ(ReadAll(Out("out.gci")), ReadAll(Out("expected.gci")));
}

TEST_F(CmdGci, UsageErrorsExitWith2)
{
    // In order: no arguments, no output, two pictures, a padding one above the accepted 50, a
    // padding that is no number, an unknown mode, model and option, and options given twice. -o
    // and --output count as one option, and a repeated --model is refused though each value is
    // valid.
    const QStringList cases[] = {
        {},
        {picture},
        {picture, picture, "-o", Out("x.gci")},
        {picture, "-o", Out("x.gci"), "--lr", "51"},
        {picture, "-o", Out("x.gci"), "--tb", "ten"},
        {picture, "-o", Out("x.gci"), "--mode", "stretch"},
        {picture, "-o", Out("x.gci"), "--model", "medium"},
        {picture, "-o", Out("x.gci"), "--bogus"},
        {picture, "-o", Out("x.gci"), "--output", Out("y.gci")},
        {picture, "-o", Out("x.gci"), "--model", "small", "--model", "large"},
    };
    for (const QStringList& args : cases) {
        const Outcome run = Zelkctl(args);
        EXPECT_EQ(run.exitCode, 2) << args.join(' ').toStdString() << ": " << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(Out("x.gci")));
    }
}

TEST_F(CmdGci, FileErrorsExitWith1NamingTheFile)
{
    QFile notes(Out("notes.png"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("not a picture");
    notes.close();
    struct Case
    {
        QStringList args;
        QString named;
    };
    const Case cases[] = {
        {{Out("notes.png"), "-o", Out("x.gci")}, Out("notes.png")},
        {{Out("missing.png"), "-o", Out("x.gci")}, Out("missing.png")},
        {{picture, "-o", Out("no-such-folder/x.gci")}, Out("no-such-folder/x.gci")},
    };
    for (const Case& c : cases) {
        const Outcome run = Zelkctl(c.args);
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.named)) << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(Out("x.gci")));
    }
}

// Outputs that are not regular files are written in place: a FIFO stays a FIFO and
// its reader gets the stream; "-" is standard output, with zelkctl's own words on
// stderr.
TEST_F(CmdGci, WritesIntoAFifoAndToStandardOutput)
{
    const QString fifo = Out("panel.fifo");
    ASSERT_TRUE(outputrun::MakeFifo(fifo));
    struct Case
    {
        QString option;
        qsizetype size;
        QByteArray start;
    };
    const Case cases[] = {
        {"-o", 180006, QByteArray::fromHex("012C012C1000")},
        {"--preview", -1, QByteArray("\x89PNG\r\n\x1a\n")},
    };
    for (const Case& c : cases) {
        const outputrun::Outcome run = outputrun::RunIntoFifo(ZELKCTL_PATH, {"gci", picture, c.option, fifo}, fifo);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(outputrun::IsFifo(fifo)) << c.option.toStdString() << " replaced the FIFO";
        EXPECT_TRUE(run.out.startsWith(c.start)) << c.option.toStdString();
        if (c.size >= 0) {
            EXPECT_EQ(run.out.size(), c.size);
        }
    }

    QProcess process;
    process.start(QStringLiteral(ZELKCTL_PATH), {"gci", picture, "-o", "-"});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0);
    const QByteArray out = process.readAllStandardOutput();
    EXPECT_EQ(out.size(), 180006);
    EXPECT_TRUE(out.startsWith(QByteArray::fromHex("012C012C1000")));
    EXPECT_TRUE(process.readAllStandardError().contains("Wrote standard output"));
    EXPECT_FALSE(QFile::exists(Out("-")));

    EXPECT_EQ(Zelkctl({picture, "-o", "-", "--preview", "-"}).exitCode, 2);
}

// A write that fails (here past a file size limit, as on a full disk) fails the
// command with the file's name and the system's reason, and leaves an existing file
// as it was.
TEST_F(CmdGci, AFailedWriteFailsTheCommand)
{
    QFile old(Out("x.gci"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old contents");
    old.close();
    // The limit of 100 bytes is far below the 180006 of the stream, so the write cannot complete.
    const outputrun::Outcome file =
        outputrun::RunWithFileSizeLimit(ZELKCTL_PATH, {"gci", picture, "-o", Out("x.gci")}, 100);
    EXPECT_EQ(file.exitCode, 1);
    EXPECT_TRUE(file.err.contains(Out("x.gci")) && file.err.contains("File too large")) << file.err.toStdString();
    EXPECT_EQ(ReadAll(Out("x.gci")), "old contents");

    const outputrun::Outcome out =
        outputrun::RunWithFileSizeLimit(ZELKCTL_PATH, {"gci", picture, "-o", "-"}, 100, Out("stdout"));
    EXPECT_EQ(out.exitCode, 1);
    EXPECT_TRUE(out.err.contains("Cannot write to standard output: File too large")) << out.err.toStdString();
}

// A picture that cannot be read is named with the system's reason. Root reads
// any file, so as root the run drops to an unprivileged user.
TEST_F(CmdGci, AnUnreadablePictureGivesTheSystemsReason)
{
    const QString unreadable = Out("locked.png");
    ASSERT_TRUE(QFile::copy(picture, unreadable));
    ASSERT_TRUE(QFile::setPermissions(unreadable, {}));
    QStringList command{ZELKCTL_PATH, "gci", unreadable, "-o", Out("x.gci")};
    if (::geteuid() == 0) {
        if (!QFile::exists("/usr/bin/setpriv"))
            GTEST_SKIP() << "running as root without setpriv";
        ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::Permissions(0x7711)));
        command = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + command;
        command.prepend("/usr/bin/setpriv");
    }
    QProcess process;
    process.start(command.takeFirst(), command);
    ASSERT_TRUE(process.waitForFinished(30000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(
        err,
        QStringLiteral("LoadPanelSourcePicture: The file \"%1\" cannot be read: Permission denied.\n").arg(unreadable));
}

} // namespace
