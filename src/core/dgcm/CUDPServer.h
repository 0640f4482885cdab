#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <thread>

// A bound IPv4 UDP socket served by a receiving thread of its own, which hands every
// datagram (payload, source address and port) to a handler. Sending happens on the
// caller's thread from the same socket. All the platform socket code of discovery is
// here.
class CUDPServer
{
public:
    // Datagrams longer than this are dropped, not delivered shortened.
    static constexpr int ReceiveBufferBytes = 8192;

    struct Options
    {
        std::uint32_t BindAddress = 0; // host byte order; 0 binds to every local address
        std::uint16_t Port = 0;        // 0 lets the system choose
        bool ReuseAddress = false;
        bool Broadcast = true;
        // Asked of the system as the socket's receive buffer, so that a burst of
        // answers waits in the kernel instead of being lost; the system may cap it.
        int SocketReceiveBufferBytes = 4 * 1024 * 1024;
    };

    // Runs on the receiving thread. Must not throw.
    using Handler =
        std::function<void(const char* data, std::size_t size, std::uint32_t peerAddress, std::uint16_t peerPort)>;

    // Binds the socket and starts the receiving thread; raises CTransportError on failure.
    CUDPServer(const Options& options, Handler handler);
    // Stops and joins the receiving thread, then closes the socket.
    ~CUDPServer();

    CUDPServer(const CUDPServer&) = delete;
    CUDPServer& operator=(const CUDPServer&) = delete;

    // Stops and joins the receiving thread; the handler is not called afterwards.
    void Stop();

    // Sends one datagram; raises CTransportError when the system refuses it.
    void SendTo(std::uint32_t address, std::uint16_t port, const QByteArray& payload);

    std::uint16_t LocalPort() const { return m_localPort; }
    std::uint32_t LocalAddress() const { return m_localAddress; }

    static QString IPv4Text(std::uint32_t address);

private:
    void Run();

    Handler m_handler;
    int m_socket = -1;
    int m_wake = -1;
    std::uint16_t m_localPort = 0;
    std::uint32_t m_localAddress = 0;
    std::thread m_thread;
};
