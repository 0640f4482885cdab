#pragma once

#include "dgcm/CDGCMDiscover.h"

#include <QString>
#include <QStringList>

// How the devices found by a search are shown to the operator, the same in the
// discovery dialog and in zelkctl: one line per device of the Zelk product, in the
// textual order of the lines (so 192.168.1.10 comes before 192.168.1.9).

inline const QString ZelkProductCode = QStringLiteral("QXTRPMLV0815");

// "<IP> at MAC <MAC> (<Detail>, Name: <Name>, FW: <FirmwareVersion>)".
QString DiscoveryListLine(const CDGCMDiscover::CSearchResult& device);

// The devices to show: those whose product code is exactly ZelkProductCode (every
// device with allProducts), ordered by their lines; equal lines keep search order.
CDGCMDiscover::CSearchResults ListedDevices(const CDGCMDiscover::CSearchResults& results, bool allProducts = false);

// The lines of ListedDevices, in the same order.
QStringList DiscoveryListLines(const CDGCMDiscover::CSearchResults& results, bool allProducts = false);

// The address a list line stands for: its text up to, not including, the first blank.
QString AddressOfDiscoveryLine(const QString& line);
