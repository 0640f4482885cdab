/*
 * Runs one job on many devices with a pool of threads and gives back one result for each device,
 * in the order of the list. Run starts the workers, each takes the next device, and RunDevice
 * carries it through locking, tries, waits and the final verdict. A device has one stop source,
 * which the whole run, an operator's cancel and the deadline thread can all trigger; which of them
 * it was is sorted out after the last try. The maps shared by these threads are guarded by locks,
 * and pointers to a stop source are removed before it goes out of scope.
 */
#include "commission/BatchRunner.h"

#include "commission/DeviceLock.h"

#include "common/CException.h"
#include "common/JobCancelled.h"

#include <QElapsedTimer>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

IRunObserver::~IRunObserver() = default;
// The empty defaults let an observer override just the calls it needs. RunStarted and RunFinished
// come from the thread that called Run; the device calls made by RunDevice come from the workers,
// so with several devices they can overlap and an observer has to cope with that.
void IRunObserver::RunStarted(const QStringList&) {}
void IRunObserver::DeviceStarted(const QString&, int) {}
void IRunObserver::Stage(const QString&, JobStage, const StageInfo&) {}
void IRunObserver::Progress(const QString&, int) {}
void IRunObserver::Marquee(const QString&, bool) {}
void IRunObserver::FileStarted(const QString&, const QString&, qint64) {}
void IRunObserver::Transcript(const QString&, const QString&) {}
void IRunObserver::Diagnostic(const QString&, const QString&) {}
void IRunObserver::OperatorMessage(const QString&, OperatorMessageKind, const QString&) {}
void IRunObserver::Retrying(const QString&, int, std::chrono::milliseconds, const DeviceResult&) {}
void IRunObserver::Verified(const QString&, const QString&, const QString&) {}
void IRunObserver::DeviceFinished(const DeviceResult&) {}
void IRunObserver::RunFinished(const QList<DeviceResult>&) {}

IDeviceJob::~IDeviceJob() = default;

// Doubles the wait with each try and stops at the fifth: 1, 2, 4, 8, then 16 s for every later
// one. The clamp also keeps the shift from going negative for an attempt below 1.
std::chrono::milliseconds RetryDelay(int attempt)
{
    return std::chrono::milliseconds(1000LL << std::clamp(attempt - 1, 0, 4));
}

