/*
 * Runs device jobs on a worker thread and brings their reports and results back to the window
 * thread. Start is the common path: it posts a job with a fresh stop token, catches whatever the
 * job throws and queues the end of the job, with the error, to this object. Jobs reach the one
 * connection through a shared State, and a job that works on a device holds that device's lock
 * meanwhile. An operator message makes the job block until the window has shown it or the job is
 * cancelled.
 */
#include "DeviceWorker.h"

#include "WorkerThread.h"

#include "commission/DeviceLock.h"
#include "commission/VerifiedUpdate.h"
#include "common/CException.h"
#include "common/JobCancelled.h"
#include "load/CLoad.h"

#include <QIODevice>
#include <QThread>

#include <condition_variable>
#include <mutex>

// Shared by pointer with the posted functions, so it lives until the last of them is gone. Load is
// touched only inside those functions, on the worker thread, and therefore needs no mutex.
struct DeviceWorker::State
{
    std::unique_ptr<CLoad> Load;

    CLoad& Device()
    {
        if (!Load)
            throw CException(QStringLiteral("No Zelk device is chosen."));
        return *Load;
    }
};

namespace {

// Every job holds its device's lock while it runs: no zelkctl run on this PC works on
// the device meanwhile, and none started before is interleaved with.
std::unique_ptr<CDeviceLock> LockDevice(const QString& address)
{
    return CDeviceLock::Acquire(address, QStringLiteral("the Zelk Loader window"));
}

// An operator message on its way to the window and back.
class PendingMessage
{
public:
    // Returns once Finish was called or a stop was requested; false when abandoned.
    bool Wait(std::stop_token stop)
    {
        // If both a finish and a stop have come, the finish wins, as wait returns the predicate's
        // value. m_abandoned is set under the same lock, so the window sees either a waiting job
        // or an abandoned message.
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, stop, [this] { return m_finished; });
        m_abandoned = !m_finished;
        return m_finished;
    }
    void Finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_wake.notify_all();
    }
    bool Abandoned()
    {
        std::lock_guard lock(m_mutex);
        return m_abandoned;
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    bool m_finished = false;
    bool m_abandoned = false;
};

} // namespace

DeviceWorker::DeviceWorker(WorkerThread& thread, MessagePresenter presenter, QObject* parent)
    : QObject(parent), m_thread(thread), m_presenter(std::move(presenter)), m_state(std::make_shared<State>())
{
    // The watch follows the reports on the window thread, in the order they were made.
    connect(this, &DeviceWorker::Progress, this, [this](int percent) { m_watch.Progress(percent); });
    connect(this, &DeviceWorker::FileStarted, this, [this] { m_watch.FileStarted(); });
}

DeviceWorker::~DeviceWorker()
{
    // The stop comes first: a job waiting for the operator would otherwise hold up Flush, which
    // blocks the very thread that has to show the message.
    m_stop.request_stop();
    // The connection belongs to the worker thread: it is closed there.
    m_thread.Post([state = m_state] { state->Load.reset(); });
    m_thread.Flush();
}

