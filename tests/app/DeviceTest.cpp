// The main window with simulated devices: choosing a device, Download of each kind of
// source, the version gate and the channel prompt, factory reset, failures through the
// exception reporter, and closing while a job runs. Every modal window is answered here.

#include "AppTestSupport.h"
#include "SimProcess.h"
#include "ZipBuilder.h"

#include "ExceptionReporter.h"
#include "FormMain.h"
#include "FormSelectIP.h"
#include "ZelkApplication.h"

#include "commission/DeviceLock.h"
#include "common/ErrorAdvice.h"
#include "device/CConversions.h"
#include "image/Gci.h"
#include "image/PanelComposition.h"
#include "load/CLoad.h"

#include <QAction>
#include <QBuffer>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QFileDialog>

using namespace apptest;

namespace {

// Passed to each simulator in these tests; devices are chosen by typing their address.
const QString NoDiscovery = QStringLiteral("--no-discovery");
// Milliseconds. The QTRY macros go on as soon as their condition holds, so a generous bound costs
// time only when a test fails.
constexpr int JobTimeout = 30000;

QString LabelText(QWidget& window, const char* name)
{
    return Find<QLabel>(window, name)->text();
}

QStringList Transcript(QWidget& window)
{
    return Lines(Find<QPlainTextEdit>(window, "mmoTranscript")->toPlainText());
}

// Zelk, the address typed, OK; waits until the properties are read or the choice failed.
// A failure's message box is answered and its text returned.
QString ChooseDevice(TFormZelkLoader& window, const QString& ip)
{
    // Armed before the click below, because the dialog runs its event loop inside click() and
    // nothing after that line executes until it closes.
    AnswerModal<TFormSelectIP>([ip](TFormSelectIP* dialog) {
        dialog->findChild<QLineEdit*>(QStringLiteral("edtIP"))->setText(ip);
        dialog->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
    });
    auto failure = std::make_shared<QString>();
    auto answered = std::make_shared<bool>(false);
    // Local on purpose: its connection ends with it on return, so later message boxes are left to
    // the answers that the tests arm themselves.
    QTimer watch;
    // A failure shows a message box after the job; answer it if it comes.
    QObject::connect(&watch, &QTimer::timeout, [failure, answered] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            *failure = box->text();
            *answered = true;
            // Without this click the box would stay modal. Should a second box follow, its text
            // replaces the first in the result.
            box->button(QMessageBox::Ok)->click();
        }
    });
    watch.start(10);
    Find<QToolButton>(window, "btnDiscover")->click();
    // The QTRY macros leave their function with a bare return, which a function returning QString
    // does not allow; the lambda gives them a void one. After a timeout the test is marked failed,
    // but the code below still runs.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(!window.JobRunning(), JobTimeout); }();
    // The message box may come just after the job has ended; 50 ms leave the 10 ms timer several
    // ticks to find and answer it.
    QTest::qWait(50);
    return *failure;
}

void OpenFile(TFormZelkLoader& window, const QString& path)
{
    // The answer has to be waiting before the click, which returns only when the file dialog has
    // closed.
    AnswerModal<QFileDialog>([path](QFileDialog* dialog) { ChooseFile(dialog, path); });
    Find<QToolButton>(window, "btnOpen")->click();
}

// Download, and wait for the job's end.
void Download(TFormZelkLoader& window, int timeoutMs = JobTimeout)
{
    auto* download = Find<QToolButton>(window, "btnDownload");
    // A failed check here leaves this helper only: the test is marked as failed and its caller
    // carries on.
    QVERIFY(download->isEnabled());
    // Prompts and message boxes that this job opens must have their answers armed by the caller
    // beforehand, or the job waits on them.
    download->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window.JobRunning(), timeoutMs);
    // The wait cursor is an application-wide override; one left behind would show that the job did
    // not restore it.
    QVERIFY(!QApplication::overrideCursor());
}

// Answers the channel prompt with entry; what it showed goes to *asked.
struct ChannelPrompt
{
    // Stays false when the prompt never came, which tells that case apart from a prompt with empty
    // texts.
    bool asked = false;
    QString title, label, preset;
};

void AnswerChannel(const QString& entry, ChannelPrompt* prompt = nullptr)
{
    AnswerModal<QInputDialog>([entry, prompt](QInputDialog* dialog) {
        // Copied before the entry is set below, since textValue() would otherwise return the entry
        // and not the preset. The struct behind the pointer must live until the prompt has been
        // answered.
        if (prompt)
            *prompt = {true, dialog->windowTitle(), dialog->labelText(), dialog->textValue()};
        dialog->setTextValue(entry);
        dialog->accept();
    });
}

void CheckChannelPrompt(const ChannelPrompt& prompt)
{
    // Checked first, so that a missing prompt is reported as such and not as a wrong title.
    QVERIFY(prompt.asked);
    QCOMPARE(prompt.title, QStringLiteral("Select Channel"));
    QCOMPARE(prompt.label, QStringLiteral("Enter the Zelk Channel number (0..3) where the peripheral is connected"));
    QCOMPARE(prompt.preset, QStringLiteral("0"));
}

// Shows the window, chooses a peripheral file and the device, and starts a Download on
// channel 1 without waiting for its end.
void StartPeripheralLoad(TFormZelkLoader& window, const SimProcess& sim)
{
    window.show();
    // The name makes this a peripheral file. The cancel test below sends the same bytes once as
    // "sensor.s37" and once as "07-12-008 rel3.s37", and only the latter is handled as a main
    // image.
    OpenFile(window, WriteFile(sim.TempDir(), "sensor.s37", QByteArray(600, 'x')));
    // On a failed choice QCOMPARE returns here and no load is started; callers notice it by
    // JobRunning() being false.
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    AnswerChannel(QStringLiteral("1"));
    // Returns after the channel prompt has been answered, with the load still under way.
    Find<QToolButton>(window, "btnDownload")->click();
}

// What the reporter showed, copied while it was open. The tests also use a non-empty text as the
// sign that the dialog has come, so an object used twice must be cleared in between.
struct Reported
{
    QString text;
    QString details;
    QString advice;
};

// Answers the exception reporter with Continue.
void AnswerReporter(Reported* reported)
{
    // Returns at once and fills *reported later, from a timer; the object must therefore outlive
    // the dialog's answer.
    AnswerModal<TExceptionDialog>([reported](TExceptionDialog* dialog) {
        reported->text = dialog->findChild<QLabel*>(QStringLiteral("lblErrorText"))->text();
        // The advice label is optional: without one, advice stays empty instead of the lookup
        // failing.
        if (auto* advice = dialog->findChild<QLabel*>(QStringLiteral("lblAdvice")))
            reported->advice = advice->text();
        reported->details = dialog->findChild<QPlainTextEdit*>(QStringLiteral("mmoDetails"))->toPlainText();
        dialog->findChild<QPushButton*>(QStringLiteral("btnContinue"))->click();
    });
}

