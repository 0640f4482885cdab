/*
 * Keeps the state of a running job per device and derives rates, silence and remaining time from
 * it. A front-end passes each event to the CDeviceProgress that CRunProgress::Device returns,
 * after Begin has listed the devices. The events move a device from Queued through Running to
 * Finished and collect timed byte samples; the const methods only compute from what is stored.
 * CRunProgress::Figures goes over the devices and estimates the run's remaining time from those
 * already through.
 */
#include "commission/RunProgress.h"

#include <algorithm>
#include <cmath>

namespace {

// The rate is taken over this much of the transfer's recent past.
constexpr std::chrono::seconds RateWindow{5};
// ... and only once the samples span this much: a first chunk says little.
constexpr std::chrono::milliseconds RateMinimumSpan{500};

double SecondsOf(RunClock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

void CDeviceProgress::Started(int attempt, RunClock::time_point at)
{
    // Only the first try sets the start, so Elapsed covers the retries as well. A retry does clear
    // the stage, percent and samples of the try before it.
    if (m_state == State::Queued)
        m_started = at;
    m_state = State::Running;
    m_attempt = attempt;
    m_stage.reset();
    m_stageInfo = {};
    m_percent = -1;
    m_samples.clear();
    m_lastSign = at;
}

void CDeviceProgress::StageReached(JobStage stage, const StageInfo& info, RunClock::time_point at)
{
    m_stage = stage;
    m_stageInfo = info;
    m_lastSign = at;
    if (stage == JobStage::Sending) {
        // A Sending stage without a name keeps the one already known, while the size is taken over
        // either way.
        if (!info.name.isEmpty())
            m_fileName = info.name;
        m_fileSize = info.size;
    }
}

void CDeviceProgress::FileStarted(const QString& name, qint64 size, RunClock::time_point at)
{
    m_fileName = name;
    m_fileSize = size;
    // Samples of two files must not mix: their byte counts start afresh, and the rate would be
    // wrong.
    m_percent = -1;
    m_samples.clear();
    m_lastSign = at;
}

void CDeviceProgress::ProgressMade(int percent, RunClock::time_point at)
{
    m_lastSign = at;
    // Compared before the new value is stored. A drop, such as 100 to 0, would otherwise give
    // fewer bytes than the oldest sample and a negative rate.
    if (percent < m_percent) // a new file begins at 0
        m_samples.clear();
    m_percent = std::clamp(percent, 0, 100);
    // Without a size the percent is still shown, but no bytes can be worked out, so there is no
    // rate either.
    if (m_fileSize < 0)
        return;
    // Multiplied before dividing, to keep the precision in whole numbers: 250,000 bytes at 37
    // percent are 92,500.
    m_samples.push_back({at, m_fileSize * m_percent / 100});
    // Drops the oldest sample while the next one alone still covers the window. With samples at 0,
    // 2, 4, 6 and 8 s, the one at 0 goes and the one at 2 stays. Two always remain, so chunks more
    // than 5 s apart still give a rate.
    while (m_samples.size() > 2 && at - m_samples[1].at >= RateWindow)
        m_samples.pop_front();
}

void CDeviceProgress::Answered(RunClock::time_point at)
{
    m_lastSign = at;
}

void CDeviceProgress::Finished(const DeviceResult& result, RunClock::time_point at)
{
    // A device can end without having started; its elapsed time is then zero.
    if (m_state == State::Queued)
        m_started = at;
    m_state = State::Finished;
    m_ended = at;
    m_result = result;
    m_samples.clear();
}

std::optional<double> CDeviceProgress::BytesPerSecond() const
{
    if (m_state != State::Running || m_samples.size() < 2)
        return std::nullopt;
    const Sample& first = m_samples.front();
    const Sample& last = m_samples.back();
    // Also keeps the divisor below away from zero when two samples carry the same time.
    if (last.at - first.at < RateMinimumSpan)
        return std::nullopt;
    return double(last.bytes - first.bytes) / SecondsOf(last.at - first.at);
}

std::optional<std::chrono::seconds> CDeviceProgress::FileTimeLeft() const
{
    const std::optional<double> rate = BytesPerSecond();
    // A stalled transfer has a rate of 0 and no meaningful time left, so none is given.
    if (!rate || *rate <= 0 || m_samples.empty())
        return std::nullopt;
    // Counted from the last sample, not from now: 400,000 bytes left at 50,000 a second are 8 s
    // until the next progress event. Parts of a second are rounded up.
    const double left = double(m_fileSize - m_samples.back().bytes) / *rate;
    return std::chrono::seconds(qint64(std::ceil(std::max(0.0, left))));
}

int CDeviceProgress::SilentSeconds(RunClock::time_point now) const
{
    if (m_state != State::Running)
        return 0;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastSign);
    // Before its first stage the job is opening its connection.
    const auto silent = SilenceToShow(m_stage.value_or(JobStage::Connecting), m_percent, since);
    return int(std::chrono::duration_cast<std::chrono::seconds>(silent).count());
}

std::chrono::milliseconds CDeviceProgress::Elapsed(RunClock::time_point now) const
{
    if (m_state == State::Queued)
        return std::chrono::milliseconds(0);
    const RunClock::time_point end = m_state == State::Finished ? m_ended : now;
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - m_started);
}

