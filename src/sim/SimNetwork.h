#pragma once

#include "SimDevice.h"
#include "SimFaultPlan.h"
#include "SimSocket.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

class SimRecord;
class SimChannelServer;
class SimConnection;

// The simulated devices and their channel servers: device n has the address
// first + n - 1 and listens on its own address, TCP 36688. A discovery responder
// can be added beside it, answering from the same devices. A device restarting
// after an activation loses its connections and stops listening until it is back,
// so connecting to it meanwhile is refused.
class SimNetwork : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 ChannelPort = 36688;

    SimNetwork(const QHostAddress& first, int count, SimRecord& record, QObject* parent = nullptr);
    ~SimNetwork() override;

    const std::vector<std::unique_ptr<SimDevice>>& Devices() const { return m_devices; }
    SimDevice* DeviceAt(const QHostAddress& address) const;

    void SetFaultPlan(SimFaultPlan plan) { m_plan = std::move(plan); }
    // Binds every device's channel server; false (with the reason) if one fails.
    bool Listen(QString& error);

private:
    void Accept(int index, SimSocket::Handle descriptor);
    bool ListenFor(std::size_t index, QString& error);
    void Restart(std::size_t index);
    void ComeBack(std::size_t index);

    SimRecord& m_record;
    std::vector<std::unique_ptr<SimDevice>> m_devices;
    std::vector<SimChannelServer*> m_servers;
    std::vector<int> m_connections;                     // per device: connections so far
    std::vector<QList<QPointer<SimConnection>>> m_open; // per device: connections that may be open
    SimFaultPlan m_plan;
};
