#include "dgcm/CUDPServer.h"

#include "common/CException.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString SystemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void FailSocket(const char* what, int error)
{
    throw CTransportError(
        QStringLiteral("UDP socket: %1 failed: %2").arg(QLatin1String(what), SystemError(error)).toStdString());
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
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        FailSocket("socket", errno);
    try {
        const int one = 1;
        if (options.ReuseAddress && ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            FailSocket("SO_REUSEADDR", errno);
        if (options.Broadcast && ::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
            FailSocket("SO_BROADCAST", errno);
        // The system caps the size at its limit; a smaller buffer is no failure.
        const int rcvbuf = options.SocketReceiveBufferBytes;
        if (rcvbuf > 0)
            ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

        const sockaddr_in sa = SocketAddress(options.BindAddress, options.Port);
        if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
            FailSocket("bind", errno);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
            FailSocket("getsockname", errno);
        m_localPort = ntohs(bound.sin_port);
        m_localAddress = ntohl(bound.sin_addr.s_addr);

        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0)
            FailSocket("eventfd", errno);
        m_thread = std::thread([this] { Run(); });
    } catch (...) {
        if (m_wake >= 0)
            ::close(m_wake);
        ::close(m_socket);
        throw;
    }
}

CUDPServer::~CUDPServer()
{
    Stop();
    ::close(m_wake);
    ::close(m_socket);
}

void CUDPServer::Stop()
{
    if (!m_thread.joinable())
        return;
    const std::uint64_t one = 1;
    // The eventfd counter cannot overflow from one write; nothing to handle on failure.
    [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
    m_thread.join();
}

void CUDPServer::Run()
{
    char buffer[ReceiveBufferBytes];
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;
        // Drain everything queued, so a burst of answers never waits on the poll.
        for (;;) {
            sockaddr_in peer{};
            socklen_t peerLen = sizeof peer;
            const ssize_t n = ::recvfrom(m_socket, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&peer), &peerLen);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break; // EAGAIN: drained; anything else: try again on the next poll
            }
            if (n > ReceiveBufferBytes || peer.sin_family != AF_INET)
                continue;
            m_handler(buffer, static_cast<std::size_t>(n), ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
        }
    }
}

void CUDPServer::SendTo(std::uint32_t address, std::uint16_t port, const QByteArray& payload)
{
    const sockaddr_in sa = SocketAddress(address, port);
    for (;;) {
        const ssize_t n = ::sendto(m_socket, payload.constData(), static_cast<size_t>(payload.size()), 0,
                                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n >= 0)
            return;
        if (errno == EINTR)
            continue;
        const int error = errno;
        throw CTransportError(QStringLiteral("UDP send to %1:%2 failed: %3")
                                  .arg(IPv4Text(address))
                                  .arg(port)
                                  .arg(SystemError(error))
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
