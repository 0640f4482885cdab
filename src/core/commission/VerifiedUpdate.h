#pragma once

#include "commission/DeviceJobs.h"
#include "common/JobCallbacks.h"
#include "load/CLoad.h"

#include <QString>

#include <chrono>
#include <optional>
#include <stop_token>

class QIODevice;

// The firmware update of one chosen device, verified: the device is reported updated
// only once it has answered again after its restart.

// How a device is tried after its activation: a new connection every `interval`,
// for at most `limit`.
struct RestartWait
{
    std::chrono::milliseconds limit{60000};
    std::chrono::milliseconds interval{500};
};

struct VerifiedLoad
{
    CLoad::FirmwareLoadOutcome outcome = CLoad::FirmwareLoadOutcome::Stored;
    QString versionBefore;                 // activated: the version the device ran before
    std::optional<DeviceProperties> after; // activated: the device's properties once it answered again
};

// CLoad::LoadFirmware, and after an activation, once the operator has been told the
// LED signals and before the job's last line ("Zelk Firmware update completed."):
// the marquee runs while the device is tried again (stage Verifying, once per try),
// its properties are read, and a transcript line tells whether it came back and
// with which firmware version. A device that does not answer within the limit ends
// the job with CException of kind NotBackAfterRestart, so the update is never
// reported completed; an activation the device did not confirm that left its
// version unchanged ends it with kind ActivationUnconfirmed. A stop request while
// the device is tried raises CJobCancelled. Everything else is LoadFirmware's.
VerifiedLoad LoadFirmwareVerified(CLoad& load, QIODevice& stream, const QString& name, const JobReport& report,
                                  std::stop_token stop = {}, RestartWait wait = {});

// The transcript lines of the verification.
QString BackAfterRestartLine(const QString& device, const QString& before, const QString& after);
QString NotBackAfterRestartLine(const QString& device, std::chrono::milliseconds limit);
