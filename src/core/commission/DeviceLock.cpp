// What every platform's device lock shares: the lock file's name and the texts.
#include "commission/DeviceLock.h"

#include "common/Ipv4Address.h"
#include "common/PrivateFolder.h"

#include <QCoreApplication>
#include <QHostAddress>

namespace {

// The address as one file name: the dotted quad it stands for, whatever its form.
QString LockName(const QString& address)
{
    if (const auto value = ParseIPv4Address(address))
        return QStringLiteral("device-%1.lock").arg(QHostAddress(*value).toString());
    // Not an address the jobs accept; still one name per text, without separators.
    return QStringLiteral("device-%1.lock").arg(QString::fromLatin1(address.toUtf8().toHex()));
}

} // namespace

QString DeviceBusyText(const QString& address, const QString& holder)
{
    return QStringLiteral("Another job on this PC is working on the Zelk at %1%2; its exchanges would mix with this "
                          "one's. Wait until it has ended, then try again.")
        .arg(address, holder.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(holder));
}

QString CDeviceLock::LockPath(const QString& address)
{
    return PrivateRuntimeFolder() + QLatin1Char('/') + LockName(address);
}

QByteArray CDeviceLock::HolderNote(const QString& holder)
{
    return QStringLiteral("%1, process %2\n")
        .arg(holder.isEmpty() ? QCoreApplication::applicationName() : holder)
        .arg(QCoreApplication::applicationPid())
        .toUtf8();
}

QString CDeviceLock::HolderOf(const QByteArray& note)
{
    return QString::fromUtf8(note).trimmed().left(160);
}

CDeviceLock::CDeviceLock(QString address, qintptr handle) : m_address(std::move(address)), m_handle(handle) {}
