#pragma once

// Runs the real zelkctl for a test: stdin empty, stdout and stderr captured (so no
// terminal: no progress board), the exit code kept; or with stdout on a terminal.

#include "QtTestPrinters.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace clitest {

struct Outcome
{
    int exitCode = -1;
    QString out;
    QString err;

    // stderr without the progress lines ("[<address>] ...") a run writes there when
    // it is not a terminal, and without the warnings about the file sent.
    QString Problems() const
    {
        QStringList kept;
        for (const QString& line : err.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1Char('[')) && line.indexOf(QLatin1String("] ")) > 7)
                continue;
            if (line.startsWith(QLatin1String("Warning: ")))
                continue;
            kept << line;
        }
        return kept.join(QLatin1Char('\n'));
    }

    // Whether stderr shows the job's error text whole, its line breaks as plain line
    // ends, after the device's address and what happened in plain words.
    bool ShowsError(const QString& error) const
    {
        QString plain = error;
        plain.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        return err.contains(plain)
               && Problems().contains(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+: "),
                                                         QRegularExpression::MultilineOption));
    }

    // stdout split into lines, without the empty piece after the last newline.
    QStringList Lines() const
    {
        QStringList lines = out.split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
};

// A zelkctl started and left running, so several can share one wait.
class Started
{
public:
    // environment: variables set for this zelkctl over the test's own.
    explicit Started(const QStringList& args, const QProcessEnvironment& environment = {})
    {
        m_process.setStandardInputFile(QProcess::nullDevice());
        // Files zelkctl writes unasked (the list of failed devices, in its state
        // folder) stay in the test's own folder.
        m_process.setWorkingDirectory(m_dir.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_STATE_HOME"), StateHome());
        env.insert(environment);
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(ZELKCTL_PATH), args);
    }

    // Sends the signal to the running zelkctl (SIGINT: as Ctrl-C does).
    void Signal(int signal) { ::kill(pid_t(m_process.processId()), signal); }

    // The state folder this zelkctl was given.
    QString StateHome() const { return m_dir.path() + QStringLiteral("/state"); }

    Outcome Finish(int timeoutMs = 50000)
    {
        Outcome r;
        const bool finished = m_process.waitForFinished(timeoutMs);
        EXPECT_TRUE(finished) << "zelkctl did not end within " << timeoutMs << " ms";
        if (!finished) {
            m_process.kill();
            m_process.waitForFinished();
        }
        r.exitCode = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        r.out = QString::fromUtf8(m_process.readAllStandardOutput());
        r.err = QString::fromUtf8(m_process.readAllStandardError());
        return r;
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

inline Outcome Zelkctl(const QStringList& args, int timeoutMs = 50000)
{
    return Started(args).Finish(timeoutMs);
}

// zelkctl with stdout on a pseudo terminal (stderr captured as usual, or on the
// terminal too); out holds what the terminal received, with its CR LF line ends.
inline Outcome ZelkctlOnTerminal(const QStringList& args, int timeoutMs = 50000, bool stderrToo = false)
{
    Outcome r;
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 160;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "no pseudo terminal";
        return r;
    }
    QTemporaryFile err;
    EXPECT_TRUE(err.open());
    std::vector<std::string> all{ZELKCTL_PATH};
    for (const QString& a : args)
        all.push_back(a.toStdString());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stderrToo ? slave : err.handle(), STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, master);
    QTemporaryDir workDir; // files zelkctl writes where it runs, and its state folder
    posix_spawn_file_actions_addchdir_np(&actions, workDir.path().toLocal8Bit().constData());
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "XDG_STATE_HOME=", 15) != 0)
            envStrings.emplace_back(*e);
    envStrings.push_back("XDG_STATE_HOME=" + workDir.path().toStdString() + "/state");
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    if (started != 0) {
        ::close(master);
        ADD_FAILURE() << "cannot start zelkctl";
        return r;
    }
    // Read until the terminal's other end is gone (EIO once zelkctl has exited).
    QByteArray out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "zelkctl did not end within " << timeoutMs << " ms";
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    ::close(master);
    // Its terminal is closed; it ends at once, or within the time left, or is killed.
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "zelkctl did not end within " << timeoutMs << " ms";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0); // a killed process is reaped at once
            break;
        }
        ::usleep(10000);
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = QString::fromUtf8(out);
    err.seek(0);
    r.err = QString::fromUtf8(err.readAll());
    return r;
}

inline QString WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
    return path;
}

inline QByteArray Pattern(qsizetype size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed);
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return bytes;
}

inline QString Sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Every stdout line must be one JSON object; returns them (an empty object for a
// line that is not, after a test failure naming it).
inline QList<QJsonObject> JsonLines(const Outcome& run)
{
    QList<QJsonObject> objects;
    for (const QString& line : run.Lines()) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        EXPECT_TRUE(error.error == QJsonParseError::NoError && doc.isObject())
            << "not a JSON object: " << line.toStdString();
        objects << doc.object();
    }
    return objects;
}

} // namespace clitest
