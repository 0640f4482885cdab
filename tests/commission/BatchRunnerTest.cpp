// The batch runner and the device jobs on many devices at once, against zelk-sim on
// loopback: retries with growing waits and never once the device was asked to
// activate or load its peripheral, deadlines, what each cancelled device was left
// with, verification after an activation, and the inventory's warnings. Every rule is
// decided from the typed reports: fake jobs with rewritten texts show it.
#include "commission/BatchRunner.h"
#include "commission/DeviceJobs.h"
#include "commission/Inventory.h"
#include "commission/Targets.h"
#include "common/CException.h"

#include "QtTestPrinters.h"
#include "SimProcess.h"
#include "ZipBuilder.h"

#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace std::chrono_literals;

const QString NoDiscovery = QStringLiteral("--no-discovery");

// Everything a run tells its observer, kept per device.
class Recorder : public IRunObserver
{
public:
    struct Device
    {
        QList<JobStage> stages;
        QStringList transcript;
        QList<int> attemptsStarted;
        QList<std::chrono::milliseconds> retryDelays;
        QStringList verified; // "before -> after"
        int maxPercent = -1;
    };

    // Called (on the device's worker thread) for every stage, after it is recorded.
    std::function<void(const QString& device, JobStage stage)> onStage;
    std::function<void(const QString& device, int percent)> onProgress;

    void DeviceStarted(const QString& device, int attempt) override
    {
        std::lock_guard guard(m_lock);
        m_devices[device].attemptsStarted << attempt;
    }
    void Stage(const QString& device, JobStage stage, const StageInfo&) override
    {
        {
            std::lock_guard guard(m_lock);
            m_devices[device].stages << stage;
        }
        if (onStage)
            onStage(device, stage);
    }
    void Progress(const QString& device, int percent) override
    {
        {
            std::lock_guard guard(m_lock);
            m_devices[device].maxPercent = std::max(m_devices[device].maxPercent, percent);
        }
        if (onProgress)
            onProgress(device, percent);
    }
    void Transcript(const QString& device, const QString& line) override
    {
        std::lock_guard guard(m_lock);
        m_devices[device].transcript << line;
    }
    void Retrying(const QString& device, int, std::chrono::milliseconds delay, const DeviceResult&) override
    {
        std::lock_guard guard(m_lock);
        m_devices[device].retryDelays << delay;
    }
    void Verified(const QString& device, const QString& before, const QString& after) override
    {
        std::lock_guard guard(m_lock);
        m_devices[device].verified << before + QStringLiteral(" -> ") + after;
    }
    void DeviceFinished(const DeviceResult& result) override
    {
        std::lock_guard guard(m_lock);
        ++m_finished[result.device];
    }

    Device Of(const QString& device) const
    {
        std::lock_guard guard(m_lock);
        return m_devices.value(device);
    }
    int FinishedCount(const QString& device) const
    {
        std::lock_guard guard(m_lock);
        return m_finished.value(device);
    }

private:
    mutable std::mutex m_lock;
    QMap<QString, Device> m_devices;
    QMap<QString, int> m_finished;
};

QString WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
    return path;
}

QByteArray Bytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + 7) & 0xff);
    return bytes;
}

DeviceResult ResultOf(const QList<DeviceResult>& results, const QString& device)
{
    for (const DeviceResult& r : results)
        if (r.device == device)
            return r;
    ADD_FAILURE() << "no result for " << device.toStdString();
    return {};
}

// A job of the test's own: it reports the stages and transcript lines it is given and
// then fails with the given kind, on every try before `succeedOnTry`.
struct FakeBehaviour
{
    QList<JobStage> stages;
    QString transcript;
    QString errorText;
    ErrorKind kind = ErrorKind::ConnectionLost;
    int succeedOnTry = 0; // 0: never
};

class FakeJob final : public IDeviceJob
{
public:
    explicit FakeJob(QMap<QString, FakeBehaviour> behaviours) : m_behaviours(std::move(behaviours)) {}
    void Run(CDeviceContext& context) const override
    {
        const FakeBehaviour b = m_behaviours.value(context.Device());
        if (b.succeedOnTry > 0 && context.Attempt() >= b.succeedOnTry)
            return;
        for (JobStage stage : b.stages)
            context.Report().stage(stage, {});
        context.Report().transcript(b.transcript);
        throw CException(b.errorText, b.kind);
    }

private:
    QMap<QString, FakeBehaviour> m_behaviours;
};