// True when the full time has passed, false when a stop was requested. The condition is always
// false, so nothing but the stop or the timeout ends the wait, and a stop ends it at once. The
// mutex is local because nothing is shared; the wait merely requires one.
bool WaitUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop)
{
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    wake.wait_for(guard, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

// The callbacks capture this and a reference to m_device, so the context must stay where it is for
// as long as the job can report through them.
CDeviceContext::CDeviceContext(QString device, IRunObserver& observer, std::stop_token stop)
    : m_device(std::move(device)), m_observer(observer), m_stop(std::move(stop))
{
    // The job's reports go to the observer; the stages and the progress also tell
    // the runner what the device has been asked to do and what it holds.
    const QString& d = m_device;
    m_report.progress = [this, &d](int percent) {
        m_watch.Progress(percent);
        m_observer.Progress(d, percent);
    };
    m_report.marquee = [this, &d](bool on) { m_observer.Marquee(d, on); };
    m_report.fileStarted = [this, &d](const QString& name, qint64 size) {
        m_watch.FileStarted();
        m_observer.FileStarted(d, name, size);
    };
    m_report.transcript = [this, &d](const QString& line) { m_observer.Transcript(d, line); };
    m_report.diagnostic = [this, &d](const QString& line) { m_observer.Diagnostic(d, line); };
    m_report.operatorMessage = [this, &d](OperatorMessageKind kind, const QString& text) {
        m_observer.OperatorMessage(d, kind, text);
    };
    m_report.stage = [this](JobStage stage, const StageInfo& info) { SetStage(stage, info); };
}

// Used by the job's reports and by RunDevice for the wait between tries, so the watch and the
// observer see the same stages in the same order.
void CDeviceContext::SetStage(JobStage stage, const StageInfo& info)
{
    m_watch.Stage(stage, info);
    m_observer.Stage(m_device, stage, info);
}

void CDeviceContext::Verified(const QString& before, const QString& after)
{
    m_observer.Verified(m_device, before, after);
}

// One context, and with it one watch, serves all the tries of a device. Later tries therefore go
// through NextTry instead of starting the watch anew.
void CDeviceContext::BeginAttempt(int attempt)
{
    m_attempt = attempt;
    if (attempt == 1)
        m_watch.Start();
    else
        m_watch.NextTry();
}

namespace {

// Stops the jobs that run longer than their time: each running job is registered
// with its deadline and stop source; one thread looks at them a few times a second.
class JobDeadlines
{
public:
    // A timeout of zero or less means no limit: no thread is started, Start registers nothing and
    // End answers false.
    explicit JobDeadlines(std::chrono::seconds timeout) : m_timeout(timeout)
    {
        if (m_timeout.count() > 0)
            m_thread = std::thread([this] { Watch(); });
    }
    ~JobDeadlines()
    {
        {
            // Watch reads the flag under the same lock. The inner block must release it before the
            // join, because Watch needs the lock to leave its wait and finish.
            std::lock_guard guard(m_lock);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    JobDeadlines(const JobDeadlines&) = delete;
    JobDeadlines& operator=(const JobDeadlines&) = delete;

    // Keeps a pointer to the caller's stop source, so End has to be called for the job before that
    // source is destroyed.
    void Start(qsizetype job, std::stop_source& source)
    {
        if (m_timeout.count() <= 0)
            return;
        std::lock_guard guard(m_lock);
        m_running[job] = Running{std::chrono::steady_clock::now() + m_timeout, &source, false};
    }
    // Ends the watch of the job; whether it was stopped for its time.
    bool End(qsizetype job)
    {
        std::lock_guard guard(m_lock);
        const auto it = m_running.find(job);
        if (it == m_running.end())
            return false;
        // Tells that the deadline passed while the job was registered, not that the job failed for
        // it: it may have finished just then, which RunDevice checks.
        const bool timedOut = it->second.TimedOut;
        m_running.erase(it);
        return timedOut;
    }

private:
    struct Running
    {
        std::chrono::steady_clock::time_point Deadline;
        std::stop_source* Source;
        bool TimedOut;
    };

    void Watch()
    {
        std::unique_lock guard(m_lock);
        while (!m_done) {
            // The lock is free during the wait, so Start and End can get in between two rounds. A
            // job is stopped at the first round after its deadline, normally within about 50 ms of
            // it.
            m_wake.wait_for(guard, std::chrono::milliseconds(50));
            const auto now = std::chrono::steady_clock::now();
            for (auto& [job, r] : m_running) {
                // The flag makes sure a late job is asked to stop once, not at each round until it
                // ends.
                if (!r.TimedOut && now >= r.Deadline) {
                    r.TimedOut = true;
                    r.Source->request_stop();
                }
            }
        }
    }

    const std::chrono::seconds m_timeout;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::map<qsizetype, Running> m_running;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace

struct CBatchRunner::Shared
{
    std::mutex lock;
    std::stop_source all;                         // every job of the run
    std::map<QString, std::stop_source*> running; // the jobs under way, by device
    QSet<QString> cancelled;                      // devices the operator cancelled
    // Made anew by each Run and dropped once its workers have ended.
    std::unique_ptr<JobDeadlines> deadlines;
};

CBatchRunner::CBatchRunner(BatchSettings settings, IRunObserver& observer)
    : m_settings(std::move(settings)), m_observer(observer), m_shared(std::make_unique<Shared>())
{}

CBatchRunner::~CBatchRunner() = default;

// Remembering the device covers one whose turn has not come yet; the lookup stops one already
// under way. Run clears the set when it starts, so a cancel made before that has no effect.
void CBatchRunner::Cancel(const QString& device)
{
    std::lock_guard guard(m_shared->lock);
    m_shared->cancelled.insert(device);
    if (const auto it = m_shared->running.find(device); it != m_shared->running.end())
        it->second->request_stop();
}

void CBatchRunner::CancelAll()
{
    std::lock_guard guard(m_shared->lock);
    // The devices' stop callbacks run inside this call, with the lock held, so none of them may
    // take that lock.
    m_shared->all.request_stop();
}

QList<DeviceResult> CBatchRunner::Run(const QStringList& devices, const IDeviceJob& job, std::stop_token stop)
{
    std::stop_token all;
    {
        std::lock_guard guard(m_shared->lock);
        // A stop source cannot be reset once it was triggered, so each run gets a new one; without
        // it a cancelled run would cancel the next one too.
        m_shared->all = std::stop_source();
        m_shared->cancelled.clear();
        all = m_shared->all.get_token();
    }
    // If stop was already requested, the callback runs right here and takes the lock, so the block
    // above must have ended and the new stop source must be in place.
    const std::stop_callback onStop(stop, [this] { CancelAll(); });
    m_shared->deadlines = std::make_unique<JobDeadlines>(m_settings.jobTimeout);
    m_observer.RunStarted(devices);

    QList<DeviceResult> results(devices.size());
    std::atomic<qsizetype> next{0};
    auto worker = [&] {
        // The atomic counter hands out each index once, so no two workers write the same element
        // of results, which has its full size before they start.
        for (qsizetype i = next++; i < devices.size(); i = next++)
            results[i] = RunDevice(i, devices[i], job, all);
    };
    // At least one thread and no more than there are devices: parallel 16 with 5 devices gives 5,
    // parallel 0 gives 1. An empty list still gets one worker, which finds nothing to do.
    const auto threads = std::clamp<qsizetype>(m_settings.parallel, 1, std::max<qsizetype>(devices.size(), 1));
    std::vector<std::thread> pool;
    pool.reserve(size_t(threads));
    for (qsizetype t = 0; t < threads; ++t)
        pool.emplace_back(worker);
    // The workers use results, next and the deadlines by reference, so all of them must have ended
    // before anything below runs.
    for (auto& t : pool)
        t.join();
    m_shared->deadlines.reset();
    m_observer.RunFinished(results);
    return results;
}

// Each way out reports DeviceFinished exactly once and returns the same result. A device cancelled
// before its start, or one that could not be locked, is finished without a DeviceStarted.
DeviceResult CBatchRunner::RunDevice(qsizetype index, const QString& device, const IDeviceJob& job,
                                     const std::stop_token& runStop)
{
    DeviceResult r;
    r.device = device;

    // The device's own stop: the whole run's, the operator's for this device, or its
    // time running out (all tries).
    std::stop_source jobStop;
    bool cancelledBeforeStart = false;
    {
        // The check and the registration share one lock, so a cancel cannot slip between them: it
        // is either found in the set here or finds the device in running.
        std::lock_guard guard(m_shared->lock);
        cancelledBeforeStart = m_shared->cancelled.contains(device);
        if (!cancelledBeforeStart)
            m_shared->running.emplace(device, &jobStop);
    }
    if (runStop.stop_requested() || cancelledBeforeStart) {
        if (!cancelledBeforeStart) {
            std::lock_guard guard(m_shared->lock);
            m_shared->running.erase(device);
        }
        r.outcome = DeviceOutcome::Cancelled;
        r.kind = ErrorKind::Cancelled;
        r.advice = AdviceFor(r.kind);
        m_observer.DeviceFinished(r);
        return r;
    }
    QElapsedTimer timer;
    timer.start();
    // The device is this run's for all of its tries, or it is left alone.
    std::unique_ptr<CDeviceLock> lock;
    // A device that cannot be locked fails at once, without retries. Once taken, the lock is held
    // through the waits between tries until this function returns.
    if (m_settings.lockDevices) {
        try {
            lock = CDeviceLock::Acquire(device, m_settings.lockHolder);
        } catch (...) {
            {
                std::lock_guard guard(m_shared->lock);
                m_shared->running.erase(device);
            }
            const QStringList chain = ExceptionChain(std::current_exception());
            r.outcome = DeviceOutcome::Failed;
            r.error = chain.value(0);
            r.causes = chain.mid(1);
            r.kind = KindOf(std::current_exception());
            r.advice = AdviceFor(r.kind);
            r.leftWith = DeviceLeftWith::NotStarted;
            r.seconds = timer.elapsed() / 1000.0;
            m_observer.DeviceFinished(r);
            return r;
        }
    }
    // Passes a stop of the whole run on to this device, at once if it came since the check above.
    // Declared after jobStop, it is destroyed first, so it cannot reach a source that is gone.
    const std::stop_callback onRunStop(runStop, [&jobStop] { jobStop.request_stop(); });
    // The time starts after the locking and runs through all tries and the waits between them.
    m_shared->deadlines->Start(index, jobStop);

    CDeviceContext context(device, m_observer, jobStop.get_token());
    for (int attempt = 1;; ++attempt) {
        context.BeginAttempt(attempt);
        // Clears what the last try left behind, so a later success does not carry an old error.
        r.error.clear();
        r.causes.clear();
        r.kind = ErrorKind::Unknown;
        m_observer.DeviceStarted(device, attempt);
        try {
            job.Run(context);
            r.outcome = DeviceOutcome::Done;
        } catch (const CJobCancelled&) {
            r.outcome = DeviceOutcome::Cancelled;
        } catch (const CDeviceSkipped& skipped) {
            r.outcome = DeviceOutcome::Skipped;
            r.error = skipped.reason;
        } catch (...) {
            r.outcome = DeviceOutcome::Failed;
            const QStringList chain = ExceptionChain(std::current_exception());
            r.error = chain.value(0);
            r.causes = chain.mid(1);
            r.kind = KindOf(std::current_exception());
        }
        r.attempts = attempt;
        if (r.outcome != DeviceOutcome::Failed)
            break;
        r.advice = AdviceFor(r.kind, context.m_watch.Sending());
        // Never again once the device was asked to activate or to load its peripheral:
        // a second try could activate or load twice.
        if (!IsConnectionProblem(r.kind) || attempt > m_settings.retries || context.m_watch.ActivationRequested()
            || context.m_watch.PeripheralLoadRequested() || jobStop.stop_requested())
            break;
        const auto delay = RetryDelay(attempt);
        m_observer.Retrying(device, attempt, delay, r);
        StageInfo next;
        next.attempt = attempt + 1;
        context.SetStage(JobStage::RetryWait, next);
        // A stop during the wait ends the device as cancelled for now; the check after the loop
        // turns that into a timeout if the deadline caused it.
        if (!WaitUnlessStopped(delay, jobStop.get_token())) {
            r.outcome = DeviceOutcome::Cancelled;
            break;
        }
    }
    bool operatorCancelled = false;
    {
        std::lock_guard guard(m_shared->lock);
        // From here a cancel no longer finds jobStop, which is about to go out of scope. One that
        // came earlier is still in the set and is read under the same lock.
        m_shared->running.erase(device);
        operatorCancelled = m_shared->cancelled.contains(device);
    }
    const bool timedOut = m_shared->deadlines->End(index);
    // The deadline gets the blame only if nothing else explains the end: a job that still finished
    // or skipped keeps its outcome, and a cancel by the operator or of the run goes first.
    if (timedOut && r.outcome != DeviceOutcome::Done && r.outcome != DeviceOutcome::Skipped && !runStop.stop_requested()
        && !operatorCancelled) {
        r.outcome = DeviceOutcome::TimedOut;
        r.kind = ErrorKind::JobTimeout;
        r.error =
            QStringLiteral("Timed out: the job on %1 was stopped after %2 s%3; the device answers too slowly "
                           "or not at all. Check the device and the network, or allow more time.")
                .arg(device)
                .arg(m_settings.jobTimeout.count())
                .arg(m_settings.jobTimeoutName.isEmpty() ? QString()
                                                         : QStringLiteral(" (%1)").arg(m_settings.jobTimeoutName));
        r.causes.clear();
        r.advice = AdviceFor(r.kind);
    }
    // Brings the fields in line with the final outcome. A success on the second try would
    // otherwise keep the advice of the first, and a cancel during a wait its error. A skipped
    // device keeps its error text, which holds the reason.
    switch (r.outcome) {
    case DeviceOutcome::Done:
    case DeviceOutcome::Skipped:
        r.kind = ErrorKind::Unknown;
        r.advice = {};
        r.causes.clear();
        break;
    case DeviceOutcome::Cancelled:
        r.kind = ErrorKind::Cancelled;
        r.advice = AdviceFor(r.kind);
        r.error.clear();
        r.causes.clear();
        break;
    default: break;
    }
    // The device accepted the load into its peripheral, then the job lost it before
    // the final result: the load may have run (it is never started a second time).
    if (r.Failed() && context.m_watch.PeripheralLoadRequested() && r.kind != ErrorKind::PeripheralFailed
        && r.kind != ErrorKind::PeripheralTimeout) {
        r.peripheralOutcomeUnknown = true;
        // Builds on the advice found so far, so the cause stays readable inside the new sentence.
        r.advice.what = QStringLiteral("the device had started loading its peripheral when %1: the load's outcome is "
                                       "unknown")
                            .arg(r.advice.what.isEmpty() ? QStringLiteral("the job failed") : r.advice.what);
        r.advice.hint = QStringLiteral("It was not tried again, so the peripheral is not loaded twice: check the "
                                       "peripheral before loading it again.");
    }
    // Taken from the context after the last try, so they cover all the tries and not just the
    // final one.
    r.facts = context.m_facts;
    r.activationRequested = context.m_watch.ActivationRequested();
    r.activationConfirmed = context.m_activationConfirmed;
    r.peripheralLoadRequested = context.m_watch.PeripheralLoadRequested();
    r.peripheralResult = context.m_peripheralResult;
    r.leftWith = context.m_watch.LeftWith();
    // Counts from before the locking and includes the waits; 1530 ms become 1.53.
    r.seconds = timer.elapsed() / 1000.0;
    m_observer.DeviceFinished(r);
    return r;
}
