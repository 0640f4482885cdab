#include "SimNetwork.h"

#include "SimConnection.h"
#include "SimRecord.h"

#include <QTcpServer>

#include <functional>

// Hands accepted sockets to the network as plain descriptors.
class SimChannelServer : public QTcpServer
{
public:
    SimChannelServer(std::function<void(int)> accept, QObject* parent) : QTcpServer(parent), m_accept(std::move(accept))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override { m_accept(int(descriptor)); }

private:
    std::function<void(int)> m_accept;
};

SimNetwork::SimNetwork(const QHostAddress& first, int count, SimRecord& record, QObject* parent)
    : QObject(parent), m_record(record)
{
    const quint32 base = first.toIPv4Address();
    for (int n = 1; n <= count; ++n)
        m_devices.push_back(std::make_unique<SimDevice>(n, QHostAddress(base + quint32(n - 1)), record));
    m_servers.assign(m_devices.size(), nullptr);
    m_connections.assign(m_devices.size(), 0);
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
        auto* server = new SimChannelServer([this, i](int fd) { Accept(int(i), fd); }, this);
        if (!server->listen(device.Address(), ChannelPort)) {
            error = QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(device.Address().toString())
                        .arg(ChannelPort)
                        .arg(server->errorString());
            return false;
        }
        m_servers[i] = server;
    }
    return true;
}

void SimNetwork::Accept(int index, int descriptor)
{
    SimDevice& device = *m_devices[std::size_t(index)];
    QList<const SimFault*> faults;
    for (const SimFault& f : m_plan)
        if (f.Devices.Matches(device.Number()))
            faults << &f;
    const int number = ++m_connections[std::size_t(index)];
    new SimConnection(device, descriptor, number, faults, m_record, this);
}
