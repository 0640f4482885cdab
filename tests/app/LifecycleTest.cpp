// The program's life around the window: the exception reporter and its report file,
// the single-instance lock, the command-line patch mode, and the real program's
// --version and --help.

#include "AppTestSupport.h"
#include "OtherUser.h"
#include "SingleInstance.h"

#include "ExceptionReporter.h"
#include "FormMain.h"
#include "ZelkApplication.h"

#include "common/CException.h"
#include "embedding/CFirmwareEmbedding.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLockFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <stdexcept>

using namespace apptest;

namespace {

// What the dialog held at the moment it was answered. The answer fills it while the dialog is
// still open, so tests can compare the values after ReportException returns.
struct Shown
{
    QString text;
    QString details;
    // True only if the details were hidden at first and pressing btnDetails made them visible.
    // Either half failing leaves it false.
    bool detailsHidden = false;
    QString copied;
};

// Answers the reporter: opens Details, copies, then presses the button.
void AnswerReporter(Shown* shown, const char* button = "btnContinue")
{
    // The answer is set up before the report, and the lambda keeps the bare pointers. Both the
    // Shown and the button name must therefore live until the dialog has been answered.
    AnswerModal<TExceptionDialog>([shown, button](TExceptionDialog* dialog) {
        // Widgets are looked up by object name, so these strings must match the names set in
        // TExceptionDialog.
        auto* details = dialog->findChild<QPlainTextEdit*>(QStringLiteral("mmoDetails"));
        shown->detailsHidden = details->isHidden();
        dialog->findChild<QPushButton*>(QStringLiteral("btnDetails"))->click();
        if (!details->isVisible())
            shown->detailsHidden = false;
        shown->text = dialog->findChild<QLabel*>(QStringLiteral("lblErrorText"))->text();
        shown->details = details->toPlainText();
        dialog->findChild<QPushButton*>(QStringLiteral("btnCopy"))->click();
        shown->copied = QGuiApplication::clipboard()->text();
        // The closing button comes last, after everything has been read from the open dialog.
        dialog->findChild<QPushButton*>(QLatin1String(button))->click();
    });
}

// A missing or unreadable file gives an empty array, not a failure. That lets a test poll for a
// lock file's content before the file exists.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Worked out on each call, so it follows the current environment. The test that unsets
// XDG_RUNTIME_DIR asks SingleInstanceLock::DefaultPath() instead, because Qt's own answer is then
// the fallback folder.
QString LockPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/ZelkUpdaterMutex.lock");
}

// Shows the window and lets its start-up call run.
void Start(TFormZelkLoader& window)
{
    window.show();
    // qWait runs the event loop, which the queued start-up call needs. A message box raised by
    // that call also opens in here, so its answer has to be set up before Start.
    QTest::qWait(50);
}

// An error that is not a CException, raised from an event handler.
class Thrower : public QObject
{
public:
    bool event(QEvent* e) override
    {
        // Only the posted User event throws; other events take the normal path, so the object can
        // otherwise live like any QObject.
        if (e->type() == QEvent::User)
            throw std::runtime_error("socket write failed");
        return QObject::event(e);
    }
};

} // namespace

class LifecycleTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this after each test function and each data row, also after a failed one. A
    // dialog matter left open by one test is thus reported there, by name, and not in the next
    // test.
    void cleanup()
    {
        const QStringList unanswered = TakeUnanswered();
        QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered.join(QStringLiteral(", "))));
    }

    void reporterShowsTheTextAndTheCauses();
    void reporterTakesErrorsOfEveryKind();
    void reporterKeepsTheReportFileBoundedAndRepeatsOnce();
    void errorsLeavingAnEventHandlerReachTheReporter();
    void aSecondInstanceEndsAndTheFirstGoesOn();
    void aStaleLockDoesNotBlockTheNextStart();
    void aLockFileCutShortDoesNotBlockTheNextStart();
    void aLockThatCannotBeMadeEndsTheProgram();
    void aRuntimeFolderAnotherUserMadeDoesNotStopTheStart();
    void patchSwitchesWithoutAValueEndTheProgram_data();
    void patchSwitchesWithoutAValueEndTheProgram();
    void patchAddsThePackageAndRestartsThePatchedProgram();
    void deleteOldRemovesTheOldProgram();
    void versionAndHelpNeedNoWindow();
};

