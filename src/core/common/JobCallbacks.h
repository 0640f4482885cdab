#pragma once

#include <QString>

#include <functional>

// How the device commands and the load jobs report to the front-end (the window,
// or the command-line tool). Each may be empty; the job then skips the report.
// They are called on the job's thread: a front-end forwards them to its own.

// Progress percentage, 0 to 100.
using ProgressCallback = std::function<void(int percent)>;
// true: endless busy display; false: back to a normal bar at 0.
using MarqueeCallback = std::function<void(bool on)>;
// One transcript line.
using TranscriptCallback = std::function<void(const QString& line)>;

// What a job tells the operator: the end-of-update message that says when the device
// may be powered off, or the ZIP reader's message for a package entry that could not
// be extracted (the job then ends quietly).
enum class OperatorMessageKind
{
    LoadComplete,
    ExtractionError,
};
// Tell the operator something and return once it has been acknowledged.
using OperatorMessageCallback = std::function<void(OperatorMessageKind kind, const QString& text)>;
// A file is about to be sent: its name as the file label shows it (a package entry's
// stored name, folders included) and its size in bytes, -1 when unknown.
using FileStartedCallback = std::function<void(const QString& name, qint64 size)>;

// Where a job is: reported by the jobs beside their transcript lines, so that a
// front-end shows and decides from the stage, never from a line's text.
enum class JobStage
{
    Connecting,        // opening the connection (or refreshing it) and reading the properties
    Unlocking,         // the properties are read; unlocking the device
    Sending,           // a file is being sent (StageInfo: its name and size)
    Sent,              // every file has been sent
    Activating,        // the device is being asked to activate new firmware
    WaitingForRestart, // activation requested, connection closed, waiting before the LED message
    LoadingPeripheral, // the device is being asked to load the stored file into the peripheral
    PollingPanel,      // the peripheral load was accepted; polling its result (StageInfo: attempt, 0 before the first)
    Resetting,         // the device is being asked to reset to its factory defaults
    Done,              // the job has ended normally
    // Stages of the commissioning layer around the jobs.
    ReadingVersion, // reading the version before deciding whether to update
    Verifying,      // after an activation: waiting for the device to answer again
    RetryWait,      // waiting before trying the device again (StageInfo: attempt of the next try)
};

struct StageInfo
{
    QString name;     // Sending: the name as the file label shows it
    qint64 size = -1; // Sending: bytes, -1 unknown
    int attempt = 0;  // PollingPanel: the status queries made; RetryWait: the next try
};
using StageCallback = std::function<void(JobStage stage, const StageInfo& info)>;

// Everything a job reports through, in one object.
struct JobReport
{
    ProgressCallback progress;
    MarqueeCallback marquee;
    FileStartedCallback fileStarted;
    TranscriptCallback transcript;
    OperatorMessageCallback operatorMessage;
    // Lines beyond the job's transcript about what the device did wrong and the job
    // put up with (a reply nobody asked for, discarded): for a front-end's detailed
    // view; the transcript itself stays as it is.
    TranscriptCallback diagnostic;
    // The job's stage, beside the transcript.
    StageCallback stage;
};

// A message for the operator outside a job (the patch mode's messages); returns once
// acknowledged.
using MessageCallback = std::function<void(const QString& text)>;
