/*
 * Answers discovery datagrams on behalf of all simulated devices. Listen opens one socket for
 * every address and one for each device, and a notifier on each leads to OnReadable, which empties
 * the socket into Handle. Handle filters and records a request and picks the devices that hear it;
 * Answer then bends each reply as the fault plan says, and SendFrom sends it from that device's
 * socket. Sockets, match counts and devices are tied together by index, so the device list must
 * keep its order and size after Listen, and the fault plan must be set before it.
 */
#include "SimDiscovery.h"

#include "SimDevice.h"
#include "SimNetwork.h"
#include "SimRecord.h"

#include "common/JsonText.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

using SimSocket::AddressText;

SimDiscovery::SimDiscovery(SimNetwork& network, SimRecord& record, std::uint32_t deviceNetwork,
                           std::uint32_t deviceMask, QObject* parent)
    : QObject(parent), m_network(network), m_record(record), m_net(deviceNetwork & deviceMask), m_mask(deviceMask)
{}

SimDiscovery::~SimDiscovery()
{
    // The notifiers go first, since a QSocketNotifier must not watch a descriptor that is already
    // closed. They have no parent, so nothing else deletes them.
    qDeleteAll(m_notifiers);
    if (m_listen != SimSocket::Invalid)
        SimSocket::Close(m_listen);
    for (const SimSocket::Handle s : m_deviceSockets)
        if (s != SimSocket::Invalid)
            SimSocket::Close(s);
}

// Call this before Listen, which sizes the match counts by the number of faults in the plan.
void SimDiscovery::SetFaultPlan(const SimFaultPlan& plan)
{
    m_plan = plan;
}

// The caller keeps the handle and with it the duty to close it; only the notifier is stored here.
// On failure the invalid handle is returned and no notifier is made.
SimSocket::Handle SimDiscovery::Bind(std::uint32_t address, QString& error)
{
    const SimSocket::Handle s = SimSocket::BindDatagram(address, Port, error);
    if (s == SimSocket::Invalid)
        return s;
    auto* notifier = new QSocketNotifier(s, QSocketNotifier::Read);
    connect(notifier, &QSocketNotifier::activated, this, [this, s] { OnReadable(s); });
    m_notifiers << notifier;
    return s;
}

bool SimDiscovery::Listen(QString& error)
{
    m_listen = Bind(0, error); // every address
    if (m_listen == SimSocket::Invalid)
        return false;
    const auto& devices = m_network.Devices();
    // All entries are set to invalid before the first bind, so if one fails halfway the destructor
    // can tell which sockets are open.
    m_deviceSockets.assign(devices.size(), SimSocket::Invalid);
    m_matches.assign(devices.size(), QList<int>(m_plan.size(), 0));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        m_deviceSockets[i] = Bind(devices[i]->Address().toIPv4Address(), error);
        if (m_deviceSockets[i] == SimSocket::Invalid)
            return false;
    }
    return true;
}

void SimDiscovery::OnReadable(SimSocket::Handle s)
{
    // Take everything queued: a burst of requests must not wait on the event loop.
    for (;;) {
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut off.
        char buffer[65536];
        Received d;
        const qint64 n = SimSocket::ReceiveDatagram(s, buffer, sizeof buffer, d.Source, d.SourcePort, d.Destination);
        // Only a negative result ends the loop. Zero is an empty datagram, and more may wait
        // behind it.
        if (n < 0)
            return;
        d.Data = QByteArray(buffer, qsizetype(n));
        Handle(d);
    }
}

void SimDiscovery::Handle(const Received& datagram)
{
    if ((datagram.Source & m_mask) != m_net)
        return;
    SimRequest request;
    if (!ParseSimRequest(datagram.Data, request) || request.Cat != "discovery")
        return;

    // Who hears it: every device for a broadcast, one device for its own address.
    const auto& devices = m_network.Devices();
    const bool broadcast = datagram.Destination == 0xFFFFFFFFu || datagram.Destination == (m_net | ~m_mask);
    int addressed = -1;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i]->Address().toIPv4Address() == datagram.Destination)
            addressed = int(i);
    if (!broadcast && addressed < 0)
        return;

    // An identify request concerns the device whose address it carries.
    const bool identify = request.Cmd == "identify_ip_start" || request.Cmd == "identify_ip_stop";
    int meant = addressed;
    if (identify) {
        // Decides only which device number is recorded, not who answers. It starts over because
        // the address in the request counts here, not the one it was sent to; if no device has
        // that address, 0 is recorded.
        meant = -1;
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (request.Items.size() == 1 && devices[i]->Address().toString().toUtf8() == request.Items[0])
                meant = int(i);
    }
    QJsonArray items;
    for (const QByteArray& item : request.Items)
        items.append(QString::fromUtf8(item));
    QJsonObject fields{{QStringLiteral("id"), request.Id},
                       {QStringLiteral("cmd"), QString::fromUtf8(request.Cmd)},
                       {QStringLiteral("from"), AddressText(datagram.Source)},
                       {QStringLiteral("port"), datagram.SourcePort},
                       {QStringLiteral("to"), AddressText(datagram.Destination)}};
    if (request.HasData)
        fields.insert(QStringLiteral("data"), items);
    m_record.Write(QStringLiteral("discovery"), meant >= 0 ? devices[std::size_t(meant)]->Number() : 0, fields);

    if (request.Cmd != "find_all")
        return; // identify requests get no answer
    if (addressed >= 0) {
        Answer(addressed, request, datagram.Source, datagram.SourcePort);
        return;
    }
    for (std::size_t i = 0; i < devices.size(); ++i)
        Answer(int(i), request, datagram.Source, datagram.SourcePort);
}

