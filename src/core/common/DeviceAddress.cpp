#include "common/DeviceAddress.h"

#include "common/Ipv4Address.h"

std::optional<quint32> ReadAddressFields(QStringView text)
{
    return ParseIPv4Address(text, LeadingZeros::Decimal);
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
