/*
 * Follows one job from its reports and answers two questions: what it has done to the device, and
 * what it is waiting for. Stage, Progress and FileStarted each renew the time of the last sign of
 * life, and the first two also set the flags that LeftWith reads. Wait compares the clock with
 * that time or with the start of the stage. Start must come before the reports, as it clears
 * everything; NextTry keeps what earlier tries did to the device.
 */
#include "commission/JobWatch.h"

#include "load/CLoad.h"

#include <algorithm>

using std::chrono::duration_cast;
using std::chrono::milliseconds;

milliseconds SilenceToShow(JobStage stage, int percent, milliseconds sinceLastSign)
{
    milliseconds silent{0};
    switch (stage) {
    case JobStage::Connecting:
    case JobStage::Unlocking:
    case JobStage::ReadingVersion:
    case JobStage::Activating:
    case JobStage::LoadingPeripheral:
    case JobStage::Resetting: silent = sinceLastSign; break;
    case JobStage::Sending:
        // Percent is -1 until the first progress report, so silence counts from the start of a
        // transfer and stops counting at 100.
        if (percent < 100)
            silent = sinceLastSign;
        break;
    case JobStage::PollingPanel:
        // Each status query is reported as it starts and followed by the job's own
        // wait: a report that is late by more than that wait means the query gets no
        // answer.
        if (sinceLastSign >= CLoad::PeripheralPollInterval + SilenceShownAfter)
            silent = sinceLastSign;
        break;
    case JobStage::Sent:
    case JobStage::WaitingForRestart:
    case JobStage::Verifying:
    case JobStage::Done:
    case JobStage::RetryWait: break;
    }
    // The limit itself is shown: 2999 ms gives zero, 3000 ms gives 3000.
    return silent >= SilenceShownAfter ? silent : milliseconds(0);
}

CJobWatch::CJobWatch(std::function<Clock::time_point()> now) : m_now(std::move(now)) {}

void CJobWatch::Start()
{
    *this = CJobWatch(std::move(m_now));
    m_started = true;
    m_running = true;
    m_stage = JobStage::Connecting;
    m_stageSince = m_lastReport = m_now();
}

void CJobWatch::NextTry()
{
    // Must run before m_sending is cleared, or a file cut off by the last try would be forgotten.
    m_partialLeft = m_partialLeft || m_sending;
    m_sending = false;
    m_percent = -1;
    m_running = true;
    m_stage = JobStage::Connecting;
    m_stageSince = m_lastReport = m_now();
}

void CJobWatch::Stage(JobStage stage, const StageInfo&)
{
    m_lastReport = m_now();
    // A repeated report of the same stage keeps its start time, so the countdown in Wait does not
    // begin again.
    if (stage != m_stage)
        m_stageSince = m_lastReport;
    m_stage = stage;
    switch (stage) {
    case JobStage::Sending:
        m_sending = true;
        m_percent = -1;
        break;
    case JobStage::Sent: m_sending = false; break;
    case JobStage::Activating: m_activationRequested = true; break;
    case JobStage::LoadingPeripheral: m_peripheralRequested = true; break;
    case JobStage::Resetting: m_resetRequested = true; break;
    default: break;
    }
}

void CJobWatch::Progress(int percent)
{
    m_lastReport = m_now();
    m_percent = percent;
    // A file is stored once its last block is acknowledged.
    if (m_sending && percent >= 100) {
        m_sending = false;
        // A whole file replaces the part an earlier try left behind.
        m_partialLeft = false;
        m_fileStored = true;
    }
}

void CJobWatch::FileStarted()
{
    m_lastReport = m_now();
}

void CJobWatch::End()
{
    m_running = false;
}

DeviceLeftWith CJobWatch::LeftWith() const
{
    // Checked from the most done to the least, so the first match wins: a stored file followed by
    // an activation request gives ActivationRequested.
    if (!m_started)
        return DeviceLeftWith::NotStarted;
    if (m_resetRequested)
        return DeviceLeftWith::ResetRequested;
    if (m_peripheralRequested)
        return DeviceLeftWith::PeripheralLoadRequested;
    if (m_activationRequested)
        return DeviceLeftWith::ActivationRequested;
    if (m_sending || m_partialLeft)
        return DeviceLeftWith::PartialFile;
    if (m_fileStored)
        return DeviceLeftWith::FilesStored;
    return DeviceLeftWith::NothingStored;
}

CJobWatch::Waiting CJobWatch::Wait() const
{
    if (!m_running)
        return {};
    const auto now = m_now();
    const qint64 sinceReport = duration_cast<milliseconds>(now - m_lastReport).count();
    const qint64 inStage = duration_cast<milliseconds>(now - m_stageSince).count();
    switch (m_stage) {
    case JobStage::WaitingForRestart: {
        // Rounded up, so the countdown shows 0 only when the wait is over: 1500 ms left gives 2, 1
        // ms gives 1. An overrun is held at zero.
        const qint64 left = std::max<qint64>(CLoad::ActivationWait.count() - inStage, 0);
        return {WaitKind::ActivationWait, (left + 999) / 1000};
    }
    case JobStage::Verifying: return {WaitKind::DeviceRestart, inStage / 1000};
    default: break;
    }
    const qint64 silent = SilenceToShow(m_stage, m_percent, milliseconds(sinceReport)).count();
    if (silent > 0)
        return {WaitKind::DeviceSilent, silent / 1000};
    return {};
}
