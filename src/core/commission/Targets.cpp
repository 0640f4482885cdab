#include "commission/Targets.h"

#include "common/CException.h"
#include "common/Ipv4Address.h"
#include "dgcm/CNetworkAdapters.h"
#include "dgcm/DiscoveryList.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <cctype>

namespace {

[[noreturn]] void BadInput(const QString& text)
{
    throw CException(text, ErrorKind::BadInput);
}

// A value from the file as it is shown in an error: its start when it is long.
QString Shown(const QString& text)
{
    return text.size() > 64 ? text.left(64) + QStringLiteral("...") : text;
}

QString ValueText(const QJsonValue& value)
{
    if (value.isString())
        return QStringLiteral("\"%1\"").arg(Shown(value.toString()));
    if (value.isUndefined())
        return QStringLiteral("none");
    const QJsonArray wrapped{value};
    return Shown(QString::fromUtf8(QJsonDocument(wrapped).toJson(QJsonDocument::Compact).mid(1).chopped(1)));
}

} // namespace

bool IsJsonTargets(const QByteArray& text)
{
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        return c == '{' || c == '[';
    }
    return false;
}

QStringList JsonTargets(const QByteArray& text, const QString& fileName, QString* leftOut)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        BadInput(QStringLiteral("%1: not valid JSON (%2 at byte %3)")
                     .arg(fileName, parseError.errorString())
                     .arg(parseError.offset));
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
            BadInput(shapeText);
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
                BadInput(QStringLiteral("%1: \"productCode\" %2 is not a text").arg(where, ValueText(product)));
            if (!ip.isString() || !IsIPv4Address(ip.toString()))
                BadInput(
                    QStringLiteral("%1: \"ip\" %2 is not an IPv4 address (dotted decimal)").arg(where, ValueText(ip)));
            // Empty: not known (a device that did not answer); it is taken.
            const QString code = product.toString();
            if (!code.isEmpty() && code != ZelkProductCode) {
                skipped << QStringLiteral("%1 (%2)").arg(ip.toString(), Shown(code));
                continue;
            }
        } else if (!entry.isString() || !IsIPv4Address(entry.toString())) {
            BadInput(QStringLiteral("%1: %2 is not an IPv4 address (dotted decimal)").arg(where, ValueText(entry)));
        }
        addresses << ip.toString();
    }
    if (!skipped.isEmpty() && leftOut)
        *leftOut = QStringLiteral("%1: left out %2 of another product than %3: %4.")
                       .arg(fileName,
                            skipped.size() == 1 ? QStringLiteral("1 device")
                                                : QStringLiteral("%1 devices").arg(skipped.size()),
                            ZelkProductCode, skipped.join(QStringLiteral(", ")));
    return addresses;
}

QStringList CollectTargets(const QStringList& positional, const QStringList& ipOptions, const QString& targetsFile,
                           QString* leftOut)
{
    QStringList candidates = positional + ipOptions;
    if (!targetsFile.isEmpty()) {
        QFile file(targetsFile);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            BadInput(QStringLiteral("cannot read the targets file \"%1\": %2").arg(targetsFile, file.errorString()));
        // A targets file is a short list of addresses; refuse anything huge. Read
        // with the cap, so a pipe (--targets /dev/stdin) is held to it as well.
        constexpr qint64 limit = 1024 * 1024;
        const QByteArray text = file.read(limit + 1);
        if (text.size() > limit)
            BadInput(QStringLiteral("the targets file \"%1\" is too large").arg(targetsFile));
        // JSON (an inventory, a discovery list, a list of addresses) is read as such.
        const bool json = IsJsonTargets(text);
        if (json)
            candidates << JsonTargets(text, targetsFile, leftOut);
        int lineNumber = 0;
        for (const QByteArray& raw : json ? QList<QByteArray>{} : text.split('\n')) {
            ++lineNumber;
            QString line = QString::fromUtf8(raw);
            // '#' starts a comment, also after an address.
            if (const qsizetype hash = line.indexOf(QLatin1Char('#')); hash >= 0)
                line.truncate(hash);
            line = line.trimmed();
            if (line.isEmpty())
                continue;
            if (!IsIPv4Address(line)) {
                // The line is shown as text (control characters escaped when printed),
                // and only its start when it is long.
                const QString shown = line.size() > 64 ? line.left(64) + QStringLiteral("...") : line;
                BadInput(
                    QStringLiteral("%1:%2: \"%3\" is not an IPv4 address").arg(targetsFile).arg(lineNumber).arg(shown));
            }
            candidates << line;
        }
    }
    QStringList devices;
    QSet<QString> seen;
    for (const QString& c : candidates) {
        if (!IsIPv4Address(c))
            BadInput(QStringLiteral("\"%1\" is not an IPv4 address (dotted decimal)").arg(c));
        if (!seen.contains(c)) {
            seen.insert(c);
            devices << c;
        }
    }
    if (devices.isEmpty()) {
        // Every entry was of another product: the line that says so is the reason.
        if (leftOut && !leftOut->isEmpty())
            BadInput(*leftOut + QStringLiteral(" No other device was given."));
        BadInput(QStringLiteral("no device given (an address, --ip or --targets)"));
    }
    return devices;
}

