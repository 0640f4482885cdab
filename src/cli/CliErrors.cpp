#include "CliErrors.h"

#include "load/DownloadRules.h"

namespace cli {

namespace {

bool Has(const QString& all, const char* text)
{
    return all.contains(QLatin1String(text), Qt::CaseInsensitive);
}

} // namespace

ErrorAdvice AdviseError(const QString& error, const QStringList& causes, bool sending)
{
    const QString all = (QStringList{error} + causes).join(QLatin1Char('\n'));
    const QString checkPower = QStringLiteral("Check its power and network, then retry.");
    if (Has(all, "Could not open connection to Zelk")) {
        if (Has(all, "refused"))
            return {QStringLiteral("connect-refused"), QStringLiteral("the device refused the connection"),
                    QStringLiteral("Check that the address is a Zelk and that it has finished starting, then retry."),
                    true};
        if (Has(all, "timed out") || Has(all, "timeout"))
            return {QStringLiteral("connect-timeout"), QStringLiteral("the device did not answer the connection"),
                    checkPower, true};
        if (Has(all, "reset by peer") || Has(all, "remote host closed"))
            return {QStringLiteral("connection-lost"), QStringLiteral("the device closed the connection at once"),
                    checkPower, true};
        if (Has(all, "unreachable") || Has(all, "no route"))
            return {QStringLiteral("unreachable"), QStringLiteral("the device cannot be reached from this PC"),
                    QStringLiteral("Check the cable and that this PC is on the device's network, then retry."), true};
        return {QStringLiteral("connect-failed"), QStringLiteral("the connection to the device could not be opened"),
                checkPower, true};
    }
    if (Has(all, "Error reading") || Has(all, "connection is closed") || Has(all, "Could not send to Zelk")
        || Has(all, "reply not received"))
        return {QStringLiteral("connection-lost"),
                sending ? QStringLiteral("the device closed the connection during the transfer")
                        : QStringLiteral("the device closed the connection"),
                checkPower, true};
    if (Has(all, "Could not unlock") || Has(all, "not saline") || Has(all, "Salt has wrong length"))
        return {QStringLiteral("unlock-failed"), QStringLiteral("the device did not accept the unlock"),
                QStringLiteral("Check that it is a KORVA Zelk; power it off and on, then retry.")};
    if (Has(all, "Integrity check failure") || Has(all, "Discovery Reply not received")
        || Has(all, "keeps sending replies"))
        return {QStringLiteral("bad-reply"), QStringLiteral("the device answered with something unexpected"),
                QStringLiteral("Power the device off and on, then retry.")};
    if (all.contains(PeripheralVersionRefusedText))
        return {QStringLiteral("peripheral-unsupported"),
                QStringLiteral("the device's firmware cannot load peripherals"),
                QStringLiteral("Update the device's firmware first (zelkctl update).")};
    if (Has(all, "Timeout transfer - looks like a bust"))
        return {QStringLiteral("peripheral-timeout"), QStringLiteral("the peripheral load did not finish in time"),
                QStringLiteral("Check the peripheral's cable and channel, then retry.")};
    for (const char* line :
         {"Channel has nothing connected", "The operation timed out", "Zelk could not open firmware file",
          "Firmware is not compatible", "Firmware load was aborted"})
        if (Has(all, line))
            return {QStringLiteral("peripheral-failed"), QStringLiteral("the peripheral load failed"),
                    QStringLiteral("Check the channel number and the file for this peripheral.")};
    if (Has(all, "Update firmware on Zelk failed") || Has(all, "Load firmware to Zelk peripheral failed")
        || Has(all, "Reboot on Zelk failed"))
        return {QStringLiteral("device-refused"), QStringLiteral("the device refused the request"),
                QStringLiteral("Check that the file suits this device.")};
    if (Has(all, "Unable to open ZIP stream") || Has(all, "Could not read the file to send") || Has(all, "Cannot open"))
        return {QStringLiteral("file-error"), QStringLiteral("the file could not be read"),
                QStringLiteral("Check the file, then retry.")};
    return {QStringLiteral("failed"), QStringLiteral("the job failed"), QString()};
}

QString ActionableText(const QString& device, const QString& error, const ErrorAdvice& advice)
{
    QString text = error;
    // Line ends are unified first, so that a trailing "\r\n" is also removed by the loop below and
    // a one-line error counts as one line.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    while (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    const QString hint = advice.hint.isEmpty() ? QString() : QLatin1Char(' ') + advice.hint;
    if (!text.contains(QLatin1Char('\n')))
        return QStringLiteral("%1: %2 (%3)%4").arg(device, advice.what, text, QStringLiteral(".") + hint);
    // The error's own lines follow as they are, with plain line ends.
    return QStringLiteral("%1: %2.%3\n%4").arg(device, advice.what, hint, text);
}

} // namespace cli
