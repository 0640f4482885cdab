#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// The one rule for an IPv4 address typed by an operator, read from a file or a command
// line: four decimal numbers from 0 to 255 separated by dots, and nothing else. No
// blanks, signs, leading zeros, short forms ("127.1") or hexadecimal: the readers that
// accept those take "010" as octal and would reach another device.

// How a number written with leading zeros is read.
enum class LeadingZeros
{
    Refused, // the rule above: "010" is no number of an address
    Decimal, // read in decimal, as the address dialog's four fields read what is typed
};

// The address in host byte order, or nothing when the text breaks the rule.
std::optional<quint32> ParseIPv4Address(QStringView text, LeadingZeros zeros = LeadingZeros::Refused);
bool IsIPv4Address(QStringView text);
// The address in dotted decimal, without leading zeros ("192.168.1.20").
QString IPv4AddressText(quint32 address);