// Lower-case hexadecimal, the form in which the simulator records the checksum of a stored file.
QString Sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A picture whose pixels differ by place, with a bottom-right pixel of its own
// colour (the panel's background), saved as PNG in dir; returns the path.
QString WritePicture(const QString& dir, const QString& name, int w, int h)
{
    QImage picture(w, h, QImage::Format_RGB32);
    // The factors give each colour channel its own slope, so a shifted, mirrored or wrongly scaled
    // picture yields other bytes. Pixel (10, 20) is (70, 100, 30); at x = 40 the red value wraps,
    // 280 & 255 = 24.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture.setPixel(x, y, qRgb((x * 7) & 0xFF, (y * 5) & 0xFF, (x + y) & 0xFF));
    // Set after the loop, which would otherwise overwrite it.
    picture.setPixel(w - 1, h - 1, qRgb(250, 20, 140));
    const QString path = dir + QLatin1Char('/') + name;
    // QImage takes the format from the file name's suffix, so the name has to end in .png.
    if (!picture.save(path))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// The picture file dropped on the window, as the window system delivers a drop.
void DropFile(TFormZelkLoader& window, const QString& path)
{
    // Both events point to this object, so it has to live until the drop has been delivered.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    const QPointF where(window.width() / 2, window.height() / 2);
    QDragEnterEvent enter(where.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Sent to the native window, as the platform would, so that Qt itself finds the widget under
    // the point. windowHandle() is null until the window has been shown.
    QApplication::sendEvent(window.windowHandle(), &enter);
    // Qt hands a drop to the widget that accepted the drag; had the enter event been refused, the
    // drop below would reach nobody.
    QVERIFY(enter.isAccepted());
    QDropEvent drop(where, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.windowHandle(), &drop);
}

// The image panel's Load button, the path typed into the dialog.
void LoadPicture(TFormZelkLoader& window, const QString& path)
{
    // Unlike ChooseFile, this types the whole path and confirms it with the Return key, so the
    // dialog's own parsing of a full path is exercised too.
    AnswerModal<QFileDialog>([path](QFileDialog* dialog) {
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
    });
    Find<QPushButton>(window, "btnLoad")->click();
}

// The panel's GCI stream for a picture file as the core composes and encodes it,
// independently of the window.
QByteArray ExpectedPanelStream(const QString& path, const PanelImageOptions& options)
{
    // Read back from the file, not taken from the painted picture, so that both sides start from
    // the same decoded pixels.
    QImage source(path);
    if (source.isNull())
        qFatal("cannot read %s", qPrintable(path));
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    WriteGCI(ComposePanelPicture(source, options), out);
    return out.data();
}

} // namespace

// Qt Test runs the private slots in the order of their declaration; a slot ending in _data fills
// the table for the slot of the same name, which then runs once per row. Each test starts its own
// simulator and window, so rows do not depend on one another's device state. The simulator is
// declared before the window and therefore outlives it, which lets the window close its connection
// in good order.
class DeviceTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each test and each table row, also after a failed one. Taking the list empties
    // it, so a window missed in one row is not counted against the next.
    void cleanup()
    {
        const QStringList unanswered = TakeUnanswered();
        QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered.join(QStringLiteral(", "))));
    }

    void choosingADeviceShowsItsProperties();
    void choosingAgainReplacesTheConnection();
    void aFailedChoiceShowsTheErrorAndLeavesNoDevice_data();
    void aFailedChoiceShowsTheErrorAndLeavesNoDevice();
    void downloadOfAPlainFile();
    void downloadOfAMainImageActivatesAndTellsTheOperator();
    void aDeviceThatDoesNotComeBackIsNotReportedUpdated();
    void downloadOfAZipPackage();
    void aPackageEntryThatCannotBeExtractedSaysWhatToTry();
    void downloadOfAnEmbeddedPackage();
    void downloadOfAPeripheralFile();
    void imageModeSendsThePanelPicture_data();
    void imageModeSendsThePanelPicture();
    void imageModeWithoutAPictureSendsNothing();
    void versionGateAndChannel_data();
    void versionGateAndChannel();
    void aFailingTransferReachesTheReporterWithItsCause_data();
    void aFailingTransferReachesTheReporterWithItsCause();
    void aStalledTransferIsVisibleAndItsFailureExplained();
    void factoryReset_data();
    void factoryReset();
    void commandsAreDisabledWhileAJobRuns();
    void aKeptConnectionClosedByTheDeviceIsOpenedAgain();
    void cancelEndsTheJobWithItsHonestOutcome_data();
    void cancelEndsTheJobWithItsHonestOutcome();
    void closingDuringAJobAsksAndInterruptsIt();
    void closingWhileADeviceDoesNotAnswerEndsPromptly();
    void aBusyDeviceOrAnEmptyImageIsRefusedBeforeAnythingIsSent();
};

void DeviceTest::choosingADeviceShowsItsProperties()
{
    // The number before the colon picks the device, the one that sim.Address(1) reaches. Each
    // value set here differs from the others, so a label filled from the wrong property would be
    // noticed.
    SimProcess sim(1, {NoDiscovery, "--set", "1:firmware=3.10.2", "--set", "1:serial=00:12:AB:34", "--set",
                       "1:mac=00-1B-5A-12-34-56", "--set", "1:name=Boiler room"});
    TFormZelkLoader window;
    window.show();
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    QCOMPARE(LabelText(window, "lblIP"), sim.Address(1));
    QCOMPARE(LabelText(window, "lblName"), QStringLiteral("Boiler room"));
    QCOMPARE(LabelText(window, "lblFirmwareVersion"), QStringLiteral("3.10.2"));
    // The four bytes 00, 12, AB and 34 read as one number with the first byte highest: 0x0012AB34.
    QCOMPARE(LabelText(window, "lblSerialNumber"), CConversions::SerialNumberToText(0x0012AB34));
    QCOMPARE(LabelText(window, "lblEthernetMAC"), QStringLiteral("00-1B-5A-12-34-56"));
    QVERIFY(Find<QToolButton>(window, "btnDefaultsZelk")->isEnabled());
    QVERIFY(!Find<QToolButton>(window, "btnDownload")->isEnabled()); // nothing chosen to send
    // The connection stays open, the device unlocked.
    QCOMPARE(sim.Records("unlock", 1).size(), 1);
    // A choice keeps its connection for the job that follows. A plain download, in contrast, ends
    // with a disconnect record.
    QVERIFY(sim.Records("disconnect", 1).isEmpty());
    window.close();
}

void DeviceTest::choosingAgainReplacesTheConnection()
{
    SimProcess sim(1, {NoDiscovery});
    // Held by pointer so that the window can be destroyed in the middle of the test, while the
    // simulator is still there to record the closing.
    auto window = std::make_unique<TFormZelkLoader>();
    window->show();
    QCOMPARE(ChooseDevice(*window, sim.Address(1)), QString());
    QCOMPARE(ChooseDevice(*window, sim.Address(1)), QString());
    // Two connect records are awaited, as the simulator's log may lag behind the window.
    QVERIFY(sim.WaitForRecords("connect", 1, 2));
    // The old connection was closed before the new one was opened.
    QStringList events;
    // Both kinds are gathered in one pass to keep their order; separate counts could not tell
    // whether the old connection closed before or after the new one opened.
    for (const QJsonObject& r : sim.Records())
        if (r.value("event").toString() == "connect" || r.value("event").toString() == "disconnect")
            events << r.value("event").toString();
    QCOMPARE(events, QStringList({"connect", "disconnect", "connect"}));
    // The program's end closes the connection.
    window->close();
    // Closing hides the window; destroying it makes sure that whatever it still holds is released
    // before the second disconnect is awaited.
    window.reset();
    QVERIFY(sim.WaitForRecords("disconnect", 1, 2));
}

void DeviceTest::aFailedChoiceShowsTheErrorAndLeavesNoDevice_data()
{
    // The two rows fail at different stages: the first when the connection is opened, the second
    // after it, when the device refuses the unlock command. Neither may leave a half-chosen device
    // behind.
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QString>("message");
    // The error's own text, then what to try for its kind.
    QTest::newRow("not listening") << QStringList{NoDiscovery, "--fault", "1:refuse"}
                                   << "CEncryptedZelk::Open: Could not open connection to Zelk:\nConnection refused\n\n"
                                      "Check that the address is a Zelk and that it has finished starting, then retry.";
    QTest::newRow("unlock refused") << QStringList{NoDiscovery, "--fault", "1:wrong-cmd@unlock_by_mac=nak"}
                                    << "CLoad: Could not initialise connection to Zelk:\nCZelk::Unlock: Could not "
                                       "unlock Zelk.\n\nCheck that it is a KORVA Zelk; power it off and on, then "
                                       "retry.";
}

void DeviceTest::aFailedChoiceShowsTheErrorAndLeavesNoDevice()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QString, message);
    SimProcess sim(1, simArgs);
    TFormZelkLoader window;
    window.show();
    // Compared as a whole, so the blank line between the error and its hint counts as well.
    QCOMPARE(ChooseDevice(window, sim.Address(1)), message);
    // A dash is what these labels show without a device; one property left over from the failed
    // attempt would fail here.
    for (const char* name : {"lblIP", "lblFirmwareVersion", "lblSerialNumber", "lblEthernetMAC", "lblName"})
        QCOMPARE(LabelText(window, name), QStringLiteral("-"));
    QVERIFY(!Find<QToolButton>(window, "btnDefaultsZelk")->isEnabled());
    QVERIFY(!Find<QToolButton>(window, "btnDownload")->isEnabled());
    window.close();
}

void DeviceTest::downloadOfAPlainFile()
{
    SimProcess sim(1, {NoDiscovery});
    TFormZelkLoader window;
    window.show();
    const QByteArray bytes(3000, 'w');
    OpenFile(window, WriteFile(sim.TempDir(), "web.bin", bytes));
    // A file alone is not enough: Download needs a device as well. The first test of this class
    // checks the reverse, a device without a file.
    QVERIFY(!Find<QToolButton>(window, "btnDownload")->isEnabled());
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    // Put there to show that a Download clears the transcript: the comparison below has no place
    // for this line.
    window.AddTranscriptLine(QStringLiteral("an earlier line"));
    // Has to exist before the Download starts, since a spy records only the signals emitted after
    // it was made.
    QSignalSpy progress(Find<QProgressBar>(window, "pbProgress"), &QProgressBar::valueChanged);
    Download(window);
    QCOMPARE(Transcript(window), QStringList({"Load to Zelk starting for: web.bin", "File send to Zelk complete."}));
    QCOMPARE(Find<QProgressBar>(window, "pbProgress")->value(), 100);
    // One jump from 0 to 100 would be a single change. The 3000 bytes make six blocks (five of 512
    // and a rest of 440), so there are steps in between to report.
    QVERIFY(progress.size() >= 2);
    QCOMPARE(LabelText(window, "lblFileName"), QStringLiteral("web.bin"));
    const auto files = sim.Records("file", 1);
    QCOMPARE(files.size(), 1);
    QCOMPARE(files[0].value("name").toString(), QStringLiteral("web.bin"));
    // Equal checksums show that the blocks arrived complete and in order.
    QCOMPARE(files[0].value("sha256").toString(), Sha256(bytes));
    QVERIFY(sim.Records("activate", 1).isEmpty());
    // Awaited rather than read at once, because the device may log the end of the connection after
    // the job has finished.
    QVERIFY(sim.WaitForRecords("disconnect", 1));
    // The device stays chosen; Download again is possible.
    QVERIFY(Find<QToolButton>(window, "btnDownload")->isEnabled());
    window.close();
}

