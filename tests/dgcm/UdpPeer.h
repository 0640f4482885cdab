#pragma once

// A small UDP peer for the tests: a socket bound where the test says, which records
// where each datagram came from and was sent to.

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace testpeer {

struct Datagram
{
    QByteArray Data;
    QString Source;
    std::uint16_t SourcePort = 0;
    QString Destination; // the address the datagram was sent to
};

inline sockaddr_in Address(const char* ip, std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip, &sa.sin_addr) != 1)
        throw std::runtime_error(std::string("bad address ") + ip);
    return sa;
}

inline QString Text(in_addr a)
{
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return QString::fromLatin1(buf);
}

class UdpPeer
{
public:
    UdpPeer(const char* ip, std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        ::setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        const sockaddr_in sa = Address(ip, port);
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            const std::string why = std::strerror(errno);
            ::close(m_fd);
            throw std::runtime_error("test peer cannot bind " + std::string(ip) + ":" + std::to_string(port) + ": "
                                     + why);
        }
    }
    ~UdpPeer() { ::close(m_fd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::optional<Datagram> Receive(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return std::nullopt;
        char buf[70000];
        char control[256];
        sockaddr_in from{};
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(m_fd, &msg, 0);
        if (n < 0)
            return std::nullopt;
        Datagram d;
        d.Data = QByteArray(buf, n);
        d.Source = Text(from.sin_addr);
        d.SourcePort = ntohs(from.sin_port);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                d.Destination = Text(info.ipi_addr);
            }
        }
        return d;
    }

    void SendTo(const char* ip, std::uint16_t port, const QByteArray& data)
    {
        const sockaddr_in sa = Address(ip, port);
        if (::sendto(m_fd, data.constData(), static_cast<size_t>(data.size()), 0,
                     reinterpret_cast<const sockaddr*>(&sa), sizeof sa)
            < 0)
            throw std::runtime_error(std::string("test peer send failed: ") + std::strerror(errno));
    }

private:
    int m_fd = -1;
};

// A "present" answer with `items` data items (ten for a well-formed one).
inline QByteArray PresentAnswer(const QString& ip, const QString& name, int items = 10,
                                const QString& productCode = QStringLiteral("QXTRPMLV0815"))
{
    const QStringList all{QStringLiteral("00:11:22:33:44:%1").arg(ip.section('.', 3).toInt(), 2, 16, QChar('0')),
                          QStringLiteral("detail"),
                          ip,
                          "x3",
                          "x4",
                          "x5",
                          productCode,
                          QStringLiteral("3.8.1"),
                          QStringLiteral("00000012345"),
                          name};
    QString json =
        QStringLiteral("{\"type\":\"dgcm\",\"ver\":1,\"id\":7,\"cat\":\"discovery\",\"cmd\":\"present\",\"data\":[");
    for (int i = 0; i < items; ++i)
        json += (i ? QStringLiteral(",\"") : QStringLiteral("\"")) + all[i % 10] + QLatin1Char('"');
    json += QStringLiteral("]}\r\n");
    return json.toUtf8();
}

} // namespace testpeer
