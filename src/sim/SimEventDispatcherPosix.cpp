#include "SimEventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// epoll events that wake each notifier type (read, write, exception), as Qt's
// poll-based loop reads them.
constexpr std::uint32_t Wakes[3] = {EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                                    EPOLLPRI | EPOLLHUP | EPOLLERR};
constexpr std::uint32_t Wants[3] = {EPOLLIN | EPOLLRDHUP, EPOLLOUT, EPOLLPRI};

} // namespace

SimEventDispatcher::SimEventDispatcher()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wakeFd < 0)
        qFatal("zelk-sim: cannot set up the event loop");
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = m_wakeFd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &e);
}

SimEventDispatcher::~SimEventDispatcher()
{
    ::close(m_wakeFd);
    ::close(m_epoll);
}

void SimEventDispatcher::UpdateWatch(int fd, const Watch& watch, bool known)
{
    epoll_event e{};
    e.data.fd = fd;
    for (int t = 0; t < 3; ++t)
        if (watch.Notifiers[t])
            e.events |= Wants[t];
    if (e.events == 0) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        m_watches.erase(fd);
        return;
    }
    // A descriptor closed without its notifiers unregistered has left the set.
    if (!known || ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &e) != 0)
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e);
}

void SimEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    const auto it = m_watches.find(fd);
    const bool known = it != m_watches.end();
    Watch& watch = m_watches[fd];
    watch.Notifiers[int(notifier->type())] = notifier;
    UpdateWatch(fd, watch, known);
}

void SimEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    const auto it = m_watches.find(fd);
    if (it == m_watches.end() || it->second.Notifiers[int(notifier->type())] != notifier)
        return;
    it->second.Notifiers[int(notifier->type())] = nullptr;
    UpdateWatch(fd, it->second, true);
}

void SimEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object)
{
    m_timers.push_back({timerId, interval, timerType, object, Clock::now() + std::chrono::milliseconds(interval)});
}

bool SimEventDispatcher::unregisterTimer(int timerId)
{
    const auto it = std::find_if(m_timers.begin(), m_timers.end(), [&](const Timer& t) { return t.Id == timerId; });
    if (it == m_timers.end())
        return false;
    m_timers.erase(it);
    return true;
}

bool SimEventDispatcher::unregisterTimers(QObject* object)
{
    const auto before = m_timers.size();
    std::erase_if(m_timers, [&](const Timer& t) { return t.Object == object; });
    return m_timers.size() != before;
}

QList<QAbstractEventDispatcher::TimerInfo> SimEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (const Timer& t : m_timers)
        if (t.Object == object)
            list.append(TimerInfo(t.Id, int(t.Interval), t.Type));
    return list;
}

int SimEventDispatcher::remainingTime(int timerId)
{
    for (const Timer& t : m_timers)
        if (t.Id == timerId)
            return int(std::max<qint64>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(t.Due - Clock::now()).count()));
    return -1;
}

void SimEventDispatcher::wakeUp()
{
    if (!m_woken.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(m_wakeFd, &one, sizeof one);
    }
}

void SimEventDispatcher::interrupt()
{
    m_interrupted.store(true);
    wakeUp();
}

bool SimEventDispatcher::ActivateTimers()
{
    if (m_timers.empty())
        return false;
    const auto now = Clock::now();
    // Each timer due now fires once; a timer may stop others or start new ones.
    std::vector<int> due;
    for (const Timer& t : m_timers)
        if (t.Due <= now)
            due.push_back(t.Id);
    for (const int id : due) {
        const auto it = std::find_if(m_timers.begin(), m_timers.end(), [&](const Timer& t) { return t.Id == id; });
        if (it == m_timers.end())
            continue;
        it->Due = now + std::chrono::milliseconds(it->Interval);
        QObject* const object = it->Object;
        QTimerEvent e(id);
        QCoreApplication::sendEvent(object, &e);
    }
    return !due.empty();
}

bool SimEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();

    int timeout = -1;
    if (!(flags & QEventLoop::WaitForMoreEvents) || m_interrupted.load()) {
        timeout = 0;
    } else if (!m_timers.empty()) {
        auto next = m_timers.front().Due;
        for (const Timer& t : m_timers)
            next = std::min(next, t.Due);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = int(std::clamp<qint64>(ms, 0, 1 << 30));
    }
    if (timeout != 0)
        emit aboutToBlock();

    epoll_event events[64];
    int n = ::epoll_wait(m_epoll, events, 64, timeout);
    if (n < 0)
        n = 0; // EINTR: a signal's handler has written to its pipe, which wakes us next
    emit awake();

    m_pending.clear();
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == m_wakeFd) {
            std::uint64_t count;
            [[maybe_unused]] const auto r = ::read(m_wakeFd, &count, sizeof count);
            m_woken.store(false);
            continue;
        }
        for (int t = 0; t < 3; ++t)
            if (events[i].events & Wakes[t])
                m_pending.push_back({fd, t});
    }
    bool processed = false;
    if (!(flags & QEventLoop::ExcludeSocketNotifiers)) {
        for (const Pending& p : m_pending) {
            // An earlier notification may have disabled or deleted this notifier.
            const auto it = m_watches.find(p.Fd);
            QSocketNotifier* const notifier = it == m_watches.end() ? nullptr : it->second.Notifiers[p.Type];
            if (!notifier)
                continue;
            QEvent e(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &e);
            processed = true;
        }
    }
    if (!(flags & QEventLoop::X11ExcludeTimers) && ActivateTimers())
        processed = true;
    return processed;
}
