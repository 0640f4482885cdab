#pragma once

#include "common/JobCallbacks.h"
#include "load/JobWaiter.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

class CZelk;
class QIODevice;

// The load job object of one chosen device: holds its address and the properties read
// when a connection was opened, owns the device control object while a connection is
// open, and runs the jobs (connect, properties, firmware load, peripheral load, factory
// reset). Jobs report only through the JobReport they are given and fail by raising
// CException (or, from the device or a stream, errors of their own kinds).
//
// Each job takes its own stop token. A stop request ends the job promptly: a connect
// or a wait for the device within about 100 ms, a transfer before its next chunk, a
// package before its next entry, the activation wait and the peripheral polling at
// once. The job then closes the connection, does its normal clean-up (marquee off)
// and raises CJobCancelled (common/JobCancelled.h). Nothing of a job's stop sticks to
// the CLoad: the next job runs as if none had been cancelled.
//
// A CLoad and its connection belong to the thread that runs its jobs, one at a time;
// only a job's stop source may be used from another thread.
class CLoad
{
public:
    // Wait after a firmware activation before the operator is told the LED signals.
    static constexpr std::chrono::milliseconds ActivationWait{10000};
    // Wait before each peripheral status query, and the most queries made.
    static constexpr std::chrono::milliseconds PeripheralPollInterval{5000};
    static constexpr int PeripheralPollLimit = 120;

    // The operator message after an activation (OperatorMessageKind::LoadComplete).
    static const QString LoadCompleteText;
    // The question every front-end asks before a factory reset.
    static const QString FactoryResetQuestionText;
    // The transcript line of a job that found its kept connection closed and
    // connects again.
    static const QString KeptConnectionClosedText;

    // No network traffic; the jobs wait on the CLoad's own waiter.
    explicit CLoad(QString ipAddress);
    // The same with the given waiter (not owned), so the waits can be observed.
    CLoad(QString ipAddress, IJobWaiter& waiter);
    ~CLoad();
    CLoad(const CLoad&) = delete;
    CLoad& operator=(const CLoad&) = delete;

    // Opens the connection, or reuses the open one, then reads the properties and
    // unlocks the device. Any failure leaves no connection behind. An open connection
    // that the device has closed meanwhile (the exchange fails with ConnectionLost) is
    // replaced by a new one, once, with the transcript line KeptConnectionClosedText.
    // stage: told Connecting and Unlocking as the connection opens.
    void Connect(std::stop_token stop = {}, const StageCallback& stage = {});
    // Connects when no connection is open, then hands out the properties; the
    // connection stays open.
    void GetProperties(QString& macAddress, QString& productCode, QString& firmwareVersion, std::uint32_t& serialNumber,
                       std::stop_token stop = {});
    // The properties read when the last connection was opened (kept after it closes),
    // for front-ends that report them; empty before any connection. DeviceName is
    // "find_all"'s name item.
    const QString& DeviceName() const { return m_name; }
    const QString& MacAddress() const { return m_macAddress; }
    const QString& ProductCode() const { return m_productCode; }
    const QString& FirmwareVersion() const { return m_firmwareVersion; }
    std::uint32_t SerialNumber() const { return m_serialNumber; }
    // Closes the connection, if one is open.
    void ReleaseDevice();

    // Sends one stream under its target name; returns whether it was a main firmware
    // image. A step of the jobs: needs an open connection, and the running job's stop
    // token applies. Reports the file started with the name as given and the
    // stream's size, then the transfer's progress.
    bool SendStream(QIODevice& stream, const QString& name, const JobReport& report);

    // How a firmware load ended, for front-ends that report more than the transcript.
    enum class FirmwareLoadOutcome
    {
        Stored,           // everything was sent; no main firmware image among it
        Activated,        // a main firmware image was sent and activated
        ExtractionFailed, // a package entry could not be extracted (the operator was told)
    };

    // The firmware load job: a single file, or every entry of a ZIP package; activation
    // when a main firmware image was sent. The stream stays the caller's. Reports
    // progress, files started, transcript lines and operator messages (not the marquee).
    // An empty image to activate (load/EmptySource.h) is refused before anything is
    // sent, or, when it shows only while the package is sent, before the activation
    // (CException of kind EmptyFirmware).
    FirmwareLoadOutcome LoadFirmware(QIODevice& stream, const QString& name, const JobReport& report,
                                     std::stop_token stop = {});
    // After LoadFirmware activated: whether the device answered the activation request
    // with its acceptance. The job goes on either way (the device may restart before
    // it answers); a front-end that verifies the update holds an unconfirmed
    // activation that left the version unchanged against the device.
    bool ActivationConfirmed() const { return m_activationConfirmed; }

    // The peripheral load job: stores the stream, has the device load it into the
    // peripheral on the channel ("0" to "3", checked by the caller) and polls the result.
    // Returns the device's final result code (1 to 8), or nothing after the timeout;
    // either way the outcome has been reported as a transcript line. Reports
    // everything but operator messages. An empty file is refused before anything is
    // sent (kind EmptyFirmware).
    std::optional<std::int32_t> LoadPeripheral(QIODevice& stream, const QString& channel, const QString& name,
                                               const JobReport& report, std::stop_token stop = {});

    // The factory reset job; reports transcript lines only.
    void FactoryReset(const JobReport& report, std::stop_token stop = {});

    // The transcript line of a final peripheral result code (1 to 8); none for a code
    // that means the load is still running.
    static std::optional<QString> PeripheralResultLine(std::int32_t code);

    bool IsConnected() const { return m_device != nullptr; }
    const QString& IpAddress() const { return m_ipAddress; }

private:
    // Runs a job's steps with the device watching the job's stop token; a cancelled
    // job closes the connection before CJobCancelled leaves.
    // The device tells the job's diagnostic what it put up with while the job runs.
    template <typename Steps>
    auto RunJob(const std::stop_token& stop, const JobReport& report, Steps&& steps);
    // Connect's steps, within a job.
    void ConnectDevice(const std::stop_token& stop);
    // Opens the channel unless one is open, then reads the properties and unlocks.
    void OpenAndUnlock(const std::stop_token& stop);
    // Waits on the job's thread; a stop request ends the wait (CJobCancelled).
    void DelayWithMessages(std::chrono::milliseconds duration, const std::stop_token& stop);
    CZelk& Device();

    std::unique_ptr<CZelk> m_device;
    QString m_ipAddress;
    QString m_macAddress;
    QString m_name;
    QString m_productCode;
    QString m_firmwareVersion;
    std::uint32_t m_serialNumber = 0xFFFFFFFFu;
    TranscriptCallback m_diagnostic; // of the job running
    const JobReport* m_report;       // of the job running (never null)
    bool m_activationConfirmed = false;
    bool m_emptyImageSent = false; // the last main firmware image sent was empty

    std::unique_ptr<CJobWaiter> m_ownWaiter;
    IJobWaiter* m_waiter;
};
