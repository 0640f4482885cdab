#include "dgcm/CDGCMDiscover.h"

#include "common/CException.h"
#include "common/Ipv4Address.h"
#include "dgcm/CUDPServer.h"

#include <QCryptographicHash>
#include <QPair>
#include <QSet>

const QString CDGCMDiscover::ProbeFailedText = QStringLiteral("Error during device probe. Looks like the ethernet\r\n"
                                                              "Adaptor was shut down. This normally means the DUT\r\n"
                                                              "was directly connected to the PC, instead of going\r\n"
                                                              "through an Ethernet switch between PC and DUT.");

QString CDGCMDiscover::TooManyAnswersText(qsizetype limit)
{
    return QStringLiteral("More than %1 devices answered the search; only the first %1 are listed.").arg(limit);
}

namespace {

const QString DiscoveryCategory = QStringLiteral("discovery");

} // namespace

CDGCMDiscover::CDGCMDiscover(const QStringList* addresses) : m_addresses(addresses)
{
    CUDPServer::Options options;
    options.Broadcast = true;
    m_udpServer =
        std::make_unique<CUDPServer>(options, [this](const char* data, std::size_t size, std::uint32_t peer,
                                                     std::uint16_t port) { OnDatagram(data, size, peer, port); });
}

CDGCMDiscover::~CDGCMDiscover()
{
    // Closing the gate first makes OnDatagram discard whatever arrives during the teardown.
    SetAccepting(false);
    // No handler may run once the queue is gone.
    m_udpServer.reset();
    m_rxList.Clear();
}

std::uint16_t CDGCMDiscover::LocalPort() const
{
    return m_udpServer->LocalPort();
}

// Each character beyond ASCII becomes one '?': "é" gives one, and so does an emoji stored as a
// surrogate pair. An unpaired surrogate also gives one.
QByteArray CDGCMDiscover::ToAscii(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (u < 0x80) {
            bytes += static_cast<char>(u);
            continue;
        }
        // A character outside the basic plane is one character, written as two UTF-16 units.
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode()))
            ++i;
        bytes += '?';
    }
    return bytes;
}

void CDGCMDiscover::SendText(const QString& text)
{
    const QByteArray payload = ToAscii(text);
    const QStringList limited{QStringLiteral("255.255.255.255")};
    const QStringList& destinations = m_addresses ? *m_addresses : limited;
    for (const QString& destination : destinations) {
        try {
            const auto address = ParseIPv4Address(destination);
            if (!address)
                throw CTransportError(QStringLiteral("Not an IPv4 address: \"%1\"").arg(destination).toStdString());
            m_udpServer->SendTo(*address, DevicePort, payload);
        } catch (const CTransportError&) {
            // Later destinations receive nothing for this request.
            throw CException(ProbeFailedText, std::current_exception());
        }
    }
}

// An empty queue and an empty datagram both yield empty text, which Search takes as the end of the
// answers. The sender is remembered for Search's error message.
QString CDGCMDiscover::ReceiveText()
{
    const auto item = m_rxList.TakeFirst();
    if (!item)
        return {};
    m_lastPeerIP = item->PeerIP;
    return QString::fromUtf8(item->Data);
}

void CDGCMDiscover::OnDatagram(const char* data, std::size_t size, std::uint32_t peerAddress, std::uint16_t peerPort)
{
    if (!Accepting() || peerPort != DevicePort)
        return;
    try {
        // A datagram the same device sent before in this search says nothing new:
        // a flood of copies never fills the queue ahead of the other devices' answers.
        {
            // Kept as a digest: a few bytes a datagram, whatever its size.
            QCryptographicHash hash(QCryptographicHash::Sha256);
            hash.addData(QByteArrayView(reinterpret_cast<const char*>(&peerAddress), sizeof peerAddress));
            hash.addData(QByteArrayView(data, static_cast<qsizetype>(size)));
            QByteArray key = hash.result();
            std::lock_guard guard(m_seenLock);
            if (m_seen.contains(key))
                return;
            if (m_seen.size() < m_rxList.Limit())
                m_seen.insert(std::move(key));
        }
        auto item = std::make_unique<CUDPRxItem>();
        item->Data = QByteArray(data, static_cast<qsizetype>(size));
        item->PeerIP = CUDPServer::IPv4Text(peerAddress);
        if (!m_rxList.Add(std::move(item)))
            m_dropped.store(true, std::memory_order_relaxed);
    } catch (...) {
        // Out of memory on the receiving thread: the datagram is lost like any other drop.
    }
}

