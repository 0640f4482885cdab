#include "CliConsole.h"
#include "Cli.h"

#include "commission/Targets.h"
#include "common/CException.h"
#include "common/OutputFile.h"
#include "common/DisplayText.h"
#include "load/CLoad.h"

#include <QDateTime>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <sys/ioctl.h>
#include <unistd.h>

namespace cli {

namespace {

// Whole seconds, rounded down: 59999 ms gives "59 s" and 61500 ms gives "1 min 01 s".
QString Seconds(qint64 ms)
{
    const qint64 s = ms / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

void Write(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
}

// The terminal's size, 80x24 when it cannot be read.
void TerminalSize(int& columns, int& rows)
{
    winsize ws{};
    columns = 80;
    rows = 24;
    // Asks stderr because the live block is drawn there. A terminal may answer with a size of
    // zero, which keeps the defaults.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        columns = ws.ws_col;
        rows = ws.ws_row;
    }
}

bool IsWide(char32_t c)
{
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) || (c >= 0xAC00 && c <= 0xD7A3)
           || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60)
           || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF)
           || (c >= 0x20000 && c <= 0x3FFFD);
}

int CharWidth(char32_t c)
{
    if (QChar::category(c) == QChar::Mark_NonSpacing || QChar::category(c) == QChar::Mark_Enclosing || c == 0x200B)
        return 0;
    return IsWide(c) ? 2 : 1;
}

// The phase a stage of the job starts: its stable name in JSON events, and the
// text the device's line shows. Stages that are no phase of their own give none.
bool PhaseOfStage(JobStage stage, QString& id, QString& text)
{
    switch (stage) {
    case JobStage::Connecting:
    case JobStage::Unlocking: id = text = QStringLiteral("connecting"); return true;
    case JobStage::ReadingVersion:
        id = QStringLiteral("reading");
        text = QStringLiteral("reading the version");
        return true;
    case JobStage::Sending: id = text = QStringLiteral("sending"); return true;
    case JobStage::Sent: id = text = QStringLiteral("sent"); return true;
    case JobStage::Activating: id = text = QStringLiteral("activating"); return true;
    case JobStage::WaitingForRestart:
        id = QStringLiteral("waiting");
        text = QStringLiteral("waiting for the restart");
        return true;
    case JobStage::Verifying:
        id = QStringLiteral("verifying");
        text = QStringLiteral("verifying: waiting for the device to answer");
        return true;
    case JobStage::LoadingPeripheral:
        id = QStringLiteral("loading");
        text = QStringLiteral("loading the peripheral");
        return true;
    case JobStage::PollingPanel:
        id = QStringLiteral("polling");
        text = QStringLiteral("polling the panel");
        return true;
    case JobStage::Resetting: id = text = QStringLiteral("resetting"); return true;
    case JobStage::RetryWait: // the retry's own phase says more (Retrying)
    case JobStage::Done: break;
    }
    return false;
}

} // namespace

bool ColorWanted(bool noColorOption)
{
    // NO_COLOR counts with any non-empty value; unset and empty are treated alike.
    if (noColorOption || !qEnvironmentVariableIsEmpty("NO_COLOR"))
        return false;
    return TerminalCanRedraw();
}

bool TerminalCanRedraw()
{
    const QByteArray term = qgetenv("TERM");
    return term != "dumb" && !term.isEmpty();
}

int DisplayWidth(const QString& text)
{
    int width = 0;
    // Goes by code points, so a character stored as a surrogate pair is measured once.
    for (const char32_t c : QStringView(text).toUcs4())
        width += CharWidth(c);
    return width;
}

QString ClipToWidth(const QString& text, int columns)
{
    if (DisplayWidth(text) <= columns)
        return text;
    QString out;
    int width = 0;
    for (const char32_t c : QStringView(text).toUcs4()) {
        const int w = CharWidth(c);
        // One column is kept for the '~'. With 5 columns "abcdefg" becomes "abcd~". A wide
        // character that would cross the limit is left out whole, so the result can be a column
        // shorter than allowed.
        if (width + w > columns - 1)
            break;
        width += w;
        out += QString::fromUcs4(&c, 1);
    }
    // Plain ASCII: the columns are the same on a terminal of any character set.
    return out + QLatin1Char('~');
}

