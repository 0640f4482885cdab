#pragma once

#include "commission/BatchRunner.h"
#include "common/JobCallbacks.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

class CDGCMDiscover;
class CLoad;

// The jobs a site run does on each device, and the steps every front-end shares
// with them (the window's own Download runs the same steps on its one device).

// What a job sends: each device's job reads it through a stream of its own (a file
// is never read whole into memory; a ZIP package is extracted once for every
// device's job).
struct JobSource
{
    QString name;      // the name the job is given (a file's name, a package's name without folders)
    QString shownName; // as reports name it (an embedded package as the store lists it)
    std::function<std::unique_ptr<QIODevice>()> open;
    std::function<QString()> sha256; // of the source's bytes, lower-case hex; computed when asked
};

// A firmware or peripheral file read where it lies; a name ending in ".zip" (when
// packageByName) is read as a package shared by the jobs. Raises CException
// "Cannot open "<path>": <reason>." (kind FileUnreadable) at once when it cannot be
// opened, a package that cannot be read (kind PackageUnreadable).
JobSource FileJobSource(const QString& path, bool packageByName = true);
// A package embedded in a program (the store's name; letter case ignored). Raises
// CException (kind PackageUnreadable) when the program or the package cannot be read.
JobSource EmbeddedJobSource(const QString& program, const QString& packageName);
// Bytes held in memory under a name.
JobSource BytesJobSource(const QString& name, const QByteArray& bytes);

// The device's properties read over its channel.
struct DeviceProperties
{
    QString mac;
    QString name;
    QString productCode;
    QString firmwareVersion;
    std::uint32_t serialNumber = 0xFFFFFFFFu;
};

// Reads the properties of the device through a connection of its own (opened,
// read, unlocked, closed). Raises what CLoad::Connect raises.
DeviceProperties ReadDeviceProperties(const QString& device, std::stop_token stop = {});

// After an activation: waits until the device answers again, trying a new
// connection every `interval` for at most `limit`, and returns its properties.
// onTry, when given, is told before each try how long the wait has lasted. Raises
// CException of kind NotBackAfterRestart ("No answer within N s after the restart;
// last try: <error>") when the time runs out, CJobCancelled on a stop request.
DeviceProperties WaitForDeviceAfterRestart(const QString& device, std::chrono::milliseconds limit,
                                           std::stop_token stop = {},
                                           std::chrono::milliseconds interval = std::chrono::milliseconds(500),
                                           const std::function<void(std::chrono::milliseconds waited)>& onTry = {});

// Whether a peripheral load ended with a result that means success: transmitted,
// factory overrides stored, serial number stored.
bool PeripheralLoadSucceeded(std::optional<std::int32_t> result);
// Raises CException with the result's transcript line (kind PeripheralFailed), or
// the timeout line (kind PeripheralTimeout), unless the load succeeded.
void ThrowUnlessPeripheralLoaded(std::optional<std::int32_t> result);

// After an activation, once the device answered again: raises CException (kind
// ActivationUnconfirmed) when the device had not confirmed the activation and came
// back with the version it had before: the activation never arrived.
void ThrowUnlessActivationTookEffect(const QString& before, const QString& after, bool activationConfirmed);

// Opens the device's connection (reporting its stages) and refuses, with the
// version gate's text (kind VersionGate), a device whose firmware cannot load
// peripherals. The connection stays open for the job.
void CheckPeripheralSupport(CLoad& load, const StageCallback& stage, std::stop_token stop = {});

// The LCD picture job: "Converting image to LCD panel format.", the picture encoded
// by `encode`, "Starting transfer to LCD panel.", then the peripheral load of the
// picture as "logo.gci" into the panel on the channel. Returns what
// CLoad::LoadPeripheral returns.
std::optional<std::int32_t> LoadPanelPicture(CLoad& load, const std::function<QByteArray()>& encode,
                                             const QString& channel, const JobReport& report,
                                             std::stop_token stop = {});

// What a firmware update on each device of a run checks around the load.
struct UpdateOptions
{
    QString expectVersion; // a device that comes back with another version fails
    QString skipIfVersion; // a device already at this version is left as it is
    bool verify = true;    // wait for the device after an activation and read its version
    std::chrono::seconds verifyTimeout{60};
};

// Sends the source (a file or every entry of a package); after an activation waits
// for the device and reads its version (verified update). A device whose activation
// was not confirmed and that came back with its old version fails.
class CFirmwareUpdateJob final : public IDeviceJob
{
public:
    CFirmwareUpdateJob(JobSource source, UpdateOptions options);
    void Run(CDeviceContext& context) const override;

private:
    JobSource m_source;
    UpdateOptions m_options;
};

// Stores a file on the device and has it load the file into the peripheral on the
// channel; fails unless the device reports success.
class CPeripheralLoadJob final : public IDeviceJob
{
public:
    CPeripheralLoadJob(JobSource source, QString channel);
    void Run(CDeviceContext& context) const override;

private:
    JobSource m_source;
    QString m_channel;
};

// The LCD picture job with a picture already converted (one conversion for every
// device); fails unless the device reports success.
class CPanelPictureJob final : public IDeviceJob
{
public:
    CPanelPictureJob(QByteArray gci, QString channel);
    void Run(CDeviceContext& context) const override;

private:
    QByteArray m_gci;
    QString m_channel;
};

class CFactoryResetJob final : public IDeviceJob
{
public:
    void Run(CDeviceContext& context) const override;
};

// Asks each device to start (or stop) making itself known, as the discovery dialog's
// Identify and Stop Identify do: the request is broadcast to the destinations like a
// search, the device meant named in it, and no answer is awaited. The devices share
// one discovery socket, bound when the job is made (raises what binding raises).
class CIdentifyJob final : public IDeviceJob
{
public:
    CIdentifyJob(QStringList destinations, bool start);
    ~CIdentifyJob() override;
    void Run(CDeviceContext& context) const override;

private:
    QStringList m_destinations; // before the service that points to it
    bool m_start;
    mutable std::mutex m_lock; // one request at a time on the shared socket
    std::unique_ptr<CDGCMDiscover> m_discover;
};
