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
// The name of the file being sent.
using FileNameCallback = std::function<void(const QString& name)>;
// One transcript line.
using TranscriptCallback = std::function<void(const QString& line)>;
// Tell the operator something and return once it has been acknowledged.
using OperatorMessageCallback = std::function<void(const QString& text)>;
