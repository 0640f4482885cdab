#include "CliJobs.h"
#include "CliInterrupt.h"

#include "common/CException.h"
#include "common/JobCancelled.h"
#include "common/Ipv4Address.h"

#include <QFile>
#include <QJsonArray>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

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
        int lineNumber = 0;
        for (const QByteArray& raw : file.readAll().split('\n')) {
            ++lineNumber;
            const QString line = QString::fromUtf8(raw).trimmed();
            if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
                continue;
            if (!IsIPv4Address(line))
                throw UsageError{QStringLiteral("%1:%2: \"%3\" is not an IPv4 address")
                                     .arg(targetsFile).arg(lineNumber).arg(line)};
            candidates << line;
        }
    }
    QStringList devices;
    for (const QString& c : candidates) {
        if (!IsIPv4Address(c))
            throw UsageError{QStringLiteral("\"%1\" is not an IPv4 address (dotted decimal)").arg(c)};
        if (!devices.contains(c))
            devices << c;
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

JobConsole::JobConsole(bool json, bool multiDevice)
    : m_json(json), m_multiDevice(multiDevice), m_board(!json && StdoutIsTerminal())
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
    PrintLocked(m_multiDevice ? QStringLiteral("[%1] %2").arg(device, text) : text);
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
    WriteOut(text + QLatin1Char('\n'));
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
    QString line = QStringLiteral("%1  %2").arg(device, -15).arg(s.file.right(32), -32);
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

QList<DeviceResult> RunOnDevices(const QStringList& devices, int parallel, JobConsole& console,
                                 const DeviceJob& job)
{
    QList<DeviceResult> results(devices.size());
    InterruptWatch interrupt;
    const std::stop_token stop = interrupt.Token();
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
            try {
                r.details = job(r.device, report, stop);
                r.ok = true;
            } catch (const CJobCancelled&) {
                r.cancelled = true;
            } catch (...) {
                const QStringList chain = ExceptionChain(std::current_exception());
                r.error = chain.value(0);
                r.causes = chain.mid(1);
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
    return r.ok ? QStringLiteral("ok") : r.cancelled ? QStringLiteral("cancelled") : QStringLiteral("failed");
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
    const int resultWidth = cancelled ? 9 : 6;
    console.Line(QString());
    console.Line(QStringLiteral("%1  %2  %3  %4").arg(QStringLiteral("DEVICE"), -15)
                     .arg(QStringLiteral("RESULT"), -resultWidth).arg(QStringLiteral("TIME"), 8).arg(QStringLiteral("ERROR")));
    for (const DeviceResult& r : results) {
        QString error = r.error;
        error.replace(QLatin1String("\r\n"), QLatin1String(" | ")).replace(QLatin1Char('\n'), QLatin1String(" | "));
        const QString result = r.cancelled ? QStringLiteral("cancelled") : r.ok ? QStringLiteral("ok") : QStringLiteral("FAILED");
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
