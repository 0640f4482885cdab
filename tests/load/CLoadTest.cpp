// The load jobs against zelk-sim: what the device stored and was asked to do, every
// report in order, and which errors leave the connection open. Waits go to a fake
// waiter, so no test waits the product's 10 s or 5 s.

#include "QtTestPrinters.h"
#include "SimProcess.h"
#include "ZipBuilder.h"

#include "common/CException.h"
#include "common/JobCancelled.h"
#include "device/CEncryptedZelk.h"
#include "load/CLoad.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonObject>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// Every wait returns at once, unless the job's stop was requested (before or in OnWait);
// each is logged with the connection state at that time. With real set, the product's
// own waits take place instead.
class FakeWaiter final : public IJobWaiter
{
public:
    std::function<void(std::chrono::milliseconds)> OnWait;
    bool real = false;
    // With real set this blocks for the duration asked, so the flag is for tests that cancel in
    // the middle of a wait. OnWait runs on the job's own thread, before the wait begins.
    void Wait(std::chrono::milliseconds duration, std::stop_token stop) override
    {
        if (OnWait)
            OnWait(duration);
        if (real)
            m_real.Wait(duration, stop);
        else if (stop.stop_requested())
            throw CJobCancelled();
    }

private:
    CJobWaiter m_real;
};

// A CLoad on a fake waiter with every report logged in one ordered list:
// "T:" transcript, "F:" file started, "M:" operator message after an update,
// "X:" extraction error message, "Q:" marquee, "W:" wait. Sizes of the files started
// are logged on their own. Its jobs run with its stop source, so a test can cancel
// them from a report (onEvent, onProgress) or from a thread of its own (CancelWhen).
struct Job
{
    // Declared before load, which is constructed with it: members are built in this order and
    // destroyed in reverse, so the waiter exists for as long as the CLoad does.
    FakeWaiter waiter;
    CLoad load;
    QStringList events;
    QList<int> progress;
    QList<qint64> sizes;
    // The last marquee state reported. The waiter's callback reads it to mark a wait that happens
    // while the marquee runs.
    bool marqueeOn = false;

    std::function<void(const QString& event)> onEvent; // after each event is logged
    std::function<void(int percent)> onProgress;
    // A stop source cannot be reset once a stop was requested, so a Job that was cancelled needs a
    // new one assigned here before its next job.
    std::stop_source stop;
    // May be written by the canceller thread; read it after JoinCanceller.
    Clock::time_point cancelledAt{}; // when the stop was requested
    Clock::time_point ended{};       // when the last job ended
    bool cancelled = false;          // it ended raising CJobCancelled
    // Has to be joined before CancelWhen is called again: assigning to a thread that is still
    // joinable terminates the program.
    std::thread canceller;

    explicit Job(const QString& address) : load(address, waiter)
    {
        // The callback holds this, so a Job must stay where it was built. A 10 s wait after the
        // connection closed is logged as "W:10000 closed", and a 5 s wait on an open one with the
        // marquee running as "W:5000 marquee".
        waiter.OnWait = [this](std::chrono::milliseconds d) {
            Log(QStringLiteral("W:%1%2%3")
                    .arg(d.count())
                    .arg(load.IsConnected() ? "" : " closed")
                    .arg(marqueeOn ? " marquee" : ""));
        };
    }
    // The canceller uses this object's members, so it has to end before they are destroyed, also
    // when a failed ASSERT leaves the test early.
    ~Job() { JoinCanceller(); }

    void Log(const QString& event)
    {
        // The entry is added before the callback runs, so a callback can look at events.last() and
        // find the event it was called for.
        events << event;
        if (onEvent)
            onEvent(event);
    }

