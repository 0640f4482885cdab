#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>

// Shared pieces of zelkctl: the subcommand registry, exit codes and output.
namespace cli {

// Exit codes, documented in "zelkctl --help" and the README.
enum ExitCode : int
{
    ExitOk = 0,          // success
    ExitFailed = 1,      // a job, a device or a file failed
    ExitUsage = 2,       // the command line is wrong
    ExitInternal = 3,    // an unexpected error inside zelkctl
    ExitNothingToDo = 4, // every device was skipped: already at the wanted version
    ExitDeviceBusy = 5,  // nothing else failed, but a device was left alone: another job on this PC works on it
    ExitCancelled = 130, // Ctrl-C: the jobs under way were cancelled (128 + SIGINT)
};

struct Command
{
    QString name;
    QString summary;                                 // one line for the command list
    std::function<int(const QStringList& args)> run; // args: after the subcommand name
};

// Adds a subcommand; used through a static Registrar in each cmd_*.cpp.
void Register(Command command);
const QList<Command>& Commands();

struct Registrar
{
    Registrar(const char* name, const char* summary, std::function<int(const QStringList&)> run)
    {
        Register({QString::fromUtf8(name), QString::fromUtf8(summary), std::move(run)});
    }
};

// Thrown by a subcommand for a command-line mistake: printed with a hint, exit 2.
struct UsageError
{
    QString message;
};

// Plain output lines (UTF-8, flushed), control characters shown as escapes
// (VisibleText: line breaks kept).
void Out(const QString& line);
void Err(const QString& line);
// Flushes and closes stdout at the end of a run; returns the system's reason when
// anything written to it was lost, empty text otherwise.
QString CloseStandardOutput();
// One JSON value as one line on stdout.
void OutJson(const QJsonValue& value);
// Whether stdout / stderr is a terminal (progress display only then).
bool StdoutIsTerminal();
bool StderrIsTerminal();

} // namespace cli

class QCommandLineParser;

namespace cli {

// The program whose embedded packages zelkctl reads by default: zelk-loader beside
// zelkctl when it is there, otherwise zelkctl's own executable.
QString DefaultPackageProgram();

// Parses a subcommand's arguments; throws UsageError on a parse error, and for an
// option that takes one value given more than once (only --ip, --to and --report may be
// repeated). Returns false when --help was given (the help text has then been
// printed).
bool ParseArguments(QCommandLineParser& parser, const QString& command, const QStringList& args, const QString& help);
// Throws UsageError for an option with a value that was given more than once,
// unless it is one of the repeatable ones (--ip, --to): the last would silently win.
void RefuseRepeatedOptions(const QCommandLineParser& parser);

} // namespace cli
