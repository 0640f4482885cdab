#include "Cli.h"
#include "common/DisplayText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace cli {

namespace {
QList<Command>& Registry()
{
    // Built on first use, so a static Registrar in another source file can append to it whatever
    // order the files' statics are initialised in.
    static QList<Command> commands;
    return commands;
}

// The first error met writing to standard output (0: none).
int g_stdoutError = 0;

void Write(std::FILE* f, const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    errno = 0;
    const bool written =
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), f) == static_cast<size_t>(bytes.size())
        && std::fputc('\n', f) != EOF && std::fflush(f) == 0;
    if (!written && f == stdout && g_stdoutError == 0)
        g_stdoutError = errno ? errno : EIO;
}
} // namespace

void Register(Command command)
{
    Registry().append(std::move(command));
}

const QList<Command>& Commands()
{
    return Registry();
}

// Every human-readable line: whatever a device, a file or an argument put into it
// is shown, never acted on by the terminal.
void Out(const QString& line)
{
    Write(stdout, VisibleText(line));
}

void Err(const QString& line)
{
    Write(stderr, VisibleText(line));
}

void OutJson(const QJsonValue& value)
{
    QByteArray bytes;
    // QJsonDocument holds only an array or an object, so any other value is wrapped and unwrapped
    // again: 5 becomes [5], mid(1) leaves 5] and chopped(1) leaves 5.
    if (value.isArray())
        bytes = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else if (value.isObject())
        bytes = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else
        bytes = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    Write(stdout, QString::fromUtf8(bytes));
}

QString CloseStandardOutput()
{
    errno = 0;
    if (std::fflush(stdout) != 0 && g_stdoutError == 0)
        g_stdoutError = errno ? errno : EIO;
    // The stream's error flag also catches failed writes that did not pass through Write above,
    // such as those JobConsole makes directly.
    if (std::ferror(stdout) && g_stdoutError == 0)
        g_stdoutError = EIO;
    errno = 0;
    // A stdout that was already closed is no loss if nothing was written; if something was, its
    // failed write has been recorded.
    if (std::fclose(stdout) != 0 && errno != EBADF && g_stdoutError == 0)
        g_stdoutError = errno ? errno : EIO;
    return g_stdoutError ? QString::fromLocal8Bit(std::strerror(g_stdoutError)) : QString();
}

bool StdoutIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

bool StderrIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

} // namespace cli

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

namespace cli {

QString DefaultPackageProgram()
{
    const QString loader = QCoreApplication::applicationDirPath() + QStringLiteral("/zelk-loader");
    return QFileInfo(loader).isFile() ? loader : QCoreApplication::applicationFilePath();
}

bool ParseArguments(QCommandLineParser& parser, const QString& command, const QStringList& args, const QString& help)
{
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QString()});
    if (!parser.parse(QStringList{QStringLiteral("zelkctl ") + command} + args))
        throw UsageError{parser.errorText()};
    if (parser.isSet(QStringLiteral("help"))) {
        Out(help);
        return false;
    }
    RefuseRepeatedOptions(parser);
    return true;
}

void RefuseRepeatedOptions(const QCommandLineParser& parser)
{
    static const QStringList repeatable{QStringLiteral("ip"), QStringLiteral("to"), QStringLiteral("report")};
    for (const QString& name : parser.optionNames()) {
        if (repeatable.contains(name) || parser.values(name).size() < 2)
            continue;
        const QString option = (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        throw UsageError{QStringLiteral("%1 was given more than once (\"%2\"); give it once")
                             .arg(option, parser.values(name).join(QStringLiteral("\", \"")))};
    }
}

} // namespace cli