void SimDiscovery::Answer(int index, const SimRequest& request, std::uint32_t to, std::uint16_t toPort)
{
    SimDevice& device = *m_network.Devices()[std::size_t(index)];
    // Stands before the counting below, so requests that come while the device is down do not use
    // up a fault's occurrence.
    if (device.IsDown())
        return; // restarting: it hears nothing
    QList<const SimFault*> active;
    for (qsizetype i = 0; i < m_plan.size(); ++i) {
        const SimFault& f = m_plan[i];
        if (f.IsConnectionFault() || !f.Devices.Matches(device.Number())
            || (!f.Command.isEmpty() && f.Command.toUtf8() != request.Cmd))
            continue;
        // Counted per device and fault, before the test, so the first match is 1. Occurrence 2
        // strikes on the second match only, and 0 on each one.
        const int seen = ++m_matches[std::size_t(index)][i];
        if (f.Occurrence == 0 || f.Occurrence == seen) {
            active << &f;
            m_record.Write(
                QStringLiteral("fault"), device.Number(),
                {{QStringLiteral("fault"), f.Name}, {QStringLiteral("cmd"), QString::fromUtf8(request.Cmd)}});
        }
    }

    QByteArray cmd = QByteArrayLiteral("present");
    QByteArray cat = request.Cat;
    QList<QByteArray> items = device.PresentItems();
    int delay = 0, copies = 1;
    bool malformed = false, empty = false;
    QByteArray forced;
    // Faults add up in plan order: two late replies of 200 and 300 ms make 500. Zero copies is
    // final, because twice and flood leave it at zero, whichever comes first.
    for (const SimFault* f : active) {
        switch (f->FaultKind) {
        case SimFault::Kind::NoReply: copies = 0; break;
        case SimFault::Kind::LateReply: delay += int(f->Number); break;
        case SimFault::Kind::WrongCmd: cmd = f->Value.toUtf8(); break;
        case SimFault::Kind::WrongCat: cat = f->Value.toUtf8(); break;
        // Cuts or pads the ten items: 3 keeps the first three, 12 adds two items "x".
        case SimFault::Kind::Items: items.resize(qsizetype(f->Number), QByteArrayLiteral("x")); break;
        case SimFault::Kind::MalformedJson: malformed = true; break;
        case SimFault::Kind::Reply: forced = f->Value.toUtf8(); break;
        case SimFault::Kind::Twice: copies = copies ? 2 : 0; break;
        case SimFault::Kind::Flood: copies = copies ? int(f->Number) : 0; break;
        case SimFault::Kind::Empty: empty = true; break;
        default: break;
        }
    }
    if (copies == 0)
        return;

    // One counter for all devices, raised only for an answer that is sent. Copies of one answer
    // carry the same id.
    ++m_replyId;
    QByteArray text;
    text += "{\"type\":\"dgcm\",\"ver\":1,\"id\":";
    text += QByteArray::number(m_replyId);
    text += ",\"replyid\":";
    text += QByteArray::number(request.Id);
    text += ",\"cat\":";
    AppendJsonString(text, cat);
    text += ",\"cmd\":";
    AppendJsonString(text, cmd);
    text += ",\"data\":[";
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i)
            text += ',';
        AppendJsonString(text, items[i]);
    }
    text += "]}\r\n";
    // Breaks off after the "cat" key, so the text is not complete JSON. Of the three replacements
    // the later wins: empty over a forced reply, and that over malformed.
    if (malformed)
        text = "{\"type\":\"dgcm\",\"ver\":1,\"id\":" + QByteArray::number(m_replyId) + ",\"cat\":\r\n";
    if (!forced.isNull())
        text = forced;
    if (empty)
        text.clear();

    // A delayed copy holds its own text and target, as the request is gone when the timer fires.
    // With this object as the timer's context, nothing is sent once it is destroyed.
    for (int copy = 0; copy < copies; ++copy) {
        if (delay <= 0)
            SendFrom(index, text, to, toPort);
        else
            QTimer::singleShot(delay, this, [this, index, text, to, toPort] { SendFrom(index, text, to, toPort); });
    }
}

// Using the device's own socket makes its address the source the client sees, which tells apart
// the many answers to one broadcast.
void SimDiscovery::SendFrom(int index, const QByteArray& payload, std::uint32_t to, std::uint16_t toPort)
{
    // A lost answer is what a real network does too; nothing to report.
    SimSocket::SendDatagram(m_deviceSockets[std::size_t(index)], payload.constData(), payload.size(), to, toPort);
}
