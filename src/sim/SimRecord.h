#pragma once

#include <QFile>
#include <QJsonObject>
#include <QString>

// The machine-readable record of what the simulated devices received: one JSON
// object per line, each with an "event" member, flushed as it is written so a test
// can read it while the simulator runs. Without a file nothing is recorded.
class SimRecord
{
public:
    bool Open(const QString& path, QString& error);
    bool IsOn() const { return m_file.isOpen(); }
    bool RecordsChunks() const { return m_chunks; }
    void SetRecordChunks(bool on) { m_chunks = on; }

    void Write(const QString& event, int device, QJsonObject fields = {});

private:
    QFile m_file;
    bool m_chunks = false;
};