// Whether a device is tried again depends on what the job was asked to do, as its
// stages tell, and on the error's kind, never on any text: the same rule holds with
// every text of the job rewritten.
TEST(BatchRunner, TheRetryRuleFollowsTheTypedReportsWhateverTheTexts)
{
    for (const QString& words : {QStringLiteral("CEncryptedZelk::Read: Error reading prefix."),
                                 QStringLiteral("Activating Zelk firmware update. Connection refused"),
                                 QStringLiteral("wholly rewritten words")}) {
        SCOPED_TRACE(words.toStdString());
        const QMap<QString, FakeBehaviour> behaviours{
            {"drops while sending",
             {{JobStage::Connecting, JobStage::Sending}, words, words, ErrorKind::ConnectionLost, 2}},
            {"refused", {{JobStage::Connecting}, words, words, ErrorKind::ConnectRefused}},
            {"drops after activating",
             {{JobStage::Sending, JobStage::Sent, JobStage::Activating}, words, words, ErrorKind::ConnectionLost, 2}},
            {"drops while polling",
             {{JobStage::Sending, JobStage::LoadingPeripheral, JobStage::PollingPanel},
              words,
              words,
              ErrorKind::NoAnswer,
              2}},
            {"refused by the device", {{JobStage::Sending}, words, words, ErrorKind::DeviceRefused, 2}},
        };
        Recorder recorder;
        BatchSettings settings;
        settings.parallel = 5;
        settings.retries = 1;
        CBatchRunner runner(settings, recorder);
        const QList<DeviceResult> results = runner.Run(behaviours.keys(), FakeJob(behaviours));

        struct Expected
        {
            const char* device;
            DeviceOutcome outcome;
            int attempts;
            bool mayTryAgain;
            DeviceLeftWith leftWith;
        };
        const Expected expected[] = {
            {"drops while sending", DeviceOutcome::Done, 2, false, DeviceLeftWith::PartialFile},
            {"refused", DeviceOutcome::Failed, 2, true, DeviceLeftWith::NothingStored},
            {"drops after activating", DeviceOutcome::Failed, 1, false, DeviceLeftWith::ActivationRequested},
            {"drops while polling", DeviceOutcome::Failed, 1, false, DeviceLeftWith::PeripheralLoadRequested},
            {"refused by the device", DeviceOutcome::Failed, 1, true, DeviceLeftWith::PartialFile},
        };
        for (const Expected& e : expected) {
            SCOPED_TRACE(e.device);
            const DeviceResult r = ResultOf(results, QString::fromLatin1(e.device));
            EXPECT_EQ(r.outcome, e.outcome);
            EXPECT_EQ(r.attempts, e.attempts);
            EXPECT_EQ(r.outcome == DeviceOutcome::Done ? false : MayTryAgain(r), e.mayTryAgain);
            EXPECT_EQ(NotTriedAgainReason(r).isEmpty(), r.Ok() || e.mayTryAgain);
            if (!r.Ok()) {
                EXPECT_EQ(r.leftWith, e.leftWith);
            }
            EXPECT_EQ(recorder.FinishedCount(r.device), 1);
        }
        // The list to try again holds the devices that may be; the others say why not.
        const RetryList retry = RetryListOf(results);
        QStringList again = retry.devices;
        again.sort();
        EXPECT_EQ(again, (QStringList{"refused", "refused by the device"}));
        EXPECT_EQ(retry.leftOut.size(), 2);
        EXPECT_TRUE(retry.leftOut.filter("drops after activating is not in the list of devices to try again: ").size()
                    == 1)
            << retry.leftOut.join('\n').toStdString();
        // The one retried failure waited 1 s before its second try.
        EXPECT_EQ(recorder.Of("drops while sending").retryDelays, QList<std::chrono::milliseconds>{1000ms});
    }
}

