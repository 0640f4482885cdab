// The channel's socket on Windows: Winsock, with the same shape as on Linux. The
// connect does not block and its wait runs in slices; receives wait with select() in
// slices and then take what has arrived, so a stop request ends any wait at once.
// (A receive that ran into SO_RCVTIMEO would leave the socket in an undefined state
// on Windows, so the receive timeout is never used.)
#include "device/ChannelSocket.h"

#include "common/WindowsApi.h"
#include "common/Winsock.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

namespace {

using Clock = std::chrono::steady_clock;

SOCKET Handle(std::intptr_t h)
{
    return static_cast<SOCKET>(h);
}

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 1LL << 30));
}

int WaitSlice(int leftMs, const std::stop_token& stop)
{
    return stop.stop_possible() ? std::min(leftMs, CChannelSocket::StopCheckMs) : leftMs;
}

// Why a connect failed, worded as Qt's sockets word it on every platform, and what
// that means.
QString ConnectErrorText(int error, ErrorKind& kind)
{
    switch (error) {
    case WSAECONNREFUSED: kind = ErrorKind::ConnectRefused; return QStringLiteral("Connection refused");
    case WSAETIMEDOUT: kind = ErrorKind::ConnectTimeout; return QStringLiteral("Connection timed out");
    case WSAEHOSTUNREACH: kind = ErrorKind::Unreachable; return QStringLiteral("Host unreachable");
    case WSAENETUNREACH: kind = ErrorKind::Unreachable; return QStringLiteral("Network unreachable");
    case WSAECONNRESET: kind = ErrorKind::ConnectionLost; return WindowsErrorText(error);
    case WSAEACCES: kind = ErrorKind::ConnectFailed; return QStringLiteral("Permission denied");
    default: kind = ErrorKind::ConnectFailed; return WindowsErrorText(error);
    }
}

// Waits up to ms for the socket to become readable (read) or for the connect to end
// (write, with failures in the exception set). Returns >0 when ready, 0 on timeout,
// SOCKET_ERROR on failure.
int Wait(SOCKET s, bool forConnect, int ms)
{
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (forConnect) {
        FD_SET(s, &writable);
        FD_SET(s, &failed);
    } else {
        FD_SET(s, &readable);
    }
    timeval t{};
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
    return ::select(0, forConnect ? nullptr : &readable, forConnect ? &writable : nullptr,
                    forConnect ? &failed : nullptr, &t);
}

bool SetNonBlocking(SOCKET s, bool on)
{
    u_long mode = on ? 1 : 0;
    return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

} // namespace

CChannelSocket::~CChannelSocket()
{
    Close();
}

void CChannelSocket::Close()
{
    if (m_handle != InvalidHandle) {
        ::closesocket(Handle(m_handle));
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
    if (const int started = StartWinsock(); started != 0)
        return fail(ErrorKind::ConnectFailed, WindowsErrorText(started));
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return fail(ErrorKind::ConnectFailed, WindowsErrorText(::WSAGetLastError()));
    m_handle = static_cast<std::intptr_t>(s);
    m_receiveTimeoutMs = -1;
    const BOOL one = TRUE;
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0
        || !SetNonBlocking(s, true))
        return fail(ErrorKind::ConnectFailed, WindowsErrorText(::WSAGetLastError()));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(host);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        const int started = ::WSAGetLastError();
        if (started != WSAEWOULDBLOCK) {
            ErrorKind k = ErrorKind::ConnectFailed;
            const QString text = ConnectErrorText(started, k);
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
            const int ready = Wait(s, true, WaitSlice(left, stop));
            if (ready > 0)
                break;
            if (ready == SOCKET_ERROR)
                return fail(ErrorKind::ConnectFailed, WindowsErrorText(::WSAGetLastError()));
        }
        int soError = 0;
        int size = sizeof soError;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size) != 0)
            soError = ::WSAGetLastError();
        if (soError != 0) {
            ErrorKind k = ErrorKind::ConnectFailed;
            const QString text = ConnectErrorText(soError, k);
            return fail(k, text);
        }
    }
    const DWORD dontFragment = TRUE;
    if (::setsockopt(s, IPPROTO_IP, IP_DONTFRAGMENT, reinterpret_cast<const char*>(&dontFragment), sizeof dontFragment)
        != 0)
        return fail(ErrorKind::ConnectFailed, QStringLiteral("Could not set the don't-fragment option: ")
                                                  + WindowsErrorText(::WSAGetLastError()));
    // From here on blocking sends bounded by the send timeout; receives wait in select().
    const DWORD sendTimeout = SendTimeoutMs;
    if (!SetNonBlocking(s, false)
        || ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeout), sizeof sendTimeout)
               != 0)
        return fail(ErrorKind::ConnectFailed, WindowsErrorText(::WSAGetLastError()));
    return Result::Ok;
}

CChannelSocket::Result CChannelSocket::Receive(char* data, qsizetype size, int timeoutMs, const std::stop_token& stop,
                                               qint64& received)
{
    received = 0;
    const SOCKET s = Handle(m_handle);
    const int wanted = int(std::min<qsizetype>(size, 1 << 30));
    const auto take = [&]() {
        const int n = ::recv(s, data, wanted, 0);
        if (n > 0) {
            received = n;
            return Result::Ok;
        }
        if (n == 0)
            return Result::Closed;
        const int e = ::WSAGetLastError();
        return e == WSAECONNRESET || e == WSAECONNABORTED ? Result::Closed : Result::Failed;
    };
    // A job that can be cancelled waits in slices and looks at its stop token
    // between them; otherwise one wait takes the whole timeout.
    const bool waitsForEver = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitsForEver ? 0 : timeoutMs);
    for (;;) {
        if (stop.stop_requested())
            return Result::Stopped;
        int slice = 0;
        if (waitsForEver)
            slice = stop.stop_possible() ? StopCheckMs : 1 << 30;
        else
            slice = WaitSlice(MillisecondsLeft(deadline), stop);
        const int ready = Wait(s, false, slice);
        if (ready > 0)
            return take();
        if (ready == SOCKET_ERROR)
            return Result::Failed;
        if (!waitsForEver && MillisecondsLeft(deadline) == 0)
            return Result::TimedOut;
    }
}

CChannelSocket::Result CChannelSocket::Send(const char* data, qsizetype size, QString& error)
{
    while (size > 0) {
        const int n = ::send(Handle(m_handle), data, int(std::min<qsizetype>(size, 1 << 30)), 0);
        if (n == SOCKET_ERROR) {
            const int e = ::WSAGetLastError();
            if (e == WSAETIMEDOUT) {
                error = QStringLiteral("Socket operation timed out");
                return Result::TimedOut;
            }
            error = WindowsErrorText(e);
            return Result::Failed;
        }
        data += n;
        size -= qsizetype(n);
    }
    return Result::Ok;
}
