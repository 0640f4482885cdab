#include "CliJobs.h"
#include "CliTargets.h"
#include "CliText.h"
#include "CliInterrupt.h"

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

QStringList CollectTargets(const QStringList& positional, const QStringList& ipOptions,
                           const QString& targetsFile)
{
    QStringList candidates = positional + ipOptions;
    if (!targetsFile.isEmpty()) {
        QFile file(targetsFile);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            throw UsageError{QStringLiteral("cannot read the targets file \"%1\": %2")
                                 .arg(targetsFile, file.errorString())};
        // A targets file is a short list of addresses; refuse anything huge.
        if (file.size() > 1024 * 1024)
            throw UsageError{QStringLiteral("the targets file \"%1\" is too large").arg(targetsFile)};
        const QByteArray text = file.readAll();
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
                throw UsageError{QStringLiteral("%1:%2: \"%3\" is not an IPv4 address")
                                     .arg(targetsFile).arg(lineNumber).arg(shown)};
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

int ParseParallel(const QString& text)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < 1 || n > 256)
        throw UsageError{QStringLiteral("--parallel takes a whole number from 1 to 256")};
    return n;
}

int CapParallelByOpenFiles(int parallel, qsizetype devices)
{
    const qsizetype wanted = std::min<qsizetype>(parallel, devices);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return parallel;
    const qsizetype open = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
    const auto needed = rlim_t(open + OpenFilesReserve + wanted * OpenFilesPerDevice);
    // The system's own limit may be raised up to its hard limit, as far as needed.
    if (limit.rlim_cur < needed && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = std::min(needed, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur >= needed)
        return parallel;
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

QString HumanBytes(double bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(static_cast<qint64>(bytes));
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KiB").arg(bytes / 1024, 0, 'f', 1);
    return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024), 0, 'f', 1);
}

void WriteOut(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
}

} // namespace

JobConsole::JobConsole(bool json, bool multiDevice, bool verbose)
    : m_json(json), m_multiDevice(multiDevice), m_verbose(verbose), m_board(!json && StdoutIsTerminal())
{
    m_sinceDraw.start();
}

JobConsole::~JobConsole()
{
    std::lock_guard guard(m_lock);
    EraseBoardLocked();
    std::fflush(stdout);
}

JobReport JobConsole::ReportFor(const QString& device)
{
    {
        std::lock_guard guard(m_lock);
        m_devices.insert(device, DeviceState{});
    }
    JobReport r;
    r.progress = [this, device](int percent) { Progress(device, percent); };
    r.marquee = [this, device](bool on) { Marquee(device, on); };
    r.fileStarted = [this, device](const QString& name, qint64 size) { FileStarted(device, name, size); };
    r.transcript = [this, device](const QString& line) { Transcript(device, line); };
    r.operatorMessage = [this, device](OperatorMessageKind, const QString& text) { OperatorMessage(device, text); };
    if (m_verbose)
        r.diagnostic = [this, device](const QString& line) { Diagnostic(device, line); };
    return r;
}

void JobConsole::Event(const QJsonObject& event)
{
    if (!m_json)
        return;
    std::lock_guard guard(m_lock);
    OutJson(event);
}

void JobConsole::Line(const QString& line)
{
    if (m_json)
        return;
    std::lock_guard guard(m_lock);
    PrintLocked(line);
}

void JobConsole::DeviceDone(const QString& device)
{
    std::lock_guard guard(m_lock);
    EraseBoardLocked();
    m_devices.remove(device);
    DrawBoardLocked();
}

void JobConsole::Transcript(const QString& device, const QString& text)
{
    if (m_json) {
        Event(QJsonObject{{"event", "transcript"}, {"ip", device}, {"text", text}});
        return;
    }
    std::lock_guard guard(m_lock);
    // A transcript line is one line, whatever the device put into it.
    const QString line = VisibleLine(text);
    PrintLocked(m_multiDevice ? QStringLiteral("[%1] %2").arg(device, line) : line);
}

void JobConsole::Diagnostic(const QString& device, const QString& text)
{
    if (m_json) {
        Event(QJsonObject{{"event", "note"}, {"ip", device}, {"text", text}});
        return;
    }
    Transcript(device, QStringLiteral("Note: ") + text);
}

void JobConsole::OperatorMessage(const QString& device, const QString& text)
{
    if (m_json) {
        Event(QJsonObject{{"event", "message"}, {"ip", device}, {"text", text}});
        return;
    }
    std::lock_guard guard(m_lock);
    QString body = text;
    while (body.endsWith(QLatin1Char('\n')))
        body.chop(1);
    if (m_multiDevice)
        body = QStringLiteral("[%1] ").arg(device) + body.replace(QLatin1Char('\n'), QStringLiteral("\n[%1] ").arg(device));
    PrintLocked(body);
}

