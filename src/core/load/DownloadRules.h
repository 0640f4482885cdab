#pragma once

#include <QString>

#include <exception>

// What the Download command does with the window's state: which source it reads,
// which job it runs under which name, and the checks a peripheral load passes first.
// Plain rules with no user interface, shared by every front-end.

// The checks a peripheral load passes before it starts: the device's firmware must
// be 3.8.0 or later, and the channel must be one of "0" to "3".

inline const QString MinimumPeripheralFirmwareVersion = QStringLiteral("3.8.0");
inline const QString InitialChannelText = QStringLiteral("0");
inline const QString PeripheralVersionRefusedText =
    QStringLiteral("Loading to peripherals only supported on Zelk 3.8.0 and later.");
inline const QString BadChannelText = QStringLiteral("Bad Channel");
// What to try after a bad channel entry.
inline const QString BadChannelHint =
    QStringLiteral("Enter 0, 1, 2 or 3: the number of the channel the peripheral is connected to.");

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

// The name of the LCD picture on the device.
inline const QString LcdImageName = QStringLiteral("logo.gci");
inline const QString InconsistentSettingsText = QStringLiteral("Inconsistent settings");
inline const QString FileLoadFailedText = QStringLiteral("FormMain: LoadStream from file Failed.");
inline const QString EmbeddedLoadFailedText = QStringLiteral("FormMain: Load Embedded Stream Failed.");

enum class DownloadSource
{
    Image,
    File,
    Embedded
};
enum class DownloadJobKind
{
    Firmware,
    Peripheral
};

// The state a Download starts from.
struct DownloadSelection
{
    bool imagePanelVisible = false;
    QString fileName;     // full path of the chosen file, or empty
    QString embeddedName; // name of the chosen embedded package, or empty
    bool peripheralChecked = false;
};

// Whether the version gate and the channel prompt come first: the peripheral box
// alone decides (the image panel sets it when it is shown).
bool NeedsVersionGateAndChannel(const DownloadSelection& selection);

struct DownloadPlan
{
    DownloadSource source;
    DownloadJobKind job;
    QString name; // the name handed to the job
};

// The source in the order image panel, file, embedded package; the job by the
// peripheral box (the image is always a peripheral load of LcdImageName). Raises
// CException InconsistentSettingsText when there is no source.
DownloadPlan PlanDownload(const DownloadSelection& selection);

// A package name without any folder part (either separator).
QString PackageNameWithoutFolders(const QString& name);

// Raises the Download command's own error for a failed job, FileLoadFailedText or
// EmbeddedLoadFailedText, with the job's error kept as the cause. A job refused
// before it did anything (kinds DeviceBusy and EmptyFirmware) has its own error
// raised unchanged.
[[noreturn]] void RaiseDownloadFailure(DownloadSource source, std::exception_ptr cause);
