// The simulator's sockets on Windows: Winsock, started once through the core's
// StartWinsock. Qt's event loop watches them with WSAAsyncSelect, which makes them
// non-blocking as well.
#include "SimSocket.h"

#include "common/WindowsApi.h"
#include "common/Winsock.h"

#include <QHostAddress>
#include <QTcpServer>

#include <algorithm>
#include <cstring>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mswsock.h>
#include <windows.h>

namespace SimSocket {

namespace {

SOCKET Native(Handle s)
{
    return static_cast<SOCKET>(s);
}

sockaddr_in SocketAddress(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

// The system's text for a Winsock error, without its closing full stop.
QString ErrorText(int error)
{
    return WindowsErrorText(DWORD(error));
}

// A bind or listen failure worded as Qt words it on Linux, so that the message reads
// the same on both systems.
QString ListenErrorText(int error)
{
    switch (error) {
    case WSAEADDRINUSE: return QStringLiteral("The bound address is already in use");
    case WSAEADDRNOTAVAIL: return QStringLiteral("The address is not available");
    case WSAEACCES: return QStringLiteral("The address is protected");
    default: return ErrorText(error);
    }
}

// WSARecvMsg, the one receive that reports a datagram's destination; looked up once.
LPFN_WSARECVMSG RecvMsgFunction(SOCKET s)
{
    static LPFN_WSARECVMSG function = nullptr;
    if (!function) {
        GUID id = WSAID_WSARECVMSG;
        DWORD bytes = 0;
        ::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &bytes, nullptr,
                   nullptr);
    }
    return function;
}

} // namespace

bool Listen(QTcpServer& server, const QHostAddress& address, quint16 port, QString& reason)
{
    // Qt's listen on Windows leaves the address open to a second socket that asks for
    // it with SO_REUSEADDR (and binds a specific address over another's wildcard one).
    // The simulator's own socket asks for the address exclusively, so a busy address is
    // refused as on Linux, and is handed to the server listening.
    if (const int started = StartWinsock(); started != 0) {
        reason = ErrorText(started);
        return false;
    }
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        reason = ErrorText(::WSAGetLastError());
        return false;
    }
    const BOOL one = TRUE;
    const sockaddr_in sa = SocketAddress(address.toIPv4Address(), port);
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0
        || ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, SOMAXCONN) != 0) {
        reason = ListenErrorText(::WSAGetLastError());
        ::closesocket(s);
        return false;
    }
    if (!server.setSocketDescriptor(qintptr(s))) {
        reason = server.errorString();
        ::closesocket(s);
        return false;
    }
    return true;
}

void PrepareConnection(Handle s)
{
    u_long nonBlocking = 1;
    ::ioctlsocket(Native(s), FIONBIO, &nonBlocking);
    const BOOL one = TRUE;
    ::setsockopt(Native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

qint64 Send(Handle s, const char* data, qint64 size)
{
    const int n = ::send(Native(s), data, int(std::min<qint64>(size, 1 << 30)), 0);
    if (n != SOCKET_ERROR)
        return n;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? WouldBlock : Failed;
}

qint64 Receive(Handle s, char* data, qint64 size)
{
    const int n = ::recv(Native(s), data, int(std::min<qint64>(size, 1 << 30)), 0);
    if (n != SOCKET_ERROR)
        return n;
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR ? WouldBlock : Failed;
}

void Shutdown(Handle s)
{
    ::shutdown(Native(s), SD_BOTH);
}

void Abort(Handle s)
{
    const linger abort{1, 0};
    ::setsockopt(Native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    ::closesocket(Native(s));
}

void Close(Handle s)
{
    ::closesocket(Native(s));
}

Handle BindDatagram(std::uint32_t address, std::uint16_t port, QString& error)
{
    const int started = StartWinsock();
    const SOCKET s = started != 0
                         ? INVALID_SOCKET
                         : ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error =
            QStringLiteral("cannot make a UDP socket: %1").arg(ErrorText(started != 0 ? started : ::WSAGetLastError()));
        return Invalid;
    }
    // The discovery sockets share the port (the one bound to every address and one per
    // device address), as on Linux.
    const BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&one), sizeof one);
    // An answer to a client that has gone would otherwise fail the next receive with
    // WSAECONNRESET (the port-unreachable report of the earlier send).
    BOOL report = FALSE;
    DWORD bytes = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr, nullptr);
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    const sockaddr_in sa = SocketAddress(address, port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        error = QStringLiteral("cannot bind UDP %1:%2: %3")
                    .arg(AddressText(address))
                    .arg(port)
                    .arg(ErrorText(::WSAGetLastError()));
        ::closesocket(s);
        return Invalid;
    }
    if (!RecvMsgFunction(s)) {
        error =
            QStringLiteral("cannot read UDP %1:%2: WSARecvMsg is not available").arg(AddressText(address)).arg(port);
        ::closesocket(s);
        return Invalid;
    }
    return Handle(s);
}

qint64 ReceiveDatagram(Handle s, char* buffer, qint64 size, std::uint32_t& source, std::uint16_t& sourcePort,
                       std::uint32_t& destination)
{
    const LPFN_WSARECVMSG receive = RecvMsgFunction(Native(s));
    for (;;) {
        char control[256];
        sockaddr_in from{};
        WSABUF data{ULONG(size), buffer};
        WSAMSG msg{};
        msg.name = reinterpret_cast<sockaddr*>(&from);
        msg.namelen = sizeof from;
        msg.lpBuffers = &data;
        msg.dwBufferCount = 1;
        msg.Control = WSABUF{sizeof control, control};
        DWORD n = 0;
        if (receive(Native(s), &msg, &n, nullptr, nullptr) == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            // A datagram longer than the buffer, or a port-unreachable report: none to take.
            if (error == WSAEMSGSIZE || error == WSAECONNRESET || error == WSAEINTR)
                continue;
            return error == WSAEWOULDBLOCK ? WouldBlock : Failed;
        }
        source = ntohl(from.sin_addr.s_addr);
        sourcePort = ntohs(from.sin_port);
        destination = 0;
        for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                IN_PKTINFO info;
                std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
                destination = ntohl(info.ipi_addr.s_addr);
            }
        }
        return qint64(n);
    }
}

void SendDatagram(Handle s, const char* data, qint64 size, std::uint32_t to, std::uint16_t toPort)
{
    const sockaddr_in sa = SocketAddress(to, toPort);
    ::sendto(Native(s), data, int(size), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

QString AddressText(std::uint32_t address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

} // namespace SimSocket
