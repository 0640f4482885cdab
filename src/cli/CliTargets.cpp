#include "CliTargets.h"

#include "Cli.h"

#include "common/CException.h"
#include "common/Ipv4Address.h"
#include "dgcm/CNetworkAdapters.h"
#include "dgcm/DiscoveryList.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cctype>

namespace cli {

namespace {

// A value from the file as it is shown in an error: its start when it is long.
QString Shown(const QString& text)
{
    // Keeps 64 characters, so a shortened value is at most 67 long with its dots.
    return text.size() > 64 ? text.left(64) + QStringLiteral("...") : text;
}

QString ValueText(const QJsonValue& value)
{
    if (value.isString())
        return QStringLiteral("\"%1\"").arg(Shown(value.toString()));
    // Handled before the wrapping below, because a JSON array stores an undefined value as null
    // and the message would then name a null that is not in the file.
    if (value.isUndefined())
        return QStringLiteral("none");
    // QJsonDocument takes only an array or object at the top, so the value is wrapped and the
    // brackets are cut off again: 12 becomes [12], then 12.
    const QJsonArray wrapped{value};
    return Shown(QString::fromUtf8(QJsonDocument(wrapped).toJson(QJsonDocument::Compact).mid(1).chopped(1)));
}

} // namespace

// Empty or blank text gives false.
bool IsJsonTargets(const QByteArray& text)
{
    for (const char c : text) {
        // The cast matters: passing isspace a negative char, as bytes above 127 can be, is
        // undefined.
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        return c == '{' || c == '[';
    }
    return false;
}

QStringList JsonTargets(const QByteArray& text, const QString& fileName)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw UsageError{QStringLiteral("%1: not valid JSON (%2 at byte %3)")
                             .arg(fileName, parseError.errorString())
                             .arg(parseError.offset)};
    const QString shapeText =
        QStringLiteral("%1: a JSON targets file is an inventory (an object with a \"devices\" list), a list of "
                       "device objects with an \"ip\" each, or a list of addresses")
            .arg(fileName);
    QJsonArray entries;
    if (doc.isArray()) {
        entries = doc.array();
    } else {
        const QJsonValue devices = doc.object().value(QStringLiteral("devices"));
        if (!devices.isArray())
            throw UsageError{shapeText};
        entries = devices.toArray();
    }

    QStringList addresses;
    QStringList skipped;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonValue entry = entries.at(i);
        const QString where = QStringLiteral("%1: device entry %2").arg(fileName).arg(i + 1);
        QJsonValue ip = entry;
        if (entry.isObject()) {
            ip = entry.toObject().value(QStringLiteral("ip"));
            const QJsonValue product = entry.toObject().value(QStringLiteral("productCode"));
            if (!product.isUndefined() && !product.isNull() && !product.isString())
                throw UsageError{QStringLiteral("%1: \"productCode\" %2 is not a text").arg(where, ValueText(product))};
            if (!ip.isString() || !IsIPv4Address(ip.toString()))
                throw UsageError{
                    QStringLiteral("%1: \"ip\" %2 is not an IPv4 address (dotted decimal)").arg(where, ValueText(ip))};
            // Empty: not known (a device that did not answer); it is taken.
            const QString code = product.toString();
            if (!code.isEmpty() && code != ZelkProductCode) {
                skipped << QStringLiteral("%1 (%2)").arg(ip.toString(), Shown(code));
                continue;
            }
        } else if (!entry.isString() || !IsIPv4Address(entry.toString())) {
            throw UsageError{
                QStringLiteral("%1: %2 is not an IPv4 address (dotted decimal)").arg(where, ValueText(entry))};
        }
        addresses << ip.toString();
    }
    if (!skipped.isEmpty())
        Err(QStringLiteral("zelkctl: %1: left out %2 of another product than %3: %4.")
                .arg(fileName,
                     skipped.size() == 1 ? QStringLiteral("1 device")
                                         : QStringLiteral("%1 devices").arg(skipped.size()),
                     ZelkProductCode, skipped.join(QStringLiteral(", "))));
    return addresses;
}

QStringList DiscoveryDestinations(const QStringList& given)
{
    // Checks the whole list before returning it unchanged.
    for (const QString& address : given)
        if (!IsIPv4Address(address))
            throw UsageError{QStringLiteral("--to: \"%1\" is not an IPv4 address").arg(address)};
    if (!given.isEmpty())
        return given;
    QStringList broadcasts;
    const CNetworkAdapters& adapters = CNetworkAdapters::Instance();
    for (qsizetype i = 0; i < adapters.Count(); ++i)
        broadcasts << adapters[i].Broadcast;
    if (broadcasts.isEmpty())
        throw CException(QStringLiteral("No usable network adapter (Ethernet or Wi-Fi with an IPv4 address) found."));
    return broadcasts;
}

bool AddressLess(const QString& a, const QString& b)
{
    const std::optional<quint32> x = ParseIPv4Address(a);
    const std::optional<quint32> y = ParseIPv4Address(b);
    if (x && y)
        return *x < *y;
    // Exactly one parses here, and it goes first; two unparsable texts fall through to text order.
    if (x || y)
        return bool(x);
    return a < b;
}

} // namespace cli
