#include "device/CEncryptedZelk.h"

#include "common/CException.h"
#include "common/Ipv4Address.h"
#include "device/CChannelCipher.h"

#include "ZelkSecrets.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <openssl/crypto.h>
#include <simdjson.h>

#include <cstring>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace {

// Room for a few frames read ahead; a frame the channel accepts is at most 1460 bytes.
constexpr qsizetype ReceiveBufferSize = 8192;

[[noreturn]] void Fail(const char* operation, const char* reason)
{
    throw CException(QLatin1String(operation) + QLatin1String(reason));
}

[[noreturn]] void FailSend(const QString& why)
{
    throw CTransportError(("CEncryptedZelk::Write: Could not send to Zelk: " + why).toStdString());
}

// Sets the don't-fragment option; returns an error text, or empty text on success.
QString SetDontFragment(qintptr descriptor)
{
#ifdef Q_OS_LINUX
    const int value = IP_PMTUDISC_DO;
    if (::setsockopt(static_cast<int>(descriptor), IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value) != 0)
        return QStringLiteral("Could not set the don't-fragment option: ") + QString::fromLocal8Bit(std::strerror(errno));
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

// Takes the connected socket over from Qt: a blocking copy of the descriptor with
// a send timeout. Returns the descriptor, or -1 with the error text set.
int TakeDescriptor(QTcpSocket& socket, QString& error)
{
    const int fd = ::fcntl(static_cast<int>(socket.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0
        || !SetTimeout(fd, SO_SNDTIMEO, CEncryptedZelk::DefaultReadTimeoutMs)) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}
#endif

} // namespace

CEncryptedZelk::CEncryptedZelk(const QString& address,
                               const std::array<std::uint8_t, KeyModifierSize>& keyModifier)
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

void CEncryptedZelk::Open(const QString& address)
{
    Close();
    auto socket = std::make_unique<QTcpSocket>();
    QString error;
    // Only the strict dotted-decimal form: a reader that takes "010" as octal would
    // reach another device.
    const std::optional<quint32> host = ParseIPv4Address(address);
    if (!host) {
        error = QStringLiteral("Not an IPv4 address: ") + address;
    } else {
        socket->connectToHost(QHostAddress(*host), Port, QIODevice::ReadWrite | QIODevice::Unbuffered);
        if (!socket->waitForConnected(ConnectTimeoutMs)) {
            error = socket->errorString();
        } else {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            error = SetDontFragment(socket->socketDescriptor());
        }
    }
#ifdef Q_OS_LINUX
    if (error.isEmpty()) {
        m_fd = TakeDescriptor(*socket, error);
        m_receiveTimeoutMs = -1;
    }
    // Qt's socket is done: the channel's own descriptor keeps the connection.
    socket->abort();
    socket.reset();
#else
    m_socket = std::move(socket);
#endif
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
    case FrameCodec::HeaderCheck::BadHeader:
        Fail(Name, ": Bad header.");
    case FrameCodec::HeaderCheck::TooShort:
        Fail(Name, ": Message too short.");
    case FrameCodec::HeaderCheck::TooLong:
        Fail(Name, ": Message too long.");
    case FrameCodec::HeaderCheck::Ok:
        break;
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
    return DecodedUtf8(QByteArrayView(reinterpret_cast<const char*>(body), bodyLength - qsizetype(FrameCodec::CheckSize)));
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

qint64 CEncryptedZelk::ReceiveSome(char* data, qsizetype size, int timeoutMs)
{
    // A timeout of 0 only takes what has arrived; SO_RCVTIMEO 0 would wait for ever.
    const int flags = timeoutMs == 0 ? MSG_DONTWAIT : 0;
    const int wanted = timeoutMs < 0 ? 0 : timeoutMs;
    if (flags == 0 && wanted != m_receiveTimeoutMs) {
        if (!SetTimeout(m_fd, SO_RCVTIMEO, wanted))
            return -1;
        m_receiveTimeoutMs = wanted;
    }
    for (;;) {
        const ssize_t n = ::recv(m_fd, data, size_t(size), flags);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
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

qint64 CEncryptedZelk::ReceiveSome(char* data, qsizetype size, int timeoutMs)
{
    for (;;) {
        const qint64 n = m_socket->read(data, size);
        if (n != 0)
            return n;
        if (!m_socket->waitForReadyRead(timeoutMs))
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
