/*
 * Wraps the POSIX socket calls for the simulator's TCP connections and UDP discovery sockets. A
 * failed Send, Receive or ReceiveDatagram becomes WouldBlock or Failed according to errno. UDP
 * addresses and ports are in host byte order for callers and change to network order only around
 * the system calls. BindDatagram and ReceiveDatagram belong together: the first switches on
 * IP_PKTINFO, from which the second reads the destination.
 */
#include "SimSocket.h"

#include <QHostAddress>
#include <QTcpServer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SimSocket {

bool Listen(QTcpServer& server, const QHostAddress& address, quint16 port, QString& reason)
{
    // Qt sets SO_REUSEADDR, which on Linux still refuses an address another socket
    // listens on.
    if (server.listen(address, port))
        return true;
    reason = server.errorString();
    return false;
}

void PrepareConnection(Handle s)
{
    const int fd = int(s);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

qint64 Send(Handle s, const char* data, qint64 size)
{
    // With MSG_NOSIGNAL a connection the peer has closed gives EPIPE, and so Failed, instead of
    // raising SIGPIPE.
    const ssize_t n = ::send(int(s), data, size_t(size), MSG_NOSIGNAL);
    if (n >= 0)
        return qint64(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? WouldBlock : Failed;
}

qint64 Receive(Handle s, char* data, qint64 size)
{
    const ssize_t n = ::read(int(s), data, size_t(size));
    if (n >= 0)
        return qint64(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? WouldBlock : Failed;
}

void Shutdown(Handle s)
{
    ::shutdown(int(s), SHUT_RDWR);
}

void Abort(Handle s)
{
    // Close then also discards whatever has not been sent yet.
    const linger abort{1, 0};
    ::setsockopt(int(s), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(int(s));
}

void Close(Handle s)
{
    ::close(int(s));
}

Handle BindDatagram(std::uint32_t address, std::uint16_t port, QString& error)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = QStringLiteral("cannot make a UDP socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return Invalid;
    }
    // Both options come before bind(): SO_REUSEADDR has to be set by then for the port to be
    // shared, and IP_PKTINFO makes each datagram carry its destination.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // The text is built before close(), which may change errno.
        error = QStringLiteral("cannot bind UDP %1:%2: %3")
                    .arg(AddressText(address))
                    .arg(port)
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return Invalid;
    }
    return fd;
}

qint64 ReceiveDatagram(Handle s, char* buffer, qint64 size, std::uint32_t& source, std::uint16_t& sourcePort,
                       std::uint32_t& destination)
{
    for (;;) {
        char control[256];
        sockaddr_in from{};
        iovec iov{buffer, size_t(size)};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        // recvmsg() overwrites the lengths in msg, so it is filled in anew on each pass.
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(int(s), &msg, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? WouldBlock : Failed;
        }
        source = ntohl(from.sin_addr.s_addr);
        sourcePort = ntohs(from.sin_port);
        // Stays 0 when the datagram carries no IP_PKTINFO.
        destination = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                // Copied out because the control data need not be aligned for in_pktinfo.
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                destination = ntohl(info.ipi_addr.s_addr);
            }
        }
        // A datagram longer than size is cut to it, and n counts only the bytes stored.
        return qint64(n);
    }
}

void SendDatagram(Handle s, const char* data, qint64 size, std::uint32_t to, std::uint16_t toPort)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(to);
    sa.sin_port = htons(toPort);
    ::sendto(int(s), data, size_t(size), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

QString AddressText(std::uint32_t address)
{
    in_addr a{htonl(address)};
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buffer, sizeof buffer);
    return QString::fromLatin1(buffer);
}

} // namespace SimSocket