JobConsole::JobConsole(const ConsoleOptions& options)
    : m_options(options),
      m_live(options.showJobs && !options.json && options.verbosity >= 0 && StderrIsTerminal() && TerminalCanRedraw()),
      m_outShared(m_live && StdoutIsTerminal()),
      m_plainProgress(options.showJobs && !options.json && options.verbosity >= 0 && !m_live)
{
    m_runTimer.start();
    if (!options.logPath.isEmpty()) {
        // Never written through a link someone planted at the path.
        m_log = OpenOutputStream(QStringLiteral("zelkctl --log"), options.logPath);
    }
}

JobConsole::~JobConsole()
{
    // End may already have been called. A second call finds no thread to join and no block to
    // erase.
    End();
    std::fflush(stdout);
    std::fflush(stderr);
}

void JobConsole::RunStarted(const QStringList& devices)
{
    std::lock_guard guard(m_lock);
    for (const QString& d : devices)
        m_devices.insert(d, DeviceState{});
    m_total = int(m_devices.size());
    m_runTimer.restart();
    if (m_live && !m_render.joinable())
        m_render = std::thread([this] { RenderLoop(); });
}

void JobConsole::RunFinished(const QList<DeviceResult>&)
{
    End();
}

void JobConsole::End()
{
    {
        // The flag is set under the lock so that the render thread cannot miss it between its test
        // and its wait. The lock is released before the join, since the thread needs it to leave
        // its loop.
        std::lock_guard guard(m_lock);
        m_stopRender = true;
    }
    m_wake.notify_all();
    if (m_render.joinable())
        m_render.join();
    std::lock_guard guard(m_lock);
    // m_stopRender stays set, so lines printed from here on no longer bring the block back.
    EraseLocked();
    if (m_log)
        m_log->flush();
    std::fflush(stderr);
}

void JobConsole::RenderLoop()
{
    std::unique_lock guard(m_lock);
    while (!m_stopRender) {
        RedrawLocked();
        // Gives up the lock while waiting, so jobs can report. The timeout keeps elapsed times and
        // rates moving when no job reports anything; an early wake-up costs only one more repaint.
        m_wake.wait_for(guard, std::chrono::milliseconds(250));
    }
}

void JobConsole::DeviceStarted(const QString& device, int)
{
    std::lock_guard guard(m_lock);
    DeviceState& s = m_devices[device];
    if (!s.running)
        s = DeviceState{};
    s.running = true;
    if (m_devices.size() > m_total)
        m_total = int(m_devices.size());
    SetPhaseLocked(device, s, QStringLiteral("connecting"), QStringLiteral("connecting"));
}

void JobConsole::Stage(const QString& device, JobStage stage, const StageInfo& info)
{
    std::lock_guard guard(m_lock);
    auto it = m_devices.find(device);
    if (it == m_devices.end())
        return;
    if (stage == JobStage::Sending) {
        FileStartedLocked(device, *it, info.name, info.size);
        return;
    }
    if (stage == JobStage::Sent)
        it->sending = false;
    QString id, text;
    if (PhaseOfStage(stage, id, text))
        SetPhaseLocked(device, *it, id, text);
}

void JobConsole::Retrying(const QString& device, int attempt, std::chrono::milliseconds delay,
                          const DeviceResult& failure)
{
    Event(QJsonObject{{"event", "retry"},
                      {"ip", device},
                      {"attempt", attempt + 1},
                      {"delaySeconds", double(delay.count()) / 1000},
                      {"error", failure.error},
                      {"code", failure.advice.code}});
    std::lock_guard guard(m_lock);
    LogLocked(device, QStringLiteral("info"),
              QStringLiteral("try %1 failed (%2); trying again in %3 s")
                  .arg(attempt)
                  .arg(failure.advice.code)
                  .arg(delay.count() / 1000));
    auto it = m_devices.find(device);
    if (it != m_devices.end())
        SetPhaseLocked(device, *it, QStringLiteral("retrying"),
                       QStringLiteral("%1; try %2 of %3 in %4 s")
                           .arg(failure.advice.what)
                           .arg(attempt + 1)
                           .arg(m_tries)
                           .arg(delay.count() / 1000));
}

void JobConsole::Verified(const QString& device, const QString& before, const QString& after)
{
    Event(QJsonObject{{"event", "verify"},
                      {"ip", device},
                      {"versionBefore", before},
                      {"versionAfter", after},
                      {"changed", before != after}});
}

