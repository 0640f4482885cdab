#pragma once

// Runs a program whose output goes somewhere unusual: into a FIFO that the test
// reads, or under a file size limit so that writing fails as on a full disk.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace outputrun {

struct Outcome
{
    int exitCode = -1;
    QByteArray out; // stdout, or what came through the FIFO
    QString err;
};

inline Outcome Finished(QProcess& process)
{
    Outcome r;
    r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

// Makes a FIFO at path; false when it cannot.
inline bool MakeFifo(const QString& path)
{
    return ::mkfifo(path.toLocal8Bit().constData(), 0600) == 0;
}

inline bool IsFifo(const QString& path)
{
    struct stat s = {};
    return ::lstat(path.toLocal8Bit().constData(), &s) == 0 && S_ISFIFO(s.st_mode);
}

// Runs the program while reading the FIFO at fifo (opened before the program starts,
// so the program's open finds a reader). Never blocks: a program that does not write
// into the FIFO just leaves nothing in it.
inline Outcome RunIntoFifo(const QString& program, const QStringList& args, const QString& fifo, int timeoutMs = 30000)
{
    const int fd = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args);
    QByteArray received;
    auto drain = [&] {
        char buffer[65536];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            received.append(buffer, n);
    };
    const QDeadlineTimer deadline(timeoutMs);
    bool finished = false;
    while (!finished && !deadline.hasExpired()) {
        drain();
        finished = process.waitForFinished(5);
    }
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    drain();
    if (fd >= 0)
        ::close(fd);
    Outcome r = Finished(process);
    r.out = received;
    return r;
}

// Runs the program with files limited to blocks of 512 bytes (writing past the
// limit fails with "File too large", as a full disk fails a write), with stdout
// into the file stdoutPath when it is given.
inline Outcome RunWithFileSizeLimit(const QString& program, const QStringList& args, int blocks,
                                    const QString& stdoutPath = {})
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    if (!stdoutPath.isEmpty())
        process.setStandardOutputFile(stdoutPath);
    process.start(QStringLiteral("/bin/sh"),
                  QStringList{QStringLiteral("-c"),
                              QStringLiteral("trap '' XFSZ; ulimit -f %1; exec \"$@\"").arg(blocks),
                              QStringLiteral("sh"), program}
                      + args);
    process.waitForFinished(30000);
    Outcome r = Finished(process);
    r.out = process.readAllStandardOutput();
    return r;
}

} // namespace outputrun
