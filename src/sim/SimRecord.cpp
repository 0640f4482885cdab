/*
 * Turns an event, an optional device number and further fields into one compact JSON line; nothing
 * is written until Open has succeeded.
 */
#include "SimRecord.h"

#include <QJsonDocument>

bool SimRecord::Open(const QString& path, QString& error)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        error = m_file.errorString();
        return false;
    }
    return true;
}

void SimRecord::Write(const QString& event, int device, QJsonObject fields)
{
    if (!m_file.isOpen())
        return;
    fields.insert(QStringLiteral("event"), event);
    // Device numbers start at 1; 0 marks an event of the whole simulator.
    if (device > 0)
        fields.insert(QStringLiteral("device"), device);
    QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    line += '\n';
    m_file.write(line);
}
