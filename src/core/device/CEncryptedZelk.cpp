#include "device/CEncryptedZelk.h"

#include "common/CException.h"
#include "common/Ipv4Address.h"
#include "common/JobCancelled.h"
#include "device/CChannelCipher.h"

#include "ZelkSecrets.h"

#include <openssl/crypto.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#else
#include <QHostAddress>
#include <QTcpSocket>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Room for a few frames read ahead; a frame the channel accepts is at most 1460 bytes.
constexpr qsizetype ReceiveBufferSize = 8192;
// A wait that a job can cancel looks at its stop token at least this often.
constexpr int StopCheckMs = 25;

[[noreturn]] void Fail(const char* operation, const char* reason)
{
    throw CException(QLatin1String(operation) + QLatin1String(reason));
}

[[noreturn]] void FailSend(const QString& why)
{
    throw CTransportError(("CEncryptedZelk::Write: Could not send to Zelk: " + why).toStdString());
}

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 1LL << 30));
}

// Sets the don't-fragment option; returns an error text, or empty text on success.
QString SetDontFragment(qintptr descriptor)
{
#ifdef Q_OS_LINUX
    const int value = IP_PMTUDISC_DO;
    if (::setsockopt(static_cast<int>(descriptor), IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value) != 0)
        return QStringLiteral("Could not set the don't-fragment option: ")
               + QString::fromLocal8Bit(std::strerror(errno));
#else
    Q_UNUSED(descriptor);
#endif
    return {};
}

#ifdef Q_OS_LINUX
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

// Why a connect failed, worded as Qt's sockets word it on every platform.
QString ConnectErrorText(int error)
{
    switch (error) {
    case ECONNREFUSED: return QStringLiteral("Connection refused");
    case ETIMEDOUT: return QStringLiteral("Connection timed out");
    case EHOSTUNREACH: return QStringLiteral("Host unreachable");
    case ENETUNREACH: return QStringLiteral("Network unreachable");
    case EACCES:
    case EPERM: return QStringLiteral("Permission denied");
    default: return SystemErrorText(error);
    }
}
#endif

} // namespace

CEncryptedZelk::CEncryptedZelk(const QString& address, const std::array<std::uint8_t, KeyModifierSize>& keyModifier,
                               std::stop_token stop)
    : m_stop(std::move(stop))
{
    m_key.Base = ZelkSecrets::ChannelBaseKey;
    m_key.Modifier = keyModifier;
    if (!address.isEmpty())
        Open(address);
}

CEncryptedZelk::~CEncryptedZelk()
{
    Close();
    OPENSSL_cleanse(&m_key, sizeof m_key);
}

bool CEncryptedZelk::IsOpen() const
{
#ifdef Q_OS_LINUX
    return m_fd >= 0;
#else
    return m_socket != nullptr;
#endif
}

void CEncryptedZelk::SetStopToken(std::stop_token stop)
{
    m_stop = std::move(stop);
}

void CEncryptedZelk::ThrowIfStopRequested()
{
    if (m_stop.stop_requested()) {
        Close();
        throw CJobCancelled();
    }
}

int CEncryptedZelk::WaitSlice(int leftMs) const
{
    return m_stop.stop_possible() ? std::min(leftMs, StopCheckMs) : leftMs;
}

void CEncryptedZelk::Open(const QString& address)
{
    Close();
    QString error;
    // Only the strict dotted-decimal form: a reader that takes "010" as octal would
    // reach another device.
    const std::optional<quint32> host = ParseIPv4Address(address);
    if (!host)
        error = QStringLiteral("Not an IPv4 address: ") + address;
    else
        error = Connect(*host);
    if (!error.isEmpty()) {
        Close();
        throw CException(QStringLiteral("CEncryptedZelk::Open: Could not open connection to Zelk:\r\n") + error);
    }

    // From here the connection is open: whatever fails, the cipher or the buffer
    // included, closes it again before the error leaves (a failed constructor runs
    // no destructor that would).
    try {
        if (m_in.size() != ReceiveBufferSize + ReadPadding)
            m_in = QByteArray(ReceiveBufferSize + ReadPadding, '\0');
        m_inBegin = m_inEnd = 0;
        m_cipher = std::make_unique<CChannelCipher>();
        CheckAndValidateConnection();
    } catch (...) {
        Close();
        throw;
    }
}

void CEncryptedZelk::CheckAndValidateConnection()
{
    static const char* const Name = "CEncryptedZelk::CheckAndValidateConnection";
    if (!IsOpen() || !Receive(FrameCodec::HeaderSize, DefaultReadTimeoutMs))
        Fail(Name, ": Error reading initial handshake packet.");
    std::uint8_t packet[FrameCodec::HeaderSize];
    std::memcpy(packet, m_in.constData() + m_inBegin, sizeof packet);
    m_inBegin += qsizetype(sizeof packet);
    const auto check = FrameCodec::CheckHandshake(packet);
    if (check == FrameCodec::HandshakeCheck::BadHeader)
        Fail(Name, ": Bad initial header.");
    if (check == FrameCodec::HandshakeCheck::BadLength)
        Fail(Name, ": Bad initial prefix length.");
    std::memcpy(m_connectionIv.data(), packet + 8, FrameCodec::IvSize);
    m_sendCounter = 0;
    m_lastReceivedCounter = FrameCodec::ReadBigEndian32(packet + 20);
    if (check == FrameCodec::HandshakeCheck::BadIv)
        Fail(Name, ": Bad IV on connect.");
}

