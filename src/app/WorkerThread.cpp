/*
 * Runs functions on one thread by queuing them, in order, to an object living there.
 */
#include "WorkerThread.h"

#include <QSemaphore>

WorkerThread::WorkerThread() : m_context(new QObject)
{
    m_thread.setObjectName(QStringLiteral("ZelkWorker"));
    m_context->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread.start();
}

WorkerThread::~WorkerThread()
{
    // Quitting from the thread itself keeps the order: what was posted runs first.
    QThread* thread = &m_thread;
    Post([thread] { thread->quit(); });
    m_thread.wait();
}

void WorkerThread::Post(std::function<void()> work)
{
    QMetaObject::invokeMethod(m_context, std::move(work), Qt::QueuedConnection);
}

// Must not be called on the worker thread: the release would wait in the queue behind the blocked
// caller.
void WorkerThread::Flush()
{
    QSemaphore done;
    Post([&done] { done.release(); });
    done.acquire();
}
