#include "common/DeviceAddress.h"

std::optional<quint32> ReadAddressFields(QStringView text)
{
    quint32 address = 0;
    qsizetype i = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (i >= text.size() || text[i] != u'.')
                return std::nullopt;
            ++i;
        }
        const qsizetype start = i;
        quint32 value = 0;
        while (i < text.size() && i - start < 4 && text[i] >= u'0' && text[i] <= u'9')
            value = value * 10 + quint32(text[i++].unicode() - u'0');
        const qsizetype digits = i - start;
        if (digits == 0 || digits > 3 || value > 255)
            return std::nullopt;
        address = address << 8 | value;
    }
    if (i != text.size())
        return std::nullopt;
    return address;
}

QString AddressText(quint32 address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

std::optional<AddressProblem> DeviceAddressProblem(quint32 address)
{
    if ((address >> 24) == 0)
        return AddressProblem::ThisHost;
    if (address == 0xFFFFFFFFu)
        return AddressProblem::Broadcast;
    if ((address >> 28) == 0xE)
        return AddressProblem::Multicast;
    return std::nullopt;
}

QString AddressProblemHint(AddressProblem problem)
{
    switch (problem) {
    case AddressProblem::ThisHost: return QStringLiteral("Not a device address: 0.0.0.0 stands for this PC.");
    case AddressProblem::Broadcast: return QStringLiteral("Not a device address: a broadcast reaches every device.");
    case AddressProblem::Multicast: return QStringLiteral("Not a device address: 224 to 239 are multicast groups.");
    }
    return {};
}
