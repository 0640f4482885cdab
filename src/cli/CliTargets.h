#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Device lists that come from elsewhere than the command line: targets files written
// as JSON (an inventory, a discovery list or a plain list of addresses), the
// destinations of a discovery search, and the numerical order of addresses.
namespace cli {

// Whether a targets file holds JSON: its first character that is not blank is '{'
// or '['. Otherwise it is the text form, one address a line.
bool IsJsonTargets(const QByteArray& text);

// The device addresses of a JSON targets file, in the file's order:
// - an object with a "devices" list (the output of "zelkctl inventory --json"), or
//   a list of such device objects ("zelkctl discover --json"): the "ip" of each;
// - a list of address strings.
// A device whose "productCode" is given and is not the Zelk product is left out, and
// one line on stderr names every device left out that way: nothing meant for a Zelk
// is sent to another product unnoticed. Throws UsageError naming the file and the
// entry for text that is not JSON, a wrong shape or an address that is not strict
// dotted decimal (IsIPv4Address).
QStringList JsonTargets(const QByteArray& text, const QString& fileName);

// The destinations of a discovery search: the --to addresses (each checked; throws
// UsageError), or the broadcast address of every usable network adapter (throws
// CException when there is none).
QStringList DiscoveryDestinations(const QStringList& given);

// Addresses in numerical order (127.0.1.9 before 127.0.1.10); texts that are not
// addresses come last, in text order.
bool AddressLess(const QString& a, const QString& b);

} // namespace cli
