#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <chrono>
#include <unordered_map>
#include <vector>

// The simulator's event loop: epoll instead of Qt's poll over every notifier. Qt's
// own loop builds and scans the whole poll set for each event, which costs the
// simulated devices about a microsecond per request, as much as their own work;
// with epoll the wait costs the same whatever else the simulator listens to
// (listening sockets, discovery, the signal pipe). Socket notifiers, timers and
// posted events behave as with Qt's loop; one thread only (the main one).
class SimEventDispatcher : public QAbstractEventDispatcher
{
public:
    SimEventDispatcher();
    ~SimEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

private:
    using Clock = std::chrono::steady_clock;

    // The notifiers of one descriptor, by type (read, write, exception).
    struct Watch
    {
        QSocketNotifier* Notifiers[3] = {nullptr, nullptr, nullptr};
    };
    struct Timer
    {
        int Id;
        qint64 Interval;
        Qt::TimerType Type;
        QObject* Object;
        Clock::time_point Due;
    };

    void UpdateWatch(int fd, const Watch& watch, bool known);
    bool ActivateTimers();

    int m_epoll = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_woken{false};
    std::atomic<bool> m_interrupted{false};
    std::unordered_map<int, Watch> m_watches;
    std::vector<Timer> m_timers;
    struct Pending
    {
        int Fd;
        int Type;
    };
    std::vector<Pending> m_pending; // notifications of one wait, reused
};