void DeviceTest::downloadOfAMainImageActivatesAndTellsTheOperator()
{
    // The device restarts for 12 s: still away when the operator has read the message.
    SimProcess sim(1, {NoDiscovery, "--set", "1:restart-ms=12000", "--set", "1:name=Boiler room"});
    // Default options, so the waits after the restart have their normal length here; the next test
    // shortens them.
    TFormZelkLoader window;
    window.show();
    OpenFile(window, WriteFile(sim.TempDir(), "07-12-008 rel3.s37", QByteArray(1500, 's')));
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    // The simulator's version before the update, noted so that the change to 3.8.1 at the end
    // means something.
    QCOMPARE(LabelText(window, "lblFirmwareVersion"), QStringLiteral("3.8.0"));
    QString message;
    QStringList transcriptAtMessage;
    AnswerModal<QMessageBox>(
        [&](QMessageBox* box) {
            // Runs inside the message box's event loop. The transcript is copied at this moment to
            // separate the lines written before the operator's message from those written after
            // it.
            message = box->text();
            transcriptAtMessage = Transcript(window);
            box->button(QMessageBox::Ok)->click();
        },
        QStringLiteral("OperatorMessage"), JobTimeout);
    auto* label = Find<QLabel>(window, "lblProgress");
    auto* bar = Find<QProgressBar>(window, "pbProgress");
    // Clicked directly and not through Download(), which would return only at the job's end, when
    // the states checked below have passed.
    Find<QToolButton>(window, "btnDownload")->click();
    // The wait after the activation counts down; then the device is tried again, the
    // bar busy and Cancel at hand.
    QTRY_VERIFY_WITH_TIMEOUT(label->text().startsWith("Waiting for Zelk... "), JobTimeout);
    // The pattern accepts 10 down to 1 and nothing else; which second is met depends on when the
    // label is looked at.
    QVERIFY2(QRegularExpression("^Waiting for Zelk\\.\\.\\. (10|[1-9]) s left$").match(label->text()).hasMatch(),
             qPrintable(label->text()));
    QTRY_VERIFY_WITH_TIMEOUT(!message.isEmpty(), JobTimeout);
    // With a maximum of 0 QProgressBar shows a busy bar. The countdown takes up to 10 s and the
    // restart 12 s, so some 2 s remain in which the loader can be seen trying.
    QTRY_COMPARE_WITH_TIMEOUT(bar->maximum(), 0, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(label->text().startsWith("Waiting for the Zelk to answer: "), 5000);
    // The wait for a restarting device can be long, so the operator must be able to end it.
    QVERIFY(Find<QPushButton>(window, "btnCancel")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!window.JobRunning(), JobTimeout);
    QCOMPARE(message,
             QStringLiteral("Load Complete.\n\nWhen the RED LED is ON SOLID, or BLINKING EVERY 1-5 seconds\n"
                            "and the GREEN LED is blinking about once / second\nTHEN it is OK to power off.\n"));
    // These five lines are all that may stand there while the message is open; above all no word
    // yet of a completed update.
    const QStringList expected{"Load to Zelk starting for: 07-12-008 rel3.s37", "(This is an Zelk firmware update.)",
                               "File send to Zelk complete.", "Activating Zelk firmware update.",
                               "Waiting for Zelk..."};
    QCOMPARE(transcriptAtMessage, expected);
    // Reported completed only once the device answered, with its new version.
    const QStringList verified{QStringLiteral("Zelk %1 is back with firmware 3.8.1 (was 3.8.0).").arg(sim.Address(1)),
                               "Zelk Firmware update completed."};
    // The version is compared before and after, and the line names both: the success rests on the
    // device's own answer, not on the file having been sent.
    QCOMPARE(Transcript(window), expected + verified);
    // The properties are read again after the restart, so the labels show the new version and
    // still the device's name.
    QCOMPARE(LabelText(window, "lblFirmwareVersion"), QStringLiteral("3.8.1"));
    QCOMPARE(LabelText(window, "lblName"), QStringLiteral("Boiler room"));
    QCOMPARE(label->text(), QStringLiteral("Progress:"));
    QCOMPARE(bar->maximum(), 100);
    QVERIFY(!Find<QPushButton>(window, "btnCancel")->isEnabled());
    // A main image is stored under a fixed name whatever the chosen file is called, and the
    // activation has to name that same file.
    QCOMPARE(sim.Records("file", 1).value(0).value("name").toString(), QStringLiteral("vostrak_dih.s37"));
    QCOMPARE(sim.Records("activate", 1).value(0).value("name").toString(), QStringLiteral("vostrak_dih.s37"));
    // The version gate reads the new version: a peripheral load now sees 3.8.1.
    window.close();
}

void DeviceTest::aDeviceThatDoesNotComeBackIsNotReportedUpdated()
{
    // With -1 the device does not return from its restart, so the loader has to give up by itself.
    SimProcess sim(1, {NoDiscovery, "--set", "1:restart-ms=-1"});
    LoaderOptions options;
    // The 2000 ms are the limit for the device's answer, seen again as "2 s" in the texts below;
    // they keep the test short.
    options.Restart = {std::chrono::milliseconds(2000), std::chrono::milliseconds(500)};
    TFormZelkLoader window(options);
    window.show();
    OpenFile(window, WriteFile(sim.TempDir(), "07-12-008 rel3.s37", QByteArray(1500, 's')));
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    AnswerModal<QMessageBox>([](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); },
                             QStringLiteral("OperatorMessage"), JobTimeout);
    // Two windows are expected in turn: first the operator's message, answered above by its object
    // name, then the reporter.
    Reported reported;
    AnswerReporter(&reported);
    Download(window);
    // The reporter may open only after the job has ended, so its text is awaited separately.
    QTRY_VERIFY(!reported.text.isEmpty());
    const QStringList transcript = Transcript(window);
    QVERIFY(!transcript.contains("Zelk Firmware update completed."));
    // value() returns an empty string for an index out of range, so a transcript that is too short
    // fails the comparison instead of stopping the program.
    QCOMPARE(transcript.value(transcript.size() - 2),
             QStringLiteral("Zelk %1 did not answer within 2 s: check its LEDs and power.").arg(sim.Address(1)));
    QVERIFY2(transcript.constLast().startsWith(QStringLiteral("Download failed: %1: the device did not come back after "
                                                              "its restart (No answer within 2 s after the restart")
                                                   .arg(sim.Address(1))),
             qPrintable(transcript.constLast()));
    // The Download's own error, and what to try.
    QCOMPARE(reported.text, QStringLiteral("FormMain: LoadStream from file Failed."));
    // Taken from the advice table by error kind, so the check is on the kind that was recognised
    // and not on the wording.
    QCOMPARE(reported.advice, AdviceFor(ErrorKind::NotBackAfterRestart).hint);
    // The old version stays shown; the bar is back at rest.
    QCOMPARE(LabelText(window, "lblFirmwareVersion"), QStringLiteral("3.8.0"));
    QCOMPARE(Find<QProgressBar>(window, "pbProgress")->maximum(), 100);
    // A failed job returns the bar to 0, while a completed plain download leaves it at 100.
    QCOMPARE(Find<QProgressBar>(window, "pbProgress")->value(), 0);
    window.close();
}

void DeviceTest::downloadOfAZipPackage()
{
    SimProcess sim(1, {NoDiscovery});
    TFormZelkLoader window;
    window.show();
    // Three cases in one archive: a folder entry without data, a file inside a folder, and a file
    // at the top.
    const QByteArray zip =
        BuildZip({{"docs/", {}}, {"web/index.html", "<html/>"}, {"notes.bin", QByteArray(700, 'n')}});
    OpenFile(window, WriteFile(sim.TempDir(), "update.zip", zip));
    // Nobody ticked this box: opening a .zip does it, and thereby selects the route to the Zelk
    // itself, without a channel prompt.
    QVERIFY(Find<QCheckBox>(window, "chkIsZelkFirmwareUpdate")->isChecked());
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    Download(window);
    QCOMPARE(Transcript(window),
             QStringList({"Load to Zelk starting for: update.zip", "Extracting ZIP archive.", "Sending: docs/",
                          "Sending: web/index.html", "Sending: notes.bin", "File send to Zelk complete."}));
    // The simulator's records tell what was really stored, as opposed to what the transcript
    // announces.
    QStringList stored;
    for (const QJsonObject& f : sim.Records("file", 1))
        stored << f.value("name").toString();
    // The folder entry is announced but stores nothing, and "web/index.html" arrives as
    // "index.html", without its folder.
    QCOMPARE(stored, QStringList({"index.html", "notes.bin"}));
    // The label follows the entries and ends at the last one sent.
    QCOMPARE(LabelText(window, "lblFileName"), QStringLiteral("notes.bin"));
    window.close();
}