void JobConsole::SetPhaseLocked(const QString& device, DeviceState& s, const QString& id, const QString& phase)
{
    if (s.phase == phase)
        return;
    s.phaseId = id;
    s.phase = phase;
    s.phaseTimer.start();
    LogLocked(device, QStringLiteral("phase"), phase);
    if (m_options.json) {
        QJsonObject e{
            {"event", "phase"}, {"ip", device}, {"phase", id}, {"detail", phase}, {"schema", JsonSchemaVersion}};
        OutJson(e);
        return;
    }
    if (m_plainProgress && id != QLatin1String("sending"))
        PrintErrLocked(QStringLiteral("[%1] %2").arg(device, VisibleLine(phase)));
}

void JobConsole::Event(QJsonObject event)
{
    if (!m_options.json)
        return;
    event.insert(QStringLiteral("schema"), JsonSchemaVersion);
    std::lock_guard guard(m_lock);
    OutJson(event);
}

void JobConsole::Line(const QString& line)
{
    if (m_options.json)
        return;
    std::lock_guard guard(m_lock);
    PrintOutLocked(line);
}

void JobConsole::Notice(const QString& line)
{
    std::lock_guard guard(m_lock);
    LogLocked(QString(), QStringLiteral("notice"), line);
    if (!m_options.json)
        PrintErrLocked(VisibleText(line));
}

void JobConsole::Log(const QString& device, const QString& text)
{
    std::lock_guard guard(m_lock);
    LogLocked(device, QStringLiteral("info"), text);
}

void JobConsole::DeviceFinished(const DeviceResult& result)
{
    const QString& device = result.device;
    if (result.outcome == DeviceOutcome::Skipped)
        Event(QJsonObject{{"event", "skipped"}, {"ip", device}, {"reason", result.error}});
    const QString failureText = ActionableText(result);
    std::lock_guard guard(m_lock);
    auto it = m_devices.find(device);
    if (it == m_devices.end())
        return;
    it->running = false;
    it->finished = true;
    const char* endName = "done";
    switch (result.outcome) {
    case DeviceOutcome::Done: ++m_done; break;
    case DeviceOutcome::Failed:
    case DeviceOutcome::TimedOut:
        ++m_failed;
        endName = "failed";
        break;
    case DeviceOutcome::Skipped:
        ++m_skipped;
        endName = "skipped";
        break;
    case DeviceOutcome::Cancelled:
        ++m_cancelled;
        endName = "cancelled";
        break;
    }
    LogLocked(device, QString::fromLatin1(endName), failureText);
    if (m_options.json || !m_options.showJobs)
        return;
    if (result.Failed() && !failureText.isEmpty() && m_options.multiDevice)
        PrintErrLocked(Paint("31", QStringLiteral("FAILED ")) + VisibleText(failureText));
    else if (m_plainProgress)
        PrintErrLocked(QStringLiteral("[%1] %2").arg(device, QString::fromLatin1(endName)));
    else if (m_live)
        RedrawLocked();
}

void JobConsole::Transcript(const QString& device, const QString& text)
{
    std::lock_guard guard(m_lock);
    LogLocked(device, QStringLiteral("transcript"), text);
    if (m_options.json) {
        OutJson(QJsonObject{{"event", "transcript"}, {"ip", device}, {"text", text}, {"schema", JsonSchemaVersion}});
        return;
    }
    // Several devices on the terminal: their lines are in the phases and the log;
    // shown with -v.
    if (Quiet() || (m_outShared && m_options.multiDevice && !Verbose()))
        return;
    // A transcript line is one line, whatever the device put into it.
    const QString line = VisibleLine(text);
    PrintOutLocked(m_options.multiDevice ? QStringLiteral("[%1] %2").arg(device, line) : line);
}

void JobConsole::Diagnostic(const QString& device, const QString& text)
{
    std::lock_guard guard(m_lock);
    LogLocked(device, QStringLiteral("note"), text);
    // Without -v a note goes to the log alone.
    if (!Verbose())
        return;
    if (m_options.json) {
        OutJson(QJsonObject{{"event", "note"}, {"ip", device}, {"text", text}, {"schema", JsonSchemaVersion}});
        return;
    }
    const QString line = VisibleLine(QStringLiteral("Note: ") + text);
    PrintOutLocked(m_options.multiDevice ? QStringLiteral("[%1] %2").arg(device, line) : line);
}