void JobConsole::Progress(const QString& device, int percent)
{
    std::lock_guard guard(m_lock);
    auto it = m_devices.find(device);
    if (it == m_devices.end() || it->percent == percent)
        return;
    const int previous = it->percent;
    it->percent = percent;
    if (m_json) {
        // Events at the ends of a file and at every tenth.
        if (percent != 0 && percent != 100 && percent / 10 == std::max(previous, 0) / 10)
            return;
        OutJson(QJsonObject{{"event", "progress"}, {"ip", device}, {"file", it->file}, {"percent", percent}});
        return;
    }
    // Redraw at most ten times a second, and always at the ends of a file.
    if (m_board && (percent == 0 || percent == 100 || m_sinceDraw.elapsed() >= 100)) {
        EraseBoardLocked();
        DrawBoardLocked();
    }
}

void JobConsole::Marquee(const QString& device, bool on)
{
    std::lock_guard guard(m_lock);
    auto it = m_devices.find(device);
    if (it == m_devices.end())
        return;
    it->marquee = on;
    if (!on)
        it->percent = 0;
    if (m_json) {
        OutJson(QJsonObject{{"event", "busy"}, {"ip", device}, {"on", on}});
        return;
    }
    if (m_board) {
        EraseBoardLocked();
        DrawBoardLocked();
    }
}

void JobConsole::FileStarted(const QString& device, const QString& name, qint64 size)
{
    std::lock_guard guard(m_lock);
    auto it = m_devices.find(device);
    if (it == m_devices.end())
        return;
    it->file = name;
    it->size = size;
    it->percent = -1;
    it->fileTimer.start();
    if (m_json)
        OutJson(QJsonObject{{"event", "file"}, {"ip", device}, {"name", name}});
}

void JobConsole::PrintLocked(const QString& text)
{
    EraseBoardLocked();
    WriteOut(VisibleText(text) + QLatin1Char('\n'));
    DrawBoardLocked();
    std::fflush(stdout);
}

void JobConsole::EraseBoardLocked()
{
    if (!m_board || m_boardLines == 0)
        return;
    // Up to the first board line, then clear to the end of the screen.
    WriteOut(QStringLiteral("\r\x1b[%1A\x1b[J").arg(m_boardLines));
    m_boardLines = 0;
}

void JobConsole::DrawBoardLocked()
{
    if (!m_board)
        return;
    QString text;
    for (auto it = m_devices.cbegin(); it != m_devices.cend(); ++it) {
        if (it->percent < 0 && !it->marquee)
            continue;
        text += BoardLine(it.key(), it.value()) + QLatin1Char('\n');
        ++m_boardLines;
    }
    WriteOut(text);
    std::fflush(stdout);
    m_sinceDraw.restart();
}

QString JobConsole::BoardLine(const QString& device, const DeviceState& s) const
{
    QString line = QStringLiteral("%1  %2").arg(device, -15).arg(VisibleLine(s.file).right(32), -32);
    if (s.marquee)
        return line + QStringLiteral("  waiting for the device...");
    line += QStringLiteral(" %1%").arg(s.percent, 3);
    const double seconds = std::max<qint64>(s.fileTimer.elapsed(), 1) / 1000.0;
    if (s.size >= 0) {
        const double sent = s.size * (s.percent / 100.0);
        line += QStringLiteral("  %1 of %2  %3/s").arg(HumanBytes(sent), HumanBytes(s.size),
                                                       HumanBytes(sent / seconds));
    }
    if (s.percent > 0 && s.percent < 100) {
        const double left = seconds * (100 - s.percent) / s.percent;
        line += QStringLiteral("  %1 s left").arg(left, 0, 'f', left < 10 ? 1 : 0);
    }
    return line;
}

