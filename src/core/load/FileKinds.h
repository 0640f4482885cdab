#pragma once

#include <QString>

// Firmware file kinds, decided from a name alone, and the name a stream is stored
// under on the device. Upper-casing here maps only ASCII a-z; comparisons after it
// are exact, code unit by code unit.

// Name under which every main firmware image is stored, and which activation names.
inline const QString MainFirmwareTargetName = QStringLiteral("vostrak_dih.s37");
// Name under which LCD panel firmware is stored on the device.
inline const QString LcdFirmwareTargetName = QStringLiteral("KORVA50.4XE");

// Upper-cases the ASCII letters a-z only.
QString AsciiUpper(const QString& text);
// The text from the name's last dot to its end, dot included, unless a backslash or
// colon follows that dot; empty when there is no such dot.
QString FileExtension(const QString& name);

// Begins with "07-12-008" or "MAIN_DIC" (ASCII case ignored).
bool IsMainFirmwareFile(const QString& name);
// Extension ".4XE", ".S37" or ".GCI" (ASCII case ignored).
bool IsPeripheralFirmwareFile(const QString& name);
// Extension ".ZIP" (ASCII case ignored).
bool IsZipFile(const QString& name);

// The kind of a selection, as the two read-only check boxes show it.
struct SelectionKind
{
    bool DeviceFirmware = false; // main image or package
    bool PeripheralFirmware = false;
};
SelectionKind ClassifySelection(const QString& name);

// Where a stream goes on the device: the part of its name after the last "/";
// nothing is sent when that part is empty; a main firmware image is stored as
// MainFirmwareTargetName.
struct TargetName
{
    bool Send = false;
    bool IsMainFirmware = false;
    QString Name;
};
TargetName TargetNameFor(const QString& name);