void LifecycleTest::reporterShowsTheTextAndTheCauses()
{
    std::exception_ptr error;
    try {
        try {
            throw CException(
                QStringLiteral("CLoad: Error sending stream to Zelk:\r\nCEncryptedZelk::Read: Error reading prefix."));
        } catch (const CException&) {
            // Inside the catch block current_exception() is the CLoad error, so it becomes the
            // cause of the new one. The reporter has to walk this chain to print "Caused by:".
            throw CException(QStringLiteral("FormMain: LoadStream from file Failed."), std::current_exception());
        }
    } catch (...) {
        // The exception_ptr keeps the error and its cause alive after the catch block ends.
        error = std::current_exception();
    }
    Shown shown;
    AnswerReporter(&shown);
    ReportException(error);
    QCOMPARE(shown.text, QStringLiteral("FormMain: LoadStream from file Failed."));
    QVERIFY(shown.detailsHidden); // one click away
    // The cause was thrown with "\r\n" but is expected with "\n": line ends are evened out in the
    // details. The outer message is not repeated here, while the copied text below has both, outer
    // message first.
    QVERIFY2(shown.details.startsWith(
                 "Caused by: CLoad: Error sending stream to Zelk:\nCEncryptedZelk::Read: Error reading prefix.\n"),
             qPrintable(shown.details));
    QVERIFY(shown.copied.startsWith("FormMain: LoadStream from file Failed.\nCaused by: CLoad: Error sending"));
    QVERIFY(ReadAll(BugReportPath()).contains("FormMain: LoadStream from file Failed."));
}

void LifecycleTest::reporterTakesErrorsOfEveryKind()
{
    Shown shown;
    AnswerReporter(&shown);
    ReportException(std::make_exception_ptr(std::runtime_error("socket write failed")));
    QCOMPARE(shown.text, QStringLiteral("socket write failed"));
    // The kind is the readable type name, as with "int" below, where the value 42 carries no text
    // and the message falls back to "Unknown error."
    QVERIFY(shown.details.contains("Error kind: std::runtime_error"));

    AnswerReporter(&shown);
    ReportException(std::make_exception_ptr(42));
    QCOMPARE(shown.text, QStringLiteral("Unknown error."));
    QVERIFY(shown.details.contains("Error kind: int"));

    // Device texts are plain text.
    AnswerReporter(&shown);
    ReportException(std::make_exception_ptr(CException(QStringLiteral("<b>bold</b> &amp;"))));
    // text() gives back the string the label was set to, so markup escaped on the way, such as
    // "&lt;b&gt;", would fail the comparison.
    QCOMPARE(shown.text, QStringLiteral("<b>bold</b> &amp;"));
}

void LifecycleTest::reporterKeepsTheReportFileBoundedAndRepeatsOnce()
{
    const QString path = BugReportPath();
    const CException repeated(QStringLiteral("CZelk::GetProperties: the same error"));
    Shown shown;
    AnswerReporter(&shown);
    ReportException(std::make_exception_ptr(repeated));
    const QByteArray once = ReadAll(path);
    QCOMPARE(once.count("the same error"), 1);
    // Shown again, but not kept twice.
    shown = {};
    // Shown was emptied first, so the text compared below can only come from the second dialog.
    AnswerReporter(&shown);
    ReportException(std::make_exception_ptr(repeated));
    QCOMPARE(shown.text, repeated.Message());
    // The whole file is compared, so a repeat may not add even a counter or a time to it.
    QCOMPARE(ReadAll(path), once);

    // Each message is about 4,010 characters, so 40 of them make some 160,000 bytes, well over the
    // 100,000 allowed below. The file can only stay under that by dropping reports, and the checks
    // want the newest kept and the oldest gone.
    for (int i = 0; i < 40; ++i) {
        AnswerReporter(&shown);
        ReportException(std::make_exception_ptr(CException(QStringLiteral("report %1 ").arg(i) + QString(4000, 'x'))));
    }
    const QByteArray all = ReadAll(path);
    QVERIFY2(all.size() < 100000, QByteArray::number(all.size()));
    QVERIFY(all.contains("report 39 "));
    QVERIFY(!all.contains("report 0 "));
}