// Real devices: one refuses its first two connections and is reached on the third
// try, after waits of 1 s and 2 s; one refuses every connection and fails after
// its tries; one drops the connection while the panel's result is polled, after the
// device accepted the load: it is never tried again.
TEST(BatchRunner, RetriesConnectionProblemsButNeverAnAcceptedPanelLoad)
{
    SimProcess sim(
        3, {NoDiscovery, "--set", "1:refuse-connections=2", "--fault", "2:refuse", "--fault", "3:drop@presult"});
    QTemporaryDir dir;
    const JobSource source = FileJobSource(WriteFile(dir.filePath("sensor.s37"), Bytes(2000)));

    Recorder recorder;
    BatchSettings settings;
    settings.parallel = 3;
    settings.retries = 2;
    CBatchRunner runner(settings, recorder);
    const QStringList devices{sim.Address(1), sim.Address(2), sim.Address(3)};
    const QList<DeviceResult> results = runner.Run(devices, CPeripheralLoadJob(source, QStringLiteral("1")));

    const DeviceResult reached = ResultOf(results, sim.Address(1));
    EXPECT_EQ(reached.outcome, DeviceOutcome::Done) << reached.error.toStdString();
    EXPECT_EQ(reached.attempts, 3);
    EXPECT_EQ(recorder.Of(sim.Address(1)).retryDelays, (QList<std::chrono::milliseconds>{1000ms, 2000ms}));
    EXPECT_EQ(reached.peripheralResult, std::optional<int>(8));
    EXPECT_EQ(reached.facts.versionBefore, QStringLiteral("3.8.0"));

    const DeviceResult refused = ResultOf(results, sim.Address(2));
    EXPECT_EQ(refused.outcome, DeviceOutcome::Failed);
    EXPECT_EQ(refused.kind, ErrorKind::ConnectRefused);
    EXPECT_EQ(refused.attempts, 3);
    EXPECT_TRUE(MayTryAgain(refused));
    EXPECT_FALSE(refused.advice.code.isEmpty());

    const DeviceResult polled = ResultOf(results, sim.Address(3));
    EXPECT_EQ(polled.outcome, DeviceOutcome::Failed);
    EXPECT_TRUE(IsConnectionProblem(polled.kind)) << int(polled.kind);
    EXPECT_EQ(polled.attempts, 1);
    EXPECT_TRUE(polled.peripheralLoadRequested);
    EXPECT_EQ(polled.leftWith, DeviceLeftWith::PeripheralLoadRequested);
    EXPECT_FALSE(MayTryAgain(polled));
    EXPECT_EQ(sim.Records("pload", 3).size(), 1);
}

// After an activation each device is reconnected and its version read: a new
// version, a version other than the expected one, a device that never comes back,
// an activation request left unanswered with the version unchanged, and a device
// already at the version the run skips.
TEST(BatchRunner, VerifiesEachDeviceAfterItsActivation)
{
    SimProcess sim(5, {NoDiscovery, "--set", "all:restart-ms=300", "--set", "2:version-after-update=3.9.9", "--set",
                       "3:restart-ms=-1", "--fault", "4:drop@update_fw", "--set", "5:firmware=3.8.1"});
    QTemporaryDir dir;
    const JobSource source = FileJobSource(WriteFile(dir.filePath("07-12-008 rel3.s37"), Bytes(3000)));
    UpdateOptions options;
    options.expectVersion = QStringLiteral("3.8.1");
    options.skipIfVersion = QStringLiteral("3.8.1");
    options.verifyTimeout = 3s;

    Recorder recorder;
    BatchSettings settings;
    settings.parallel = 5;
    settings.retries = 2;
    CBatchRunner runner(settings, recorder);
    QStringList devices;
    for (int n = 1; n <= 5; ++n)
        devices << sim.Address(n);
    const QList<DeviceResult> results = runner.Run(devices, CFirmwareUpdateJob(source, options));

    struct Expected
    {
        int device;
        DeviceOutcome outcome;
        ErrorKind kind;
        const char* after;
    };
    const Expected expected[] = {
        {1, DeviceOutcome::Done, ErrorKind::Unknown, "3.8.1"},
        {2, DeviceOutcome::Failed, ErrorKind::VersionMismatch, "3.9.9"},
        {3, DeviceOutcome::Failed, ErrorKind::NotBackAfterRestart, ""},
        {4, DeviceOutcome::Failed, ErrorKind::ActivationUnconfirmed, "3.8.0"},
        {5, DeviceOutcome::Skipped, ErrorKind::Unknown, ""},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.device);
        const DeviceResult r = ResultOf(results, sim.Address(e.device));
        EXPECT_EQ(r.outcome, e.outcome) << r.error.toStdString();
        EXPECT_EQ(r.kind, e.kind) << r.error.toStdString();
        EXPECT_EQ(r.facts.versionAfter, QString::fromLatin1(e.after));
        EXPECT_EQ(r.attempts, 1); // an activated device is never tried again
        EXPECT_EQ(r.activationRequested, e.outcome != DeviceOutcome::Skipped);
        EXPECT_EQ(sim.Records("activate", e.device).size(), e.outcome == DeviceOutcome::Skipped ? 0 : 1);
    }
    EXPECT_EQ(recorder.Of(sim.Address(1)).verified, QStringList{"3.8.0 -> 3.8.1"});
    EXPECT_TRUE(recorder.Of(sim.Address(1)).transcript.contains("Back with firmware 3.8.1 (was 3.8.0)."));
    EXPECT_EQ(ResultOf(results, sim.Address(5)).facts.versionBefore, QStringLiteral("3.8.1"));
    EXPECT_TRUE(sim.Records("file", 5).isEmpty());
}

