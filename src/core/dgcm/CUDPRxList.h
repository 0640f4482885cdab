#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

// One datagram received from a device.
struct CUDPRxItem
{
    QByteArray Data; // the payload as received
    QString PeerIP;  // the sender's IPv4 address, dotted decimal
};

// The queue of received datagrams between the socket's receiving thread (which only
// adds) and the thread running a search (which waits, takes and clears).
//
// Lock guards the list and is held only for the list operations themselves. Signal is
// a separate manual-reset event that is set exactly while the list holds an item, so a
// waiter sleeps on the event without ever holding Lock.
//
// The list is bounded: a flood of datagrams cannot take the program's memory. An
// item added while the list holds `limit` items is dropped.
class CUDPRxList
{
public:
    static constexpr qsizetype DefaultLimit = 16384;

    explicit CUDPRxList(qsizetype limit = DefaultLimit) : m_limit(limit) {}
    ~CUDPRxList();

    CUDPRxList(const CUDPRxList&) = delete;
    CUDPRxList& operator=(const CUDPRxList&) = delete;

    // Appends the item; false (the item dropped) when the list is full.
    bool Add(std::unique_ptr<CUDPRxItem> item);
    // The oldest item, or null when the list is empty.
    std::unique_ptr<CUDPRxItem> TakeFirst();
    void Clear();
    // True as soon as the list holds an item (at once if it already does); false when
    // the time passed without one. Consumes nothing.
    bool WaitForData(int milliseconds);

    qsizetype Count() const;
    qsizetype Limit() const;
    void SetLimit(qsizetype limit);

private:
    // A manual-reset event: Set and Reset change its state, Wait sleeps until it is set.
    class CEvent
    {
    public:
        void Set();
        void Reset();
        bool Wait(std::chrono::milliseconds timeout);

    private:
        std::mutex m_mutex;
        std::condition_variable m_cv;
        bool m_set = false;
    };

    mutable std::mutex Lock;
    CEvent Signal;
    std::deque<std::unique_ptr<CUDPRxItem>> m_items;
    qsizetype m_limit;
};
