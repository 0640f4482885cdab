/*
 * A line edit for a dotted IPv4 address: its validator lets unfinished input stand while typing,
 * and its readers give a value only once ReadAddressFields accepts the text.
 */
#include "IPv4Edit.h"

#include "common/DeviceAddress.h"
#include "common/Ipv4Address.h"

QValidator::State IPv4Validator::validate(QString& input, int&) const
{
    if (ReadAddressFields(input))
        return Acceptable;
    // On the way to an address: at most four groups of at most three digits.
    const QStringList groups = input.split(QLatin1Char('.'));
    if (groups.size() > 4)
        return Invalid;
    for (const QString& group : groups) {
        if (group.size() > 3)
            return Invalid;
        for (QChar c : group)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return Invalid;
    }
    return Intermediate;
}

IPv4Edit::IPv4Edit(QWidget* parent) : QLineEdit(parent)
{
    setValidator(new IPv4Validator(this));
    setText(QStringLiteral("0.0.0.0"));
    // Four groups of three digits and three dots.
    setMaxLength(15);
}

std::optional<quint32> IPv4Edit::Address() const
{
    return ReadAddressFields(text());
}

QString IPv4Edit::AddressText() const
{
    const std::optional<quint32> address = Address();
    return address ? IPv4AddressText(*address) : QString();
}