QStringList DiscoveryDestinations(const QStringList& given)
{
    for (const QString& address : given)
        if (!IsIPv4Address(address))
            BadInput(QStringLiteral("--to: \"%1\" is not an IPv4 address").arg(address));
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
    if (x || y)
        return bool(x);
    return a < b;
}

RetryList RetryListOf(const QList<DeviceResult>& results)
{
    RetryList list;
    for (const DeviceResult& r : results) {
        if (MayTryAgain(r))
            list.devices << r.device;
        else if (const QString why = NotTriedAgainReason(r); !why.isEmpty())
            list.leftOut << QStringLiteral("%1 is not in the list of devices to try again: %2.").arg(r.device, why);
    }
    return list;
}

QByteArray TargetsFileText(const QString& title, const QStringList& devices)
{
    QString text = QStringLiteral("# %1, %2\n").arg(title, QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    for (const QString& d : devices)
        text += d + QLatin1Char('\n');
    return text.toUtf8();
}

QStringList ParseAddressText(const QString& text)
{
    // Blanks around a range's dash belong to the range.
    static const QRegularExpression dash(QStringLiteral("\\s*-\\s*"));
    static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
    QString joined = text;
    joined.replace(dash, QStringLiteral("-"));
    QStringList devices;
    QSet<QString> seen;
    const auto add = [&](const QString& address) {
        if (!seen.contains(address)) {
            seen.insert(address);
            devices << address;
        }
    };
    for (const QString& entry : joined.split(separators, Qt::SkipEmptyParts)) {
        const QString shown = Shown(entry);
        const qsizetype at = entry.indexOf(QLatin1Char('-'));
        if (at < 0) {
            if (!IsIPv4Address(entry))
                BadInput(
                    QStringLiteral("\"%1\" is not an IPv4 address (dotted decimal, such as 192.168.1.20)").arg(shown));
            add(entry);
            continue;
        }
        const QString from = entry.left(at);
        QString to = entry.mid(at + 1);
        const std::optional<quint32> first = ParseIPv4Address(from);
        if (!first)
            BadInput(QStringLiteral("\"%1\": the range begins with \"%2\", which is not an IPv4 address")
                         .arg(shown, Shown(from)));
        // "10.0.0.20-59": the last number alone stands for the address with the first three of the start.
        if (!to.contains(QLatin1Char('.')))
            to = from.section(QLatin1Char('.'), 0, 2) + QLatin1Char('.') + to;
        const std::optional<quint32> last = ParseIPv4Address(to);
        if (!last)
            BadInput(QStringLiteral("\"%1\": the range ends with \"%2\", which is not an IPv4 address")
                         .arg(shown, Shown(entry.mid(at + 1))));
        if (*last < *first)
            BadInput(QStringLiteral("\"%1\": a range runs from the lower address to the higher").arg(shown));
        const quint64 count = quint64(*last) - *first + 1;
        if (count > quint64(MaxTypedRange))
            BadInput(QStringLiteral("\"%1\" holds %2 addresses; a range may hold at most %3")
                         .arg(shown)
                         .arg(count)
                         .arg(MaxTypedRange));
        for (quint64 a = *first; a <= *last; ++a)
            add(QStringLiteral("%1.%2.%3.%4")
                    .arg((a >> 24) & 0xFF)
                    .arg((a >> 16) & 0xFF)
                    .arg((a >> 8) & 0xFF)
                    .arg(a & 0xFF));
    }
    if (devices.isEmpty())
        BadInput(QStringLiteral("no address given: type addresses or ranges, such as 192.168.1.20-59"));
    return devices;
}

bool IsOtherProduct(const QString& productCode)
{
    return !productCode.isEmpty() && productCode != ZelkProductCode;
}
