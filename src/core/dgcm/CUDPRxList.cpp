/*
 * Passes datagrams from the receiving thread to the searching thread through a bounded queue and
 * an event. Add, TakeFirst and Clear change the event while they still hold Lock, so its state
 * cannot drift from the deque. The lock order is Lock first, then the event's own mutex.
 */
#include "dgcm/CUDPRxList.h"

void CUDPRxList::CEvent::Set()
{
    {
        std::lock_guard guard(m_mutex);
        m_set = true;
    }
    m_cv.notify_all();
}

void CUDPRxList::CEvent::Reset()
{
    std::lock_guard guard(m_mutex);
    m_set = false;
}

bool CUDPRxList::CEvent::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock guard(m_mutex);
    // The predicate keeps a spurious wake-up from ending the wait, and returns at once when the
    // event is already set.
    return m_cv.wait_for(guard, timeout, [this] { return m_set; });
}

CUDPRxList::~CUDPRxList()
{
    Clear();
}

bool CUDPRxList::Add(std::unique_ptr<CUDPRxItem> item)
{
    std::lock_guard guard(Lock);
    if (static_cast<qsizetype>(m_items.size()) >= m_limit)
        return false;
    m_items.push_back(std::move(item));
    Signal.Set();
    return true;
}

std::unique_ptr<CUDPRxItem> CUDPRxList::TakeFirst()
{
    std::lock_guard guard(Lock);
    if (m_items.empty())
        return nullptr;
    auto item = std::move(m_items.front());
    m_items.pop_front();
    if (m_items.empty())
        Signal.Reset();
    return item;
}

void CUDPRxList::Clear()
{
    std::deque<std::unique_ptr<CUDPRxItem>> gone;
    {
        std::lock_guard guard(Lock);
        gone.swap(m_items);
        Signal.Reset();
    }
    // The items are freed after the lock is released.
}

bool CUDPRxList::WaitForData(int milliseconds)
{
    return Signal.Wait(std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds));
}

qsizetype CUDPRxList::Count() const
{
    std::lock_guard guard(Lock);
    return static_cast<qsizetype>(m_items.size());
}

qsizetype CUDPRxList::Limit() const
{
    std::lock_guard guard(Lock);
    return m_limit;
}

// Lowering the limit removes nothing: queued items stay, and Add refuses more until the count
// falls below it.
void CUDPRxList::SetLimit(qsizetype limit)
{
    std::lock_guard guard(Lock);
    m_limit = limit;
}