void DeviceTest::aPackageEntryThatCannotBeExtractedSaysWhatToTry()
{
    SimProcess sim(1, {NoDiscovery});
    TFormZelkLoader window;
    window.show();
    QByteArray zip = BuildZip({{"a.txt", "first"}, {"b.txt", "damaged entry"}});
    // One changed letter leaves all lengths and offsets of the archive intact, so it still opens;
    // only the checksum of b.txt no longer fits. The search needs the entry's text to stand
    // uncompressed in the archive.
    zip[zip.indexOf("damaged")] = 'D';
    OpenFile(window, WriteFile(sim.TempDir(), "update.zip", zip));
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    QString message;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Armed by object name. This failure comes as a message box within the job and not through the
    // exception reporter, so no reporter is awaited.
    AnswerModal<QMessageBox>(
        [&](QMessageBox* box) {
            message = box->text();
            icon = box->icon();
            box->button(QMessageBox::Ok)->click();
        },
        QStringLiteral("OperatorMessage"), JobTimeout);
    Download(window);
    // The reader's message, then what to try; the job ends quietly.
    QCOMPARE(message, QStringLiteral("CRC error\n\nCheck the package, then retry."));
    QCOMPARE(icon, QMessageBox::Warning);
    // The job stopped at the damaged entry: had it gone on, a completion line would follow this
    // one.
    QCOMPARE(Transcript(window).constLast(), QStringLiteral("Sending: b.txt"));
    window.close();
}

void DeviceTest::downloadOfAnEmbeddedPackage()
{
    SimProcess sim(1, {NoDiscovery});
    // Large enough for several blocks, 5000 bytes being nine of 512 and a rest of 392.
    const QByteArray data(5000, 'e');
    LoaderOptions options;
    options.ProgramPath =
        ProgramWithPackages(sim.TempDir(), {{WriteFile(sim.TempDir(), "src.bin", data), "tools/Web pages.bin"}});
    TFormZelkLoader window(options);
    window.show();
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    // Triggers the first entry of the Open menu directly; the menu does not have to be shown. The
    // entries come from the program copy named in ProgramPath.
    Find<QMenu>(window, "pmOpen")->actions().value(0)->trigger();
    QCOMPARE(LabelText(window, "lblFileName"), QStringLiteral("Embedded: tools/Web pages.bin"));
    Download(window);
    // The job gets the package's name without its folder part.
    QCOMPARE(Transcript(window),
             QStringList({"Load to Zelk starting for: Web pages.bin", "File send to Zelk complete."}));
    // A single record: the package is sent as a plain file, not unpacked.
    const auto files = sim.Records("file", 1);
    QCOMPARE(files.size(), 1);
    QCOMPARE(files[0].value("name").toString(), QStringLiteral("Web pages.bin"));
    QCOMPARE(files[0].value("sha256").toString(), Sha256(data));
    window.close();
}

void DeviceTest::downloadOfAPeripheralFile()
{
    // The answers to the loader's polls, in order: 0 keeps it waiting, as the tests with a lone 0
    // show, and the 8 ends the load as a success.
    SimProcess sim(1, {NoDiscovery, "--set", "1:presult=0,8"});
    TFormZelkLoader window;
    window.show();
    const QByteArray bytes(2048, 'p');
    // The type is recognised although the suffix is partly in capitals; it ticks the peripheral
    // box, which is what brings up the channel prompt.
    OpenFile(window, WriteFile(sim.TempDir(), "panel.4XE", bytes));
    QVERIFY(Find<QCheckBox>(window, "chkIsPeripheralFirmwareUpdate")->isChecked());
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    ChannelPrompt prompt;
    AnswerChannel(QStringLiteral("2"), &prompt);
    // A peripheral load takes longer than a plain one: after the file has been sent, the device is
    // polled until the peripheral is done.
    Download(window, 40000);
    CheckChannelPrompt(prompt);
    QCOMPARE(Transcript(window),
             QStringList({"Sending panel.4XE", "(This is an LCD panel firmware update.)",
                          "Starting send of file from Zelk to peripheral.", "Waiting for transfer to complete.",
                          "Update was transmitted successfully"}));
    // The marquee is off again: a normal bar at 0.
    QCOMPARE(Find<QProgressBar>(window, "pbProgress")->maximum(), 100);
    QCOMPARE(Find<QProgressBar>(window, "pbProgress")->value(), 0);
    const auto loads = sim.Records("pload", 1);
    QCOMPARE(loads.size(), 1);
    QCOMPARE(loads[0].value("channel").toString(), QStringLiteral("2"));
    // The file is renamed on its way: "panel.4XE" is stored and loaded as "KORVA50.4XE". The
    // checksum below shows that only the name changed.
    QCOMPARE(loads[0].value("name").toString(), QStringLiteral("KORVA50.4XE"));
    QCOMPARE(sim.Records("file", 1).value(0).value("sha256").toString(), Sha256(bytes));
    window.close();
}

void DeviceTest::imageModeSendsThePanelPicture_data()
{
    // The rows cover both ways to bring in a picture, both models, all three placements and all
    // four channels, without trying each combination.
    QTest::addColumn<bool>("dropped"); // dropped on the window, or through Load
    QTest::addColumn<bool>("smallModel");
    QTest::addColumn<PlacementMode>("mode");
    QTest::addColumn<bool>("centred");
    QTest::addColumn<int>("lr");
    QTest::addColumn<int>("tb");
    QTest::addColumn<QSize>("pictureSize");
    QTest::addColumn<QString>("channel");
    // As Image leaves the panel: the large model, As Is, no padding.
    QTest::newRow("dropped, large, as is")
        << true << false << PlacementMode::AsIs << false << 0 << 0 << QSize(120, 80) << "3";
    // The two paddings differ in every padded row (12 and 7, 50 and 3, 5 and 9), so exchanging
    // left-right with top-bottom would change the stream.
    QTest::newRow("loaded, small, fit proportional centred, padded")
        << false << true << PlacementMode::FitProportional << true << 12 << 7 << QSize(331, 149) << "0";
    QTest::newRow("loaded, large, fit fully, padded")
        << false << false << PlacementMode::FitFully << false << 50 << 3 << QSize(64, 400) << "2";
    QTest::newRow("dropped, small, as is centred, oversized")
        << true << true << PlacementMode::AsIs << true << 5 << 9 << QSize(257, 213) << "1";
}

void DeviceTest::imageModeSendsThePanelPicture()
{
    QFETCH(bool, dropped);
    QFETCH(bool, smallModel);
    QFETCH(PlacementMode, mode);
    QFETCH(bool, centred);
    QFETCH(int, lr);
    QFETCH(int, tb);
    QFETCH(QSize, pictureSize);
    QFETCH(QString, channel);
    SimProcess sim(1, {NoDiscovery});
    // The blank in the name takes part in the test too: the drop passes it through a URL, the
    // dialog as typed text.
    const QString path = WritePicture(sim.TempDir(), "logo picture.png", pictureSize.width(), pictureSize.height());

    TFormZelkLoader window;
    window.show();
    // The device is chosen first, so the disabled Download button below can only be due to the
    // missing picture.
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    Find<QToolButton>(window, "btnImage")->click();
    // Nothing to send until a picture is loaded.
    QVERIFY(!Find<QToolButton>(window, "btnDownload")->isEnabled());
    if (dropped)
        DropFile(window, path);
    else
        LoadPicture(window, path);
    // Awaited, since the picture may be taken up only after the drop or the dialog has returned.
    QTRY_VERIFY(Find<QToolButton>(window, "btnDownload")->isEnabled());
    // The options as an operator sets them.
    if (smallModel)
        Find<QRadioButton>(window, "rbSmall")->click();
    // Clicked even when it is the default, so that a row does not depend on how the panel starts.
    Find<QRadioButton>(window, mode == PlacementMode::AsIs              ? "rbAsis"
                               : mode == PlacementMode::FitProportional ? "rbFitProportional"
                                                                        : "rbFitFully")
        ->click();
    if (centred)
        Find<QCheckBox>(window, "chkCentred")->click();
    // setValue() emits the same valueChanged signal as a moved slider.
    Find<QSlider>(window, "tbLeftRight")->setValue(lr);
    Find<QSlider>(window, "tbTopBottom")->setValue(tb);

    ChannelPrompt prompt;
    AnswerChannel(channel, &prompt);
    // The picture is converted within the job, so the options must be set before this point.
    Download(window, 40000);
    CheckChannelPrompt(prompt);
    QCOMPARE(Transcript(window),
             QStringList({"Converting image to LCD panel format.", "Starting transfer to LCD panel.",
                          "Sending logo.gci", "Starting send of file from Zelk to peripheral.",
                          "Waiting for transfer to complete.", "Update was transmitted successfully"}));

    // The same settings given straight to the core. The window and this path share only the
    // composing and encoding, so a control wired to the wrong option shows up as another checksum.
    PanelImageOptions options = PanelImageOptions::ForModel(smallModel ? DisplayModel::Small : DisplayModel::Large);
    options.Mode = mode;
    options.Centred = centred;
    options.LR = lr;
    options.TB = tb;
    const QByteArray expected = ExpectedPanelStream(path, options);
    // Six bytes in front, then two per pixel: a panel of 100 x 50 would give 6 + 10000 = 10006
    // bytes. It also guards the expected value itself, which would be useless if it came out
    // empty.
    QCOMPARE(expected.size(), 6 + 2 * options.Width * options.Height);

    // The stored file, then the load of that file into the peripheral, nothing else.
    QStringList sent;
    // Keeps the two kinds in the order in which the device saw them; the file has to be stored
    // before the peripheral can be loaded from it.
    for (const QJsonObject& r : sim.Records())
        if (r.value("event").toString() == "file" || r.value("event").toString() == "pload")
            sent << r.value("event").toString() + " " + r.value("name").toString();
    QCOMPARE(sent, QStringList({"file logo.gci", "pload logo.gci"}));
    const QJsonObject file = sim.Records("file", 1).value(0);
    // The size is compared before the checksum, since a wrong length says more about a fault than
    // two differing hashes.
    QCOMPARE(file.value("size").toInteger(), expected.size());
    QCOMPARE(file.value("sha256").toString(), Sha256(expected));
    QCOMPARE(sim.Records("pload", 1).value(0).value("channel").toString(), channel);
    window.close();
}

