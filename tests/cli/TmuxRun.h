#pragma once

// Runs a command in a real terminal for a test: a tmux server of the test's own, one
// window of a given size; what the window shows can be read back and typed into.

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>

#include <utility>

namespace clitest {

inline QString ShellQuote(const QString& word)
{
    QString quoted = word;
    quoted.replace("'", "'\\''");
    return "'" + quoted + "'";
}

// A tmux server of the test's own (its socket in the test's folder), one window of
// the given size running a command.
class Tmux
{
public:
    Tmux(const QString& folder, int columns, int rows)
        : m_socket(QStringLiteral("%1/tmux-%2.sock").arg(folder).arg(++Count())), m_size{columns, rows}
    {}
    ~Tmux() { Run({"kill-server"}); }

    static bool Available() { return !QStandardPaths::findExecutable("tmux").isEmpty(); }

    // Runs the command in the window; "EXIT=<code>" is printed after it.
    void Start(const QString& command)
    {
        Run({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", QString::number(m_size.first), "-y",
             QString::number(m_size.second),
             "env LANG=C.UTF-8 sh -c " + ShellQuote(command + "; echo EXIT=$?; sleep 600")});
        Run({"set-option", "-t", "t", "history-limit", "20000"});
    }

    // Everything the window holds, scroll-back included; wrapped lines joined.
    QString Capture() { return Run({"capture-pane", "-p", "-J", "-S", "-", "-t", "t"}); }
    // The screen alone, as shown now.
    QString Screen() { return Run({"capture-pane", "-p", "-t", "t"}); }

    // Types the text and Enter into the window.
    void Type(const QString& text)
    {
        Run({"send-keys", "-t", "t", "-l", text});
        Run({"send-keys", "-t", "t", "Enter"});
    }

    // Waits until the window shows the text; whether it did.
    bool WaitFor(const QString& text, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (Capture().contains(text))
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    // Waits for the command's end; its exit code, or -1.
    int WaitForExit(int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        const QRegularExpression exit("^EXIT=(\\d+)$", QRegularExpression::MultilineOption);
        while (timer.elapsed() < timeoutMs) {
            const auto m = exit.match(Capture());
            if (m.hasMatch())
                return m.captured(1).toInt();
            QThread::msleep(200);
        }
        return -1;
    }

private:
    static int& Count()
    {
        static int count = 0;
        return count;
    }

    QString Run(QStringList args)
    {
        QProcess p;
        p.start("tmux", QStringList{"-S", m_socket} + args);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    QString m_socket;
    std::pair<int, int> m_size;
};

inline QStringList NonBlankLines(const QString& text)
{
    QStringList lines;
    for (const QString& line : text.split('\n'))
        if (!line.trimmed().isEmpty())
            lines << line;
    return lines;
}

} // namespace clitest