void CDGCMDiscover::EndSearch()
{
    SetAccepting(false);
    m_rxList.Clear();
    std::lock_guard guard(m_seenLock);
    m_seen.clear();
}

std::optional<CDGCMDiscover::CSearchResults> CDGCMDiscover::Search()
{
    // Every way out leaves Accepting false and the queue empty.
    struct EndGuard
    {
        CDGCMDiscover* self;
        ~EndGuard() { self->EndSearch(); }
    } guard{this};

    m_searchWarning.clear();
    m_dropped.store(false, std::memory_order_relaxed);
    {
        std::lock_guard guard(m_seenLock);
        m_seen.clear();
    }
    SetAccepting(true);
    m_rxList.Clear();

    bool answered = false;
    for (int i = 0; i < MaxAnnouncements && !answered; ++i) {
        SendRequest(DiscoveryCategory, QStringLiteral("find_all"));
        answered = m_rxList.WaitForData(WaitMilliseconds);
    }
    if (!answered)
        return std::nullopt;

    const qsizetype limit = m_rxList.Limit();
    CSearchResults results;
    // A device that answers again (once per adapter that reached it, or in a flood)
    // is listed once: answers with an address and a MAC already listed are left out,
    // and the limit counts devices, not answers.
    QSet<QPair<QString, QString>> listed;
    bool more = true;
    do {
        const QString text = ReceiveText();
        if (text.isEmpty()) {
            more = false;
            break;
        }
        std::unique_ptr<CDGCM_Reply> reply;
        try {
            reply = ParseAnswer(text);
            if (reply->Cmd != QLatin1String("present") || reply->Data.size() != 10)
                throw CException(QStringLiteral("CDGCMDiscover::Search: Incorrect discovery answer."),
                                 ErrorKind::BadReply);
        } catch (const CException& e) {
            // The text stays the operator's; the cause names the device to look at. The
            // kind stays the answer's.
            throw CException(e.Message(),
                             std::make_exception_ptr(CException(
                                 QStringLiteral("The answer came from %1.").arg(m_lastPeerIP), e.Cause(), e.Kind())),
                             e.Kind());
        }
        const QStringList& d = reply->Data;
        if (!listed.contains({d[2], d[0]})) {
            listed.insert({d[2], d[0]});
            results.push_back(CSearchResult{d[2], d[0], d[1], d[6], d[9], d[7], d[8]});
        }
        more = m_rxList.WaitForData(WaitMilliseconds);
    } while (more && static_cast<qsizetype>(results.size()) < limit);

    if (more || m_dropped.load(std::memory_order_relaxed))
        m_searchWarning = TooManyAnswersText(limit);
    if (results.empty())
        return std::nullopt;
    return results;
}

QString CDGCMDiscover::SearchWarning() const
{
    return m_searchWarning;
}

void CDGCMDiscover::IdentifyIPStart(const QString& ip)
{
    Identify("IdentifyIPStart", QStringLiteral("identify_ip_start"), ip);
}

void CDGCMDiscover::IdentifyIPStop(const QString& ip)
{
    Identify("IdentifyIPStop", QStringLiteral("identify_ip_stop"), ip);
}

void CDGCMDiscover::Identify(const char* operation, const QString& command, const QString& ip)
{
    SetAccepting(false);
    // The device compares the text with its own address: a text that other readers
    // take for another address is refused, and nothing is sent for it.
    if (!IsIPv4Address(ip))
        throw CException(
            QStringLiteral("CDGCMDiscover::%1: Not an IPv4 address: \"%2\"").arg(QLatin1String(operation), ip));
    SendRequest(DiscoveryCategory, command, QStringList{ip});
}