void DeviceTest::imageModeWithoutAPictureSendsNothing()
{
    SimProcess sim(1, {NoDiscovery});
    TFormZelkLoader window;
    window.show();
    // With a device chosen, only the picture is missing.
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    Find<QToolButton>(window, "btnImage")->click();
    // Download waits for a picture: neither the button nor its shortcut starts anything.
    auto* download = Find<QToolButton>(window, "btnDownload");
    QVERIFY(!download->isEnabled());
    // Qt gives keyboard shortcuts to the active window alone; without this the key press below
    // might do nothing and prove nothing.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_D, Qt::ControlModifier);
    // Time for a job or a prompt started by mistake to appear before the two checks that follow.
    QTest::qWait(100);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(!window.JobRunning());
    // A picture that cannot be loaded leaves it so; a picture enables it, and the
    // picture stays when the panel is hidden and shown again.
    Reported reported;
    // Armed for the next line: a file with a picture's name but plain text inside ends in the
    // exception reporter.
    AnswerReporter(&reported);
    LoadPicture(window, WriteFile(sim.TempDir(), "not a picture.png", "text"));
    QTRY_VERIFY(!reported.text.isEmpty());
    QVERIFY(!download->isEnabled());
    // The earlier failure must not block a later attempt.
    LoadPicture(window, WritePicture(sim.TempDir(), "logo.png", 40, 30));
    QTRY_VERIFY(download->isEnabled());
    // The button toggles. Back in file mode the picture does not count, and no file was ever
    // opened in this test.
    Find<QToolButton>(window, "btnImage")->click();
    QVERIFY(!download->isEnabled()); // no file chosen
    // Shown again, the panel still has its picture: Download is ready without another load.
    Find<QToolButton>(window, "btnImage")->click();
    QVERIFY(download->isEnabled());
    QVERIFY(sim.Records("file", 1).isEmpty());
    window.close();
}

void DeviceTest::versionGateAndChannel_data()
{
    // Rows marked bad, cancelled or sent also prove that the version passed, because the channel
    // is asked for only after the gate.
    QTest::addColumn<bool>("image"); // image mode, or a peripheral file chosen with Open
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<QString>("entry");   // "<cancel>" cancels the prompt
    QTest::addColumn<QString>("outcome"); // refused, bad, cancelled or sent
    // The last version before the limit of 3.8.0.
    QTest::newRow("3.7.9 refused") << false << "3.7.9"
                                   << ""
                                   << "refused";
    // The 9 is above the 8 of the limit, but the major number decides first: 2 is below 3.
    QTest::newRow("2.9.0 refused") << false << "2.9.0"
                                   << ""
                                   << "refused";
    // A version that cannot be read as numbers counts as too old, not as new enough.
    QTest::newRow("unreadable refused") << false << "beta"
                                        << ""
                                        << "refused";
    QTest::newRow("3.8.0, channel 4") << false << "3.8.0"
                                      << "4"
                                      << "bad";
    // Begins with a valid digit, so looking at the first character alone would take it for channel
    // 1.
    QTest::newRow("3.9.1, channel 10") << false << "3.9.1"
                                       << "10"
                                       << "bad";
    // The version matters here too. Compared as text, "3.10.2" would sort before "3.8.0" and be
    // refused; by numbers 10 is above 8 and the prompt appears.
    QTest::newRow("3.10.2, channel -1") << false << "3.10.2"
                                        << "-1"
                                        << "bad";
    // As a number this would be a valid 1; only the bare digits 0 to 3 are accepted. The two rows
    // with blanks below test the same rule.
    QTest::newRow("channel 01") << false << "3.8.0"
                                << "01"
                                << "bad";
    QTest::newRow("channel with a leading blank") << false << "3.8.0"
                                                  << " 1"
                                                  << "bad";
    QTest::newRow("channel with a trailing blank") << false << "3.8.0"
                                                   << "1 "
                                                   << "bad";
    // An emptied field is an error of its own and does not fall back to the preset 0.
    QTest::newRow("empty channel") << false << "3.8.0"
                                   << ""
                                   << "bad";
    QTest::newRow("prompt cancelled") << false << "3.8.0"
                                      << "<cancel>"
                                      << "cancelled";
    // The highest channel, and a two-digit minor version that passes the gate right up to the
    // transfer.
    QTest::newRow("3.10.2, channel 3 sent") << false << "3.10.2"
                                            << "3"
                                            << "sent";
    // The lowest channel, which must not be mistaken for "no channel".
    QTest::newRow("3.9.1, channel 0 sent") << false << "3.9.1"
                                           << "0"
                                           << "sent";
    // Image mode: the same gate and prompt before anything is converted or sent.
    QTest::newRow("image, 3.7.9 refused") << true << "3.7.9"
                                          << ""
                                          << "refused";
    QTest::newRow("image, channel 4") << true << "3.8.0"
                                      << "4"
                                      << "bad";
    QTest::newRow("image, empty channel") << true << "3.8.0"
                                          << ""
                                          << "bad";
    QTest::newRow("image, prompt cancelled") << true << "3.8.0"
                                             << "<cancel>"
                                             << "cancelled";
    // The limit itself, 3.8.0, is let through.
    QTest::newRow("image, 3.8.0, channel 1 sent") << true << "3.8.0"
                                                  << "1"
                                                  << "sent";
}

void DeviceTest::versionGateAndChannel()
{
    QFETCH(bool, image);
    QFETCH(QString, firmware);
    QFETCH(QString, entry);
    QFETCH(QString, outcome);
    SimProcess sim(1, {NoDiscovery, "--set", "1:firmware=" + firmware});
    TFormZelkLoader window;
    window.show();
    if (!image)
        OpenFile(window, WriteFile(sim.TempDir(), "sensor.s37", QByteArray(600, 'x')));
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    // Makes sure that the simulator took the version over, also the unreadable one, which is shown
    // as it came.
    QCOMPARE(LabelText(window, "lblFirmwareVersion"), firmware);
    if (image) {
        Find<QToolButton>(window, "btnImage")->click();
        LoadPicture(window, WritePicture(sim.TempDir(), "logo.png", 90, 60));
        // The preview action is enabled once the picture is there; a Download before that would
        // test the missing picture and not the gate.
        QTRY_VERIFY(Find<QAction>(window, "mniSavePreview")->isEnabled()); // the picture is in the preview
    }
    // Needed for the rows that send nothing: their empty transcript then shows that Download
    // cleared it even though the job stopped early.
    window.AddTranscriptLine(QStringLiteral("cleared by Download"));

    ChannelPrompt prompt;
    QString message;
    // Only these two outcomes end in a message box. An answer armed for the others would find no
    // window and be counted as unanswered in cleanup.
    if (outcome == "refused" || outcome == "bad")
        AnswerMessageBox(&message);
    // For the same reason no answer to the prompt is armed when the version is refused: the prompt
    // is not supposed to come.
    if (outcome != "refused") {
        if (entry == "<cancel>")
            AnswerModal<QInputDialog>([&prompt](QInputDialog* dialog) {
                // Only the flag is set on this path, which is why the prompt's texts are not
                // checked for a cancelled row.
                prompt.asked = true;
                dialog->reject();
            });
        else
            AnswerChannel(entry, &prompt);
    }
    Download(window, 40000);
    QCOMPARE(prompt.asked, outcome != "refused");
    if (prompt.asked && entry != "<cancel>")
        CheckChannelPrompt(prompt);
    if (outcome == "refused")
        QCOMPARE(message, QStringLiteral("Loading to peripherals only supported on Zelk 3.8.0 and later.\n\n"
                                         "Update the device's firmware first."));
    if (outcome == "bad")
        QCOMPARE(message, QStringLiteral("Bad Channel\n\nEnter 0, 1, 2 or 3: the number of the channel the "
                                         "peripheral is connected to."));
    if (outcome == "sent") {
        // The first line tells the two routes apart: image mode converts before it sends.
        QCOMPARE(Transcript(window).value(0), image ? QStringLiteral("Converting image to LCD panel format.")
                                                    : QStringLiteral("Sending sensor.s37"));
        QCOMPARE(Transcript(window).constLast(), QStringLiteral("Update was transmitted successfully"));
        // The entry as typed has to reach the device as its channel.
        QCOMPARE(sim.Records("pload", 1).value(0).value("channel").toString(), entry);
    } else {
        // Nothing converted, nothing sent; the device is still there for the next try.
        QCOMPARE(Transcript(window), QStringList());
        QVERIFY(sim.Records("file", 1).isEmpty());
        QVERIFY(sim.Records("pload", 1).isEmpty());
        // A refused or cancelled attempt does not lose the device, unlike a factory reset.
        QVERIFY(Find<QToolButton>(window, "btnDownload")->isEnabled());
    }
    window.close();
}