void CRunProgress::Begin(const QStringList& devices, int parallel)
{
    m_devices.clear();
    // An address listed twice gets one entry and counts once in the figures.
    for (const QString& d : devices)
        m_devices.insert(d, CDeviceProgress());
    // At least 1, because Figures uses it as the upper bound of a clamp whose lower bound is 1.
    m_parallel = std::max(1, parallel);
}

CDeviceProgress* CRunProgress::Device(const QString& device)
{
    // The pointer leads into the hash, so it must not be kept across a call of Begin.
    const auto it = m_devices.find(device);
    return it == m_devices.end() ? nullptr : &*it;
}

const CDeviceProgress* CRunProgress::Device(const QString& device) const
{
    const auto it = m_devices.constFind(device);
    return it == m_devices.cend() ? nullptr : &*it;
}

RunFigures CRunProgress::Figures(RunClock::time_point now) const
{
    RunFigures f;
    double ranSeconds = 0;
    int ran = 0;
    QList<double> runningSeconds;
    for (const CDeviceProgress& d : m_devices) {
        switch (d.CurrentState()) {
        case CDeviceProgress::State::Queued: ++f.queued; break;
        case CDeviceProgress::State::Running:
            ++f.running;
            runningSeconds << SecondsOf(d.Elapsed(now));
            break;
        case CDeviceProgress::State::Finished: {
            // Finished stores the result together with the state, so it is present here.
            const DeviceResult& r = *d.Result();
            switch (r.outcome) {
            case DeviceOutcome::Done: ++f.done; break;
            case DeviceOutcome::Failed:
            case DeviceOutcome::TimedOut: ++f.failed; break;
            case DeviceOutcome::Skipped: ++f.skipped; break;
            case DeviceOutcome::Cancelled: ++f.cancelled; break;
            }
            // A device's time counts when its job ran its course: skipped and cancelled
            // devices end early and say nothing of how long the others take.
            if (r.outcome == DeviceOutcome::Done || r.Failed()) {
                ranSeconds += SecondsOf(d.Elapsed(now));
                ++ran;
            }
            break;
        }
        }
    }
    if (f.running + f.queued == 0) {
        f.timeLeft = std::chrono::seconds(0);
        return f;
    }
    if (ran == 0)
        return f;
    // The work still to do at the average device's time, shared by the devices that
    // run at once; never less than what the longest-running device still needs.
    const double each = ranSeconds / ran;
    // Finished devices of 60 and 80 s give 70 s each. Three queued make 210 s; two running for 30
    // and 90 s add 40 and 0, so the work is 250 s. With two lanes that is 125 s.
    double work = f.queued * each;
    double longest = 0;
    for (const double elapsed : runningSeconds) {
        // A device already past the average adds nothing rather than a negative amount.
        const double left = std::max(0.0, each - elapsed);
        work += left;
        longest = std::max(longest, left);
    }
    // No more lanes than devices left: the last one gains nothing from a higher limit.
    const int lanes = std::clamp(f.running + f.queued, 1, m_parallel);
    // With nothing queued and 40 and 1 s left on two lanes, sharing gives 20.5 s, but the longer
    // device still needs 40.
    const double left = std::max(work / lanes, longest);
    f.timeLeft = std::chrono::seconds(qint64(std::ceil(left)));
    return f;
}
