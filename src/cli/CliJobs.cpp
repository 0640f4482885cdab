#include "CliJobs.h"
#include "CliTargets.h"
#include "CliText.h"
#include "CliInterrupt.h"
#include "CliErrors.h"

#include "common/CException.h"
#include "common/JobCancelled.h"
#include "common/Ipv4Address.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QJsonArray>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <thread>

#include <sys/resource.h>

namespace cli {

QStringList CollectTargets(const QStringList& positional, const QStringList& ipOptions, const QString& targetsFile)
{
    QStringList candidates = positional + ipOptions;
    if (!targetsFile.isEmpty()) {
        QFile file(targetsFile);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            throw UsageError{
                QStringLiteral("cannot read the targets file \"%1\": %2").arg(targetsFile, file.errorString())};
        // A targets file is a short list of addresses; refuse anything huge. Read
        // with the cap, so a pipe (--targets /dev/stdin) is held to it as well.
        constexpr qint64 limit = 1024 * 1024;
        const QByteArray text = file.read(limit + 1);
        if (text.size() > limit)
            throw UsageError{QStringLiteral("the targets file \"%1\" is too large").arg(targetsFile)};
        // JSON (an inventory, a discovery list, a list of addresses) is read as such.
        const bool json = IsJsonTargets(text);
        if (json)
            candidates << JsonTargets(text, targetsFile);
        int lineNumber = 0;
        for (const QByteArray& raw : json ? QList<QByteArray>{} : text.split('\n')) {
            ++lineNumber;
            QString line = QString::fromUtf8(raw);
            // '#' starts a comment, also after an address.
            if (const qsizetype hash = line.indexOf(QLatin1Char('#')); hash >= 0)
                line.truncate(hash);
            line = line.trimmed();
            if (line.isEmpty())
                continue;
            if (!IsIPv4Address(line)) {
                // The line is shown as text (control characters escaped when printed),
                // and only its start when it is long.
                const QString shown = line.size() > 64 ? line.left(64) + QStringLiteral("...") : line;
                throw UsageError{
                    QStringLiteral("%1:%2: \"%3\" is not an IPv4 address").arg(targetsFile).arg(lineNumber).arg(shown)};
            }
            candidates << line;
        }
    }
    QStringList devices;
    QSet<QString> seen;
    for (const QString& c : candidates) {
        if (!IsIPv4Address(c))
            throw UsageError{QStringLiteral("\"%1\" is not an IPv4 address (dotted decimal)").arg(c)};
        if (!seen.contains(c)) {
            seen.insert(c);
            devices << c;
        }
    }
    if (devices.isEmpty())
        throw UsageError{QStringLiteral("no device given (an address, --ip or --targets)")};
    return devices;
}

// toInt reports failure for empty text, stray letters and numbers too large for an int, so the one
// test covers these as well as the range. The lower bound matters: RunOnDevices starts no worker
// for 0.
int ParseParallel(const QString& text)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < 1 || n > 256)
        throw UsageError{QStringLiteral("--parallel takes a whole number from 1 to 256")};
    return n;
}