void JobConsole::OperatorMessage(const QString& device, OperatorMessageKind kind, const QString& text)
{
    std::lock_guard guard(m_lock);
    LogLocked(device, QStringLiteral("message"), text);
    if (m_options.json) {
        OutJson(QJsonObject{{"event", "message"}, {"ip", device}, {"text", text}, {"schema", JsonSchemaVersion}});
        return;
    }
    QString body = text;
    while (body.endsWith(QLatin1Char('\n')))
        body.chop(1);
    // Several devices: the end of an update is the same message for each, and it
    // tells when the devices may be powered off: it comes once, after the summary,
    // not when the first device gets there.
    if (m_options.multiDevice && kind == OperatorMessageKind::LoadComplete) {
        if (!m_heldMessages.contains(body))
            m_heldMessages << body;
        return;
    }
    if (m_options.multiDevice)
        body = QStringLiteral("[%1] ").arg(device)
               + body.replace(QLatin1Char('\n'), QStringLiteral("\n[%1] ").arg(device));
    PrintOutLocked(body);
}

void JobConsole::ShowHeldMessages()
{
    std::lock_guard guard(m_lock);
    if (m_options.json)
        return;
    for (const QString& message : std::exchange(m_heldMessages, {})) {
        PrintOutLocked(QString());
        PrintOutLocked(message);
    }
}

void JobConsole::Progress(const QString& device, int percent)
{
    std::lock_guard guard(m_lock);
    auto it = m_devices.find(device);
    if (it == m_devices.end() || it->percent == percent)
        return;
    const int previous = it->percent;
    it->percent = percent;
    it->sinceProgress.restart();
    if (m_options.json) {
        // Events at the ends of a file and at every tenth.
        if (percent != 0 && percent != 100 && percent / 10 == std::max(previous, 0) / 10)
            return;
        OutJson(QJsonObject{{"event", "progress"},
                            {"ip", device},
                            {"file", it->file},
                            {"percent", percent},
                            {"schema", JsonSchemaVersion}});
        return;
    }
    if (percent == 100 && it->sending && it->size > 0)
        it->bytesDone += it->size;
    if (m_plainProgress && percent / 10 != it->plainTenth) {
        it->plainTenth = percent / 10;
        QString line = QStringLiteral("[%1] %2 %3%").arg(device, VisibleLine(it->file)).arg(percent);
        if (it->size >= 0)
            line += QStringLiteral(" (%1 of %2)").arg(HumanBytes(it->size * (percent / 100.0)), HumanBytes(it->size));
        PrintErrLocked(line);
    }
}

void JobConsole::Marquee(const QString& device, bool on)
{
    std::lock_guard guard(m_lock);
    auto it = m_devices.find(device);
    if (it == m_devices.end())
        return;
    // The busy state is only a JSON event; on the terminal the phase and its running time show
    // that work goes on.
    if (m_options.json)
        OutJson(QJsonObject{{"event", "busy"}, {"ip", device}, {"on", on}, {"schema", JsonSchemaVersion}});
}

void JobConsole::FileStartedLocked(const QString& device, DeviceState& s, const QString& name, qint64 size)
{
    DeviceState* it = &s;
    it->file = name;
    it->size = size;
    it->percent = -1;
    it->plainTenth = 0; // "sending" says the start
    it->sending = true;
    it->fileTimer.start();
    it->sinceProgress.start();
    LogLocked(device, QStringLiteral("file"), size >= 0 ? QStringLiteral("%1 (%2 bytes)").arg(name).arg(size) : name);
    if (m_options.json)
        OutJson(QJsonObject{
            {"event", "file"}, {"ip", device}, {"name", name}, {"size", size}, {"schema", JsonSchemaVersion}});
    SetPhaseLocked(device, *it, QStringLiteral("sending"), QStringLiteral("sending"));
    if (m_plainProgress)
        PrintErrLocked(QStringLiteral("[%1] sending %2").arg(device, VisibleLine(name)));
}

void JobConsole::LogLocked(const QString& device, const QString& kind, const QString& text)
{
    if (!m_log)
        return;
    const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    QString body = text;
    body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QString prefix =
        QStringLiteral("%1 %2 %3 ").arg(stamp, device.isEmpty() ? QStringLiteral("-") : device, kind);
    QString out;
    for (const QString& line : body.split(QLatin1Char('\n')))
        out += prefix + VisibleLine(line) + QLatin1Char('\n');
    m_log->write(out.toUtf8());
    m_log->flush();
}

QString JobConsole::Paint(const char* sgr, const QString& text) const
{
    if (!m_options.color)
        return text;
    return QStringLiteral("\x1b[%1m").arg(QLatin1String(sgr)) + text + QStringLiteral("\x1b[0m");
}

