#include "load/CLoad.h"

#include "common/CException.h"
#include "common/JobCancelled.h"
#include "device/CZelk.h"
#include "load/EmptySource.h"
#include "load/FileKinds.h"
#include "load/PackageWalk.h"

#include <QIODevice>
#include <QScopeGuard>

#include <utility>

namespace {

// An empty callback means that the caller wants no transcript.
void Report(const TranscriptCallback& transcript, const QString& line)
{
    if (transcript)
        transcript(line);
}

void SetMarquee(const MarqueeCallback& marquee, bool on)
{
    if (marquee)
        marquee(on);
}

void Stage(const JobReport& report, JobStage stage, const StageInfo& info = {})
{
    if (report.stage)
        report.stage(stage, info);
}

const JobReport NoReport;

StageInfo PollStage(int attempt)
{
    StageInfo info;
    info.attempt = attempt;
    return info;
}

} // namespace

const QString CLoad::LoadCompleteText =
    QStringLiteral("Load Complete.\n\nWhen the RED LED is ON SOLID, or BLINKING EVERY 1-5 seconds\n"
                   "and the GREEN LED is blinking about once / second\nTHEN it is OK to power off.\n");

const QString CLoad::KeptConnectionClosedText =
    QStringLiteral("The Zelk had closed the connection kept since it was chosen: connecting again.");

const QString CLoad::FactoryResetQuestionText =
    QStringLiteral("This will ask the Zelk to change ALL of its\nsettings to their out-of-the-box factory defaults.\n\n"
                   "This includes resetting the IP address to DHCP,\nclearing the Xi Extended Address, and clearing\n"
                   "the device name.\n\nDo you really want to do this?");

CLoad::CLoad(QString ipAddress)
    : m_ipAddress(std::move(ipAddress)), m_report(&NoReport), m_ownWaiter(std::make_unique<CJobWaiter>()),
      m_waiter(m_ownWaiter.get())
{}

CLoad::CLoad(QString ipAddress, IJobWaiter& waiter)
    : m_ipAddress(std::move(ipAddress)), m_report(&NoReport), m_waiter(&waiter)
{}

CLoad::~CLoad() = default;

template <typename Steps>
auto CLoad::RunJob(const std::stop_token& stop, const JobReport& report, Steps&& steps)
{
    // The device watches this job's stop token while the job runs, and none after it;
    // the same for the job's diagnostic and its stages.
    m_report = &report;
    m_diagnostic = report.diagnostic;
    if (m_device) {
        m_device->SetStopToken(stop);
        m_device->SetDiagnostic(report.diagnostic);
    }
    const auto unwatch = qScopeGuard([this] {
        m_report = &NoReport;
        m_diagnostic = {};
        if (m_device) {
            m_device->SetStopToken({});
            m_device->SetDiagnostic({});
        }
    });
    try {
        return steps();
    } catch (const CJobCancelled&) {
        // A cancelled exchange leaves the channel out of step: the next job reconnects.
        ReleaseDevice();
        throw;
    }
}

void CLoad::Connect(std::stop_token stop, const StageCallback& stage)
{
    JobReport report;
    report.stage = stage;
    RunJob(stop, report, [&] { ConnectDevice(stop); });
}

void CLoad::ConnectDevice(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw CJobCancelled();
    Stage(*m_report, JobStage::Connecting);
    // A connection kept open since an earlier job may have been closed by the device
    // meanwhile: then the exchange fails at once, and a new connection is tried once.
    const bool kept = m_device != nullptr;
    try {
        OpenAndUnlock(stop);
    } catch (...) {
        if (!kept || stop.stop_requested() || KindOf(std::current_exception()) != ErrorKind::ConnectionLost)
            throw;
        Report(m_report->transcript, KeptConnectionClosedText);
        Stage(*m_report, JobStage::Connecting);
        OpenAndUnlock(stop);
    }
}