// Returns the parallel count to use, lowered only when the open-file limit cannot be raised far
// enough. If the limit cannot be read or is unlimited, the count is returned unchanged.
int CapParallelByOpenFiles(int parallel, qsizetype devices)
{
    // Only devices that can really run at once need files: --parallel 64 with 10 devices counts as
    // 10.
    const qsizetype wanted = std::min<qsizetype>(parallel, devices);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return parallel;
    // The files already open count against the limit too. System is in the filter because sockets
    // and pipes are not regular files and would be missed without it.
    const qsizetype open = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
    const auto needed = rlim_t(open + OpenFilesReserve + wanted * OpenFilesPerDevice);
    // The system's own limit may be raised up to its hard limit, as far as needed.
    if (limit.rlim_cur < needed && limit.rlim_cur < limit.rlim_max) {
        // Only the soft limit is changed, which needs no privilege up to the hard limit. It holds
        // for the whole process and is not put back. When the hard limit is below the need, the
        // raise still goes as far as it can and the cap below works with the new value.
        rlimit raised = limit;
        raised.rlim_cur = std::min(needed, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur >= needed)
        return parallel;
    // Signed arithmetic, because the open files and the reserve together may exceed the limit. The
    // negative room then becomes 1 below, so the run still goes on, one device at a time.
    const qsizetype room = qsizetype(limit.rlim_cur) - open - OpenFilesReserve;
    const int capped = int(std::max<qsizetype>(1, room / OpenFilesPerDevice));
    Err(QStringLiteral("zelkctl: --parallel %1 needs more open files than this process may have (%2); working "
                       "on %3 devices at a time. Raise the limit (ulimit -n) to work on more at once.")
            .arg(wanted)
            .arg(qulonglong(limit.rlim_cur))
            .arg(capped));
    return capped;
}

namespace {

// Stops the jobs that run longer than their time: each running job is registered
// with its deadline and stop source; one thread looks at them a few times a second.
class JobDeadlines
{
public:
    // A timeout of 0 means no limit: no thread is started, and Start and End do nothing. The
    // thread starts in the body, when all the members it uses have been constructed.
    explicit JobDeadlines(std::chrono::seconds timeout) : m_timeout(timeout)
    {
        if (m_timeout.count() > 0)
            m_thread = std::thread([this] { Watch(); });
    }
    ~JobDeadlines()
    {
        {
            // The lock is given up before the join. Watch needs it to return from its wait, so
            // joining while holding it would never end.
            std::lock_guard guard(m_lock);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Keeps only a pointer to the source, so End must be called for the job before the source is
    // destroyed.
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

    // Looks at the jobs about every 50 ms, so a stop comes slightly after the deadline. The lock
    // is free only during the wait, which is when Start and End get in.
    void Watch()
    {
        std::unique_lock guard(m_lock);
        while (!m_done) {
            m_wake.wait_for(guard, std::chrono::milliseconds(50));
            const auto now = std::chrono::steady_clock::now();
            for (auto& [job, r] : m_running) {
                // TimedOut makes the request happen once; the entry stays until End reads the
                // flag.
                if (!r.TimedOut && now >= r.Deadline) {
                    r.TimedOut = true;
                    // Callbacks registered on the source run here, on this thread and with m_lock
                    // held. They must not call Start or End, or they would wait for themselves.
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

// 0 is refused rather than taken as a time, since JobDeadlines reads it as no limit. The upper
// end, 86400, is one day.
std::chrono::seconds ParseJobTimeout(const QString& text)
{
    bool ok = false;
    const int seconds = text.toInt(&ok);
    if (!ok || seconds < 1 || seconds > 86400)
        throw UsageError{QStringLiteral("--job-timeout takes whole seconds from 1 to 86400")};
    return std::chrono::seconds(seconds);
}

// Counts the tries after the first: 0 means a single try, 2 means up to three.
int ParseRetries(const QString& text)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < 0 || n > 10)
        throw UsageError{QStringLiteral("--retries takes a whole number from 0 to 10")};
    return n;
}

// Returns true when the whole time has passed and false on a stop, which ends the wait early. The
// predicate is always false, so a spurious wake-up does not cut the wait short. The mutex is local
// because it guards no data; the wait merely requires one.
bool WaitUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop)
{
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    wake.wait_for(guard, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

namespace {

// The wait before another try: 1 s, 2 s, 4 s... up to 16 s.
std::chrono::milliseconds RetryDelay(int attempt)
{
    // attempt counts from 1, so the shift is never negative: try 3 gives 1000 << 2, 4 s, and from
    // try 5 on the shift stays at 4. With 10 retries the waits add up to 111 s, all of which
    // counts against the job's timeout.
    return std::chrono::milliseconds(1000LL << std::min(attempt - 1, 4));
}

} // namespace

QList<DeviceResult> RunOnDevices(const QStringList& devices, const RunSettings& settings, JobConsole& console,
                                 const ContextJob& job)
{
    QList<DeviceResult> results(devices.size());
    InterruptWatch interrupt;
    const std::stop_token stop = interrupt.Token();
    JobDeadlines deadlines(settings.jobTimeout);
    console.Begin(devices);
    std::atomic<qsizetype> next{0};
    auto worker = [&] {
        for (qsizetype i = next++; i < devices.size(); i = next++) {
            DeviceResult& r = results[i];
            r.device = devices[i];
            if (stop.stop_requested()) {
                r.cancelled = true;
                r.code = QStringLiteral("cancelled");
                console.Finished(r.device, DeviceEnd::Cancelled);
                continue;
            }
            QElapsedTimer timer;
            timer.start();
            // The device's own stop: Ctrl-C, or its time running out (all tries).
            std::stop_source jobStop;
            const std::stop_callback onInterrupt(stop, [&jobStop] { jobStop.request_stop(); });
            deadlines.Start(i, jobStop);
            DeviceContext context;
            context.device = r.device;
            context.stop = jobStop.get_token();
            context.phase = [&console, device = r.device](const QString& phase) { console.Phase(device, phase); };
            ErrorAdvice advice;
            for (int attempt = 1;; ++attempt) {
                bool coded = false;
                r.attempts = attempt;
                r.error.clear();
                r.causes.clear();
                context.attempt = attempt;
                context.report = console.ReportFor(r.device);
                try {
                    QJsonObject details = job(context);
                    for (auto it = details.begin(); it != details.end(); ++it)
                        context.details.insert(it.key(), it.value());
                    r.ok = true;
                } catch (const CJobCancelled&) {
                    r.cancelled = true;
                } catch (const DeviceSkipped& skipped) {
                    r.skipped = true;
                    r.error = skipped.reason;
                    for (auto it = skipped.details.begin(); it != skipped.details.end(); ++it)
                        context.details.insert(it.key(), it.value());
                } catch (const CodedFailure& failure) {
                    r.error = failure.Message();
                    advice = failure.Advice();
                    coded = true;
                } catch (...) {
                    const QStringList chain = ExceptionChain(std::current_exception());
                    r.error = chain.value(0);
                    r.causes = chain.mid(1);
                }
                if (r.ok || r.cancelled || r.skipped)
                    break;
                if (!coded)
                    advice = AdviseError(r.error, r.causes, console.PartialFile(r.device));
                r.code = advice.code;
                if (!advice.connectionProblem || attempt > settings.retries || console.ActivationRequested(r.device)
                    || context.stop.stop_requested())
                    break;
                const auto delay = RetryDelay(attempt);
                console.Event(QJsonObject{{"event", "retry"},
                                          {"ip", r.device},
                                          {"attempt", attempt + 1},
                                          {"delaySeconds", double(delay.count()) / 1000},
                                          {"error", r.error},
                                          {"code", r.code}});
                console.Log(r.device, QStringLiteral("try %1 failed (%2); trying again in %3 s")
                                          .arg(attempt)
                                          .arg(r.code)
                                          .arg(delay.count() / 1000));
                console.Phase(r.device, QStringLiteral("%1; try %2 of %3 in %4 s")
                                            .arg(advice.what)
                                            .arg(attempt + 1)
                                            .arg(settings.retries + 1)
                                            .arg(delay.count() / 1000));
                if (!WaitUnlessStopped(delay, context.stop)) {
                    r.cancelled = true;
                    break;
                }
            }
            r.details = context.details;
            if (r.details.contains(QStringLiteral("versionAfter"))) {
                const QString before = r.details.value(QStringLiteral("versionBefore")).toString();
                const QString after = r.details.value(QStringLiteral("versionAfter")).toString();
                console.Event(QJsonObject{{"event", "verify"},
                                          {"ip", r.device},
                                          {"versionBefore", before},
                                          {"versionAfter", after},
                                          {"changed", before != after}});
            }
            if (r.skipped)
                console.Event(QJsonObject{{"event", "skipped"}, {"ip", r.device}, {"reason", r.error}});
            if (deadlines.End(i) && !r.ok && !stop.stop_requested()) {
                r.cancelled = false;
                r.timedOut = true;
                r.error = QStringLiteral("Timed out: the job on %1 was stopped after %2 s (--job-timeout); the "
                                         "device answers too slowly or not at all. Check the device and the "
                                         "network, or allow more time.")
                              .arg(r.device)
                              .arg(settings.jobTimeout.count());
                r.causes.clear();
                r.code = QStringLiteral("timeout");
            }
            if (r.ok || r.skipped)
                r.code.clear();
            if (r.cancelled)
                r.code = QStringLiteral("cancelled");
            r.activated = console.ActivationRequested(r.device);
            r.partialFile = console.PartialFile(r.device);
            r.seconds = timer.elapsed() / 1000.0;
            QString failure;
            if (!r.ok && !r.cancelled && !r.skipped) {
                r.actionable = r.timedOut ? QStringLiteral("%1: %2").arg(r.device, r.error)
                                          : ActionableText(r.device, r.error, advice);
                failure = r.actionable;
            }
            console.Finished(r.device,
                             r.ok          ? DeviceEnd::Done
                             : r.skipped   ? DeviceEnd::Skipped
                             : r.cancelled ? DeviceEnd::Cancelled
                                           : DeviceEnd::Failed,
                             failure);
        }
    };
    const int threads = static_cast<int>(std::min<qsizetype>(settings.parallel, devices.size()));
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(worker);
    for (auto& t : pool)
        t.join();
    console.End();
    return results;
}

QList<DeviceResult> RunOnDevices(const QStringList& devices, int parallel, JobConsole& console, const DeviceJob& job,
                                 std::chrono::seconds jobTimeout)
{
    return RunOnDevices(devices, RunSettings{parallel, jobTimeout, 0}, console,
                        [&job](DeviceContext& c) { return job(c.device, c.report, c.stop); });
}

QString ResultText(const DeviceResult& r)
{
    return r.ok          ? QStringLiteral("ok")
           : r.skipped   ? QStringLiteral("skipped")
           : r.cancelled ? QStringLiteral("cancelled")
           : r.timedOut  ? QStringLiteral("timeout")
                         : QStringLiteral("failed");
}

namespace {

// What a cancelled device was left with.
QString CancelledNote(const DeviceResult& r)
{
    if (r.activated)
        return QStringLiteral("had already been asked to activate the new firmware: it restarts into it");
    if (r.partialFile)
        return QStringLiteral("left with a partly sent file: send it again");
    return r.attempts ? QStringLiteral("stopped before anything was stored") : QStringLiteral("not started");
}

QString FirmwareText(const DeviceResult& r)
{
    const QString before = r.details.value(QStringLiteral("versionBefore")).toString();
    const QString after = r.details.value(QStringLiteral("versionAfter")).toString();
    if (before.isEmpty() && after.isEmpty())
        return {};
    if (after.isEmpty())
        return VisibleLine(before);
    if (before == after)
        return QStringLiteral("%1 (unchanged)").arg(VisibleLine(after));
    return QStringLiteral("%1 -> %2").arg(VisibleLine(before), VisibleLine(after));
}

} // namespace

int ReportResults(const QString& command, const QList<DeviceResult>& results, JobConsole& console)
{
    auto count = [&](auto pred) { return int(std::count_if(results.begin(), results.end(), pred)); };
    const int cancelled = count([](const DeviceResult& r) { return r.cancelled; });
    const int skipped = count([](const DeviceResult& r) { return r.skipped; });
    const int failed = count([](const DeviceResult& r) { return !r.ok && !r.cancelled && !r.skipped; });
    const int succeeded = count([](const DeviceResult& r) { return r.ok; });
    const bool allOk = failed == 0 && cancelled == 0;
    const int exitCode = cancelled                                           ? ExitCancelled
                         : failed                                            ? ExitFailed
                         : (skipped == results.size() && !results.isEmpty()) ? ExitNothingToDo
                                                                             : ExitOk;
    if (console.Json()) {
        QJsonArray devices;
        for (const DeviceResult& r : results) {
            QJsonObject o{{"ip", r.device},
                          {"result", ResultText(r)},
                          {"seconds", r.seconds},
                          {"attempts", r.attempts},
                          {"activated", r.activated}};
            if (!r.ok && !r.skipped) {
                o.insert("code", r.code);
                if (!r.cancelled) {
                    o.insert("error", r.error);
                    if (!r.causes.isEmpty())
                        o.insert("causes", QJsonArray::fromStringList(r.causes));
                } else {
                    o.insert("partialFile", r.partialFile);
                }
            }
            if (r.skipped)
                o.insert("reason", r.error);
            for (auto it = r.details.begin(); it != r.details.end(); ++it)
                o.insert(it.key(), it.value());
            devices.append(o);
        }
        console.Event(QJsonObject{
            {"event", "result"}, {"command", command}, {"ok", allOk}, {"exitCode", exitCode}, {"devices", devices}});
        return exitCode;
    }

    if (results.size() == 1) {
        const DeviceResult& r = results[0];
        if (r.cancelled)
            Err(QStringLiteral("cancelled: %1 %2").arg(r.device, CancelledNote(r)));
        else if (r.skipped)
            Err(QStringLiteral("%1: skipped: %2").arg(r.device, r.error));
        else if (!r.ok)
            Err(r.actionable);
        return exitCode;
    }

    // Summary table: one row per device; an error text is shown on one line.
    QList<const DeviceResult*> rows;
    for (const DeviceResult& r : results)
        rows << &r;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const DeviceResult* a, const DeviceResult* b) { return AddressLess(a->device, b->device); });
    const bool anyFirmware =
        std::any_of(results.begin(), results.end(), [](const DeviceResult& r) { return !FirmwareText(r).isEmpty(); });
    int firmwareWidth = 8;
    for (const DeviceResult& r : results)
        firmwareWidth = std::max<int>(firmwareWidth, DisplayWidth(FirmwareText(r)));
    const int resultWidth =
        cancelled ? 9
        : (skipped || std::any_of(results.begin(), results.end(), [](const DeviceResult& r) { return r.timedOut; }))
            ? 7
            : 6;
    auto row = [&](const QString& device, const QString& result, const QString& time, const QString& firmware,
                   const QString& note) {
        QString line = QStringLiteral("%1  %2  %3").arg(device, -15).arg(result, -resultWidth).arg(time, 8);
        if (anyFirmware)
            line += QStringLiteral("  %1").arg(firmware, -firmwareWidth);
        return (line + QStringLiteral("  ") + note).trimmed();
    };
    console.Line(QString());
    console.Line(row(QStringLiteral("DEVICE"), QStringLiteral("RESULT"), QStringLiteral("TIME"),
                     QStringLiteral("FIRMWARE"), QStringLiteral("ERROR")));
    for (const DeviceResult* r : rows) {
        QString note;
        if (r->cancelled) {
            note = CancelledNote(*r);
        } else if (r->skipped) {
            note = r->error;
        } else if (!r->ok) {
            QString error = r->error;
            error.replace(QLatin1String("\r\n"), QLatin1String(" | ")).replace(QLatin1Char('\n'), QLatin1String(" | "));
            note = error;
        }
        const QString result = r->cancelled  ? QStringLiteral("cancelled")
                               : r->ok       ? QStringLiteral("ok")
                               : r->skipped  ? QStringLiteral("skipped")
                               : r->timedOut ? QStringLiteral("TIMEOUT")
                                             : QStringLiteral("FAILED");
        console.Line(row(r->device, result, QStringLiteral("%1s").arg(r->seconds, 0, 'f', 1), FirmwareText(*r),
                         VisibleLine(note)));
    }
    QString summary =
        QStringLiteral("%1 of %2 devices succeeded, %3 failed").arg(succeeded).arg(results.size()).arg(failed);
    if (skipped)
        summary += QStringLiteral(", %1 skipped").arg(skipped);
    if (cancelled)
        summary += QStringLiteral(", %1 cancelled").arg(cancelled);
    console.Line(summary + QLatin1Char('.'));
    return exitCode;
}

} // namespace cli
