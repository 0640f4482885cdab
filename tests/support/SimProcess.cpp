// What a test reads of the simulator it started, alike on every platform: the
// devices' addresses and the simulator's record.
#include "SimProcess.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QThread>

#include <chrono>

QString SimProcess::Address(int device) const
{
    return QHostAddress(m_first + quint32(device - 1)).toString();
}

QString SimProcess::RecordPath() const
{
    return m_dir.filePath(QStringLiteral("record.jsonl"));
}

QList<QJsonObject> SimProcess::Records() const
{
    QList<QJsonObject> out;
    QFile file(RecordPath());
    // The simulator may not have created the file yet; an empty list lets WaitForRecords keep
    // polling instead of failing.
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const auto doc = QJsonDocument::fromJson(line);
        // A line read while it is still being written does not parse to an object and is left out;
        // the whole file is read again on the next call, so the finished line is found then.
        if (doc.isObject())
            out << doc.object();
    }
    return out;
}

QList<QJsonObject> SimProcess::Records(const QString& event, int device) const
{
    QList<QJsonObject> out;
    for (const QJsonObject& r : Records())
        if (r.value(QStringLiteral("event")).toString() == event
            && (device == 0 || r.value(QStringLiteral("device")).toInt() == device))
            out << r;
    return out;
}

bool SimProcess::WaitForRecords(const QString& event, int device, int count, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looked at before the clock, so even a timeout of 0 checks the record once.
        if (Records(event, device).size() >= count)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QThread::msleep(5);
    }
}