void CLoad::OpenAndUnlock(const std::stop_token& stop)
{
    // A failure to open the channel leaves here unchanged, with no device.
    if (!m_device) {
        m_device = std::make_unique<CZelk>(m_ipAddress, stop);
        m_device->SetDiagnostic(m_diagnostic);
    }
    try {
        QString mac, productCode, firmwareVersion, name;
        std::uint32_t serialNumber = 0xFFFFFFFFu;
        m_device->GetProperties(mac, productCode, firmwareVersion, serialNumber, &name);
        Stage(*m_report, JobStage::Unlocking);
        m_device->Unlock(mac);
        m_macAddress = mac;
        m_name = name;
        m_productCode = productCode;
        m_firmwareVersion = firmwareVersion;
        m_serialNumber = serialNumber;
    } catch (const CException& e) {
        ReleaseDevice();
        throw CException(QStringLiteral("CLoad: Could not initialise connection to Zelk:\r\n") + e.Message(),
                         std::current_exception());
    } catch (...) {
        // Whatever else ends the exchange (a failed send, a cancel) leaves no
        // half-open device behind either.
        ReleaseDevice();
        throw;
    }
}

void CLoad::GetProperties(QString& macAddress, QString& productCode, QString& firmwareVersion,
                          std::uint32_t& serialNumber, std::stop_token stop)
{
    RunJob(stop, NoReport, [&] {
        if (!m_device)
            ConnectDevice(stop);
    });
    macAddress = m_macAddress;
    productCode = m_productCode;
    firmwareVersion = m_firmwareVersion;
    serialNumber = m_serialNumber;
}

void CLoad::ReleaseDevice()
{
    m_device.reset();
}

CZelk& CLoad::Device()
{
    if (!m_device)
        throw CException(QStringLiteral("CLoad: No connection to Zelk is open."));
    return *m_device;
}

bool CLoad::SendStream(QIODevice& stream, const QString& name, const JobReport& report)
{
    const TargetName target = TargetNameFor(name);
    if (!target.Send)
        return false;
    CZelk& device = Device();
    const qint64 size = stream.isSequential() ? -1 : stream.size();
    Stage(report, JobStage::Sending, StageInfo{name, size});
    if (report.fileStarted)
        report.fileStarted(name, size);
    if (target.IsMainFirmware) {
        Report(report.transcript, QStringLiteral("(This is an Zelk firmware update.)"));
        m_emptyImageSent = size == 0;
    }
    try {
        device.SendFile(stream, target.Name, report.progress);
    } catch (const CException& e) {
        throw CException(QStringLiteral("CLoad: Error sending stream to Zelk:\r\n") + e.Message(),
                         std::current_exception());
    }
    return target.IsMainFirmware;
}

CLoad::FirmwareLoadOutcome CLoad::LoadFirmware(QIODevice& stream, const QString& name, const JobReport& report,
                                               std::stop_token stop)
{
    return RunJob(stop, report, [&] {
        const TranscriptCallback& transcript = report.transcript;
        m_activationConfirmed = false;
        m_emptyImageSent = false;
        // An empty image would activate whatever the device holds: refused unsent.
        RefuseEmptyActivatedImage(stream, name);
        Report(transcript, QStringLiteral("Load to Zelk starting for: ") + name);
        ConnectDevice(stop);

        bool mainFirmwareSent = false;
        if (IsZipFile(name)) {
            const PackageWalkResult walked = WalkPackage(
                stream,
                [&](QIODevice& entry, const QString& entryName) { return SendStream(entry, entryName, report); },
                transcript, report.operatorMessage, MaxPackageEntrySize, stop);
            // The operator has been shown the reader's message; the job ends quietly and
            // the connection stays open.
            if (walked == PackageWalkResult::ExtractionFailed)
                return FirmwareLoadOutcome::ExtractionFailed;
            mainFirmwareSent = walked == PackageWalkResult::MainFirmware;
        } else {
            mainFirmwareSent = SendStream(stream, name, report);
        }
        Report(transcript, QStringLiteral("File send to Zelk complete."));
        Stage(report, JobStage::Sent);

        // The image the activation would find was empty after all (a package whose
        // directory gave another size): what the device holds is not activated.
        if (mainFirmwareSent && m_emptyImageSent)
            throw CException(EmptyImageNotActivatedText(name), ErrorKind::EmptyFirmware);
        if (mainFirmwareSent) {
            Report(transcript, QStringLiteral("Activating Zelk firmware update."));
            Stage(report, JobStage::Activating);
            m_activationConfirmed = Device().LoadFirmwareUpdate(MainFirmwareTargetName);
        }
        // The device restarts into the new firmware: the connection ends before any waiting.
        ReleaseDevice();
        if (!mainFirmwareSent) {
            Stage(report, JobStage::Done);
            return FirmwareLoadOutcome::Stored;
        }

        Report(transcript, QStringLiteral("Waiting for Zelk..."));
        Stage(report, JobStage::WaitingForRestart);
        DelayWithMessages(ActivationWait, stop);
        if (report.operatorMessage)
            report.operatorMessage(OperatorMessageKind::LoadComplete, LoadCompleteText);
        Report(transcript, QStringLiteral("Zelk Firmware update completed."));
        Stage(report, JobStage::Done);
        return FirmwareLoadOutcome::Activated;
    });
}