void DeviceTest::aFailingTransferReachesTheReporterWithItsCause_data()
{
    // Both rows break the transfer in the same way; they differ in the source of the bytes, and
    // with it in the outer error that the reporter shows.
    QTest::addColumn<bool>("embedded");
    QTest::addColumn<QString>("text");
    QTest::newRow("file") << false << "FormMain: LoadStream from file Failed.";
    QTest::newRow("embedded package") << true << "FormMain: Load Embedded Stream Failed.";
}

// A device that stops answering in the middle of a transfer: the bar shows where the
// transfer stands, the label how long the device has not answered; the failure is in
// the transcript and the reporter says what to try.
void DeviceTest::aStalledTransferIsVisibleAndItsFailureExplained()
{
    // No answer to the third block, for longer than the 10 s a read waits.
    SimProcess sim(1, {NoDiscovery, "--fault", "1:late-reply@file_transfer#3=15000"});
    TFormZelkLoader window;
    window.show();
    // Exactly twenty blocks of 512 bytes, so each answered block is worth 5 % and the bar's value
    // can be foretold.
    OpenFile(window, WriteFile(sim.TempDir(), "web.bin", QByteArray(20 * 512, 'w')));
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    Reported reported;
    // Armed long before it is needed: the failure comes after some 10 s, within the 20 s for which
    // an answer waits by default.
    AnswerReporter(&reported);
    auto* label = Find<QLabel>(window, "lblProgress");
    auto* bar = Find<QProgressBar>(window, "pbProgress");
    // A direct click, since the states in the middle of the transfer have to be seen.
    Find<QToolButton>(window, "btnDownload")->click();
    QTRY_VERIFY_WITH_TIMEOUT(label->text().startsWith("No answer for "), 8000);
    // The label leaves its normal text only after 3 s of silence, so short delays do not alarm the
    // operator.
    QCOMPARE(label->text(), QStringLiteral("No answer for 3 s"));
    // The third block went out but was not answered, so only the first two count: 2 of 20 are 10
    // %.
    QCOMPARE(bar->value(), 10); // two blocks of twenty
    QVERIFY(bar->isTextVisible());
    QCOMPARE(bar->text(), QStringLiteral("10 %"));
    // The label moves on in steps of 3 s, which shows that the window is still alive while the job
    // is blocked in its read.
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("No answer for 6 s"), 5000);
    // The read gives up after 10 s, before the device's answer at 15 s could arrive.
    QTRY_VERIFY_WITH_TIMEOUT(!reported.text.isEmpty(), JobTimeout);
    QCOMPARE(reported.text, QStringLiteral("FormMain: LoadStream from file Failed."));
    QCOMPARE(reported.advice, QStringLiteral("Check its power and network, then retry."));
    QCOMPARE(Transcript(window).value(0), QStringLiteral("Load to Zelk starting for: web.bin"));
    // Only the beginning is compared; the rest is the cause's own text. The line breaks of the
    // cause have become blanks, so the transcript keeps one line per entry.
    QVERIFY2(Transcript(window).constLast().startsWith(
                 QStringLiteral("Download failed: %1: the device stopped answering during the transfer. Check its "
                                "power and network, then retry. CLoad: Error sending stream to Zelk: ")
                     .arg(sim.Address(1))),
             qPrintable(Transcript(window).constLast()));
    // The reporter's text may be there slightly before the job has been wound up; the resting
    // state is checked only after that.
    QTRY_VERIFY(!window.JobRunning());
    QCOMPARE(label->text(), QStringLiteral("Progress:"));
    QCOMPARE(bar->value(), 0);
    QVERIFY(!bar->isTextVisible());
    window.close();
}

void DeviceTest::aFailingTransferReachesTheReporterWithItsCause()
{
    QFETCH(bool, embedded);
    QFETCH(QString, text);
    SimProcess sim(1, {NoDiscovery, "--fault", "1:drop@file_transfer#2"});
    // Eight blocks, seven of 512 bytes and a rest of 416, so losing the connection at the second
    // one is well inside the transfer.
    const QString file = WriteFile(sim.TempDir(), "big.bin", QByteArray(4000, 'b'));
    LoaderOptions options;
    // Without this ProgramPath keeps its default, and the file is opened through the dialog
    // instead.
    if (embedded)
        options.ProgramPath = ProgramWithPackages(sim.TempDir(), {{file, "big.bin"}});
    TFormZelkLoader window(options);
    window.show();
    if (embedded)
        Find<QMenu>(window, "pmOpen")->actions().value(0)->trigger();
    else
        OpenFile(window, file);
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    Reported reported;
    AnswerReporter(&reported);
    Download(window);
    QTRY_VERIFY(!reported.text.isEmpty());
    // The outer error names the step that failed; the reason beneath it is looked for in the
    // details.
    QCOMPARE(reported.text, text);
    // The job's own reason is in the details.
    QVERIFY2(reported.details.contains("Caused by: CLoad: Error sending stream to Zelk:\n"),
             qPrintable(reported.details));
    QCOMPARE(reported.advice, QStringLiteral("Check its power and network, then retry."));
    const QStringList transcript = Transcript(window);
    // Start and failure, nothing between or after: in particular no line claims that the file was
    // sent.
    QCOMPARE(transcript.size(), 2);
    QCOMPARE(transcript.value(0), QStringLiteral("Load to Zelk starting for: big.bin"));
    // The wording differs from that of the stalled transfer: a closed connection is told apart
    // from a device that merely falls silent, though the advice is the same.
    QVERIFY2(transcript.value(1).startsWith(
                 QStringLiteral("Download failed: %1: the device closed the connection during the transfer. Check "
                                "its power and network, then retry. CLoad: Error sending stream to Zelk: ")
                     .arg(sim.Address(1))),
             qPrintable(transcript.value(1)));
    QVERIFY(!QApplication::overrideCursor());
    window.close();
}

void DeviceTest::factoryReset_data()
{
    // The rows follow the three ways through the command: done, declined at the question, and
    // failed at the device.
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<QStringList>("transcript");
    QTest::addColumn<QString>("error");
    QTest::newRow("confirmed") << QStringList{NoDiscovery} << true
                               << QStringList{"Connecting to Zelk.", "Factory Reset Zelk.", "Factory Reset complete."}
                               << "";
    // An empty transcript column means that not even the connecting line may appear.
    QTest::newRow("declined") << QStringList{NoDiscovery} << false << QStringList{} << "";
    QTest::newRow("failing") << QStringList{NoDiscovery, "--fault", "1:wrong-cmd@factory_defaults=nak"} << true
                             << QStringList{"Connecting to Zelk.", "Factory Reset Zelk."}
                             << "CZelk::ForceFactoryDefaults: Reboot on Zelk failed.\n\nPower the device off and on, "
                                "then retry.";
}