void JobConsole::PrintOutLocked(const QString& text)
{
    // The block has to go before the text is written, or the text would land below it and the
    // stored line count would no longer match the screen. With stdout redirected, the block can
    // stay.
    if (m_outShared)
        EraseLocked();
    // Colour codes would be shown as escapes here, so painted text must go through PrintErrLocked.
    Write(stdout, VisibleText(text) + QLatin1Char('\n'));
    std::fflush(stdout);
    if (m_outShared)
        DrawLocked();
}

void JobConsole::PrintErrLocked(const QString& text)
{
    EraseLocked();
    // stdout is buffered apart from stderr; flushing it keeps lines of both in order on a shared
    // terminal.
    std::fflush(stdout);
    // The callers have shown the texts' own controls as escapes; colours are the
    // program's own.
    Write(stderr, text + QLatin1Char('\n'));
    DrawLocked();
    std::fflush(stderr);
}

void JobConsole::EraseLocked()
{
    if (!m_live || m_blockLines == 0)
        return;
    // Each line of the block cleared from the bottom up, ending at its first line.
    // (Not "clear to the end of the screen": from the top-left corner some terminals
    // take that for a clear screen and keep a copy of it in their scroll-back.)
    QString text = QStringLiteral("\r\x1b[2K");
    // The cursor rests on the line below the block, so a block of 3 lines takes three steps up and
    // leaves the cursor at the start of its first line.
    for (int i = 0; i < m_blockLines; ++i)
        text += QStringLiteral("\x1b[1A\x1b[2K");
    Write(stderr, text);
    m_blockLines = 0;
}

void JobConsole::DrawLocked()
{
    // A block already on the screen must be erased or redrawn in place; drawing again would leave
    // the old copy above it.
    if (!m_live || m_stopRender || m_blockLines != 0)
        return;
    int columns = 80, rows = 24;
    TerminalSize(columns, rows);
    const QStringList lines = BlockLocked(columns, rows);
    QString text;
    for (const QString& line : lines)
        text += line + QLatin1Char('\n');
    Write(stderr, text);
    std::fflush(stderr);
    // Erasing and redrawing move the cursor up by this number, so it must equal the screen lines
    // used. That holds because each line is clipped to less than the terminal's width.
    m_blockLines = int(lines.size());
}

void JobConsole::RedrawLocked()
{
    if (!m_live || m_stopRender)
        return;
    // Besides having nothing to overwrite, a zero count must not reach the cursor-up sequence
    // below, because terminals take 0 there as 1.
    if (m_blockLines == 0) {
        DrawLocked();
        return;
    }
    // In place: each line overwritten and cleared to its end, then the lines the
    // block no longer needs cleared.
    int columns = 80, rows = 24;
    TerminalSize(columns, rows);
    const QStringList lines = BlockLocked(columns, rows);
    QString text = QStringLiteral("\r\x1b[%1A").arg(m_blockLines);
    for (const QString& line : lines)
        text += line + QStringLiteral("\x1b[K\n");
    const int extra = m_blockLines - int(lines.size());
    // When the block shrinks from 5 lines to 3, the two left over are cleared and the cursor goes
    // back up by 2, to just below the new last line.
    if (extra > 0) {
        for (int i = 0; i < extra; ++i)
            text += QStringLiteral("\x1b[2K\n");
        text += QStringLiteral("\x1b[%1A").arg(extra);
    }
    Write(stderr, text);
    std::fflush(stderr);
    m_blockLines = int(lines.size());
}

QStringList JobConsole::BlockLocked(int columns, int rows) const
{
    // Lines never reach the last column (no automatic wrap), and the block leaves a
    // row of the screen for the cursor and one for the line printed above it.
    const int width = std::max(columns - 1, 10);
    QList<QString> running;
    for (auto it = m_devices.cbegin(); it != m_devices.cend(); ++it)
        if (it->running)
            running << it.key();
    // A fixed order keeps the devices from changing places between repaints.
    std::sort(running.begin(), running.end(), AddressLess);
    const bool overall = m_options.multiDevice;
    // With 24 rows and an overall line, 21 device rows remain. If 30 devices run, 20 are shown and
    // the last row says "+10 more running".
    const int room = std::max(rows - 2 - (overall ? 1 : 0), 1);
    QStringList lines;
    int shown = int(running.size());
    if (shown > room)
        shown = room - 1;
    for (int i = 0; i < shown; ++i) {
        const QString& d = running[i];
        lines << ClipToWidth(DeviceLineLocked(d, m_devices[d], width), width);
    }
    if (shown < running.size())
        lines << ClipToWidth(QStringLiteral("  +%1 more running").arg(running.size() - shown), width);
    if (overall)
        lines << ClipToWidth(OverallLineLocked(), width);
    // Colour after clipping, so escapes never count as columns.
    for (QString& line : lines) {
        if (line.startsWith(QLatin1String("  +")))
            line = Paint("2", line);
    }
    // The overall line was appended last, so it is the one made bold.
    if (overall && !lines.isEmpty())
        lines.last() = Paint("1", lines.last());
    return lines;
}

