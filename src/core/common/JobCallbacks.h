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
};

// A message for the operator outside a job (the patch mode's messages); returns once
// acknowledged.
using MessageCallback = std::function<void(const QString& text)>;
