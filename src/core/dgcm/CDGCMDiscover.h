#pragma once

#include "dgcm/CDGCM.h"
#include "dgcm/CUDPRxList.h"

#include <QByteArray>
#include <QSet>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CUDPServer;

// DGCM over UDP on the local network: requests go as datagrams to port 22266 of every
// destination (or by limited broadcast), and datagrams from port 22266 are queued as
// replies while a search accepts them. Also runs the discovery search and the identify
// requests built on that transport.
class CDGCMDiscover : public CDGCM
{
public:
    // One device that answered a search.
    struct CSearchResult
    {
        QString IP;
        QString MAC;
        QString Detail;
        QString ProductCode;
        QString Name;
        QString FirmwareVersion;
        QString SerialNumber;
    };
    using CSearchResults = std::vector<CSearchResult>;

    static constexpr std::uint16_t DevicePort = 22266;
    static constexpr int MaxAnnouncements = 5;
    // Time between announcements, and the quiet time that ends the collection.
    static constexpr int WaitMilliseconds = 500;

    // Binds the socket and starts its receiving thread. `addresses` (not owned, may be
    // null) must outlive this object; without it, requests go to 255.255.255.255.
    explicit CDGCMDiscover(const QStringList* addresses = nullptr);
    ~CDGCMDiscover() override;

    CDGCMDiscover(const CDGCMDiscover&) = delete;
    CDGCMDiscover& operator=(const CDGCMDiscover&) = delete;

    // Announces "find_all" and collects the "present" answers, in the order taken;
    // no list when no device answered. Answers that repeat a device already listed
    // (the same address and MAC) are left out. A search keeps at most the queue's
    // limit of devices (CUDPRxList::DefaultLimit): under a flood of answers the rest
    // are dropped and SearchWarning says so.
    std::optional<CSearchResults> Search();
    // Empty, or a text for the operator when the last search dropped answers.
    QString SearchWarning() const;
    // Raise CException, sending nothing, when ip is not an IPv4 address in the strict
    // dotted-decimal form (common/Ipv4Address.h).
    void IdentifyIPStart(const QString& ip);
    void IdentifyIPStop(const QString& ip);

    // The port the system chose for this object's socket.
    std::uint16_t LocalPort() const;

    // The text as 7-bit ASCII: every character above 127 becomes '?'.
    static QByteArray ToAscii(const QString& text);
    // Raised, with no operation name in front, when a request cannot be sent.
    static const QString ProbeFailedText;
    // The warning of a search that dropped answers beyond the limit (of devices).
    static QString TooManyAnswersText(qsizetype limit);

protected:
    void SendText(const QString& text) override;
    QString ReceiveText() override;

    bool Accepting() const { return m_accepting.load(std::memory_order_relaxed); }
    void SetAccepting(bool accepting) { m_accepting.store(accepting, std::memory_order_relaxed); }
    CUDPRxList& RxList() { return m_rxList; }

private:
    void Identify(const char* operation, const QString& command, const QString& ip);
    void OnDatagram(const char* data, std::size_t size, std::uint32_t peerAddress, std::uint16_t peerPort);
    void EndSearch();

    CUDPRxList m_rxList;
    std::atomic<bool> m_accepting{false};
    std::atomic<bool> m_dropped{false}; // a datagram found the queue full during this search
    std::mutex m_seenLock;
    // Digests of the datagrams of this search so far, with their senders (at most the
    // queue's limit of them).
    QSet<QByteArray> m_seen;
    QString m_lastPeerIP; // the sender of the text ReceiveText returned last
    QString m_searchWarning;
    const QStringList* m_addresses;
    // Declared last: destroyed first, so its thread is joined before the queue goes.
    std::unique_ptr<CUDPServer> m_udpServer;
};
