// The channel's socket on Linux: a connect that does not block, then one send per
// frame and blocking receives bounded by SO_RCVTIMEO, the fewest system calls a
// stop-and-wait exchange can take.
#include "device/ChannelSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 1LL << 30));
}

int WaitSlice(int leftMs, const std::stop_token& stop)
{
    return stop.stop_possible() ? std::min(leftMs, CChannelSocket::StopCheckMs) : leftMs;
}

bool SetTimeout(int fd, int option, int ms)
{
    timeval t{};
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, option, &t, sizeof t) == 0;
}

QString SystemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why a connect failed, worded as Qt's sockets word it on every platform, and what
// that means.
QString ConnectErrorText(int error, ErrorKind& kind)
{
    switch (error) {
    case ECONNREFUSED: kind = ErrorKind::ConnectRefused; return QStringLiteral("Connection refused");
    case ETIMEDOUT: kind = ErrorKind::ConnectTimeout; return QStringLiteral("Connection timed out");
    case EHOSTUNREACH: kind = ErrorKind::Unreachable; return QStringLiteral("Host unreachable");
    case ENETUNREACH: kind = ErrorKind::Unreachable; return QStringLiteral("Network unreachable");
    case ECONNRESET: kind = ErrorKind::ConnectionLost; return SystemErrorText(error);
    case EACCES:
    case EPERM: kind = ErrorKind::ConnectFailed; return QStringLiteral("Permission denied");
    default: kind = ErrorKind::ConnectFailed; return SystemErrorText(error);
    }
}

} // namespace

CChannelSocket::~CChannelSocket()
{
    Close();
}

void CChannelSocket::Close()
{
    if (m_handle != InvalidHandle) {
        ::close(int(m_handle));
        m_handle = InvalidHandle;
    }
}

CChannelSocket::Result CChannelSocket::Connect(quint32 host, quint16 port, int timeoutMs, const std::stop_token& stop,
                                               ErrorKind& kind, QString& error)
{
    Close();
    const auto fail = [&](ErrorKind k, QString text) {
        Close();
        kind = k;
        error = std::move(text);
        return Result::Failed;
    };
    if (stop.stop_requested())
        return Result::Stopped;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(ErrorKind::ConnectFailed, SystemErrorText(errno));
    m_handle = fd;
    m_receiveTimeoutMs = -1;
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return fail(ErrorKind::ConnectFailed, SystemErrorText(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(host);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            ErrorKind k = ErrorKind::ConnectFailed;
            const QString text = ConnectErrorText(errno, k);
            return fail(k, text);
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (stop.stop_requested()) {
                Close();
                return Result::Stopped;
            }
            const int left = MillisecondsLeft(deadline);
            if (left == 0) {
                fail(ErrorKind::ConnectTimeout, QStringLiteral("Socket operation timed out"));
                return Result::TimedOut;
            }
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, WaitSlice(left, stop));
            if (ready > 0)
                break;
            if (ready < 0 && errno != EINTR)
                return fail(ErrorKind::ConnectFailed, SystemErrorText(errno));
        }
        int soError = 0;
        socklen_t size = sizeof soError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size) != 0)
            soError = errno;
        if (soError != 0) {
            ErrorKind k = ErrorKind::ConnectFailed;
            const QString text = ConnectErrorText(soError, k);
            return fail(k, text);
        }
    }
    const int dontFragment = IP_PMTUDISC_DO;
    if (::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dontFragment, sizeof dontFragment) != 0)
        return fail(ErrorKind::ConnectFailed,
                    QStringLiteral("Could not set the don't-fragment option: ") + SystemErrorText(errno));
    // From here on blocking calls, their waits bounded by the socket's timeouts.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || !SetTimeout(fd, SO_SNDTIMEO, SendTimeoutMs))
        return fail(ErrorKind::ConnectFailed, SystemErrorText(errno));
    return Result::Ok;
}

CChannelSocket::Result CChannelSocket::Receive(char* data, qsizetype size, int timeoutMs, const std::stop_token& stop,
                                               qint64& received)
{
    received = 0;
    const int fd = int(m_handle);
    // A timeout of 0 only takes what has arrived; SO_RCVTIMEO 0 would wait for ever.
    if (timeoutMs == 0) {
        for (;;) {
            const ssize_t n = ::recv(fd, data, size_t(size), MSG_DONTWAIT);
            if (n > 0) {
                received = n;
                return Result::Ok;
            }
            if (n == 0)
                return Result::Closed;
            if (errno != EINTR)
                return errno == EAGAIN || errno == EWOULDBLOCK ? Result::TimedOut : Result::Failed;
        }
    }
    // A job that can be cancelled waits in slices and looks at its stop token
    // between them; otherwise one wait takes the whole timeout.
    const bool waitsForEver = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitsForEver ? 0 : timeoutMs);
    for (;;) {
        if (stop.stop_requested())
            return Result::Stopped;
        const int left = waitsForEver ? (stop.stop_possible() ? StopCheckMs : 0) : MillisecondsLeft(deadline);
        if (!waitsForEver && left == 0)
            return Result::TimedOut;
        const int wanted = left == 0 ? 0 : WaitSlice(left, stop);
        if (wanted != m_receiveTimeoutMs) {
            if (!SetTimeout(fd, SO_RCVTIMEO, wanted))
                return Result::Failed;
            m_receiveTimeoutMs = wanted;
        }
        const ssize_t n = ::recv(fd, data, size_t(size), 0);
        if (n > 0) {
            received = n;
            return Result::Ok;
        }
        if (n == 0)
            return Result::Closed;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno == ECONNRESET ? Result::Closed : Result::Failed;
    }
}

CChannelSocket::Result CChannelSocket::Send(const char* data, qsizetype size, QString& error)
{
    // One send of the whole frame; the loop only matters if a signal or a full
    // send buffer splits it.
    while (size > 0) {
        const ssize_t n = ::send(int(m_handle), data, size_t(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                error = QStringLiteral("Socket operation timed out");
                return Result::TimedOut;
            }
            error = SystemErrorText(errno);
            return Result::Failed;
        }
        data += n;
        size -= qsizetype(n);
    }
    return Result::Ok;
}