std::optional<std::int32_t> CLoad::LoadPeripheral(QIODevice& stream, const QString& channel, const QString& name,
                                                  const JobReport& report, std::stop_token stop)
{
    return RunJob(stop, report, [&] {
        const TranscriptCallback& transcript = report.transcript;
        const MarqueeCallback& marquee = report.marquee;
        // An empty file would have the peripheral load whatever the device holds.
        RefuseEmptyPeripheralFile(stream, name);
        ConnectDevice(stop);
        Report(transcript, QStringLiteral("Sending ") + name);

        // Only the exact upper-case extension marks LCD panel firmware here.
        QString loadName = name;
        if (FileExtension(name) == QLatin1String(".4XE")) {
            loadName = LcdFirmwareTargetName;
            Report(transcript, QStringLiteral("(This is an LCD panel firmware update.)"));
        }
        SendStream(stream, loadName, report);

        SetMarquee(marquee, true);
        std::optional<std::int32_t> result;
        try {
            Report(transcript, QStringLiteral("Starting send of file from Zelk to peripheral."));
            Stage(report, JobStage::LoadingPeripheral);
            Device().LoadPeripheralFirmware(channel, loadName);
            Report(transcript, QStringLiteral("Waiting for transfer to complete."));
            Stage(report, JobStage::PollingPanel, PollStage(0));
            for (int polls = 0;;) {
                DelayWithMessages(PeripheralPollInterval, stop);
                if (++polls > PeripheralPollLimit) {
                    Report(transcript, QStringLiteral("Timeout transfer - looks like a bust"));
                    break;
                }
                Stage(report, JobStage::PollingPanel, PollStage(polls));
                const std::int32_t code = Device().GetPeripheralFirmwareResult();
                if (const std::optional<QString> line = PeripheralResultLine(code)) {
                    Report(transcript, *line);
                    result = code;
                    break;
                }
            }
        } catch (...) {
            SetMarquee(marquee, false);
            throw;
        }
        SetMarquee(marquee, false);
        ReleaseDevice();
        Stage(report, JobStage::Done);
        return result;
    });
}

void CLoad::FactoryReset(const JobReport& report, std::stop_token stop)
{
    RunJob(stop, report, [&] {
        const TranscriptCallback& transcript = report.transcript;
        Report(transcript, QStringLiteral("Connecting to Zelk."));
        ConnectDevice(stop);
        Report(transcript, QStringLiteral("Factory Reset Zelk."));
        Stage(report, JobStage::Resetting);
        Device().ForceFactoryDefaults();
        Report(transcript, QStringLiteral("Factory Reset complete."));
        ReleaseDevice();
        Stage(report, JobStage::Done);
    });
}

// Codes 1 to 8 end the polling in LoadPeripheral; any other, such as 0, gives nullopt and keeps it
// going.
std::optional<QString> CLoad::PeripheralResultLine(std::int32_t code)
{
    switch (code) {
    case 1: return QStringLiteral("Channel has nothing connected");
    case 2: return QStringLiteral("The operation timed out");
    case 3: return QStringLiteral("Factory overrides were stored OK");
    case 4: return QStringLiteral("Serial num was stored OK");
    case 5: return QStringLiteral("Zelk could not open firmware file");
    case 6: return QStringLiteral("Firmware is not compatible");
    case 7: return QStringLiteral("Firmware load was aborted");
    case 8: return QStringLiteral("Update was transmitted successfully");
    default: return std::nullopt;
    }
}

// Both the activation wait and the poll interval pass through here, so a waiter given to the
// constructor controls every pause of a job.
void CLoad::DelayWithMessages(std::chrono::milliseconds duration, const std::stop_token& stop)
{
    m_waiter->Wait(duration, stop);
}