void CEncryptedZelk::Write(const QString& text)
{
    WriteUtf8(text.toUtf8());
}

void CEncryptedZelk::WriteUtf8(QByteArrayView utf8)
{
    // A job that was asked to stop sends nothing more.
    ThrowIfStopRequested();
    if (!IsOpen() || !m_cipher)
        throw CTransportError("CEncryptedZelk::Write: Could not send to Zelk: the connection is closed.");
    ++m_sendCounter;
    FrameCodec::BuildFrame(m_frame, m_connectionIv.data(), m_sendCounter, utf8.data(),
                           static_cast<std::size_t>(utf8.size()), m_key, *m_cipher);
    const QString error = SendAll(m_frame.constData(), m_frame.size());
    if (!error.isEmpty())
        FailSend(error);
}

QString CEncryptedZelk::Read(int timeoutMs)
{
    return QString::fromUtf8(ReadView(timeoutMs));
}

QByteArray CEncryptedZelk::ReadUtf8(int timeoutMs)
{
    return ReadView(timeoutMs).toByteArray();
}

QByteArrayView CEncryptedZelk::ReadView(int timeoutMs)
{
    static const char* const Name = "CEncryptedZelk::Read";
    if (!IsOpen() || !Receive(FrameCodec::HeaderSize, timeoutMs))
        Fail(Name, ": Error reading prefix.");
    std::uint8_t header[FrameCodec::HeaderSize];
    std::memcpy(header, m_in.constData() + m_inBegin, sizeof header);
    m_inBegin += qsizetype(sizeof header);
    FrameCodec::Header fields;
    switch (FrameCodec::CheckHeader(header, fields)) {
    case FrameCodec::HeaderCheck::BadHeader: Fail(Name, ": Bad header.");
    case FrameCodec::HeaderCheck::TooShort: Fail(Name, ": Message too short.");
    case FrameCodec::HeaderCheck::TooLong: Fail(Name, ": Message too long.");
    case FrameCodec::HeaderCheck::Ok: break;
    }
    if (fields.Counter <= m_lastReceivedCounter)
        Fail(Name, ": Looks like a reply attack.");
    // The counter advances before the body is read or checked.
    m_lastReceivedCounter = fields.Counter;

    // A refused frame above leaves its body for the next Read, as if unread.
    const qsizetype bodyLength = qsizetype(fields.Length) - qsizetype(FrameCodec::HeaderSize);
    if (!Receive(bodyLength, timeoutMs))
        Fail(Name, ": Failed to read data packet.");
    auto* body = reinterpret_cast<std::uint8_t*>(m_in.data() + m_inBegin);
    m_inBegin += bodyLength;
    if (!FrameCodec::OpenBody(header, body, static_cast<std::size_t>(bodyLength), m_key, *m_cipher))
        throw CException(QStringLiteral("Integrity check failure in received message."));
    return DecodedUtf8(
        QByteArrayView(reinterpret_cast<const char*>(body), bodyLength - qsizetype(FrameCodec::CheckSize)));
}

QByteArrayView CEncryptedZelk::DecodedUtf8(QByteArrayView message)
{
    // Valid UTF-8, the usual case, is the text already: no copy.
    if (simdjson::validate_utf8(message.data(), static_cast<std::size_t>(message.size())))
        return message;
    // Each invalid sequence becomes U+FFFD, as the UTF-8 decoder reads it.
    m_decoded = QString::fromUtf8(message).toUtf8();
    const qsizetype size = m_decoded.size();
    m_decoded.append(ReadPadding, '\0');
    return QByteArrayView(m_decoded.constData(), size);
}

void CEncryptedZelk::Close()
{
#ifdef Q_OS_LINUX
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
#else
    if (m_socket) {
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->abort();
        m_socket.reset();
    }
#endif
    m_cipher.reset();
    m_inBegin = m_inEnd = 0;
}

bool CEncryptedZelk::HasWaitingData()
{
    if (m_inEnd > m_inBegin)
        return true;
    if (!IsOpen())
        return false;
    m_inBegin = m_inEnd = 0;
    const qint64 n = ReceiveSome(m_in.data(), ReceiveBufferSize, 0);
    if (n <= 0)
        return false; // nothing, the end of the connection, or an error the next exchange meets
    m_inEnd = qsizetype(n);
    return true;
}

bool CEncryptedZelk::Receive(qsizetype count, int timeoutMs)
{
    if (m_inBegin == m_inEnd)
        m_inBegin = m_inEnd = 0;
    while (m_inEnd - m_inBegin < count) {
        if (ReceiveBufferSize - m_inBegin < count) {
            std::memmove(m_in.data(), m_in.constData() + m_inBegin, size_t(m_inEnd - m_inBegin));
            m_inEnd -= m_inBegin;
            m_inBegin = 0;
        }
        const qint64 n = ReceiveSome(m_in.data() + m_inEnd, ReceiveBufferSize - m_inEnd, timeoutMs);
        if (n <= 0)
            return false;
        m_inEnd += qsizetype(n);
    }
    return true;
}

