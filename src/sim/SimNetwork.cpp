#include "SimNetwork.h"

#include "SimConnection.h"
#include "SimRecord.h"
#include "SimSocket.h"

#include <QTcpServer>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <utility>

// Hands accepted sockets to the network as plain descriptors.
class SimChannelServer : public QTcpServer
{
public:
    SimChannelServer(std::function<void(SimSocket::Handle)> accept, QObject* parent)
        : QTcpServer(parent), m_accept(std::move(accept))
    {}

protected:
    void incomingConnection(qintptr descriptor) override { m_accept(descriptor); }

private:
    std::function<void(SimSocket::Handle)> m_accept;
};

SimNetwork::SimNetwork(const QHostAddress& first, int count, SimRecord& record, QObject* parent)
    : QObject(parent), m_record(record)
{
    const quint32 base = first.toIPv4Address();
    for (int n = 1; n <= count; ++n)
        m_devices.push_back(std::make_unique<SimDevice>(n, QHostAddress(base + quint32(n - 1)), record));
    // A slot stays null for a device with a refuse fault, so Restart and ComeBack test it before
    // use.
    m_servers.assign(m_devices.size(), nullptr);
    m_connections.assign(m_devices.size(), 0);
    m_open.resize(m_devices.size());
}

SimNetwork::~SimNetwork() = default;

SimDevice* SimNetwork::DeviceAt(const QHostAddress& address) const
{
    for (const auto& d : m_devices)
        if (d->Address().isEqual(address, QHostAddress::TolerantConversion))
            return d.get();
    return nullptr;
}

bool SimNetwork::Listen(QString& error)
{
    for (std::size_t i = 0; i < m_devices.size(); ++i) {
        const SimDevice& device = *m_devices[i];
        bool refuse = false;
        for (const SimFault& f : m_plan)
            refuse = refuse || (f.FaultKind == SimFault::Kind::Refuse && f.Devices.Matches(device.Number()));
        if (refuse)
            continue;
        m_servers[i] = new SimChannelServer([this, i](SimSocket::Handle s) { Accept(int(i), s); }, this);
        if (!ListenFor(i, error))
            return false;
    }
    return true;
}

bool SimNetwork::ListenFor(std::size_t index, QString& error)
{
    const SimDevice& device = *m_devices[index];
    QString reason;
    if (SimSocket::Listen(*m_servers[index], device.Address(), ChannelPort, reason))
        return true;
    error = QStringLiteral("cannot listen on %1:%2: %3").arg(device.Address().toString()).arg(ChannelPort).arg(reason);
    return false;
}

void SimNetwork::Accept(int index, SimSocket::Handle descriptor)
{
    SimDevice& device = *m_devices[std::size_t(index)];
    const int number = ++m_connections[std::size_t(index)];
    if (device.TakeRefusal()) {
        // Closed at once with an RST, before the handshake: the client's connection
        // fails as with a device that is not ready yet.
        SimSocket::Abort(descriptor);
        m_record.Write(QStringLiteral("refused"), device.Number(), {{QStringLiteral("connection"), number}});
        return;
    }
    QList<const SimFault*> faults;
    for (const SimFault& f : m_plan)
        if (f.Devices.Matches(device.Number()))
            faults << &f;
    auto* connection = new SimConnection(device, descriptor, number, faults, m_record, this);
    connection->SetRestartHandler([this, i = std::size_t(index)] { Restart(i); });
    QList<QPointer<SimConnection>>& open = m_open[std::size_t(index)];
    open.removeIf([](const QPointer<SimConnection>& c) { return c.isNull(); });
    open << connection;
}

void SimNetwork::Restart(std::size_t index)
{
    SimDevice& device = *m_devices[index];
    // A second restart request while the device is down must not schedule another ComeBack.
    if (device.IsDown())
        return;
    device.GoDown();
    // Nothing listens while it is down: connecting is refused at once.
    if (m_servers[index])
        m_servers[index]->close();
    // The list is emptied before the loop runs over the old contents, so whatever Close sets off
    // cannot alter the list being walked.
    for (const QPointer<SimConnection>& c : std::exchange(m_open[index], {}))
        if (c)
            c->Close();
    // A negative time starts no timer, and the device stays down.
    if (device.RestartMs() >= 0)
        QTimer::singleShot(device.RestartMs(), this, [this, index] { ComeBack(index); });
}

void SimNetwork::ComeBack(std::size_t index)
{
    SimDevice& device = *m_devices[index];
    QString error;
    if (m_servers[index] && !ListenFor(index, error)) {
        // Someone else took the address meanwhile: the device stays unreachable.
        m_record.Write(QStringLiteral("back_failed"), device.Number(), {{QStringLiteral("reason"), error}});
        std::fprintf(stderr, "zelk-sim: device %d cannot come back: %s\n", device.Number(), qPrintable(error));
        return;
    }
    // Reached only once the port is bound again, or when the device has no server; after a failed
    // bind there is no further attempt.
    device.ComeBack();
}
