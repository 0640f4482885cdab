#include "device/CEncryptedZelk.h"

#include "common/CException.h"
#include "device/CChannelCipher.h"

#include "ZelkSecrets.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <openssl/crypto.h>

#include <cstring>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace {

[[noreturn]] void Fail(const char* operation, const char* reason)
{
    throw CException(QLatin1String(operation) + QLatin1String(reason));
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

void CEncryptedZelk::Open(const QString& address)
{
    Close();
    m_socket = std::make_unique<QTcpSocket>();
    QString error;
    const QHostAddress host(address);
    if (host.isNull() || host.protocol() != QAbstractSocket::IPv4Protocol) {
        error = QStringLiteral("Not an IPv4 address: ") + address;
    } else {
        m_socket->connectToHost(host, Port, QIODevice::ReadWrite | QIODevice::Unbuffered);
        if (!m_socket->waitForConnected(ConnectTimeoutMs)) {
            error = m_socket->errorString();
        } else {
            m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            error = SetDontFragment(m_socket->socketDescriptor());
        }
    }
    if (!error.isEmpty()) {
        Close();
        throw CException(QStringLiteral("CEncryptedZelk::Open: Could not open connection to Zelk:\r\n") + error);
    }

    m_cipher = std::make_unique<CChannelCipher>();
    try {
        CheckAndValidateConnection();
    } catch (const CException&) {
        Close();
        throw;
    }
}

void CEncryptedZelk::CheckAndValidateConnection()
{
    static const char* const Name = "CEncryptedZelk::CheckAndValidateConnection";
    if (!m_socket || !Receive(FrameCodec::HeaderSize, DefaultReadTimeoutMs))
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
    if (!m_socket || !m_cipher)
        throw CTransportError("CEncryptedZelk::Write: Could not send to Zelk: the connection is closed.");
    ++m_sendCounter;
    FrameCodec::BuildFrame(m_frame, m_connectionIv.data(), m_sendCounter, utf8.data(),
                           static_cast<std::size_t>(utf8.size()), m_key, *m_cipher);
    // One write of the whole frame; wait only if the kernel did not take it at once.
    if (m_socket->write(m_frame.constData(), m_frame.size()) != m_frame.size())
        throw CTransportError(("CEncryptedZelk::Write: Could not send to Zelk: " + m_socket->errorString()).toStdString());
    m_socket->flush();
    while (m_socket->bytesToWrite() > 0) {
        if (!m_socket->waitForBytesWritten(DefaultReadTimeoutMs))
            throw CTransportError(
                ("CEncryptedZelk::Write: Could not send to Zelk: " + m_socket->errorString()).toStdString());
    }
}

QString CEncryptedZelk::Read(int timeoutMs)
{
    return QString::fromUtf8(ReadUtf8(timeoutMs));
}

QByteArray CEncryptedZelk::ReadUtf8(int timeoutMs)
{
    static const char* const Name = "CEncryptedZelk::Read";
    if (!m_socket || !Receive(FrameCodec::HeaderSize, timeoutMs))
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

    const qsizetype bodyLength = qsizetype(fields.Length) - qsizetype(FrameCodec::HeaderSize);
    if (!Receive(bodyLength, timeoutMs))
        Fail(Name, ": Failed to read data packet.");
    auto* body = reinterpret_cast<std::uint8_t*>(m_in.data() + m_inBegin);
    m_inBegin += bodyLength;
    if (!FrameCodec::OpenBody(header, body, static_cast<std::size_t>(bodyLength), m_key, *m_cipher))
        throw CException(QStringLiteral("Integrity check failure in received message."));
    return QByteArray(reinterpret_cast<const char*>(body), bodyLength - qsizetype(FrameCodec::CheckSize));
}

void CEncryptedZelk::Close()
{
    if (m_socket) {
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->abort();
        m_socket.reset();
    }
    m_cipher.reset();
    m_inBegin = m_inEnd = 0;
}

bool CEncryptedZelk::Receive(qsizetype count, int timeoutMs)
{
    if (m_inBegin == m_inEnd)
        m_inBegin = m_inEnd = 0;
    while (m_inEnd - m_inBegin < count) {
        // Room for the whole frame and what else has arrived; frames are small.
        if (m_in.size() - m_inBegin < count + 4096) {
            if (m_inBegin > 0) {
                std::memmove(m_in.data(), m_in.constData() + m_inBegin, size_t(m_inEnd - m_inBegin));
                m_inEnd -= m_inBegin;
                m_inBegin = 0;
            }
            if (m_in.size() < count + 4096)
                m_in.resize(count + 4096);
        }
        const qint64 n = m_socket->read(m_in.data() + m_inEnd, m_in.size() - m_inEnd);
        if (n < 0)
            return false;
        m_inEnd += qsizetype(n);
        if (n == 0 && !m_socket->waitForReadyRead(timeoutMs))
            return false;
    }
    return true;
}
