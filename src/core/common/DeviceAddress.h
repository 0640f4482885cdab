#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// The address of a device as the operator types it into the address dialog's four
// fields, and the addresses that can never be one device's.

// Four fields of one to three decimal digits separated by dots, each 0 to 255. A
// field's leading zeros are read as the four-field address control reads them, in
// decimal: "192.168.001.020" is 192.168.1.20 (never octal). Returns the address in
// host byte order, or nothing.
std::optional<quint32> ReadAddressFields(QStringView text);
// The address in dotted decimal again: IPv4AddressText (common/Ipv4Address.h).

// Why an address cannot be a device's, or nothing when it can be:
enum class AddressProblem
{
    ThisHost,  // 0.0.0.0/8: "this network"; 0.0.0.0 reaches this PC itself
    Broadcast, // 255.255.255.255: every device of the network
    Multicast, // 224.0.0.0/4: a group, not one device
};
std::optional<AddressProblem> DeviceAddressProblem(quint32 address);
// What the operator is told next to the address field.
QString AddressProblemHint(AddressProblem problem);