void DeviceTest::factoryReset()
{
    QFETCH(QStringList, simArgs);
    QFETCH(bool, confirm);
    QFETCH(QStringList, transcript);
    QFETCH(QString, error);
    // Appended to the row's own arguments, because the question has to name the device and its MAC
    // address.
    SimProcess sim(1, simArgs + QStringList{"--set", "1:name=Lobby panel", "--set", "1:mac=00-1B-5A-00-00-07"});
    TFormZelkLoader window;
    window.show();
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    // A Download clears the transcript, a reset does not; this line has to survive.
    window.AddTranscriptLine(QStringLiteral("kept"));

    QString question;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    AnswerModal<QMessageBox>([&](QMessageBox* box) {
        question = box->text();
        // Read before the click, while the box still exists.
        defaultButton = box->standardButton(box->defaultButton());
        box->button(confirm ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    QString failure;
    // Armed after the answer to the question, whose timer started first and therefore takes the
    // first box; this one gets the box that follows. In the other rows it would wait in vain and
    // fail the cleanup.
    if (!error.isEmpty())
        AnswerModal<QMessageBox>([&](QMessageBox* box) {
            failure = box->text();
            box->button(QMessageBox::Ok)->click();
        });
    Find<QToolButton>(window, "btnDefaultsZelk")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window.JobRunning(), JobTimeout);
    // Leaves the timers a moment for an error box that comes after the job's end.
    QTest::qWait(20);
    // The question, then which device is meant.
    QCOMPARE(question, QStringLiteral("This will ask the Zelk to change ALL of its\nsettings to their out-of-the-box "
                                      "factory defaults.\n\nThis includes resetting the IP address to DHCP,\nclearing "
                                      "the Xi Extended Address, and clearing\nthe device name.\n\nDo you really want "
                                      "to do this?\n\nAddress: ")
                           + sim.Address(1) + QStringLiteral("\nName: Lobby panel\nMAC: 00-1B-5A-00-00-07"));
    // Pressing Enter therefore confirms the reset; the test pins this down as the present
    // behaviour.
    QCOMPARE(defaultButton, QMessageBox::Yes);
    // The transcript is not cleared first.
    QCOMPARE(Transcript(window), QStringList{"kept"} + transcript);
    QVERIFY(!QApplication::overrideCursor());
    if (!error.isEmpty())
        QCOMPARE(failure, QStringLiteral("An error occurred. During restore\nto defaults this can commonly be due\nto "
                                         "not waiting long enough for the\nZelk to resolve its IP address, which\nmay "
                                         "have changed after loading new firmware.\n\nPlease try to discover the Zelk "
                                         "again and then\ndo the reset to factory defaults again.\n\nThe error is:\n")
                              + error);
    // After a reset the address may be another one, so the old choice is worth nothing and the
    // labels go back to the dash.
    if (confirm) {
        // Successful or not, the device is forgotten.
        QCOMPARE(LabelText(window, "lblIP"), QStringLiteral("-"));
        QCOMPARE(LabelText(window, "lblFirmwareVersion"), QStringLiteral("-"));
        QVERIFY(!Find<QToolButton>(window, "btnDefaultsZelk")->isEnabled());
        // (The failing device did reset; it only answered wrongly.)
        QCOMPARE(sim.Records("reset", 1).size(), 1);
    } else {
        // Declining changes nothing: the device stays chosen and has received no reset.
        QCOMPARE(LabelText(window, "lblIP"), sim.Address(1));
        QVERIFY(Find<QToolButton>(window, "btnDefaultsZelk")->isEnabled());
        QVERIFY(sim.Records("reset", 1).isEmpty());
    }
    window.close();
}

void DeviceTest::commandsAreDisabledWhileAJobRuns()
{
    // One poll that finds the load still running, then its end: enough to observe the job at work
    // and also its finish.
    SimProcess sim(1, {NoDiscovery, "--set", "1:presult=0,8"});
    TFormZelkLoader window;
    StartPeripheralLoad(window, sim);
    QVERIFY(window.JobRunning());
    // During the job the wait cursor has to be set; the same check with the opposite sign follows
    // at the end.
    QVERIFY(QApplication::overrideCursor());
    for (const char* name : {"btnDiscover", "btnOpen", "btnDefaultsZelk", "btnImage", "btnDownload"})
        QVERIFY2(!Find<QToolButton>(window, name)->isEnabled(), name);
    // The menu offers the embedded packages by another way than the Open button, so it needs
    // disabling of its own.
    QVERIFY(!Find<QMenu>(window, "pmOpen")->isEnabled());
    // Quitting stays possible at any time; the close tests below show what happens to the job
    // then.
    QVERIFY(Find<QToolButton>(window, "btnQuit")->isEnabled());
    // The window keeps working meanwhile: the marquee runs while the device is polled.
    QTRY_COMPARE_WITH_TIMEOUT(Find<QProgressBar>(window, "pbProgress")->maximum(), 0, JobTimeout);
    // The load may have to sit through a whole poll wait, hence more than JobTimeout.
    QTRY_VERIFY_WITH_TIMEOUT(!window.JobRunning(), 40000);
    // Download is among them, so the device and the file are still chosen after the load.
    for (const char* name : {"btnDiscover", "btnOpen", "btnDefaultsZelk", "btnImage", "btnDownload"})
        QVERIFY2(Find<QToolButton>(window, name)->isEnabled(), name);
    QVERIFY(!QApplication::overrideCursor());
    window.close();
}

void DeviceTest::aKeptConnectionClosedByTheDeviceIsOpenedAgain()
{
    // The device closes the connection kept since it was chosen: its second properties
    // request on that connection finds it closed.
    SimProcess sim(1, {NoDiscovery, "--fault", "1:drop@find_all#2"});
    // Choosing makes the first properties request, which succeeds; the Download makes the second.
    TFormZelkLoader window;
    window.show();
    OpenFile(window, WriteFile(sim.TempDir(), "web.bin", QByteArray(700, 'w')));
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    Download(window);
    // The operator is told about the reopening in a line between start and completion; no error is
    // raised.
    QCOMPARE(Transcript(window), QStringList({"Load to Zelk starting for: web.bin", CLoad::KeptConnectionClosedText,
                                              "File send to Zelk complete."}));
    // Reopening must not send the file twice.
    QCOMPARE(sim.Records("file", 1).size(), 1);
    // One connection from the choice and one opened again by the Download.
    QCOMPARE(sim.Records("connect", 1).size(), 2);
    window.close();
}

void DeviceTest::cancelEndsTheJobWithItsHonestOutcome_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QString>("job");   // choose, file, main or peripheral
    QTest::addColumn<QString>("until"); // the progress label's text begins so when Cancel is clicked
    QTest::addColumn<QString>("line");  // the transcript's last line; %1 the device
    QTest::addColumn<bool>("chosen");   // the device is still chosen afterwards
    // The only row that ends without a device: its properties were never read, so there is nothing
    // to keep.
    QTest::newRow("connecting") << QStringList{NoDiscovery, "--fault", "1:no-reply@find_all"} << "choose"
                                << "No answer for "
                                << "Cancelled: connecting to %1 was stopped; no Zelk is chosen." << false;
    // The third block stays unanswered, so the device holds a part of the file, and the text has
    // to say so.
    QTest::newRow("a transfer the device stopped answering")
        << QStringList{NoDiscovery, "--fault", "1:late-reply@file_transfer#3=15000"} << "file"
        << "No answer for "
        << "Cancelled: %1 left with a partly sent file: send it again." << true;
    // The activation has already gone out. Cancel can end the waiting but not the restart, and the
    // line must not suggest otherwise.
    QTest::newRow("the wait after the activation")
        << QStringList{NoDiscovery} << "main"
        << "Waiting for Zelk... "
        << "Cancelled: %1 had already been asked to activate the new firmware: it restarts into it." << true;
    // The same outcome one stage later, when the countdown is over and the loader is trying to
    // reach a device that stays away.
    QTest::newRow("trying the device after its restart")
        << QStringList{NoDiscovery, "--set", "1:restart-ms=-1"} << "main"
        << "Waiting for the Zelk to answer: "
        << "Cancelled: %1 had already been asked to activate the new firmware: it restarts into it." << true;
    // The label keeps its normal text while a peripheral is polled, so it cannot show the right
    // moment; the test waits for the transcript's line as well.
    QTest::newRow("polling the peripheral")
        << QStringList{NoDiscovery, "--set", "1:presult=0"} << "peripheral"
        << "Progress:"
        << "Cancelled: %1 had already been asked to load its peripheral: the load may go on, its outcome is unknown."
        << true;
}

void DeviceTest::cancelEndsTheJobWithItsHonestOutcome()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QString, job);
    QFETCH(QString, until);
    QFETCH(QString, line);
    QFETCH(bool, chosen);
    SimProcess sim(1, simArgs);
    TFormZelkLoader window;
    window.show();
    auto* cancel = Find<QPushButton>(window, "btnCancel");
    auto* label = Find<QLabel>(window, "lblProgress");
    // ChooseDevice() would wait for the end of the job, which is to be cancelled halfway here.
    if (job == "choose") {
        AnswerModal<TFormSelectIP>([&sim](TFormSelectIP* dialog) {
            dialog->findChild<QLineEdit*>(QStringLiteral("edtIP"))->setText(sim.Address(1));
            dialog->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
        });
        Find<QToolButton>(window, "btnDiscover")->click();
    } else {
        // Content and size are the same for all three; the name alone decides how the window
        // treats the file.
        const QString name = job == "main" ? "07-12-008 rel3.s37" : job == "peripheral" ? "sensor.s37" : "web.bin";
        OpenFile(window, WriteFile(sim.TempDir(), name, QByteArray(20 * 512, 'x')));
        QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
        if (job == "peripheral")
            AnswerChannel(QStringLiteral("1"));
        // The operator's message belongs to a main image. In the row that cancels during the
        // countdown it may be due only around the cancel, and the answer is armed in either case.
        if (job == "main")
            AnswerModal<QMessageBox>([](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); },
                                     QStringLiteral("OperatorMessage"), JobTimeout);
        Find<QToolButton>(window, "btnDownload")->click();
        if (job == "peripheral")
            QTRY_VERIFY_WITH_TIMEOUT(Transcript(window).contains("Waiting for transfer to complete."), JobTimeout);
    }
    QVERIFY(window.JobRunning());
    // The label's text is given as the failure message, so a missed stage shows where the job
    // stood instead.
    QTRY_VERIFY2_WITH_TIMEOUT(label->text().startsWith(until), qPrintable(label->text()), JobTimeout);
    QVERIFY(cancel->isEnabled());
    // From here the job has to end by itself; the click only asks for it.
    cancel->click();
    QVERIFY(!cancel->isEnabled()); // one request is enough
    // Shorter than the 10 s of a read, so the limit is met only if Cancel breaks into a wait and
    // does not merely take effect after it.
    QTRY_VERIFY_WITH_TIMEOUT(!window.JobRunning(), 5000);
    QCOMPARE(Transcript(window).constLast(), line.arg(sim.Address(1)));
    // Nothing else to answer, the window at rest, the connection closed.
    QTest::qWait(50);
    // A cancelled job is the operator's own wish: neither a message box nor the reporter may
    // appear.
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(!cancel->isEnabled());
    QVERIFY(!QApplication::overrideCursor());
    QCOMPARE(label->text(), QStringLiteral("Progress:"));
    QCOMPARE(Find<QProgressBar>(window, "pbProgress")->maximum(), 100);
    QVERIFY(Find<QToolButton>(window, "btnDiscover")->isEnabled());
    // Download stays ready when the device is kept, as the file is still chosen; without a device
    // it is disabled.
    QCOMPARE(Find<QToolButton>(window, "btnDownload")->isEnabled(), chosen);
    QCOMPARE(LabelText(window, "lblIP"), chosen ? sim.Address(1) : QStringLiteral("-"));
    // Each connection opened must have been closed, however many the job needed. Awaited, because
    // the device logs the closing with some delay.
    QTRY_COMPARE_WITH_TIMEOUT(sim.Records("disconnect", 1).size(), sim.Records("connect", 1).size(), 5000);

    // The next job can be cancelled as well.
    AnswerModal<TFormSelectIP>([&sim](TFormSelectIP* dialog) {
        dialog->findChild<QLineEdit*>(QStringLiteral("edtIP"))->setText(sim.Address(1));
        dialog->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
    });
    // A cancel request left over from the first job would end this one before it began;
    // JobRunning() below shows that it really started.
    Find<QToolButton>(window, "btnDiscover")->click();
    QVERIFY(window.JobRunning());
    QVERIFY(cancel->isEnabled());
    // Clicked without waiting for a certain stage, so the request may meet the job at its very
    // start.
    cancel->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window.JobRunning(), 5000);
    window.close();
}

