#pragma once

#include "commission/BatchRunner.h"
#include "common/JobCallbacks.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// What the technician sees while device jobs run: plain lines, a live block of one
// line per running device on a terminal, or JSON events. It is the observer of a
// site run: everything it shows comes from the run's typed reports.
namespace cli {

// Which of the JSON outputs' layouts zelkctl writes; carried by every event.
inline constexpr int JsonSchemaVersion = 1;

struct ConsoleOptions
{
    bool json = false;        // JSON events on stdout and nothing else there
    bool multiDevice = false; // lines carry the device's address
    int verbosity = 0;        // -1: quiet (failures and the summary), 1: verbose
    bool color = false;       // colours on the terminal streams
    QString logPath;          // every line of the run with a timestamp (--log)
    bool showJobs = true;     // false: nothing of the jobs is shown (the command
                              // prints its own outcome)
};

// Whether colours are wanted: not with --no-color, nor when NO_COLOR is set to
// anything, nor for TERM=dumb.
bool ColorWanted(bool noColorOption);
// Whether the terminal can redraw (not TERM=dumb).
bool TerminalCanRedraw();

// Columns a text takes on a terminal: wide East Asian characters count two,
// combining marks none.
int DisplayWidth(const QString& text);
// The text cut to at most `columns` columns, with "~" where it was cut.
QString ClipToWidth(const QString& text, int columns);

// Thread-safe sink for everything the jobs of one run report.
class JobConsole final : public IRunObserver
{
public:
    explicit JobConsole(const ConsoleOptions& options);
    ~JobConsole() override;
    JobConsole(const JobConsole&) = delete;
    JobConsole& operator=(const JobConsole&) = delete;

    // The devices of the run, queued: the overall line counts them. Starts the live
    // block on a terminal.
    void RunStarted(const QStringList& devices) override;
    // Ends the live block (erased) before the summary is printed.
    void RunFinished(const QList<DeviceResult>& results) override;
    void End();

    void DeviceStarted(const QString& device, int attempt) override;
    void Stage(const QString& device, JobStage stage, const StageInfo& info) override;
    void Progress(const QString& device, int percent) override;
    void Marquee(const QString& device, bool on) override;
    void Transcript(const QString& device, const QString& line) override;
    void Diagnostic(const QString& device, const QString& line) override;
    // The end-of-update message of a run on several devices is held for
    // ShowHeldMessages; every other message is shown at once.
    void OperatorMessage(const QString& device, OperatorMessageKind kind, const QString& text) override;
    void Retrying(const QString& device, int attempt, std::chrono::milliseconds delay,
                  const DeviceResult& failure) override;
    void Verified(const QString& device, const QString& before, const QString& after) override;
    // The device's job ended: its line goes away; a failure's text (several lines
    // allowed) is printed at once above the block when several devices run.
    void DeviceFinished(const DeviceResult& result) override;
    // How many tries a device gets (for the retry phase's "try 2 of 3").
    void SetTries(int tries) { m_tries = tries; }

    // The held messages, each once, on stdout (not in json mode): after the summary.
    void ShowHeldMessages();

    // A JSON event line (json mode), or nothing. Carries the schema version.
    void Event(QJsonObject event);
    // A plain line on stdout (not in json mode), kept clear of the live block.
    void Line(const QString& line);
    // A line for the technician on stderr (not in json mode): warnings, failures.
    void Notice(const QString& line);
    // A line for the log file only.
    void Log(const QString& device, const QString& text);

    bool Json() const { return m_options.json; }
    bool Quiet() const { return m_options.verbosity < 0; }
    bool Verbose() const { return m_options.verbosity > 0; }
    bool Live() const { return m_live; }
    bool Color() const { return m_options.color; }

private:
    struct DeviceState
    {
        bool running = false;
        bool finished = false;
        QString phaseId; // the phase's stable name ("sending", "waiting"...)
        QString phase;   // as the device's line shows it
        QElapsedTimer phaseTimer;
        QString file;
        qint64 size = -1;
        int percent = -1;
        int plainTenth = -1; // the last tenth of progress printed in plain mode
        QElapsedTimer fileTimer;
        QElapsedTimer sinceProgress;
        qint64 bytesDone = 0; // of the files already sent
        bool sending = false;
    };

    void FileStartedLocked(const QString& device, DeviceState& state, const QString& name, qint64 size);

    // With m_lock held. id: the phase's stable name in JSON events; phase: as the
    // device's line shows it.
    void SetPhaseLocked(const QString& device, DeviceState& state, const QString& id, const QString& phase);
    void PrintOutLocked(const QString& text);
    void PrintErrLocked(const QString& text);
    void LogLocked(const QString& device, const QString& kind, const QString& text);
    void EraseLocked();
    void DrawLocked();
    void RedrawLocked();
    QStringList BlockLocked(int columns, int rows) const;
    QString DeviceLineLocked(const QString& device, const DeviceState& s, int width) const;
    QString OverallLineLocked() const;
    QString Paint(const char* sgr, const QString& text) const;
    void RenderLoop();

    const ConsoleOptions m_options;
    const bool m_live;          // a live block on stderr
    const bool m_outShared;     // stdout is the same terminal as the block
    const bool m_plainProgress; // phase and progress lines on stderr
    mutable std::mutex m_lock;
    QMap<QString, DeviceState> m_devices;
    int m_total = 0;
    int m_done = 0, m_failed = 0, m_skipped = 0, m_cancelled = 0;
    QElapsedTimer m_runTimer;
    int m_blockLines = 0;
    int m_tries = 1;
    QStringList m_heldMessages; // distinct texts, in the order first met
    std::unique_ptr<QFile> m_log;
    std::condition_variable m_wake;
    bool m_stopRender = false;
    std::thread m_render;
};

} // namespace cli
