#pragma once

// Runs the real zelkctl for a test: stdin empty, stdout and stderr captured (so no
// terminal: no progress board), the exit code kept.

#include "QtTestPrinters.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace clitest {

struct Outcome
{
    int exitCode = -1;
    QString out;
    QString err;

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
    explicit Started(const QStringList& args)
    {
        m_process.setStandardInputFile(QProcess::nullDevice());
        m_process.start(QStringLiteral(ZELKCTL_PATH), args);
    }

    Outcome Finish(int timeoutMs = 60000)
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
    QProcess m_process;
};

inline Outcome Zelkctl(const QStringList& args, int timeoutMs = 60000)
{
    return Started(args).Finish(timeoutMs);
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
        EXPECT_TRUE(error.error == QJsonParseError::NoError && doc.isObject()) << "not a JSON object: " << line.toStdString();
        objects << doc.object();
    }
    return objects;
}

} // namespace clitest