void LifecycleTest::errorsLeavingAnEventHandlerReachTheReporter()
{
    Thrower thrower;
    Shown shown;
    AnswerReporter(&shown);
    // Posted, not sent: the event is delivered by the event loop that QTRY_COMPARE runs. The
    // exception must be caught around that delivery, or it would leave through the loop and end
    // the test. Qt owns and deletes the event.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QTRY_COMPARE(shown.text, QStringLiteral("socket write failed"));
    // The program goes on.
    TFormZelkLoader window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.close();
}

void LifecycleTest::aSecondInstanceEndsAndTheFirstGoesOn()
{
    TFormZelkLoader first;
    Start(first);
    // The second window may start only once the first holds the lock; otherwise either could win.
    QTRY_VERIFY(QFile::exists(LockPath()));

    QString message;
    AnswerMessageBox(&message);
    // Both windows run in one process, so the lock must refuse a second holder even when the
    // process id is the same.
    TFormZelkLoader second;
    Start(second);
    QTRY_VERIFY(!second.isVisible());
    QCOMPARE(message, QStringLiteral("It appears that the Zelk Loader is already running.\n\nUse of multiple instances "
                                     "of the Loader is not desirable.\n\nThis instance will now terminate.\n"));
    QVERIFY(first.isVisible());
    // The refused instance must leave the first one's lock file in place when it ends. Closing the
    // first then removes it at once, with no wait.
    QVERIFY(QFile::exists(LockPath()));
    first.close();
    QVERIFY(!QFile::exists(LockPath()));
}

void LifecycleTest::aStaleLockDoesNotBlockTheNextStart()
{
    // The real program, offscreen, takes the lock; it is killed and leaves the lock behind.
    QProcess crashed;
    crashed.setProgram(QStringLiteral(ZELK_LOADER_PATH));
    // The child gets this process's environment, and so the same runtime folder and lock path.
    crashed.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    crashed.start();
    QVERIFY(crashed.waitForStarted());
    // The lock file's first line is the owner's process id. The "\n" makes the match exact, so 123
    // does not pass for 1234. Killing before this point could leave no lock to test.
    QTRY_VERIFY_WITH_TIMEOUT(ReadAll(LockPath()).startsWith(QByteArray::number(crashed.processId()) + "\n"), 10000);
    ::kill(static_cast<pid_t>(crashed.processId()), SIGKILL);
    // Waiting also reaps the child. Until then its process id would still count as existing, and
    // the lock would not look stale.
    QVERIFY(crashed.waitForFinished());
    QVERIFY(QFile::exists(LockPath()));

    TFormZelkLoader window;
    Start(window);
    // The file now names this process, which shows the lock was taken over and not just ignored.
    QTRY_VERIFY(ReadAll(LockPath()).startsWith(QByteArray::number(QCoreApplication::applicationPid()) + "\n"));
    QVERIFY(window.isVisible());
    window.close();
}

void LifecycleTest::aLockFileCutShortDoesNotBlockTheNextStart()
{
    // An instance that died while writing its lock file left it empty.
    WriteFile(QFileInfo(LockPath()).absolutePath(), QFileInfo(LockPath()).fileName(), {});
    TFormZelkLoader window;
    Start(window);
    // An empty file names no owner, so the window has to replace it and write its own process id.
    QTRY_VERIFY(ReadAll(LockPath()).startsWith(QByteArray::number(QCoreApplication::applicationPid()) + "\n"));
    QVERIFY(window.isVisible());
    window.close();
}

