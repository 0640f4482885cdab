#pragma once

#include "SimFaultPlan.h"
#include "SimSocket.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <vector>

class QSocketNotifier;
class SimDevice;
class SimNetwork;
class SimRecord;
struct SimRequest;

// The devices' discovery side, UDP port 22266. One socket bound to 0.0.0.0:22266 takes
// broadcasts (a socket bound to one address would not see them); each device has a
// socket bound to its own address and port 22266, which takes requests sent to that
// address and sends the device's answers, so an answer's source is the device.
// Only requests from the device network are answered: the simulator never talks to a
// real LAN.
class SimDiscovery : public QObject
{
    Q_OBJECT

public:
    static constexpr std::uint16_t Port = 22266;

    SimDiscovery(SimNetwork& network, SimRecord& record, std::uint32_t deviceNetwork, std::uint32_t deviceMask,
                 QObject* parent = nullptr);
    ~SimDiscovery() override;

    void SetFaultPlan(const SimFaultPlan& plan);
    // Binds every socket; false (with the reason) if one fails.
    bool Listen(QString& error);

private:
    struct Received
    {
        QByteArray Data;
        std::uint32_t Source = 0;
        std::uint16_t SourcePort = 0;
        std::uint32_t Destination = 0;
    };

    void OnReadable(SimSocket::Handle s);
    void Handle(const Received& datagram);
    void Answer(int index, const SimRequest& request, std::uint32_t to, std::uint16_t toPort);
    void SendFrom(int index, const QByteArray& payload, std::uint32_t to, std::uint16_t toPort);
    SimSocket::Handle Bind(std::uint32_t address, QString& error);

    SimNetwork& m_network;
    SimRecord& m_record;
    std::uint32_t m_net;
    std::uint32_t m_mask;
    SimFaultPlan m_plan;
    SimSocket::Handle m_listen = SimSocket::Invalid;
    std::vector<SimSocket::Handle> m_deviceSockets; // per device
    std::vector<QList<int>> m_matches;              // per device, per fault: matching requests seen
    QList<QSocketNotifier*> m_notifiers;
    qint64 m_replyId = 0;
};
