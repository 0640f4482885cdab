#include "commission/VerifiedUpdate.h"

#include "common/CException.h"

#include <QScopeGuard>

namespace {

void Transcript(const JobReport& report, const QString& line)
{
    if (report.transcript)
        report.transcript(line);
}

void Verifying(const JobReport& report, int attempt)
{
    if (!report.stage)
        return;
    StageInfo info;
    info.attempt = attempt;
    report.stage(JobStage::Verifying, info);
}

DeviceProperties VerifyRestart(const QString& device, const QString& before, bool confirmed, const JobReport& report,
                               const std::stop_token& stop, const RestartWait& wait)
{
    int tries = 0;
    Verifying(report, tries);
    DeviceProperties after;
    {
        if (report.marquee)
            report.marquee(true);
        const auto marqueeOff = qScopeGuard([&report] {
            if (report.marquee)
                report.marquee(false);
        });
        try {
            after = WaitForDeviceAfterRestart(device, wait.limit, stop, wait.interval,
                                              [&](std::chrono::milliseconds) { Verifying(report, ++tries); });
        } catch (const CException& e) {
            if (e.Kind() == ErrorKind::NotBackAfterRestart)
                Transcript(report, NotBackAfterRestartLine(device, wait.limit));
            throw;
        }
    }
    Transcript(report, BackAfterRestartLine(device, before, after.firmwareVersion));
    ThrowUnlessActivationTookEffect(before, after.firmwareVersion, confirmed);
    return after;
}

} // namespace

VerifiedLoad LoadFirmwareVerified(CLoad& load, QIODevice& stream, const QString& name, const JobReport& report,
                                  std::stop_token stop, RestartWait wait)
{
    VerifiedLoad result;
    // The end-of-update message is the job's last step before its last line; the
    // device is tried once the operator has read it.
    JobReport job = report;
    job.operatorMessage = [&](OperatorMessageKind kind, const QString& text) {
        if (report.operatorMessage)
            report.operatorMessage(kind, text);
        if (kind != OperatorMessageKind::LoadComplete)
            return;
        result.versionBefore = load.FirmwareVersion();
        result.after =
            VerifyRestart(load.IpAddress(), result.versionBefore, load.ActivationConfirmed(), report, stop, wait);
    };
    result.outcome = load.LoadFirmware(stream, name, job, stop);
    return result;
}

QString BackAfterRestartLine(const QString& device, const QString& before, const QString& after)
{
    if (after == before)
        return QStringLiteral("Zelk %1 is back with the same firmware %2.").arg(device, after);
    return QStringLiteral("Zelk %1 is back with firmware %2 (was %3).").arg(device, after, before);
}

QString NotBackAfterRestartLine(const QString& device, std::chrono::milliseconds limit)
{
    return QStringLiteral("Zelk %1 did not answer within %2 s: check its LEDs and power.")
        .arg(device)
        .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}