// A device's deadline counts all its tries: the slow device is stopped as timed out,
// left with a partly sent file; the others are not held up.
TEST(BatchRunner, ADeadlineStopsTheSlowDeviceOnly)
{
    SimProcess sim(2, {NoDiscovery, "--set", "2:flash-delay=200"});
    QTemporaryDir dir;
    const JobSource source = FileJobSource(WriteFile(dir.filePath("web.bin"), Bytes(20 * 512)));
    Recorder recorder;
    BatchSettings settings;
    settings.parallel = 2;
    settings.jobTimeout = 1s;
    settings.jobTimeoutName = QStringLiteral("--job-timeout");
    CBatchRunner runner(settings, recorder);
    const QList<DeviceResult> results =
        runner.Run({sim.Address(1), sim.Address(2)}, CFirmwareUpdateJob(source, UpdateOptions{}));

    EXPECT_EQ(ResultOf(results, sim.Address(1)).outcome, DeviceOutcome::Done);
    const DeviceResult slow = ResultOf(results, sim.Address(2));
    EXPECT_EQ(slow.outcome, DeviceOutcome::TimedOut);
    EXPECT_EQ(slow.kind, ErrorKind::JobTimeout);
    EXPECT_TRUE(slow.Failed());
    EXPECT_EQ(slow.leftWith, DeviceLeftWith::PartialFile);
    EXPECT_TRUE(slow.error.contains("(--job-timeout)")) << slow.error.toStdString();
    EXPECT_LT(slow.seconds, 3.0);
    EXPECT_TRUE(sim.Records("file", 2).isEmpty());
}

