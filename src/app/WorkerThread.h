#pragma once

#include <QObject>
#include <QThread>

#include <functional>

// The one long-lived thread on which the window's device work runs (connect and
// properties, discovery search, loads, factory reset), one piece after the other in the
// order posted. A connection belongs to the thread that opened it, so everything done
// with one device happens here.
class WorkerThread
{
public:
    WorkerThread();
    // Runs what was posted before, then ends the thread.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs work on the thread after everything posted before it.
    void Post(std::function<void()> work);
    // Returns once everything posted before has run.
    void Flush();

    QThread* Thread() { return &m_thread; }

private:
    QThread m_thread;
    QObject* m_context; // lives on m_thread
};