#ifdef Q_OS_LINUX

QString CEncryptedZelk::Connect(quint32 host)
{
    // A blocking connect could not be cancelled: the socket connects without
    // blocking, and the wait for it runs in slices.
    ThrowIfStopRequested();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return SystemErrorText(errno);
    m_receiveTimeoutMs = -1;
    const int one = 1;
    if (::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return SystemErrorText(errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(Port);
    sa.sin_addr.s_addr = htonl(host);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS)
            return ConnectErrorText(errno);
        const auto deadline = Clock::now() + std::chrono::milliseconds(ConnectTimeoutMs);
        for (;;) {
            ThrowIfStopRequested();
            const int left = MillisecondsLeft(deadline);
            if (left == 0)
                return QStringLiteral("Socket operation timed out");
            pollfd p{m_fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, WaitSlice(left));
            if (ready > 0)
                break;
            if (ready < 0 && errno != EINTR)
                return SystemErrorText(errno);
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        if (error != 0)
            return ConnectErrorText(error);
    }
    const QString error = SetDontFragment(m_fd);
    if (!error.isEmpty())
        return error;
    // From here on blocking calls, their waits bounded by the socket's timeouts.
    if (::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK) != 0
        || !SetTimeout(m_fd, SO_SNDTIMEO, DefaultReadTimeoutMs))
        return SystemErrorText(errno);
    return {};
}

qint64 CEncryptedZelk::ReceiveSome(char* data, qsizetype size, int timeoutMs)
{
    // A timeout of 0 only takes what has arrived; SO_RCVTIMEO 0 would wait for ever.
    if (timeoutMs == 0) {
        for (;;) {
            const ssize_t n = ::recv(m_fd, data, size_t(size), MSG_DONTWAIT);
            if (n >= 0)
                return n;
            if (errno != EINTR)
                return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }
    // A job that can be cancelled waits in slices and looks at its stop token
    // between them; otherwise one wait takes the whole timeout.
    const bool waitsForEver = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitsForEver ? 0 : timeoutMs);
    for (;;) {
        ThrowIfStopRequested();
        const int left = waitsForEver ? (m_stop.stop_possible() ? StopCheckMs : 0) : MillisecondsLeft(deadline);
        if (!waitsForEver && left == 0)
            return 0;
        const int wanted = left == 0 ? 0 : WaitSlice(left);
        if (wanted != m_receiveTimeoutMs) {
            if (!SetTimeout(m_fd, SO_RCVTIMEO, wanted))
                return -1;
            m_receiveTimeoutMs = wanted;
        }
        const ssize_t n = ::recv(m_fd, data, size_t(size), 0);
        if (n >= 0)
            return n;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
    }
}

QString CEncryptedZelk::SendAll(const char* data, qsizetype size)
{
    // One send of the whole frame; the loop only matters if a signal or a full
    // send buffer splits it.
    while (size > 0) {
        const ssize_t n = ::send(m_fd, data, size_t(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? QStringLiteral("Socket operation timed out")
                                                           : QString::fromLocal8Bit(std::strerror(errno));
        data += n;
        size -= qsizetype(n);
    }
    return {};
}

#else

QString CEncryptedZelk::Connect(quint32 host)
{
    // Here the wait for the connection is not cut short by a stop request; the
    // stop is seen as soon as it ends.
    ThrowIfStopRequested();
    m_socket = std::make_unique<QTcpSocket>();
    m_socket->connectToHost(QHostAddress(host), Port, QIODevice::ReadWrite | QIODevice::Unbuffered);
    if (!m_socket->waitForConnected(ConnectTimeoutMs))
        return m_socket->errorString();
    ThrowIfStopRequested();
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return SetDontFragment(m_socket->socketDescriptor());
}

qint64 CEncryptedZelk::ReceiveSome(char* data, qsizetype size, int timeoutMs)
{
    const bool waitsForEver = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitsForEver ? 0 : timeoutMs);
    for (;;) {
        const qint64 n = m_socket->read(data, size);
        if (n != 0)
            return n;
        ThrowIfStopRequested();
        const int left = waitsForEver ? StopCheckMs : MillisecondsLeft(deadline);
        if (timeoutMs == 0 || (!waitsForEver && left == 0))
            return 0;
        if (!m_socket->waitForReadyRead(waitsForEver && !m_stop.stop_possible() ? -1 : WaitSlice(left))
            && m_socket->state() != QAbstractSocket::ConnectedState)
            return 0;
    }
}

QString CEncryptedZelk::SendAll(const char* data, qsizetype size)
{
    if (m_socket->write(data, size) != size)
        return m_socket->errorString();
    m_socket->flush();
    while (m_socket->bytesToWrite() > 0) {
        if (!m_socket->waitForBytesWritten(DefaultReadTimeoutMs))
            return m_socket->errorString();
    }
    return {};
}

#endif