bool DeviceWorker::IsCancellation(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const CJobCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

void DeviceWorker::Cancel()
{
    if (m_busy)
        m_stop.request_stop();
}

void DeviceWorker::Start(Job job, Done done)
{
    m_busy = true;
    // A stop source once triggered stays so, hence a new one for each job; its token is taken on
    // the window thread, before the job can run.
    m_stop = std::stop_source();
    m_watch.Start();
    emit BusyChanged(true);
    m_thread.Post([this, state = m_state, job = std::move(job), done = std::move(done), stop = m_stop.get_token()] {
        std::exception_ptr error;
        try {
            // A job cancelled while still queued never touches the device.
            if (stop.stop_requested())
                throw CJobCancelled();
            job(*state, stop);
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(
            this,
            [this, done, error] {
                // Busy is cleared and the watch ended before done is called, so done can read the
                // final watch and start the next job.
                m_busy = false;
                m_watch.End();
                emit BusyChanged(false);
                if (done)
                    done(error);
            },
            Qt::QueuedConnection);
    });
}

void DeviceWorker::AskOperator(OperatorMessageKind kind, const QString& text, std::stop_token stop)
{
    auto message = std::make_shared<PendingMessage>();
    QMetaObject::invokeMethod(
        this,
        [this, message, kind, text] {
            if (!message->Abandoned() && m_presenter)
                m_presenter(kind, text);
            message->Finish();
        },
        Qt::QueuedConnection);
    // If the text is not yet on screen when the wait is given up, the queued call later finds the
    // message abandoned and shows nothing.
    if (!message->Wait(stop))
        throw CJobCancelled();
}

JobReport DeviceWorker::Report(std::stop_token stop)
{
    JobReport report;
    report.progress = [this](int percent) { emit Progress(percent); };
    report.marquee = [this](bool on) { emit Marquee(on); };
    report.fileStarted = [this](const QString& name, qint64) { emit FileStarted(name); };
    report.transcript = [this](const QString& line) { emit TranscriptLine(line); };
    // The watch belongs to the window thread, so the stage is queued to this object, where it
    // keeps its place among the progress and file reports.
    report.stage = [this](JobStage stage, const StageInfo& info) {
        QMetaObject::invokeMethod(
            this,
            [this, stage, info] {
                m_watch.Stage(stage, info);
                emit StageReached(stage);
            },
            Qt::QueuedConnection);
    };
    report.operatorMessage = [this, stop](OperatorMessageKind kind, const QString& text) {
        AskOperator(kind, text, stop);
    };
    return report;
}

void DeviceWorker::ChooseDevice(const QString& ipAddress, PropertiesDone done)
{
    auto properties = std::make_shared<Properties>();
    Start(
        [ipAddress, properties](State& state, std::stop_token stop) {
            // The old connection is closed before the new one is opened.
            state.Load.reset();
            const auto lock = LockDevice(ipAddress);
            state.Load = std::make_unique<CLoad>(ipAddress);
            // The CLoad exists before the properties are read, so a failure or cancellation here
            // must drop it, while the lock is still held.
            try {
                state.Load->GetProperties(properties->MacAddress, properties->ProductCode, properties->FirmwareVersion,
                                          properties->SerialNumber, stop);
                properties->Name = state.Load->DeviceName();
            } catch (...) {
                state.Load.reset();
                throw;
            }
        },
        [done = std::move(done), properties](std::exception_ptr error) { done(error, *properties); });
}

void DeviceWorker::ForgetDevice()
{
    m_thread.Post([state = m_state] { state->Load.reset(); });
}

void DeviceWorker::LoadFirmware(std::unique_ptr<QIODevice> stream, const QString& name, FirmwareDone done)
{
    // The stream must have no parent, or Qt refuses to move it. It becomes a shared_ptr because
    // std::function needs a copyable job.
    stream->moveToThread(m_thread.Thread());
    std::shared_ptr<QIODevice> source(std::move(stream));
    auto after = std::make_shared<std::optional<Properties>>();
    // The restart wait is copied now, so a later SetRestartWait does not affect a job already
    // started.
    Start(
        [this, source, name, after, wait = m_restartWait](State& state, std::stop_token stop) {
            // The device is this job's until the update is verified.
            const auto lock = LockDevice(state.Device().IpAddress());
            const VerifiedLoad loaded = LoadFirmwareVerified(state.Device(), *source, name, Report(stop), stop, wait);
            if (const auto& back = loaded.after)
                *after =
                    Properties{back->mac, back->productCode, back->firmwareVersion, back->serialNumber, back->name};
        },
        [done = std::move(done), after](std::exception_ptr error) { done(error, *after); });
}

void DeviceWorker::LoadPeripheral(std::unique_ptr<QIODevice> stream, const QString& channel, const QString& name,
                                  Done done)
{
    stream->moveToThread(m_thread.Thread());
    std::shared_ptr<QIODevice> source(std::move(stream));
    Start(
        [this, source, channel, name](State& state, std::stop_token stop) {
            // With no device chosen, Device() throws before a lock is taken, and the error arrives
            // through done.
            const auto lock = LockDevice(state.Device().IpAddress());
            state.Device().LoadPeripheral(*source, channel, name, Report(stop), stop);
        },
        std::move(done));
}

void DeviceWorker::FactoryReset(Done done)
{
    Start(
        [this](State& state, std::stop_token stop) {
            const auto lock = LockDevice(state.Device().IpAddress());
            state.Device().FactoryReset(Report(stop), stop);
        },
        std::move(done));
}