void LifecycleTest::aLockThatCannotBeMadeEndsTheProgram()
{
    // A folder where the lock file should be: the lock cannot be made.
    QVERIFY(QDir().mkpath(LockPath()));
    QString message;
    AnswerMessageBox(&message);
    TFormZelkLoader window;
    Start(window);
    QTRY_VERIFY(!window.isVisible());
    // The message names the folder that holds the lock, not the lock path itself.
    QCOMPARE(message, QStringLiteral("Unable to create execution Mutex. Giving up.\n\nCheck that %1 can be written, "
                                     "then start the program again.")
                          .arg(QFileInfo(LockPath()).absolutePath()));
    // Clears the way for the later tests. rmdir takes only an empty folder, so this also checks
    // that nothing was written into it.
    QVERIFY(QDir().rmdir(LockPath()));
}

// Without XDG_RUNTIME_DIR, the folder Qt would fall back to ("runtime-root" in the
// temporary folder) was made first by another user: the lock goes to the private
// runtime folder instead, and the program starts.
void LifecycleTest::aRuntimeFolderAnotherUserMadeDoesNotStopTheStart()
{
    if (const QString why = othertest::OtherUserUnavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    // Made before TMPDIR is changed, since TMPDIR is then pointed at this folder.
    othertest::SharedFolder shared;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(shared.Path()));
    // A failing QVERIFY returns from the function, so the environment is handled by a guard and
    // not by lines at the end.
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_RUNTIME_DIR", runtime);
        qunsetenv("TMPDIR");
    });
    // Mode 0700 and a foreign owner: the folder exists under the name Qt would pick but does not
    // belong to this user.
    QVERIFY(othertest::AsOtherUser({"mkdir", "-m", "0700", shared.Path("runtime-root")}));
    QVERIFY(!SingleInstanceLock::DefaultPath().startsWith(shared.Path()));

    TFormZelkLoader window;
    Start(window);
    // A fixed wait, because QTRY_VERIFY would pass at once on a window that is still visible and
    // about to close.
    QTest::qWait(200);
    QVERIFY(window.isVisible());
    QVERIFY(QFile::exists(SingleInstanceLock::DefaultPath()));
    QCOMPARE(QFileInfo(SingleInstanceLock::DefaultPath()).absolutePath(),
             QDir(UserFolder()).filePath("state/korva-zelk/runtime"));
    window.close();
}

// The rows also vary the spelling: "/" or "-" in front, and any mix of case. In the last row
// "/Embed" has no colon, so "fw.zip" in the next parameter does not count as its value.
void LifecycleTest::patchSwitchesWithoutAValueEndTheProgram_data()
{
    QTest::addColumn<QStringList>("commandLine");
    QTest::addColumn<QString>("message");
    QTest::newRow("no name") << QStringList{"/Patch", "/Embed:fw.zip"} << "Image must be named when patching.";
    QTest::newRow("no file") << QStringList{"-PATCH", "/Name:Zelk"} << "Filename must be specified when patching.";
    QTest::newRow("file in the next parameter")
        << QStringList{"/patch", "/Name:Zelk", "/Embed", "fw.zip"} << "Filename must be specified when patching.";
}

void LifecycleTest::patchSwitchesWithoutAValueEndTheProgram()
{
    QFETCH(QStringList, commandLine);
    QFETCH(QString, message);
    QTemporaryDir dir;
    LoaderOptions options;
    options.CommandLine = commandLine;
    options.ProgramPath = ProgramWithPackages(dir.path(), {});
    const QByteArray before = ReadAll(options.ProgramPath);
    QString shown;
    AnswerMessageBox(&shown);
    TFormZelkLoader window(options);
    Start(window);
    QTRY_VERIFY(!window.isVisible());
    QCOMPARE(shown, message);
    // A refused patch must leave the program byte for byte as it was, and no lock behind.
    QCOMPARE(ReadAll(options.ProgramPath), before);
    QVERIFY(!QFile::exists(LockPath()));
}