// Cancelling one device, or all: each ends with what it was really left with.
TEST(BatchRunner, EachCancelledDeviceTellsWhatItWasLeftWith)
{
    // Device 1 sends slowly and is cancelled mid-file; device 2 sends a package of two
    // files and is cancelled between them; device 3 is cancelled before it starts
    // (one device at a time, behind device 5); device 4 is cancelled while it waits
    // after its activation, and device 5 after it is then never reached.
    SimProcess sim(5, {NoDiscovery, "--set", "1:flash-delay=50", "--set", "2:flash-delay=20"});
    QTemporaryDir dir;
    const JobSource plain = FileJobSource(WriteFile(dir.filePath("web.bin"), Bytes(40 * 512)));
    const JobSource package = FileJobSource(
        WriteFile(dir.filePath("two.zip"), BuildZip({{"a.bin", Bytes(4 * 512)}, {"b.bin", Bytes(40 * 512)}})));
    const JobSource firmware = FileJobSource(WriteFile(dir.filePath("07-12-008 a.s37"), Bytes(512)));

    struct Case
    {
        const char* name;
        JobSource source;
        int device;
        std::function<void(CBatchRunner&, Recorder&, const QString& device)> arm;
        DeviceLeftWith leftWith;
    };
    const Case cases[] = {
        {"mid-file", plain, 1,
         [](CBatchRunner& runner, Recorder& recorder, const QString& device) {
             recorder.onProgress = [&runner, device](const QString& d, int percent) {
                 if (d == device && percent >= 10)
                     runner.Cancel(device);
             };
         },
         DeviceLeftWith::PartialFile},
        {"between files", package, 2,
         [](CBatchRunner& runner, Recorder& recorder, const QString& device) {
             recorder.onProgress = [&runner, device](const QString& d, int percent) {
                 if (d == device && percent == 100)
                     runner.Cancel(device); // the first entry is stored whole
             };
         },
         DeviceLeftWith::FilesStored},
        {"before it starts", plain, 3,
         [](CBatchRunner& runner, Recorder& recorder, const QString& device) {
             // Queued behind the other device: cancelled while that one runs.
             recorder.onStage = [&runner, device](const QString& d, JobStage) {
                 if (d != device)
                     runner.Cancel(device);
             };
         },
         DeviceLeftWith::NotStarted},
        {"after its activation", firmware, 4,
         [](CBatchRunner& runner, Recorder& recorder, const QString& device) {
             recorder.onStage = [&runner, device](const QString& d, JobStage stage) {
                 if (d == device && stage == JobStage::WaitingForRestart)
                     runner.CancelAll();
             };
         },
         DeviceLeftWith::ActivationRequested},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        BatchSettings settings;
        settings.parallel = 1;
        CBatchRunner runner(settings, recorder);
        const QString device = sim.Address(c.device);
        c.arm(runner, recorder, device);
        const bool queued = c.leftWith == DeviceLeftWith::NotStarted;
        const QStringList order = queued ? QStringList{sim.Address(5), device} : QStringList{device, sim.Address(5)};
        const QList<DeviceResult> results = runner.Run(order, CFirmwareUpdateJob(c.source, UpdateOptions{}));
        const DeviceResult r = ResultOf(results, device);
        EXPECT_EQ(r.outcome, DeviceOutcome::Cancelled) << r.error.toStdString();
        EXPECT_EQ(r.kind, ErrorKind::Cancelled);
        EXPECT_EQ(r.leftWith, c.leftWith) << LeftWithText(r.leftWith).toStdString();
        EXPECT_EQ(r.attempts, c.leftWith == DeviceLeftWith::NotStarted ? 0 : 1);
        EXPECT_TRUE(r.seconds < 5.0) << r.seconds;
        // Cancelling one device lets the next one run; cancelling all reaches nothing more.
        const DeviceResult next = ResultOf(results, sim.Address(5));
        EXPECT_EQ(next.outcome,
                  c.leftWith == DeviceLeftWith::ActivationRequested ? DeviceOutcome::Cancelled : DeviceOutcome::Done);
    }
    EXPECT_EQ(sim.Records("file", 2).size(), 1);
    EXPECT_EQ(sim.Records("activate", 4).size(), 1);
    EXPECT_TRUE(sim.Records("connect", 3).isEmpty());
}

// Many devices' identities read at once; one MAC reported twice, another product
// and a device that does not answer are named.
TEST(Inventory, ReadsEveryDeviceAndWarnsOfDuplicatesAndOtherProducts)
{
    SimProcess sim(
        4, {NoDiscovery, "--set", "2:product=OTHER0001", "--set", "3:mac=00-1B-5A-00-00-01", "--fault", "4:refuse"});
    QStringList devices;
    for (int n = 4; n >= 1; --n)
        devices << sim.Address(n);
    Recorder recorder;
    BatchSettings settings;
    settings.parallel = 4;
    const QList<InventoryRow> rows = ReadInventory(devices, settings, recorder);
    ASSERT_EQ(rows.size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rows[i].ip, devices[i]); // the order given
    EXPECT_FALSE(rows[0].Ok());
    EXPECT_EQ(rows[0].kind, ErrorKind::ConnectRefused);
    EXPECT_EQ(rows[3].firmwareVersion, QStringLiteral("3.8.0"));
    EXPECT_EQ(rows[3].mac, QStringLiteral("00-1B-5A-00-00-01"));
    EXPECT_EQ(rows[2].productCode, QStringLiteral("OTHER0001"));

    QStringList codes;
    QString duplicate;
    for (const SiteWarning& w : InventoryWarnings(rows)) {
        codes << w.code;
        if (w.code == QLatin1String("duplicate-mac"))
            duplicate = w.text;
    }
    codes.sort();
    EXPECT_EQ(codes, (QStringList{"duplicate-mac", "other-product"}));
    EXPECT_TRUE(duplicate.contains(sim.Address(1)) && duplicate.contains(sim.Address(3))) << duplicate.toStdString();
}

} // namespace