namespace {

// Stops the jobs that run longer than their time: each running job is registered
// with its deadline and stop source; one thread looks at them a few times a second.
class JobDeadlines
{
public:
    explicit JobDeadlines(std::chrono::seconds timeout) : m_timeout(timeout)
    {
        if (m_timeout.count() > 0)
            m_thread = std::thread([this] { Watch(); });
    }
    ~JobDeadlines()
    {
        {
            std::lock_guard guard(m_lock);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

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

    void Watch()
    {
        std::unique_lock guard(m_lock);
        while (!m_done) {
            m_wake.wait_for(guard, std::chrono::milliseconds(50));
            const auto now = std::chrono::steady_clock::now();
            for (auto& [job, r] : m_running) {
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

std::chrono::seconds ParseJobTimeout(const QString& text)
{
    bool ok = false;
    const int seconds = text.toInt(&ok);
    if (!ok || seconds < 1 || seconds > 86400)
        throw UsageError{QStringLiteral("--job-timeout takes whole seconds from 1 to 86400")};
    return std::chrono::seconds(seconds);
}

QList<DeviceResult> RunOnDevices(const QStringList& devices, int parallel, JobConsole& console,
                                 const DeviceJob& job, std::chrono::seconds jobTimeout)
{
    QList<DeviceResult> results(devices.size());
    InterruptWatch interrupt;
    const std::stop_token stop = interrupt.Token();
    JobDeadlines deadlines(jobTimeout);
    std::atomic<qsizetype> next{0};
    auto worker = [&] {
        for (qsizetype i = next++; i < devices.size(); i = next++) {
            DeviceResult& r = results[i];
            r.device = devices[i];
            if (stop.stop_requested()) {
                r.cancelled = true;
                continue;
            }
            QElapsedTimer timer;
            timer.start();
            const JobReport report = console.ReportFor(r.device);
            // The job's own stop: Ctrl-C, or its time running out.
            std::stop_source jobStop;
            const std::stop_callback onInterrupt(stop, [&jobStop] { jobStop.request_stop(); });
            deadlines.Start(i, jobStop);
            try {
                r.details = job(r.device, report, jobStop.get_token());
                r.ok = true;
            } catch (const CJobCancelled&) {
                r.cancelled = true;
            } catch (...) {
                const QStringList chain = ExceptionChain(std::current_exception());
                r.error = chain.value(0);
                r.causes = chain.mid(1);
            }
            if (deadlines.End(i) && !r.ok && !stop.stop_requested()) {
                r.cancelled = false;
                r.timedOut = true;
                r.error = QStringLiteral("Timed out: the job on %1 was stopped after %2 s (--job-timeout); the "
                                         "device answers too slowly or not at all. Check the device and the "
                                         "network, or allow more time.")
                              .arg(r.device)
                              .arg(jobTimeout.count());
                r.causes.clear();
            }
            r.seconds = timer.elapsed() / 1000.0;
            console.DeviceDone(r.device);
        }
    };
    const int threads = static_cast<int>(std::min<qsizetype>(parallel, devices.size()));
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(worker);
    for (auto& t : pool)
        t.join();
    return results;
}

namespace {

QString ResultText(const DeviceResult& r)
{
    return r.ok          ? QStringLiteral("ok")
         : r.cancelled   ? QStringLiteral("cancelled")
         : r.timedOut    ? QStringLiteral("timeout")
                         : QStringLiteral("failed");
}

} // namespace

int ReportResults(const QString& command, const QList<DeviceResult>& results, JobConsole& console)
{
    const bool allOk = std::all_of(results.begin(), results.end(), [](const DeviceResult& r) { return r.ok; });
    const int cancelled = static_cast<int>(std::count_if(results.begin(), results.end(),
                                                         [](const DeviceResult& r) { return r.cancelled; }));
    const int exitCode = cancelled ? ExitCancelled : allOk ? ExitOk : ExitFailed;
    if (console.Json()) {
        QJsonArray devices;
        for (const DeviceResult& r : results) {
            QJsonObject o{{"ip", r.device}, {"result", ResultText(r)}, {"seconds", r.seconds}};
            if (!r.ok && !r.cancelled) {
                o.insert("error", r.error);
                if (!r.causes.isEmpty())
                    o.insert("causes", QJsonArray::fromStringList(r.causes));
            }
            for (auto it = r.details.begin(); it != r.details.end(); ++it)
                o.insert(it.key(), it.value());
            devices.append(o);
        }
        console.Event(QJsonObject{{"event", "result"}, {"command", command}, {"ok", allOk}, {"devices", devices}});
        return exitCode;
    }

    if (results.size() == 1) {
        if (results[0].cancelled)
            Err(QStringLiteral("cancelled"));
        else if (!results[0].ok)
            Err(results[0].error);
        return exitCode;
    }

    // Summary table: one row per device; an error text is shown on one line.
    const int failed = static_cast<int>(std::count_if(results.begin(), results.end(),
                                                      [](const DeviceResult& r) { return !r.ok && !r.cancelled; }));
    const bool timedOut = std::any_of(results.begin(), results.end(), [](const DeviceResult& r) { return r.timedOut; });
    const int resultWidth = cancelled ? 9 : timedOut ? 7 : 6;
    console.Line(QString());
    console.Line(QStringLiteral("%1  %2  %3  %4").arg(QStringLiteral("DEVICE"), -15)
                     .arg(QStringLiteral("RESULT"), -resultWidth).arg(QStringLiteral("TIME"), 8).arg(QStringLiteral("ERROR")));
    for (const DeviceResult& r : results) {
        QString error = r.error;
        error.replace(QLatin1String("\r\n"), QLatin1String(" | ")).replace(QLatin1Char('\n'), QLatin1String(" | "));
        error = VisibleLine(error); // one row per device, whatever the text holds
        const QString result = r.cancelled ? QStringLiteral("cancelled")
                             : r.ok        ? QStringLiteral("ok")
                             : r.timedOut  ? QStringLiteral("TIMEOUT")
                                           : QStringLiteral("FAILED");
        console.Line(QStringLiteral("%1  %2  %3  %4").arg(r.device, -15)
                         .arg(result, -resultWidth)
                         .arg(QStringLiteral("%1s").arg(r.seconds, 0, 'f', 1), 8)
                         .arg(error));
    }
    if (cancelled)
        console.Line(QStringLiteral("%1 of %2 devices succeeded, %3 failed, %4 cancelled.")
                         .arg(results.size() - failed - cancelled).arg(results.size()).arg(failed).arg(cancelled));
    else
        console.Line(QStringLiteral("%1 of %2 devices succeeded, %3 failed.")
                         .arg(results.size() - failed).arg(results.size()).arg(failed));
    return exitCode;
}

} // namespace cli
