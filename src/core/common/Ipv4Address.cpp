#include "common/Ipv4Address.h"

std::optional<quint32> ParseIPv4Address(QStringView text, LeadingZeros zeros)
{
    quint32 address = 0;
    qsizetype i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != u'.')
                return std::nullopt;
            ++i;
        }
        const qsizetype start = i;
        quint32 value = 0;
        while (i < text.size() && i - start < 4 && text[i] >= u'0' && text[i] <= u'9')
            value = value * 10 + quint32(text[i++].unicode() - u'0');
        const qsizetype digits = i - start;
        if (digits == 0 || digits > 3 || value > 255
            || (zeros == LeadingZeros::Refused && digits > 1 && text[start] == u'0'))
            return std::nullopt;
        address = address << 8 | value;
    }
    if (i != text.size())
        return std::nullopt;
    return address;
}

bool IsIPv4Address(QStringView text)
{
    return ParseIPv4Address(text).has_value();
}

QString IPv4AddressText(quint32 address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}