    std::function<void()> onCancel; // just before the stop is requested
    void Cancel()
    {
        if (onCancel)
            onCancel();
        // The time is taken before the request, so the measured delay covers the whole reaction.
        // Taken afterwards, it could be later than the end of a job that reacted at once.
        cancelledAt = Clock::now();
        stop.request_stop();
    }
    // Cancels from a thread of its own, delay after the condition first holds (within
    // 20 s).
    void CancelWhen(std::function<bool()> condition, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
    {
        // The condition is copied into the thread because the caller's lambda may be gone by the
        // time it is polled. Whatever the condition itself captures by reference must outlive the
        // thread.
        canceller = std::thread([this, condition, delay] {
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (!condition()) {
                // Giving up leaves the job uncancelled: it runs to its own end, and the test sees
                // that no cancel took place.
                if (Clock::now() > deadline)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::this_thread::sleep_for(delay);
            Cancel();
        });
    }
    void JoinCanceller()
    {
        if (canceller.joinable())
            canceller.join();
    }

    // The callbacks refer to this Job and run on the thread that runs the job. Progress goes to a
    // list of its own, so the expected events need no percentages.
    JobReport Report()
    {
        JobReport r;
        r.progress = [this](int p) {
            progress << p;
            if (onProgress)
                onProgress(p);
        };
        r.fileStarted = [this](const QString& n, qint64 size) {
            sizes << size;
            Log("F:" + n);
        };
        r.transcript = [this](const QString& l) { Log("T:" + l); };
        r.operatorMessage = [this](OperatorMessageKind kind, const QString& t) {
            // LoadComplete is the one kind logged as "M:"; any other kind becomes "X:".
            Log((kind == OperatorMessageKind::LoadComplete ? "M:" : "X:") + t);
        };
        r.marquee = [this](bool on) {
            // Updated before the event is logged, so a callback run by Log already sees the new
            // state.
            marqueeOn = on;
            Log(on ? "Q:on" : "Q:off");
        };
        return r;
    }

    // Runs the firmware load; returns the error text, or nothing.
    std::optional<QString> LoadFirmware(const QString& name, QByteArray bytes)
    {
        // The bytes are a parameter by value because QBuffer takes a pointer to a modifiable
        // array. Capturing them by reference is fine here: Run calls the lambda before it returns.
        // A QBuffer can seek, unlike SequentialBytes below.
        return Run([&] {
            QBuffer stream(&bytes);
            stream.open(QIODevice::ReadOnly);
            outcome = load.LoadFirmware(stream, name, Report(), stop.get_token());
        });
    }
    std::optional<QString> LoadPeripheral(const QString& channel, const QString& name, QByteArray bytes)
    {
        return Run([&] {
            QBuffer stream(&bytes);
            stream.open(QIODevice::ReadOnly);
            result = load.LoadPeripheral(stream, channel, name, Report(), stop.get_token());
        });
    }
    std::optional<QString> FactoryReset()
    {
        return Run([&] { load.FactoryReset(Report(), stop.get_token()); });
    }
    std::optional<QString> Connect()
    {
        return Run([&] { load.Connect(stop.get_token()); });
    }

    // Assigned after LoadFirmware returns, so it stays empty when the load throws. It is not
    // cleared between jobs: on a reused Job it may still hold the result of an earlier load.
    std::optional<CLoad::FirmwareLoadOutcome> outcome; // of a firmware load that returned
    // Also empty after a load that returned without a final code, which is how a poll that reached
    // its limit shows: no error text and no code.
    std::optional<std::int32_t> result;                // of a peripheral load that returned
    // Set for a CException, not for a cancel. Tests use it to look at the kind and the cause,
    // which the text returned by Run does not carry.
    std::exception_ptr error;
    // The error text of a job, "<cancelled>" for a cancelled one, or nothing.
    std::optional<QString> Run(const std::function<void()>& job)
    {
        // The guard runs as Run is left, on return and after either catch block, so the time
        // includes the unwinding of the job's own objects. Exceptions of other types pass through
        // to the test.
        const auto end = qScopeGuard([this] { ended = Clock::now(); });
        try {
            job();
        } catch (const CException& e) {
            // Keeps the exception object alive after this block ends, so a test can rethrow it
            // later.
            error = std::current_exception();
            return e.Message();
        } catch (const CJobCancelled&) {
            cancelled = true;
            return QStringLiteral("<cancelled>");
        }
        return std::nullopt;
    }
};

// The simulator options of a table of cases with one device each: "{d}" in a case's
// options stands for its device's number.
template <typename Case>
QStringList PerDeviceArgs(const std::vector<Case>& cases)
{
    // One simulator serves all the cases, so their options are joined into one list. Devices are
    // numbered from 1: in the third case "{d}:refuse" becomes "3:refuse". Rows can be moved or
    // added without renumbering the options.
    QStringList args;
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (QString a : cases[i].args)
            args << a.replace("{d}", QString::number(i + 1));
    return args;
}

QString Sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// What device n stored, as "name sha256" in order.
QStringList Stored(const SimProcess& sim, int device)
{
    // The name is the one the device was given, which can differ from the name of the source: a
    // main image arrives as vostrak_dih.s37. Repeats are kept, so two main images in one package
    // give two entries with the same name.
    QStringList files;
    for (const QJsonObject& r : sim.Records("file", device))
        files << r["name"].toString() + " " + r["sha256"].toString();
    return files;
}
// Builds an expected entry in the same form as Stored, so the two lists can be compared directly.
QString File(const QString& name, const QByteArray& data)
{
    return name + " " + Sha256(data);
}

// These are requests, whether or not the device accepted them: an activation it refuses is listed
// too.
QStringList Activations(const SimProcess& sim, int device)
{
    QStringList names;
    for (const QJsonObject& r : sim.Records("activate", device))
        names << r["name"].toString();
    return names;
}

int Commands(const SimProcess& sim, int device, const QString& cmd)
{
    int count = 0;
    // The comparison adds 1 for a match and 0 otherwise. A command counts as soon as the device
    // has it, even if its answer is late or never comes.
    for (const QJsonObject& r : sim.Records("command", device))
        count += r["cmd"] == cmd;
    return count;
}

// Transcript lines and operator texts of the firmware load.
const QString Done = "T:File send to Zelk complete.";
// These texts carry the "T:" prefix that Job::Report adds, so they can stand in an expected event
// list as they are.
const QString Activating = "T:Activating Zelk firmware update.";
const QString Waiting = "T:Waiting for Zelk...";
const QString Completed = "T:Zelk Firmware update completed.";
const QString MainLine = "T:(This is an Zelk firmware update.)";
QString Start(const QString& name)
{
    return "T:Load to Zelk starting for: " + name;
}
const QString Extracting = "T:Extracting ZIP archive.";
QString Sending(const QString& name)
{
    return "T:Sending: " + name;
}
// The activation tail: the wait comes after the connection closed.
QStringList ActivationTail()
{
    // The order is part of the check: the operator message comes after the wait and before the
    // last transcript line. The wait entry has no "marquee", as a firmware load does not switch it
    // on.
    return {Done, Activating, Waiting, "W:10000 closed", "M:" + CLoad::LoadCompleteText, Completed};
}

TEST(CLoadFirmware, StoresEachSourceAndActivatesOnlyMainImages)
{
    // In the table below a main image is a name starting with 07-12-008 or MAIN_DIC; both are sent
    // to the device as vostrak_dih.s37, while the "F:" event keeps the name of the source.
    const QByteArray web(700, 'w'), main("S0 main image"), page("<html/>"), first("first"), second("second");
    struct Case
    {
        const char* what;
        QString name;
        QByteArray bytes;
        QStringList events;
        QStringList stored;
        bool activated;
        // One size for each "F:" event. A folder entry such as "docs/" is announced with a
        // "Sending" line but starts no file, so the package with folders has three entries and two
        // sizes.
        QList<qint64> sizes; // of the files started
    };
    // A package is activated once, after its last entry. With two main images the second is stored
    // under the same name as the first, so there are two files, two MainLine events and a single
    // activation tail. Without a main image the list ends at Done, with no wait.
    const std::vector<Case> cases = {
        {"plain file", "web.bin", web, {Start("web.bin"), "F:web.bin", Done}, {File("web.bin", web)}, false, {700}},
        {"main image",
         "07-12-008 rel3.s37",
         main,
         QStringList{Start("07-12-008 rel3.s37"), "F:07-12-008 rel3.s37", MainLine} + ActivationTail(),
         {File("vostrak_dih.s37", main)},
         true,
         {main.size()}},
        {"package with folders",
         "Zelk Firmware 3.8.0.zip",
         BuildZip({{"web/index.html", page}, {"fw/07-12-008 rel3.s37", main}, {"docs/", {}}}),
         QStringList{Start("Zelk Firmware 3.8.0.zip"), Extracting, Sending("web/index.html"), "F:web/index.html",
                     Sending("fw/07-12-008 rel3.s37"), "F:fw/07-12-008 rel3.s37", MainLine, Sending("docs/")}
             + ActivationTail(),
         {File("index.html", page), File("vostrak_dih.s37", main)},
         true,
         {page.size(), main.size()}},
        {"two main images",
         "update.ZIP",
         BuildZip({{"07-12-008 a.s37", first}, {"MAIN_DIC_b.s37", second}}),
         QStringList{Start("update.ZIP"), Extracting, Sending("07-12-008 a.s37"), "F:07-12-008 a.s37", MainLine,
                     Sending("MAIN_DIC_b.s37"), "F:MAIN_DIC_b.s37", MainLine}
             + ActivationTail(),
         {File("vostrak_dih.s37", first), File("vostrak_dih.s37", second)},
         true,
         {first.size(), second.size()}},
        {"package without main image",
         "pages.zip",
         BuildZip({{"web/index.html", page}, {"docs/", {}}}),
         {Start("pages.zip"), Extracting, Sending("web/index.html"), "F:web/index.html", Sending("docs/"), Done},
         {File("index.html", page)},
         false,
         {page.size()}},
        {"empty package", "empty.zip", EmptyZip(), {Start("empty.zip"), Extracting, Done}, {}, false, {}},
    };
    // Each case has its own device in the one simulator, so the records of one case cannot be
    // mixed up with those of another. The device number is the row's index plus 1.
    SimProcess sim(int(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const int device = int(i + 1);
        Job job(sim.Address(device));
        EXPECT_EQ(job.LoadFirmware(c.name, c.bytes), std::nullopt);
        EXPECT_EQ(job.outcome,
                  c.activated ? CLoad::FirmwareLoadOutcome::Activated : CLoad::FirmwareLoadOutcome::Stored);
        EXPECT_EQ(job.events, c.events);
        EXPECT_EQ(job.sizes, c.sizes);
        EXPECT_EQ(Stored(sim, device), c.stored);
        EXPECT_EQ(Activations(sim, device), c.activated ? QStringList{"vostrak_dih.s37"} : QStringList{});
        EXPECT_FALSE(job.load.IsConnected());
        // The device notices the end of the connection a little after the job has closed it, so
        // the record is waited for instead of being read at once.
        EXPECT_TRUE(sim.WaitForRecords("disconnect", device));
    }
}

// The wording is written out in full, so a change to a transcript text shows here even if the
// constants above are changed with it. The main image is the first entry, yet its activation
// follows the sending of the last one.
TEST(CLoadFirmware, ExactTranscriptOfAPackageUpdate)
{
    SimProcess sim(1);
    Job job(sim.Address());
    const QByteArray zip = BuildZip({{"07-12-008.s37", "main"}, {"web/logo.png", "png"}});
    ASSERT_EQ(job.LoadFirmware("Zelk Firmware 3.8.0.zip", zip), std::nullopt);
    QStringList transcript;
    for (const QString& e : job.events)
        if (e.startsWith("T:"))
            transcript << e.mid(2);
    // The prefix of two characters was cut off above, so these are the lines exactly as the
    // callback received them.
    EXPECT_EQ(transcript,
              (QStringList{"Load to Zelk starting for: Zelk Firmware 3.8.0.zip", "Extracting ZIP archive.",
                           "Sending: 07-12-008.s37", "(This is an Zelk firmware update.)", "Sending: web/logo.png",
                           "File send to Zelk complete.", "Activating Zelk firmware update.", "Waiting for Zelk...",
                           "Zelk Firmware update completed."}));
    // filter matches "M:" anywhere in an entry, so the names and texts used in this test must not
    // contain it elsewhere.
    EXPECT_EQ(job.events.filter("M:"), QStringList{"M:" + CLoad::LoadCompleteText});
}

// The rows show where the line runs. An error while the connection is being set up (connecting,
// unlocking, reading the properties) leaves it closed; an error after that, in the source or in a
// transfer, leaves it open for the next job.
TEST(CLoadFirmware, FailuresAndTheConnectionLeftBehind)
{
    QByteArray corrupt = BuildZip({{"a.txt", "first"}, {"07-12-008.s37", "damaged main"}, {"c.txt", "never"}});
    // Changes one byte of the entry's data, from "damaged" to "Damaged", while the CRC in the
    // archive still belongs to the old text. The search finds the word because BuildZip leaves the
    // data uncompressed; a compressed entry would not contain it.
    corrupt[corrupt.indexOf("damaged")] = 'D';
    // Long enough for several chunks, so the fault set on the second file_transfer is reached.
    const QByteArray big(2000, 'b');
    const QString unlock = "CZelk::Unlock: Could not unlock Zelk.";
    const QString sendFile = "CZelk::SendFile: File transfer reply not received from Zelk.";
    struct Case
    {
        const char* what;
        QStringList args;
        QString name;
        QByteArray bytes;
        std::optional<QString> error;
        // The text of the exception beneath the reported one. Without a value it is not checked;
        // that does not mean there is none.
        std::optional<QString> cause;
        QStringList events;
        QStringList stored;
        bool connected;
        // True in the row where the device refuses: the request reached it and is recorded,
        // although the job failed.
        bool activationRequested = false;
    };
    // In the chunk row the first chunk is accepted and the second refused, so the file was started
    // ("F:web.bin") but nothing is stored. In the corrupt package a.txt is stored before the
    // damage is met, c.txt is never announced, and nothing is activated.
    const std::vector<Case> cases = {
        {"unlock refused",
         {"--fault", "{d}:wrong-cmd@unlock_by_mac=nak"},
         "web.bin",
         big,
         "CLoad: Could not initialise connection to Zelk:\r\n" + unlock,
         unlock,
         {Start("web.bin")},
         {},
         false},
        {"properties refused",
         {"--fault", "{d}:items@find_all=9"},
         "web.bin",
         big,
         "CLoad: Could not initialise connection to Zelk:\r\nCZelk::GetProperties: Discovery Reply not received from "
         "Zelk.",
         "CZelk::GetProperties: Discovery Reply not received from Zelk.",
         {Start("web.bin")},
         {},
         false},
        {"device not listening",
         {"--fault", "{d}:refuse"},
         "web.bin",
         big,
         "CEncryptedZelk::Open: Could not open connection to Zelk:\r\nConnection refused",
         std::nullopt,
         {Start("web.bin")},
         {},
         false},
        {"chunk refused",
         {"--fault", "{d}:wrong-cmd@file_transfer#2=nak"},
         "web.bin",
         big,
         "CLoad: Error sending stream to Zelk:\r\n" + sendFile,
         sendFile,
         {Start("web.bin"), "F:web.bin"},
         {},
         true},
        {"activation refused",
         {"--fault", "{d}:wrong-cmd@update_fw=nak"},
         "07-12-008.s37",
         big,
         "CZelk::LoadFirmwareUpdate: Update firmware on Zelk failed - bad filename?",
         std::nullopt,
         {Start("07-12-008.s37"), "F:07-12-008.s37", MainLine, Done, Activating},
         {File("vostrak_dih.s37", big)},
         true,
         true},
        {"not a zip",
         {},
         "update.zip",
         "plain text, not a package",
         "CLoad: Unable to open ZIP stream: Not a zip archive",
         std::nullopt,
         {Start("update.zip"), Extracting},
         {},
         true},
        {"corrupt entry",
         {},
         "update.zip",
         corrupt,
         std::nullopt,
         std::nullopt,
         {Start("update.zip"), Extracting, Sending("a.txt"), "F:a.txt", Sending("07-12-008.s37"), "X:CRC error"},
         {File("a.txt", "first")},
         true},
    };
    SimProcess sim(int(cases.size()), PerDeviceArgs(cases));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const int device = int(i + 1);
        Job job(sim.Address(device));
        EXPECT_EQ(job.LoadFirmware(c.name, c.bytes), c.error);
        if (!c.error) { // the corrupt entry: the job ends quietly, telling its caller why
            EXPECT_EQ(job.outcome, CLoad::FirmwareLoadOutcome::ExtractionFailed);
        }
        if (c.cause) {
            // An ASSERT, because rethrowing a null exception_ptr is undefined behaviour.
            ASSERT_TRUE(job.error);
            try {
                std::rethrow_exception(job.error);
            } catch (const CException& e) {
                EXPECT_EQ(ExceptionText(e.Cause()), *c.cause);
            }
        }
        EXPECT_EQ(job.events, c.events);
        EXPECT_EQ(Stored(sim, device), c.stored);
        EXPECT_EQ(Activations(sim, device).size(), c.activationRequested ? 1 : 0);
        EXPECT_EQ(job.load.IsConnected(), c.connected);
    }
}

// One Job goes through four steps on the same device: reading the properties, a load that fails,
// and two loads that succeed. Their order matters, because the counts at the end add up what all
// of them did.
TEST(CLoadFirmware, ConnectionsAreReusedUntilAJobCloses)
{
    // The second file_transfer is refused. It falls in big.bin, which needs more than one chunk;
    // the loads after it have a single chunk each.
    SimProcess sim(1, {"--set", "1:serial=00-12-ab-34", "--set", "1:firmware=3.9.1", "--set", "1:mac=AA-BB-CC-00-11-22",
                       "--fault", "1:wrong-cmd@file_transfer#2=nak"});
    Job job(sim.Address());
    QString mac, product, firmware;
    std::uint32_t serial = 0;
    // Connects by itself and leaves the connection open, which is what gives the following load
    // something to reuse.
    job.load.GetProperties(mac, product, firmware, serial);
    EXPECT_EQ(mac, "AA-BB-CC-00-11-22");
    EXPECT_EQ(firmware, "3.9.1");
    // The serial number is read as four hexadecimal bytes, the highest first: 00, 12, ab, 34 give
    // 0x0012AB34.
    EXPECT_EQ(serial, 0x0012AB34u);
    EXPECT_TRUE(job.load.IsConnected());

    // A failed send leaves the connection open; the next job reuses it, unlocking again.
    EXPECT_TRUE(job.LoadFirmware("big.bin", QByteArray(2000, 'x')).has_value());
    EXPECT_TRUE(job.load.IsConnected());
    EXPECT_EQ(job.LoadFirmware("small.bin", "one chunk"), std::nullopt);
    EXPECT_FALSE(job.load.IsConnected());
    // A second load after a completed one opens a new connection.
    EXPECT_EQ(job.LoadFirmware("small2.bin", "one chunk"), std::nullopt);

    EXPECT_EQ(sim.Records("connect", 1).size(), 2);
    // One unlock for the properties, one for big.bin and one for small.bin on the first
    // connection, then one for small2.bin on the second.
    EXPECT_EQ(sim.Records("unlock", 1).size(), 4);
    const auto files = sim.Records("file", 1);
    ASSERT_EQ(files.size(), 2);
    // The failed big.bin left no file record, so the first record is small.bin on connection 1 and
    // the second is small2.bin on connection 2.
    EXPECT_EQ(files[0]["connection"].toInt(), 1);
    EXPECT_EQ(files[1]["connection"].toInt(), 2);
}

// A stream that cannot seek: its size is not known before it is read.
class SequentialBytes final : public QIODevice
{
public:
    // Opened here, so the stream can be read as soon as it exists.
    explicit SequentialBytes(QByteArray bytes) : m_bytes(std::move(bytes)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    // The base class adds the bytes it has already taken from readData into its own buffer but not
    // yet handed out; without them the count would be too low.
    qint64 bytesAvailable() const override { return m_bytes.size() - m_pos + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        // Limited to what is left: with 900 bytes of which 800 were read, a request for 500 copies
        // 100. At the end it copies nothing and the position stays.
        const qint64 n = std::min(maxSize, qint64(m_bytes.size()) - m_pos);
        std::memcpy(data, m_bytes.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_pos = 0;
};

// An empty file sends nothing (a transfer of no bytes has no chunk), so the device
// would activate, or load into its peripheral, whatever it stored before: the jobs
// refuse it before they connect. A package that shows its empty image only as it is
// sent (read from a stream that cannot seek) stores its files, but nothing is
// activated.
TEST(CLoadEmptySource, IsRefusedBeforeAnythingIsSentOrActivated)
{
    const QByteArray image(900, 'm');
    struct Case
    {
        const char* what;
        QString name;
        QByteArray bytes;
        bool peripheral;
        // The beginning of the message, compared with startsWith, so a row need not repeat the
        // whole text.
        QString error;
    };
    // The package holds a good main image followed by an empty one. Both would go to the same name
    // on the device, and the last is the one to be activated, so the load is refused although
    // fw/MAIN_DIC.s37 has 900 bytes.
    const std::vector<Case> cases = {
        {"empty main image",
         "07-12-008 rel3.s37",
         {},
         false,
         "CLoad: Refused: \"07-12-008 rel3.s37\" is empty (0 bytes). Sending it would send nothing, and the device "
         "would then activate whatever firmware image it stored before. Nothing was sent."},
        {"package whose image to activate is empty", "site.zip",
         BuildZip({{"web/index.html", "<html/>"}, {"fw/MAIN_DIC.s37", image}, {"fw/07-12-008.s37", {}}}), false,
         "CLoad: Refused: \"fw/07-12-008.s37\" in \"site.zip\", the main firmware image to be activated, is empty "
         "(0 bytes)."},
        {"empty peripheral file",
         "panel.4XE",
         {},
         true,
         "CLoad: Refused: \"panel.4XE\" is empty (0 bytes). Sending it would send nothing, and the device would then "
         "load into the peripheral whatever file it stored under that name before. Nothing was sent."},
    };
    // One device more than there are cases: the last one takes the load from the stream that
    // cannot seek.
    SimProcess sim(int(cases.size()) + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        Job job(sim.Address(int(i + 1)));
        const std::optional<QString> error =
            c.peripheral ? job.LoadPeripheral("1", c.name, c.bytes) : job.LoadFirmware(c.name, c.bytes);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->startsWith(c.error)) << error->toStdString();
        EXPECT_EQ(KindOf(job.error), ErrorKind::EmptyFirmware);
        // Not even the starting line is logged. A source that is not a zip, in contrast, gets as
        // far as the starting and extracting lines.
        EXPECT_EQ(job.events, QStringList{});
        EXPECT_FALSE(job.load.IsConnected());
    }
    // Nothing reached any of those devices: not even a connection.
    EXPECT_TRUE(sim.Records("connect").isEmpty());

    // The same package from a stream that cannot seek: its files are stored, the
    // device is not asked to activate.
    const int device = int(cases.size()) + 1;
    Job job(sim.Address(device));
    // Calls Run directly because Job::LoadFirmware would wrap the bytes in a QBuffer, which can
    // seek. The outcome is not recorded on this path.
    const std::optional<QString> error = job.Run([&] {
        SequentialBytes stream(cases[1].bytes);
        job.load.LoadFirmware(stream, "site.zip", job.Report(), job.stop.get_token());
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "CLoad: Refused: the main firmware image of \"site.zip\" was empty (0 bytes), so the device was "
                      "not asked to activate it; it keeps running its current firmware. The other files were stored.");
    EXPECT_EQ(KindOf(job.error), ErrorKind::EmptyFirmware);
    // The entry named vostrak_dih.s37 is fw/MAIN_DIC.s37. The empty image that came after it sent
    // no chunk, so it left no record and did not replace the stored bytes.
    EXPECT_EQ(Stored(sim, device), (QStringList{File("index.html", "<html/>"), File("vostrak_dih.s37", image)}));
    EXPECT_EQ(Activations(sim, device), QStringList{});
    EXPECT_FALSE(job.events.contains(Activating));
}

// A connection kept open since the device was chosen may have been closed by the
// device meanwhile; the next job connects again, once, and says so.
TEST(CLoadFirmware, AKeptConnectionFoundClosedIsReplacedOnce)
{
    const QString again = "T:" + CLoad::KeptConnectionClosedText;
    struct Case
    {
        const char* name;
        QStringList faults;
        QStringList events; // of the firmware load on the kept connection
        QString error;      // empty: the job succeeded
        // The number of connections the device saw in the whole case, the one opened by
        // GetProperties included.
        int connections;
    };
    const std::vector<Case> cases{
        // The second properties request on each connection finds it closed.
        {"closed, then connected again",
         {"--fault", "1:drop@find_all#2"},
         {Start("web.bin"), again, "F:web.bin", Done},
         "",
         2},
        {"closed, and the new connection closed at once",
         {"--fault", "1:drop@find_all#2", "--fault", "1:no-handshake#2"},
         {Start("web.bin"), again},
         "CEncryptedZelk::",
         2},
        // Not a closed connection: the device answers wrongly. No second connection.
        {"a bad answer on the kept connection",
         {"--fault", "1:wrong-cmd@find_all#2=nak"},
         {Start("web.bin")},
         "CLoad: Could not initialise connection to Zelk:\r\n",
         1},
    };
    for (const Case& c : cases) {
        // A new simulator for each case, so neither the connection count nor the counters behind
        // "#2" carry over from the row before.
        SimProcess sim(1, QStringList{"--no-discovery"} + c.faults);
        Job job(sim.Address());
        QString mac, product, firmware;
        std::uint32_t serial = 0;
        // Makes the first find_all on the connection and leaves it open; the load then makes the
        // second one, where the faults are set. On a replacement connection the counting starts
        // again, so its first find_all succeeds and web.bin is sent.
        job.load.GetProperties(mac, product, firmware, serial);
        ASSERT_TRUE(job.load.IsConnected()) << c.name;
        const std::optional<QString> error = job.LoadFirmware("web.bin", "web page");
        EXPECT_EQ(job.events, c.events) << c.name;
        if (c.error.isEmpty()) {
            EXPECT_EQ(error, std::nullopt) << c.name;
        } else {
            EXPECT_TRUE(error && error->startsWith(c.error)) << c.name << ": " << error.value_or("none").toStdString();
        }
        EXPECT_EQ(sim.Records("connect", 1).size(), c.connections) << c.name;
    }
    // A first connection that drops is not tried again: nothing was kept.
    SimProcess sim(1, {"--no-discovery", "--fault", "1:drop@find_all#1"});
    Job job(sim.Address());
    const std::optional<QString> error = job.LoadFirmware("web.bin", "web page");
    EXPECT_TRUE(error && error->startsWith("CLoad: Could not initialise connection to Zelk:\r\n"));
    EXPECT_EQ(job.events, QStringList{Start("web.bin")});
    EXPECT_EQ(sim.Records("connect", 1).size(), 1);
}

// Codes 1 to 8 have a line and are final; for any other code tested there is no line, which is
// what keeps the polling going.
TEST(CLoadPeripheral, ResultCodeLines)
{
    const std::pair<int, const char*> finals[] = {
        {1, "Channel has nothing connected"},     {2, "The operation timed out"},
        {3, "Factory overrides were stored OK"},  {4, "Serial num was stored OK"},
        {5, "Zelk could not open firmware file"}, {6, "Firmware is not compatible"},
        {7, "Firmware load was aborted"},         {8, "Update was transmitted successfully"},
    };
    for (const auto& [code, line] : finals)
        EXPECT_EQ(CLoad::PeripheralResultLine(code), QString(line)) << code;
    // 0 and 9 are the values just outside the range. -1 and -8 would be taken for final codes if
    // the sign were dropped.
    for (int code : {0, 9, -1, -8, 2147483647})
        EXPECT_EQ(CLoad::PeripheralResultLine(code), std::nullopt) << code;
}

TEST(CLoadPeripheral, PollsUntilAFinalCodeOrTheLimit)
{
    struct Case
    {
        const char* what;
        // The device's answers in order, separated by commas. "0,9,-1,-8,5" takes five queries to
        // reach the final 5; a lone "0" is given to every query, so that case ends at the limit of
        // 120.
        QString script;
        int queries;
        QString line;
        std::optional<std::int32_t> code;
    };
    const std::vector<Case> cases = {
        {"first answer final", "8", 1, "T:Update was transmitted successfully", 8},
        {"still running first", "0,9,-1,-8,5", 5, "T:Zelk could not open firmware file", 5},
        {"never final", "0", 120, "T:Timeout transfer - looks like a bust", std::nullopt},
    };
    QStringList args;
    for (std::size_t i = 0; i < cases.size(); ++i)
        args << "--set" << QString("%1:presult=%2").arg(i + 1).arg(cases[i].script);
    SimProcess sim(int(cases.size()), args);
    const QByteArray picture(1500, 'g');
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const int device = int(i + 1);
        Job job(sim.Address(device));
        EXPECT_EQ(job.LoadPeripheral("2", "logo.gci", picture), std::nullopt);
        EXPECT_EQ(job.result, c.code);

        // One wait before each query, and one more before the timeout line.
        const int waits = c.queries + (c.queries == CLoad::PeripheralPollLimit ? 1 : 0);
        QStringList expected{"T:Sending logo.gci", "F:logo.gci", "Q:on",
                             "T:Starting send of file from Zelk to peripheral.", "T:Waiting for transfer to complete."};
        // Five queries mean five waits, and 120 queries mean 121. At 5 s each the last case would
        // take more than ten minutes with real waits.
        for (int w = 0; w < waits; ++w)
            expected << "W:5000 marquee";
        expected << c.line << "Q:off";
        EXPECT_EQ(job.events, expected);
        // 1500 bytes advance in thirds, rounded down: 33.3 is reported as 33 and 66.7 as 66. The
        // value 100 is reported twice at the end.
        EXPECT_EQ(job.progress, (QList<int>{0, 33, 66, 100, 100}));
        EXPECT_EQ(Commands(sim, device, "presult"), c.queries);
        EXPECT_EQ(Stored(sim, device), QStringList{File("logo.gci", picture)});
        // The size is asserted first because the next lines read element 0.
        ASSERT_EQ(sim.Records("pload", device).size(), 1);
        EXPECT_EQ(sim.Records("pload", device)[0]["channel"], "2");
        EXPECT_EQ(sim.Records("pload", device)[0]["name"], "logo.gci");
        // Reaching the poll limit is not an error either: the job returns normally and closes the
        // connection as after a final code.
        EXPECT_FALSE(job.load.IsConnected());
    }
}

// The comparison is case-sensitive: .4XE is renamed and .4xe is not. The new name is used for the
// started file, the stored file and the pload request, while the "Sending" line keeps the name the
// caller gave.
TEST(CLoadPeripheral, OnlyTheExactLcdExtensionIsRenamed)
{
    SimProcess sim(2);
    const QByteArray image("lcd firmware");
    struct Case
    {
        QString name;
        QString stored;
        QStringList head;
    };
    const Case cases[] = {
        {"panel.4XE",
         "KORVA50.4XE",
         {"T:Sending panel.4XE", "T:(This is an LCD panel firmware update.)", "F:KORVA50.4XE"}},
        {"panel.4xe", "panel.4xe", {"T:Sending panel.4xe", "F:panel.4xe"}},
    };
    for (int i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name.toStdString());
        Job job(sim.Address(i + 1));
        EXPECT_EQ(job.LoadPeripheral("1", c.name, image), std::nullopt);
        // No presult is set for these devices, and the first query is answered with 8, so there is
        // one wait and then the success line.
        const QStringList tail{"Q:on",
                               "T:Starting send of file from Zelk to peripheral.",
                               "T:Waiting for transfer to complete.",
                               "W:5000 marquee",
                               "T:Update was transmitted successfully",
                               "Q:off"};
        EXPECT_EQ(job.events, c.head + tail);
        EXPECT_EQ(Stored(sim, i + 1), QStringList{File(c.stored, image)});
        ASSERT_EQ(sim.Records("pload", i + 1).size(), 1);
        EXPECT_EQ(sim.Records("pload", i + 1)[0]["name"], c.stored);
        EXPECT_EQ(sim.Records("pload", i + 1)[0]["channel"], "1");
    }
}

// The marquee goes on after the file is sent and before pload. One device refuses pload itself,
// the other fails at the first status query; in both cases the marquee must go off as the
// exception leaves the job, or the operator would see it run on.
TEST(CLoadPeripheral, ErrorsAfterTheSendTurnTheMarqueeOff)
{
    const std::pair<const char*, QString> faults[] = {
        {"{d}:items@presult=2",
         "CZelk::GetPeripheralFirmwareResult: Could not query status of firmware load to Zelk peripheral."},
        {"{d}:wrong-cmd@pload=nak", "CZelk::LoadPeripheralFirmware: Load firmware to Zelk peripheral failed."},
    };
    QStringList args;
    for (int i = 0; i < 2; ++i)
        args << "--fault" << QString(faults[i].first).replace("{d}", QString::number(i + 1));
    SimProcess sim(2, args);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(faults[i].first);
        Job job(sim.Address(i + 1));
        EXPECT_EQ(job.LoadPeripheral("0", "logo.gci", "gci"), faults[i].second);
        EXPECT_EQ(job.events.filter("Q:"), (QStringList{"Q:on", "Q:off"}));
        EXPECT_EQ(job.events.last(), "Q:off");
        // As with a firmware load, an error in a command after the connection was set up leaves it
        // open.
        EXPECT_TRUE(job.load.IsConnected());
    }
}

// Three devices for three endings: a reset that works closes the connection, a refused connect
// never has one, and a reset the device answers with a nak is an error that leaves it open. The
// line "Factory Reset Zelk." appears once the connection is up.
TEST(CLoadFactoryReset, ResetsOrReportsTheConnectionError)
{
    SimProcess sim(3, {"--fault", "2:refuse", "--fault", "3:wrong-cmd@factory_defaults=nak"});
    {
        Job job(sim.Address(1));
        EXPECT_EQ(job.FactoryReset(), std::nullopt);
        EXPECT_EQ(job.events,
                  (QStringList{"T:Connecting to Zelk.", "T:Factory Reset Zelk.", "T:Factory Reset complete."}));
        EXPECT_FALSE(job.load.IsConnected());
        EXPECT_EQ(sim.Records("reset", 1).size(), 1);
    }
    {
        Job job(sim.Address(2));
        EXPECT_EQ(job.FactoryReset(), "CEncryptedZelk::Open: Could not open connection to Zelk:\r\nConnection refused");
        EXPECT_EQ(job.events, QStringList{"T:Connecting to Zelk."});
        EXPECT_FALSE(job.load.IsConnected());
    }
    {
        Job job(sim.Address(3));
        EXPECT_EQ(job.FactoryReset(), "CZelk::ForceFactoryDefaults: Reboot on Zelk failed.");
        EXPECT_EQ(job.events, (QStringList{"T:Connecting to Zelk.", "T:Factory Reset Zelk."}));
        EXPECT_TRUE(job.load.IsConnected());
    }
}

} // namespace

namespace {

// Cancelling a job at each point where it may be held up, against zelk-sim: the job
// ends within 200 ms of the request (a generous bound on a shared machine; the aim is
// about 100 ms) raising CJobCancelled after its clean-up; the connection is closed;
// the device receives nothing after the request; and the same CLoad then runs its
// next job normally.
constexpr auto CancelBound = 200ms;

int Count(const SimProcess& sim, const QString& event, int device)
{
    return int(sim.Records(event, device).size());
}

// Once every connection to the device has ended: what the device received after the
// first `snapshot` records (the cancel's own traces, the disconnect and an abandoned
// transfer, aside).
QStringList ReceivedAfter(const SimProcess& sim, int device, qsizetype snapshot)
{
    // When each connection has its disconnect, the device can record nothing more for them, so the
    // list read below is complete. The limit of 5 s turns a connection that stays open into a
    // failed check instead of an endless loop.
    const auto deadline = Clock::now() + 5s;
    while (Count(sim, "connect", device) != Count(sim, "disconnect", device) && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(Count(sim, "connect", device), Count(sim, "disconnect", device)) << "a connection is still open";
    QStringList received;
    const QList<QJsonObject> records = sim.Records();
    // The snapshot is a position in the list of all devices' records, so the loop runs over that
    // same list and picks out the device here.
    for (qsizetype i = snapshot; i < records.size(); ++i) {
        const QString event = records[i]["event"].toString();
        // A command gives an entry such as "command presult"; the command part is empty for
        // records without one.
        if (records[i]["device"].toInt() == device && event != "disconnect" && event != "file_incomplete")
            received << event + " " + records[i]["cmd"].toString();
    }
    return received;
}

// The descriptors the test program has open.
int OpenDescriptors()
{
    // The System filter is needed to list sockets and pipes, whose links point to no file. Reading
    // the folder takes a descriptor too, but it does so in both readings that are compared. This
    // relies on /proc, so it works on Linux.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// After a cancelled job: the same CLoad connects again and reads the properties.
void ExpectTheNextJobRuns(Job& job, const SimProcess& sim, int device)
{
    // Counted before the call, so exactly one new connection can be asked for. Call this after
    // ReceivedAfter: the connection stays open at the end, and ReceivedAfter would wait for it to
    // close and then fail.
    const int connections = Count(sim, "connect", device);
    // With the old source the stop would still be requested, and the new job would be cancelled at
    // once.
    job.stop = std::stop_source(); // the next job's own
    QString mac, product, firmware;
    std::uint32_t serial = 0;
    EXPECT_NO_THROW(job.load.GetProperties(mac, product, firmware, serial, job.stop.get_token()));
    EXPECT_EQ(product, "QXTRPMLV0815");
    EXPECT_EQ(Count(sim, "connect", device), connections + 1);
    EXPECT_TRUE(job.load.IsConnected());
}

// Each row holds the job up at one point, with a device setting or a callback, and cancels it
// there. The delays are 5 s or more, far above CancelBound, so a job that sat one out instead of
// reacting would fail the time check.
TEST(CLoadCancel, EveryJobEndsPromptlyWhereverItIsCancelled)
{
    const QByteArray web(3000, 'w'), main("S0 main image"), a(1000, 'a'), b(1000, 'b');
    const QByteArray package = BuildZip({{"a.bin", a}, {"b.bin", b}});
    struct Case
    {
        const char* point;
        QStringList args; // for the case's device, "{d}"
        // Arms the cancel first and then starts the job, which blocks until it ends.
        std::function<std::optional<QString>(Job&, const SimProcess&, int device)> run;
        std::function<void(const Job&, const SimProcess&, int device)> check;
        // Needed where the cancel has to arrive during a wait: the fake waiter returns at once, so
        // the wait would be over before the 50 ms had passed.
        bool realWaits = false;
    };
    const auto afterConnect = [](Job& job, const SimProcess& sim, int d) {
        // The record shows that the connect was made; the further 50 ms let the job settle in the
        // read that blocks. The device number is captured by value because the canceller thread
        // may still poll after this lambda has returned.
        job.CancelWhen([&sim, d] { return Count(sim, "connect", d) > 0; }, 50ms);
    };
    const std::vector<Case> cases = {
        {"waiting for the handshake",
         {"--fault", "{d}:late-handshake#1=5000"},
         [&](Job& job, const SimProcess& sim, int d) {
             afterConnect(job, sim, d);
             return job.Connect();
         },
         [](const Job& job, const SimProcess&, int) { EXPECT_EQ(job.events, QStringList()); }},
        {"reading a chunk's reply",
         {"--set", "{d}:flash-delay=5000"},
         [&](Job& job, const SimProcess& sim, int d) {
             // The device has the first chunk and holds back its reply for 5 s, so the job is
             // reading when the stop comes and the second chunk is never sent.
             job.CancelWhen([&sim, d] { return Count(sim, "chunk", d) > 0; }, 50ms);
             return job.LoadFirmware("web.bin", web);
         },
         [](const Job& job, const SimProcess& sim, int d) {
             EXPECT_EQ(job.events, (QStringList{Start("web.bin"), "F:web.bin"}));
             EXPECT_EQ(Count(sim, "chunk", d), 1);
         }},
        {"before a chunk",
         {},
         [&](Job& job, const SimProcess&, int) {
             // The callback runs on the job's thread between two chunks, so no timing is involved:
             // two of six chunks are 33 percent, and the third must not follow.
             job.onProgress = [&job](int percent) {
                 if (percent == 33) // after chunk 2 of 6
                     job.Cancel();
             };
             return job.LoadFirmware("web.bin", web);
         },
         [](const Job& job, const SimProcess& sim, int d) {
             EXPECT_EQ(job.events, (QStringList{Start("web.bin"), "F:web.bin"}));
             EXPECT_EQ(Count(sim, "chunk", d), 2);
             EXPECT_EQ(Stored(sim, d), QStringList());
         }},
        {"between package entries",
         {},
         [&](Job& job, const SimProcess&, int) {
             job.onProgress = [&job](int percent) {
                 // The percentage starts again for each entry, so the last event tells whose 100
                 // it is. The cancel falls after the last chunk of a.bin and before b.bin is
                 // announced.
                 if (percent == 100 && job.events.last() == "F:a.bin")
                     job.Cancel();
             };
             return job.LoadFirmware("pkg.zip", package);
         },
         [&](const Job& job, const SimProcess& sim, int d) {
             EXPECT_EQ(job.events, (QStringList{Start("pkg.zip"), Extracting, Sending("a.bin"), "F:a.bin"}));
             // A cancel does not undo what was finished: a.bin stays on the device.
             EXPECT_EQ(Stored(sim, d), QStringList{File("a.bin", a)});
         }},
        // The device comes back at once from its restart: the next job finds it.
        {"in the activation wait",
         {"--set", "{d}:restart-ms=0"},
         [&](Job& job, const SimProcess&, int) {
             // The line is logged just before the wait begins, so a cancel 50 ms later falls
             // within the 10 s of the real waiter.
             job.onEvent = [&job](const QString& event) {
                 if (event == Waiting)
                     job.CancelWhen([] { return true; }, 50ms);
             };
             return job.LoadFirmware("07-12-008.s37", main);
         },
         [&](const Job& job, const SimProcess& sim, int d) {
             EXPECT_EQ(job.events, (QStringList{Start("07-12-008.s37"), "F:07-12-008.s37", MainLine, Done, Activating,
                                                Waiting, "W:10000 closed"}));
             // The activation was requested before the wait, so the device still carries it out.
             // The cancel just ends the waiting, and neither the operator message nor the
             // completed line follows.
             EXPECT_EQ(Activations(sim, d), QStringList{"vostrak_dih.s37"});
         },
         true},
        {"in the peripheral polling wait",
         {"--set", "{d}:presult=0"},
         [&](Job& job, const SimProcess&, int) {
             job.onEvent = [&job](const QString& event) {
                 if (event == "T:Waiting for transfer to complete.")
                     job.CancelWhen([] { return true; }, 50ms);
             };
             return job.LoadPeripheral("2", "logo.gci", "gci");
         },
         [](const Job& job, const SimProcess& sim, int d) {
             EXPECT_EQ(job.events.mid(job.events.size() - 3),
                       (QStringList{"T:Waiting for transfer to complete.", "W:5000 marquee", "Q:off"}));
             // The wait comes before the first query, so a cancel in it means the device was never
             // asked for the status.
             EXPECT_EQ(Commands(sim, d, "presult"), 0);
         },
         true},
        {"reading the peripheral status",
         {"--fault", "{d}:late-reply@presult=5000"},
         [&](Job& job, const SimProcess& sim, int d) {
             // The waits are fake in this case, so the query is reached at once; its reply is 5 s
             // late, and the cancel arrives while the job reads it.
             job.CancelWhen([&sim, d] { return Commands(sim, d, "presult") > 0; }, 50ms);
             return job.LoadPeripheral("2", "logo.gci", "gci");
         },
         [](const Job& job, const SimProcess& sim, int d) {
             EXPECT_EQ(job.events.mid(job.events.size() - 2), (QStringList{"W:5000 marquee", "Q:off"}));
             EXPECT_EQ(Commands(sim, d, "presult"), 1);
         }},
        // The device may reset before it answers, so a reset without an answer is not an
        // error; a cancel while waiting for the answer still is a cancel.
        {"waiting for the reset's answer",
         {"--fault", "{d}:no-reply@factory_defaults"},
         [&](Job& job, const SimProcess& sim, int d) {
             job.CancelWhen([&sim, d] { return Commands(sim, d, "factory_defaults") > 0; }, 50ms);
             return job.FactoryReset();
         },
         [](const Job& job, const SimProcess&, int) {
             // The line "Factory Reset complete." must be absent, or the cancel was taken for a
             // reset that gave no answer.
             EXPECT_EQ(job.events, (QStringList{"T:Connecting to Zelk.", "T:Factory Reset Zelk."}));
         }},
    };
    // Without --record-chunks the simulator would have no chunk records, on which the chunk cases
    // depend for their cancel condition and their counts.
    SimProcess sim(int(cases.size()), QStringList{"--record-chunks"} + PerDeviceArgs(cases));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.point);
        const int device = int(i + 1);
        Job job(sim.Address(device));
        job.waiter.real = c.realWaits;
        qsizetype snapshot = -1;
        // Runs just before the stop is requested, often on the canceller thread. In the timed
        // cases the job is blocked by then, so nothing is sent between this count and the request.
        job.onCancel = [&] { snapshot = sim.Records().size(); };

        // Read when the simulator and the Job already exist, so a difference afterwards comes from
        // descriptors that the job opened and did not close.
        const int descriptors = OpenDescriptors();
        EXPECT_EQ(c.run(job, sim, device), "<cancelled>");
        // The thread writes the snapshot and the time of the request, so it has to be joined
        // before either is read.
        job.JoinCanceller();
        EXPECT_EQ(OpenDescriptors(), descriptors);
        ASSERT_NE(snapshot, -1) << "never cancelled";
        EXPECT_LT(job.ended - job.cancelledAt, CancelBound);
        EXPECT_FALSE(job.load.IsConnected());
        if (job.events.contains("Q:on")) {
            EXPECT_EQ(job.events.last(), "Q:off");
        }
        c.check(job, sim, device);
        EXPECT_EQ(ReceivedAfter(sim, device, snapshot), QStringList());
        ExpectTheNextJobRuns(job, sim, device);
    }
}

// A device that takes no new connection (its queue of connections is full): the TCP
// connect itself is under way when the job is cancelled. Afterwards a device answers
// at that address, and the same CLoad connects to it.
TEST(CLoadCancel, AConnectUnderWayEndsPromptlyAndLeavesNothingOpen)
{
    std::mt19937 rng(std::random_device{}());
    int listener = -1;
    QString address;
    for (int attempt = 0; attempt < 20 && listener < 0; ++attempt) {
        address = QStringLiteral("127.%1.%2.1").arg(1 + rng() % 254).arg(rng() % 256);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(CEncryptedZelk::Port);
        ::inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr);
        // A failure here means the address cannot be used, for example because another program
        // holds the port; the loop then tries the next one.
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 0) != 0) {
            ::close(listener);
            listener = -1;
            continue;
        }
        // One connection fills the queue; the ones after it are not answered.
        std::vector<int> fillers;
        for (int f = 0; f < 2; ++f) {
            // Non-blocking, because a connect that gets no answer would hold up the test itself.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
            fillers.push_back(filler);
        }
        // Gives the fillers time to take their place in the queue before the job tries to connect.
        std::this_thread::sleep_for(50ms);

        Job job(address);
        // Taken while the listener and the fillers are open, so the later reading must be made
        // before they are closed.
        const int descriptors = OpenDescriptors();
        // The condition holds at once, so the cancel comes 300 ms after this call, when the
        // connect is under way and unanswered.
        job.CancelWhen([] { return true; }, 300ms);
        EXPECT_EQ(job.Connect(), "<cancelled>");
        job.JoinCanceller();
        EXPECT_LT(job.ended - job.cancelledAt, CancelBound);
        EXPECT_FALSE(job.load.IsConnected());
        EXPECT_EQ(OpenDescriptors(), descriptors);

        // The listener and the fillers must be closed before the simulator starts, which needs the
        // same address and port.
        for (int filler : fillers)
            ::close(filler);
        ::close(listener);
        SimProcess sim(address, 1, {"--no-discovery"});
        ExpectTheNextJobRuns(job, sim, 1);
    }
    // The number is kept after the socket is closed: a value of 0 or more is what ends the loop,
    // and here it shows that one round was carried through.
    ASSERT_GE(listener, 0) << "no free loopback address";
}

} // namespace
