#pragma once

#include "common/ErrorAdvice.h"
#include "common/ErrorKind.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// How one device's part of a site run ended, and what is known of the device.

enum class DeviceOutcome
{
    Done,
    Failed,
    TimedOut,  // the job ran longer than allowed and was stopped (a failure)
    Skipped,   // the job left the device as it was (already at the wanted version)
    Cancelled, // the operator stopped it, or it never started
};

// What the job had done to the device when it ended: the honest account of a device
// that failed or was cancelled. Later values mean more was done.
enum class DeviceLeftWith
{
    NotStarted,              // no job ever started on the device
    NothingStored,           // stopped before a file was stored (or nothing was to be stored)
    FilesStored,             // whole files were stored, none partly, nothing activated or loaded
    PartialFile,             // a file was left partly sent
    ActivationRequested,     // the device had been asked to activate new firmware
    PeripheralLoadRequested, // the device had been asked to load a stored file into its peripheral
    ResetRequested,          // the device had been asked to reset to its factory defaults
};

// What the run learnt of the device: read when the job connected, and again after
// an activation. Empty texts are not known.
struct DeviceFacts
{
    QString mac;
    QString name;
    QString productCode;
    QString serialNumber; // as text ("00:10:00:05")
    QString versionBefore;
    QString versionAfter; // read after an activation (verified update)
    bool Answered() const { return !mac.isEmpty(); }
};

struct DeviceResult
{
    QString device; // the address
    DeviceOutcome outcome = DeviceOutcome::Cancelled;
    QString error;      // failed, timed out: the error's text as raised; skipped: the reason
    QStringList causes; // the chain of causes under the error
    ErrorKind kind = ErrorKind::Unknown;
    ErrorAdvice advice; // what the failure means and what to try; empty code when ok
    double seconds = 0;
    int attempts = 0; // times the job was started on the device
    DeviceLeftWith leftWith = DeviceLeftWith::NotStarted;
    bool activationRequested = false; // the device was asked to activate new firmware
    bool activationConfirmed = false; // ... and answered the request with its acceptance
    bool peripheralLoadRequested = false;
    // Failed after the device had started the peripheral load and before its final
    // result came (the connection dropped while polling): the load may have run; the
    // advice says so.
    bool peripheralOutcomeUnknown = false;
    std::optional<int> peripheralResult; // the device's final peripheral result code
    DeviceFacts facts;

    bool Ok() const { return outcome == DeviceOutcome::Done; }
    bool Failed() const { return outcome == DeviceOutcome::Failed || outcome == DeviceOutcome::TimedOut; }
};

// The result word of a device, as reports and scripts name it: "ok", "failed",
// "timeout", "cancelled", "skipped".
QString ResultWord(DeviceOutcome outcome);

// What a cancelled device was left with, for the technician: "had already been asked
// to activate the new firmware: it restarts into it", "left with a partly sent file:
// send it again", ...
QString LeftWithText(DeviceLeftWith leftWith);

// The failure as the technician reads it: the device, what happened, what to try,
// and the error text (ActionableText). Empty for a device that did not fail.
QString ActionableText(const DeviceResult& result);

// Whether trying the device again is safe: it failed or was cancelled before it was
// asked to activate firmware or to load a peripheral (trying again then could run a
// second activation or load); a skipped or successful device needs nothing.
bool MayTryAgain(const DeviceResult& result);
// Why a failed device is left out of the list to try again; empty when it is not.
QString NotTriedAgainReason(const DeviceResult& result);

// Counts of a run's results.
struct RunCounts
{
    int done = 0, failed = 0, skipped = 0, cancelled = 0;
};
RunCounts CountResults(const QList<DeviceResult>& results);
