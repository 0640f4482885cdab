// The discovery socket on Windows: Winsock, its receiving thread waiting on two
// events, one for datagrams (WSAEventSelect) and one that Stop() sets.
//
// The socket and the stop event are kept in the class's int fields: Windows keeps
// kernel handles within 32 bits (sign-extended) so that they pass between 32- and
// 64-bit code, and socket handles are kernel handles.
#include "dgcm/CUDPServer.h"

#include "common/CException.h"
#include "common/WindowsApi.h"
#include "common/Winsock.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

namespace {

int ToInt(std::uintptr_t handle)
{
    return static_cast<int>(static_cast<std::intptr_t>(handle));
}

SOCKET SocketOf(int value)
{
    return static_cast<SOCKET>(static_cast<std::intptr_t>(value));
}

HANDLE EventOf(int value)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value));
}

[[noreturn]] void FailSocket(const char* what, int error)
{
    throw CTransportError(
        QStringLiteral("UDP socket: %1 failed: %2").arg(QLatin1String(what), WindowsErrorText(error)).toStdString());
}

sockaddr_in SocketAddress(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

} // namespace

CUDPServer::CUDPServer(const Options& options, Handler handler) : m_handler(std::move(handler))
{
    if (const int started = StartWinsock(); started != 0)
        FailSocket("WSAStartup", started);
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        FailSocket("socket", ::WSAGetLastError());
    m_socket = ToInt(s);
    try {
        const BOOL one = TRUE;
        const auto* on = reinterpret_cast<const char*>(&one);
        if (options.ReuseAddress && ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, on, sizeof one) != 0)
            FailSocket("SO_REUSEADDR", ::WSAGetLastError());
        if (options.Broadcast && ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, on, sizeof one) != 0)
            FailSocket("SO_BROADCAST", ::WSAGetLastError());
        const int rcvbuf = options.SocketReceiveBufferBytes;
        if (rcvbuf > 0)
            ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);

        const sockaddr_in sa = SocketAddress(options.BindAddress, options.Port);
        if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
            FailSocket("bind", ::WSAGetLastError());
        sockaddr_in bound{};
        int len = sizeof bound;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
            FailSocket("getsockname", ::WSAGetLastError());
        m_localPort = ntohs(bound.sin_port);
        m_localAddress = ntohl(bound.sin_addr.s_addr);

        HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!wake)
            FailSocket("CreateEvent", int(::GetLastError()));
        m_wake = ToInt(reinterpret_cast<std::uintptr_t>(wake));
        m_thread = std::thread([this] { Run(); });
    } catch (...) {
        if (m_wake != -1)
            ::CloseHandle(EventOf(m_wake));
        ::closesocket(s);
        throw;
    }
}

CUDPServer::~CUDPServer()
{
    Stop();
    ::CloseHandle(EventOf(m_wake));
    ::closesocket(SocketOf(m_socket));
}

void CUDPServer::Stop()
{
    if (!m_thread.joinable())
        return;
    ::SetEvent(EventOf(m_wake));
    m_thread.join();
}

void CUDPServer::Run()
{
    const SOCKET s = SocketOf(m_socket);
    WSAEVENT readable = ::WSACreateEvent();
    if (readable == WSA_INVALID_EVENT)
        return;
    // Also makes the socket non-blocking, so that draining stops when it is empty.
    if (::WSAEventSelect(s, readable, FD_READ) != 0) {
        ::WSACloseEvent(readable);
        return;
    }
    char buffer[ReceiveBufferBytes];
    const WSAEVENT events[2] = {readable, EventOf(m_wake)};
    for (;;) {
        const DWORD which = ::WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
        if (which != WSA_WAIT_EVENT_0)
            break; // the stop event, or a failed wait
        ::WSAResetEvent(readable);
        // Drain everything queued, so a burst of answers never waits on the event.
        for (;;) {
            sockaddr_in peer{};
            int peerLen = sizeof peer;
            const int n = ::recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peerLen);
            if (n == SOCKET_ERROR) {
                const int error = ::WSAGetLastError();
                // A datagram longer than the buffer is dropped, not delivered shortened;
                // a port-unreachable report from an earlier send is no datagram.
                if (error == WSAEMSGSIZE || error == WSAECONNRESET)
                    continue;
                break; // WSAEWOULDBLOCK: drained
            }
            if (peer.sin_family != AF_INET)
                continue;
            m_handler(buffer, static_cast<std::size_t>(n), ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
        }
    }
    ::WSAEventSelect(s, nullptr, 0);
    ::WSACloseEvent(readable);
}

void CUDPServer::SendTo(std::uint32_t address, std::uint16_t port, const QByteArray& payload)
{
    const sockaddr_in sa = SocketAddress(address, port);
    const SOCKET s = SocketOf(m_socket);
    for (int attempt = 0;; ++attempt) {
        const int n =
            ::sendto(s, payload.constData(), int(payload.size()), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n != SOCKET_ERROR)
            return;
        const int error = ::WSAGetLastError();
        // The receiving thread made the socket non-blocking: a full send buffer waits.
        if (error == WSAEWOULDBLOCK && attempt < 1000) {
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(s, &writable);
            timeval t{0, 10000};
            ::select(0, nullptr, &writable, nullptr, &t);
            continue;
        }
        throw CTransportError(QStringLiteral("UDP send to %1:%2 failed: %3")
                                  .arg(IPv4Text(address))
                                  .arg(port)
                                  .arg(WindowsErrorText(error))
                                  .toStdString());
    }
}

QString CUDPServer::IPv4Text(std::uint32_t address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}