QString JobConsole::DeviceLineLocked(const QString& device, const DeviceState& s, int width) const
{
    QString line = QStringLiteral("%1 ").arg(device, -15);
    const qint64 inPhase = s.phaseTimer.isValid() ? s.phaseTimer.elapsed() : 0;
    if (s.phaseId == QLatin1String("sending")) {
        // What matters most stays when the line is cut: the percentage, then how long
        // the device has not answered or the time left, then the rate, then the file.
        QString progress = s.percent >= 0 ? QStringLiteral("%1%").arg(s.percent, 3) : QStringLiteral("  -");
        const qint64 stalled = s.sinceProgress.isValid() ? s.sinceProgress.elapsed() : 0;
        const double seconds = std::max<qint64>(s.fileTimer.elapsed(), 1) / 1000.0;
        QStringList tail;
        if (stalled >= 3000 && s.percent < 100) {
            tail << QStringLiteral("no answer for %1").arg(Seconds(stalled));
        } else {
            if (s.percent > 0 && s.percent < 100)
                tail << QStringLiteral("%1 left").arg(Seconds(qint64(seconds * 1000 * (100 - s.percent) / s.percent)));
            if (s.size >= 0 && s.percent >= 0) {
                const double sent = s.size * (s.percent / 100.0);
                tail << QStringLiteral("%1/s").arg(HumanBytes(sent / seconds));
                tail << QStringLiteral("of %1").arg(HumanBytes(s.size));
            }
        }
        QString head = line + progress;
        for (const QString& part : tail)
            if (DisplayWidth(head) + 2 + DisplayWidth(part) <= width)
                head += QStringLiteral("  ") + part;
        const int room = width - DisplayWidth(head) - 2;
        if (room >= 12)
            head += QStringLiteral("  ") + ClipToWidth(VisibleLine(s.file), room);
        return head;
    }
    if (s.phaseId == QLatin1String("waiting")) {
        const qint64 left = std::max<qint64>(CLoad::ActivationWait.count() - inPhase, 0);
        return line + QStringLiteral("activated, waiting for the restart: %1 left").arg(Seconds(left + 999));
    }
    line += VisibleLine(s.phase);
    if (inPhase >= 2000)
        line += QStringLiteral(", %1").arg(Seconds(inPhase));
    return line;
}

QString JobConsole::OverallLineLocked() const
{
    int running = 0;
    qint64 bytes = 0;
    for (const DeviceState& s : m_devices) {
        running += s.running ? 1 : 0;
        bytes += s.bytesDone;
        // The share of a file that has not reached 100 %. Files of unknown size add nothing.
        if (s.sending && s.size > 0 && s.percent > 0 && s.percent < 100)
            bytes += qint64(s.size * (s.percent / 100.0));
    }
    const int finished = m_done + m_failed + m_skipped + m_cancelled;
    // A device whose job is run again is counted twice among the finished but once in m_total, so
    // the difference could drop below zero.
    const int queued = std::max(m_total - finished - running, 0);
    QString line = QStringLiteral("%1/%2 done").arg(m_done).arg(m_total);
    if (m_failed)
        line += QStringLiteral(", %1 failed").arg(m_failed);
    if (m_skipped)
        line += QStringLiteral(", %1 skipped").arg(m_skipped);
    line += QStringLiteral(", %1 running, %2 queued").arg(running).arg(queued);
    const double seconds = std::max<qint64>(m_runTimer.elapsed(), 1) / 1000.0;
    if (bytes > 0)
        line += QStringLiteral(" | %1 at %2/s").arg(HumanBytes(bytes), HumanBytes(bytes / seconds));
    // Assumes the remaining devices take as long on average as those finished: 4 of 10 after 60 s
    // gives 60 * 6 / 4 = 90 s, shown as "~1 min 30 s left". Failed, skipped and cancelled devices
    // count as finished here.
    if (finished > 0 && finished < m_total) {
        const double left = seconds * (m_total - finished) / finished;
        line += QStringLiteral(" | ~%1 left").arg(Seconds(qint64(left * 1000)));
    }
    return line;
}

} // namespace cli