void DeviceTest::closingDuringAJobAsksAndInterruptsIt()
{
    // The device answers "still running" for ever.
    SimProcess sim(1, {NoDiscovery, "--set", "1:presult=0"});
    // The answers of the simulator never end this load, so only the closing can.
    TFormZelkLoader window;
    StartPeripheralLoad(window, sim);
    QTRY_VERIFY_WITH_TIMEOUT(Transcript(window).contains("Waiting for transfer to complete."), JobTimeout);

    // Declined: the job goes on.
    QString question;
    AnswerMessageBox(&question, QMessageBox::No);
    // close() returns false when the window refuses it. The question runs inside this call, and
    // the job goes on behind it.
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    QVERIFY(window.JobRunning());
    QCOMPARE(question,
             QStringLiteral("A job is still running on the Zelk.\n\nClose the program and interrupt the job?"));

    // Confirmed: the job stops at its wait and the window closes once it has unwound,
    // with nothing reported.
    AnswerMessageBox(nullptr, QMessageBox::Yes);
    // Measures from the confirmed close to the vanished window, to tell an interrupted wait from
    // one that ran its full length.
    QElapsedTimer clock;
    clock.start();
    // The result is not looked at: the window may have to stay until the job has unwound, so its
    // disappearance is awaited next.
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 5000);
    QVERIFY(!window.JobRunning());
    QVERIFY2(clock.elapsed() < 4000, "the poll wait was interrupted");
    QVERIFY(!QApplication::overrideCursor());
    // Each poll is a command to the device, so this count would grow if something were still
    // polling.
    const int polls = sim.Records("command", 1).count();
    // Long enough for another poll to show up, had the job survived its window.
    QTest::qWait(5500);
    QCOMPARE(sim.Records("command", 1).count(), polls);
}

void DeviceTest::closingWhileADeviceDoesNotAnswerEndsPromptly()
{
    // The device takes the connection but never answers the properties request; a read
    // would wait 10 s.
    SimProcess sim(1, {NoDiscovery, "--fault", "1:no-reply@find_all"});
    // The dialog is answered by hand here, since ChooseDevice() would wait for a job that hangs.
    TFormZelkLoader window;
    window.show();
    AnswerModal<TFormSelectIP>([&sim](TFormSelectIP* dialog) {
        dialog->findChild<QLineEdit*>(QStringLiteral("edtIP"))->setText(sim.Address(1));
        dialog->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
    });
    Find<QToolButton>(window, "btnDiscover")->click();
    QVERIFY(window.JobRunning());
    // Closing before the request has reached the device would test the connecting; with the
    // command recorded, the job is waiting in its read.
    QVERIFY(sim.WaitForRecords("command", 1));
    AnswerMessageBox(nullptr, QMessageBox::Yes);
    QElapsedTimer clock;
    clock.start();
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 5000);
    // Far below the 10 s of the read, so the window did not wait it out. The measured time is
    // printed on a failure.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    // Nothing was reported: a cancelled choice is no error.
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    // The connection is closed properly even though the job was broken off.
    QVERIFY(sim.WaitForRecords("disconnect", 1));
}

// The window's jobs hold the device's lock, as zelkctl does: while another job on this
// PC has the device (held here as zelkctl holds it), choosing it, Download and the
// factory reset are refused with that job's text and nothing reaches the device. An
// empty main image is refused with its own text before anything is sent.
void DeviceTest::aBusyDeviceOrAnEmptyImageIsRefusedBeforeAnythingIsSent()
{
    SimProcess sim(1, {NoDiscovery});
    TFormZelkLoader window;
    window.show();
    // The lock is taken by this very process, so the process number in the text is the test's own.
    const QString busy = QStringLiteral("Another job on this PC is working on the Zelk at %1 (zelkctl update, process "
                                        "%2); its exchanges would mix with this one's. Wait until it has ended, then "
                                        "try again.")
                             .arg(sim.Address(1))
                             .arg(QCoreApplication::applicationPid());
    // The lock goes by the device's address and holds within one process too; it lasts until held
    // is reset.
    auto held = CDeviceLock::Acquire(sim.Address(1), QStringLiteral("zelkctl update"));
    QCOMPARE(ChooseDevice(window, sim.Address(1)), busy);
    // The lock is asked for before the connection: the device does not even see an attempt.
    QVERIFY(sim.Records("connect").isEmpty());
    held.reset();
    QCOMPARE(ChooseDevice(window, sim.Address(1)), QString());
    // The count after a successful choice; the refused attempts further down must leave it
    // unchanged.
    const int connections = int(sim.Records("connect").size());

    OpenFile(window, WriteFile(sim.TempDir(), "web.bin", QByteArray(800, 'w')));
    held = CDeviceLock::Acquire(sim.Address(1), QStringLiteral("zelkctl update"));
    Reported reported;
    AnswerReporter(&reported);
    Download(window);
    QTRY_VERIFY(!reported.text.isEmpty());
    // The reporter shows the lock's own text, without the outer "LoadStream from file Failed" of a
    // broken transfer.
    QCOMPARE(reported.text, busy); // not a failed load: nothing was done
    QString text;
    // Both answers write to the same string: the question's text comes first and is then replaced
    // by that of the refusal, which is why the text is awaited below until it equals the latter.
    AnswerMessageBox(&text, QMessageBox::Yes); // the reset's question
    AnswerMessageBox(&text);
    Find<QToolButton>(window, "btnDefaultsZelk")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window.JobRunning(), JobTimeout);
    QTRY_COMPARE(text, busy);
    // A refused reset never reached the device, so the choice is kept, unlike after a reset that
    // failed on the way.
    QCOMPARE(LabelText(window, "lblIP"), sim.Address(1)); // still chosen
    QCOMPARE(int(sim.Records("connect").size()), connections);
    held.reset();

    // The name of a main image with no content: the case in which an activation without a transfer
    // would matter.
    OpenFile(window, WriteFile(sim.TempDir(), "07-12-008 rel3.s37", QByteArray()));
    // The wait below looks for a non-empty text and would be satisfied at once by the one from the
    // busy device.
    reported = {};
    AnswerReporter(&reported);
    Download(window);
    QTRY_VERIFY(!reported.text.isEmpty());
    QCOMPARE(reported.text, QStringLiteral("CLoad: Refused: \"07-12-008 rel3.s37\" is empty (0 bytes). Sending it "
                                           "would send nothing, and the device would then activate whatever firmware "
                                           "image it stored before. Nothing was sent."));
    QVERIFY(sim.Records("file", 1).isEmpty());
    QVERIFY(sim.Records("activate", 1).isEmpty());
    // Refused before a new connection is opened, so the device is not touched at all.
    QCOMPARE(int(sim.Records("connect").size()), connections);
    window.close();
}

// Expands to main(): the environment first, then the application, then the tests, with the result
// of qExec as exit code. The .moc file has to be included after it because a class with Q_OBJECT
// is defined in a .cpp file here.
ZELK_APP_TEST_MAIN(DeviceTest)
#include "DeviceTest.moc"