void LifecycleTest::patchAddsThePackageAndRestartsThePatchedProgram()
{
    // The program patched here is a copy of /bin/true: its restart with /DeleteOld does
    // nothing and ends.
    QTemporaryDir dir;
    const QString package = WriteFile(dir.path(), "lcd fw.4XE", QByteArray(3000, 'L'));
    LoaderOptions options;
    options.ProgramPath = ProgramWithPackages(dir.path(), {});
    // Each list item is one whole parameter, so the spaces in the path and in the name need no
    // quotes.
    options.CommandLine = QStringList{"/Patch", "/Embed:" + package, "/Name:5 in LCD Panel V1.3.4XE"};
    TFormZelkLoader window(options);
    Start(window);
    // No message: the patched program took over, and this one ends its normal way.
    QTRY_VERIFY(!window.isVisible());
    // Read back from the file on disk. The package is listed under its /Name value, not under the
    // file name "lcd fw.4XE".
    QCOMPARE(CFirmwareEmbedding(options.ProgramPath).GetFirmwareList(), QStringList{"5 in LCD Panel V1.3.4XE"});
    QVERIFY(CFirmwareEmbedding(options.ProgramPath).GetFirmwareStream("5 in LCD Panel V1.3.4XE")->data()
            == QByteArray(3000, 'L'));
    // The unpatched program stays beside the new one as .OLD; removing it is the job of the
    // /DeleteOld start, tested next.
    QVERIFY(QFile::exists(CFirmwareEmbedding::WithExtension(options.ProgramPath, ".OLD")));
    // The lock was given up before the patched program started.
    QVERIFY(!QFile::exists(LockPath()));
}

void LifecycleTest::deleteOldRemovesTheOldProgram()
{
    QTemporaryDir dir;
    LoaderOptions options;
    options.ProgramPath = ProgramWithPackages(dir.path(), {});
    const QString old = CFirmwareEmbedding::WithExtension(options.ProgramPath, ".OLD");
    WriteFile(dir.path(), QFileInfo(old).fileName(), "old program");
    // Patch switches are ignored next to /DeleteOld.
    options.CommandLine = QStringList{"/DeleteOld", "/Patch", "/Name:X"};
    QString shown;
    AnswerMessageBox(&shown);
    TFormZelkLoader window(options);
    Start(window);
    QTRY_VERIFY(!window.isVisible());
    // Had the patch switches been followed, the missing /Embed would have brought up "Filename
    // must be specified when patching." instead.
    QCOMPARE(shown, QStringLiteral("Old EXE removed, patching complete."));
    QVERIFY(!QFile::exists(old));
}

void LifecycleTest::versionAndHelpNeedNoWindow()
{
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With neither the offscreen platform nor an X display named, the switches have to be answered
    // without relying on either.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DISPLAY"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(ZELK_LOADER_PATH), {QStringLiteral("--version")});
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitCode(), 0);
    // The exact output: the version and a line end, nothing before or after, so scripts can read
    // it.
    QCOMPARE(program.readAllStandardOutput(), QByteArray(ZELK_TEST_FILE_VERSION "\n"));

    // The same QProcess can be started again once it has finished, and it keeps the reduced
    // environment.
    program.start(QStringLiteral(ZELK_LOADER_PATH), {QStringLiteral("--help")});
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitCode(), 0);
    const QString help = QString::fromUtf8(program.readAllStandardOutput());
    for (const char* sw : {"/Patch", "/Embed:FILE", "/Name:NAME", "/DeleteOld", "--version"})
        QVERIFY2(help.contains(QLatin1String(sw)), sw);
}

// Supplies main(). The .moc include after it is needed because the Q_OBJECT class is defined in
// this .cpp and not in a header.
ZELK_APP_TEST_MAIN(LifecycleTest)
#include "LifecycleTest.moc"
