/*
 * Turns the callbacks of a run into RunEvent records and hands them over in batches. The callbacks
 * other than Progress fill in an event stamped with the current time and append it through Push.
 * Progress works on the queue itself, because it may overwrite its device's last report in place.
 * m_lastProgress holds positions in m_events, so the two change together under m_lock, and Take
 * empties both at once.
 */
#include "QueuedRunObserver.h"

namespace {

// The time is taken here, on the calling thread, so it tells when the thing happened and not when
// the batch was taken. Fields not set by the caller keep RunEvent's defaults; events of the whole
// run have an empty device.
RunEvent Event(RunEvent::Kind kind, const QString& device = {})
{
    RunEvent e;
    e.kind = kind;
    e.at = RunClock::now();
    e.device = device;
    return e;
}

} // namespace

std::vector<RunEvent> CQueuedRunObserver::Take()
{
    std::vector<RunEvent> taken;
    const std::lock_guard guard(m_lock);
    // The swap keeps the lock short: no event is copied, and the queue is left empty for the next
    // batch.
    taken.swap(m_events);
    // The positions pointed into the batch just taken. Kept, they would make the next Progress
    // write past the end of the new, empty queue.
    m_lastProgress.clear();
    return taken;
}

void CQueuedRunObserver::Push(RunEvent event)
{
    const std::lock_guard guard(m_lock);
    // Another event of the device ends its series of progress reports, so the next report is
    // appended after it. Reports 10 and 11, a Stage, then 12 are kept as 11, Stage, 12.
    if (!event.device.isEmpty())
        m_lastProgress.remove(event.device);
    m_events.push_back(std::move(event));
}

void CQueuedRunObserver::RunStarted(const QStringList& devices)
{
    RunEvent e = Event(RunEvent::Kind::RunStarted);
    e.devices = devices;
    Push(std::move(e));
}

void CQueuedRunObserver::DeviceStarted(const QString& device, int attempt)
{
    RunEvent e = Event(RunEvent::Kind::DeviceStarted, device);
    e.number = attempt;
    Push(std::move(e));
}

void CQueuedRunObserver::Stage(const QString& device, JobStage stage, const StageInfo& info)
{
    RunEvent e = Event(RunEvent::Kind::Stage, device);
    e.stage = stage;
    e.info = info;
    Push(std::move(e));
}

void CQueuedRunObserver::Progress(const QString& device, int percent)
{
    const RunClock::time_point at = RunClock::now();
    const std::lock_guard guard(m_lock);
    // The device's latest event is a progress report: this one replaces it.
    if (const auto it = m_lastProgress.constFind(device); it != m_lastProgress.cend()) {
        // The position is still right because m_events only grows between two calls of Take. The
        // report keeps its place in the queue but gets the newer time.
        RunEvent& last = m_events[*it];
        last.number = percent;
        last.at = at;
        return;
    }
    RunEvent e = Event(RunEvent::Kind::Progress, device);
    e.at = at;
    e.number = percent;
    m_events.push_back(std::move(e));
    m_lastProgress.insert(device, m_events.size() - 1);
}

void CQueuedRunObserver::Marquee(const QString& device, bool on)
{
    RunEvent e = Event(RunEvent::Kind::Marquee, device);
    e.number = on ? 1 : 0;
    Push(std::move(e));
}

void CQueuedRunObserver::FileStarted(const QString& device, const QString& name, qint64 size)
{
    RunEvent e = Event(RunEvent::Kind::FileStarted, device);
    e.text = name;
    e.size = size;
    Push(std::move(e));
}

void CQueuedRunObserver::Transcript(const QString& device, const QString& line)
{
    RunEvent e = Event(RunEvent::Kind::Transcript, device);
    e.text = line;
    Push(std::move(e));
}

void CQueuedRunObserver::Diagnostic(const QString& device, const QString& line)
{
    RunEvent e = Event(RunEvent::Kind::Diagnostic, device);
    e.text = line;
    Push(std::move(e));
}

void CQueuedRunObserver::OperatorMessage(const QString& device, OperatorMessageKind kind, const QString& text)
{
    RunEvent e = Event(RunEvent::Kind::OperatorMessage, device);
    e.messageKind = kind;
    e.text = text;
    Push(std::move(e));
}

void CQueuedRunObserver::Retrying(const QString& device, int attempt, std::chrono::milliseconds delay,
                                  const DeviceResult& failure)
{
    RunEvent e = Event(RunEvent::Kind::Retrying, device);
    e.number = attempt;
    e.delay = delay;
    e.result = failure;
    Push(std::move(e));
}

void CQueuedRunObserver::Verified(const QString& device, const QString& before, const QString& after)
{
    RunEvent e = Event(RunEvent::Kind::Verified, device);
    e.text = before;
    e.after = after;
    Push(std::move(e));
}

void CQueuedRunObserver::DeviceFinished(const DeviceResult& result)
{
    RunEvent e = Event(RunEvent::Kind::DeviceFinished, result.device);
    e.result = result;
    Push(std::move(e));
}

void CQueuedRunObserver::RunFinished(const QList<DeviceResult>& results)
{
    RunEvent e = Event(RunEvent::Kind::RunFinished);
    e.results = results;
    Push(std::move(e));
}
