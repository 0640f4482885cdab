#include "common/ErrorAdvice.h"

ErrorAdvice AdviceFor(ErrorKind kind, bool sending)
{
    const QString checkPower = QStringLiteral("Check its power and network, then retry.");
    switch (kind) {
    case ErrorKind::ConnectRefused:
        return {QStringLiteral("connect-refused"), QStringLiteral("the device refused the connection"),
                QStringLiteral("Check that the address is a Zelk and that it has finished starting, then retry.")};
    case ErrorKind::ConnectTimeout:
        return {QStringLiteral("connect-timeout"), QStringLiteral("the device did not answer the connection"),
                checkPower};
    case ErrorKind::Unreachable:
        return {QStringLiteral("unreachable"), QStringLiteral("the device cannot be reached from this PC"),
                QStringLiteral("Check the cable and that this PC is on the device's network, then retry.")};
    case ErrorKind::ConnectFailed:
        return {QStringLiteral("connect-failed"), QStringLiteral("the connection to the device could not be opened"),
                checkPower};
    case ErrorKind::ConnectionLost:
        return {QStringLiteral("connection-lost"),
                sending ? QStringLiteral("the device closed the connection during the transfer")
                        : QStringLiteral("the device closed the connection"),
                checkPower};
    case ErrorKind::NoAnswer:
        return {QStringLiteral("no-answer"),
                sending ? QStringLiteral("the device stopped answering during the transfer")
                        : QStringLiteral("the device stopped answering"),
                checkPower};
    case ErrorKind::BadReply:
        return {QStringLiteral("bad-reply"), QStringLiteral("the device answered with something unexpected"),
                QStringLiteral("Power the device off and on, then retry.")};
    case ErrorKind::UnlockFailed:
        return {QStringLiteral("unlock-failed"), QStringLiteral("the device did not accept the unlock"),
                QStringLiteral("Check that it is a KORVA Zelk; power it off and on, then retry.")};
    case ErrorKind::DeviceRefused:
        return {QStringLiteral("device-refused"), QStringLiteral("the device refused the request"),
                QStringLiteral("Check that the file suits this device.")};
    case ErrorKind::FileUnreadable:
    case ErrorKind::PackageUnreadable:
        return {QStringLiteral("file-error"), QStringLiteral("the file could not be read"),
                QStringLiteral("Check the file, then retry.")};
    case ErrorKind::ExtractionFailed:
        return {QStringLiteral("extraction-failed"), QStringLiteral("the file could not be read"),
                QStringLiteral("Check the package, then retry.")};
    case ErrorKind::VersionGate:
        return {QStringLiteral("peripheral-unsupported"),
                QStringLiteral("the device's firmware cannot load peripherals"),
                QStringLiteral("Update the device's firmware first.")};
    case ErrorKind::PeripheralFailed:
        return {QStringLiteral("peripheral-failed"), QStringLiteral("the peripheral load failed"),
                QStringLiteral("Check the channel number and the file for this peripheral.")};
    case ErrorKind::PeripheralTimeout:
        return {QStringLiteral("peripheral-timeout"), QStringLiteral("the peripheral load did not finish in time"),
                QStringLiteral("Check the peripheral's cable and channel, then retry.")};
    case ErrorKind::NotBackAfterRestart:
        return {QStringLiteral("not-back-after-restart"),
                QStringLiteral("the device did not come back after its restart"),
                QStringLiteral("Check its power and LEDs: it may still be starting, or have kept its old firmware. "
                               "Then read its properties again.")};
    case ErrorKind::VersionMismatch:
        return {QStringLiteral("version-mismatch"),
                QStringLiteral("the device came back with another firmware version"),
                QStringLiteral("Check that the package holds the version expected.")};
    case ErrorKind::ActivationUnconfirmed:
        return {QStringLiteral("activation-not-confirmed"),
                QStringLiteral("the device did not confirm the activation and still runs its old firmware"),
                QStringLiteral("Check the package and the device's LEDs, then update it again.")};
    case ErrorKind::DeviceBusy:
        return {QStringLiteral("device-busy"), QStringLiteral("another job on this PC is working on the device"),
                QStringLiteral("Wait for that job to end, then retry.")};
    case ErrorKind::Cancelled: return {QStringLiteral("cancelled"), QStringLiteral("the job was cancelled"), QString()};
    case ErrorKind::JobTimeout:
        return {QStringLiteral("timeout"), QStringLiteral("the job took too long and was stopped"),
                QStringLiteral("Check the device and the network, or allow more time.")};
    case ErrorKind::OutputUnwritable:
        return {QStringLiteral("output-error"), QStringLiteral("a file could not be written"),
                QStringLiteral("Check the folder and the free space.")};
    case ErrorKind::BadInput: return {QStringLiteral("usage"), QStringLiteral("the input is not valid"), QString()};
    case ErrorKind::EmptyFirmware:
        return {QStringLiteral("empty-file"),
                QStringLiteral("the file to activate or to load is empty, so nothing was sent"),
                QStringLiteral("Check the file or package (it may have been cut short), then retry.")};
    case ErrorKind::Unknown: break;
    }
    return {QStringLiteral("failed"), QStringLiteral("the job failed"), QString()};
}

QString FactoryResetHint(ErrorKind kind)
{
    if (kind == ErrorKind::DeviceRefused)
        return QStringLiteral("Power the device off and on, then retry.");
    return AdviceFor(kind).hint;
}

QString ActionableText(const QString& device, const QString& error, const ErrorAdvice& advice)
{
    QString text = error;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    while (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    const QString hint = advice.hint.isEmpty() ? QString() : QLatin1Char(' ') + advice.hint;
    if (!text.contains(QLatin1Char('\n')))
        return QStringLiteral("%1: %2 (%3)%4").arg(device, advice.what, text, QStringLiteral(".") + hint);
    // The error's own lines follow as they are, with plain line ends.
    return QStringLiteral("%1: %2.%3\n%4").arg(device, advice.what, hint, text);
}
