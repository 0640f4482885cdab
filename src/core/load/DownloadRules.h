#pragma once

#include <QString>

// The checks a peripheral load passes before it starts: the device's firmware must
// be 3.8.0 or later, and the channel must be one of "0" to "3".

inline const QString MinimumPeripheralFirmwareVersion = QStringLiteral("3.8.0");
inline const QString InitialChannelText = QStringLiteral("0");
inline const QString PeripheralVersionRefusedText =
    QStringLiteral("Loading to peripherals only supported on Zelk 3.8.0 and later.");
inline const QString BadChannelText = QStringLiteral("Bad Channel");

// Compares two dotted version texts number by number from the left; a missing
// number counts as 0 (so "3.8" equals "3.8.0"). Each part is read from its leading
// decimal digits; a part without any counts as 0, and a text whose first part has
// none cannot be read. Returns <0, 0, >0; unreadable texts compare below any
// readable one, so an unreadable device version never passes the gate.
int CompareVersions(const QString& a, const QString& b);

// Whether the device firmware version allows peripheral loads.
bool PeripheralLoadsSupported(const QString& firmwareVersion);

// Exactly one of "0", "1", "2", "3": no blanks, signs or leading zeros.
bool IsValidChannel(const QString& channel);
