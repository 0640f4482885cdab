#pragma once

#include "commission/DeviceResult.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The devices of a site job as the operator gives them: addresses, targets files in
// text form (one address a line, '#' starts a comment) or as JSON (an inventory, a
// discovery list or a plain list of addresses), the destinations of a discovery
// search, and the numerical order of addresses. Mistakes in what was given raise
// CException of kind BadInput naming the file and the entry.

// The devices of a job: the given addresses, the ipOptions and the entries of the
// targets file, in that order, without repeats. Every address must be strict dotted
// decimal (IsIPv4Address); none at all is a mistake too. leftOut, when given,
// receives the line naming the entries of a JSON file left out for being of another
// product (empty when none was).
QStringList CollectTargets(const QStringList& positional, const QStringList& ipOptions, const QString& targetsFile,
                           QString* leftOut = nullptr);

// The devices an operator typed: addresses and ranges separated by blanks, commas,
// semicolons or line ends. A range is "10.0.0.20-10.0.0.59", or "10.0.0.20-59" with
// the last number alone; it runs upwards and holds at most MaxTypedRange addresses.
// In the order typed, without repeats. Raises CException of kind BadInput naming the
// entry that is wrong, or when nothing was typed.
inline constexpr int MaxTypedRange = 1024;
QStringList ParseAddressText(const QString& text);

// Whether a product code is known and is not the Zelk's: such a device is left out of
// what is meant for Zelks (an empty code is not known).
bool IsOtherProduct(const QString& productCode);

// Whether a targets file holds JSON: its first character that is not blank is '{'
// or '['. Otherwise it is the text form, one address a line.
bool IsJsonTargets(const QByteArray& text);

// The device addresses of a JSON targets file, in the file's order:
// - an object with a "devices" list (an inventory), or a list of such device objects
//   (a discovery list): the "ip" of each;
// - a list of address strings.
// A device whose "productCode" is given and is not the Zelk product is left out, and
// leftOut receives one line naming every device left out that way: nothing meant for
// a Zelk is sent to another product unnoticed.
QStringList JsonTargets(const QByteArray& text, const QString& fileName, QString* leftOut = nullptr);

// The destinations of a discovery search: the given addresses (each checked), or the
// broadcast address of every usable network adapter (CException when there is none).
QStringList DiscoveryDestinations(const QStringList& given);

// Addresses in numerical order (127.0.1.9 before 127.0.1.10); texts that are not
// addresses come last, in text order.
bool AddressLess(const QString& a, const QString& b);

// The devices of a run worth trying again: those that failed or were cancelled
// before they were asked to activate firmware or to load their peripheral
// (MayTryAgain), in the run's order; and a line for each failed device left out,
// saying why ("<address> is not in the list of devices to try again: <reason>.").
struct RetryList
{
    QStringList devices;
    QStringList leftOut;
};
RetryList RetryListOf(const QList<DeviceResult>& results);

// A targets file (the text form) of the devices: a comment line with the title and
// the time, then one address a line.
QByteArray TargetsFileText(const QString& title, const QStringList& devices);
