#include "device/CEncryptedZelk.h"

#include "common/CException.h"
#include "common/Ipv4Address.h"
#include "common/JobCancelled.h"
#include "device/CChannelCipher.h"

#include "ZelkSecrets.h"

#include <openssl/crypto.h>
#include <simdjson.h>

#include <cstring>

namespace {

// Room for a few frames read ahead; a frame the channel accepts is at most 1460 bytes.
constexpr qsizetype ReceiveBufferSize = 8192;

[[noreturn]] void Fail(const char* operation, const char* reason, ErrorKind kind)
{
    throw CException(QLatin1String(operation) + QLatin1String(reason), kind);
}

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
    return m_socket.IsOpen();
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

void CEncryptedZelk::Open(const QString& address)
{
    Close();
    QString error;
    ErrorKind kind = ErrorKind::ConnectFailed;
    // Only the strict dotted-decimal form: a reader that takes "010" as octal would
    // reach another device.
    const std::optional<quint32> host = ParseIPv4Address(address);
    if (!host) {
        error = QStringLiteral("Not an IPv4 address: ") + address;
    } else {
        // A blocking connect could not be cancelled: the socket connects without
        // blocking, and the wait for it runs in slices.
        ThrowIfStopRequested();
        if (m_socket.Connect(*host, Port, ConnectTimeoutMs, m_stop, kind, error) == CChannelSocket::Result::Stopped)
            ThrowIfStopRequested();
    }
    if (!error.isEmpty()) {
        Close();
        throw CException(QStringLiteral("CEncryptedZelk::Open: Could not open connection to Zelk:\r\n") + error, kind);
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
    if (!IsOpen())
        Fail(Name, ": Error reading initial handshake packet.", ErrorKind::ConnectionLost);
    if (const ReceiveResult r = Receive(FrameCodec::HeaderSize, DefaultReadTimeoutMs); r != ReceiveResult::Ok)
        FailRead(Name, ": Error reading initial handshake packet.", r);
    std::uint8_t packet[FrameCodec::HeaderSize];
    std::memcpy(packet, m_in.constData() + m_inBegin, sizeof packet);
    m_inBegin += qsizetype(sizeof packet);
    const auto check = FrameCodec::CheckHandshake(packet);
    if (check == FrameCodec::HandshakeCheck::BadHeader)
        Fail(Name, ": Bad initial header.", ErrorKind::BadReply);
    if (check == FrameCodec::HandshakeCheck::BadLength)
        Fail(Name, ": Bad initial prefix length.", ErrorKind::BadReply);
    std::memcpy(m_connectionIv.data(), packet + 8, FrameCodec::IvSize);
    m_sendCounter = 0;
    m_lastReceivedCounter = FrameCodec::ReadBigEndian32(packet + 20);
    if (check == FrameCodec::HandshakeCheck::BadIv)
        Fail(Name, ": Bad IV on connect.", ErrorKind::BadReply);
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
        throw CTransportError("CEncryptedZelk::Write: Could not send to Zelk: the connection is closed.",
                              ErrorKind::ConnectionLost);
    ++m_sendCounter;
    FrameCodec::BuildFrame(m_frame, m_connectionIv.data(), m_sendCounter, utf8.data(),
                           static_cast<std::size_t>(utf8.size()), m_key, *m_cipher);
    QString error;
    const CChannelSocket::Result sent = m_socket.Send(m_frame.constData(), m_frame.size(), error);
    if (sent != CChannelSocket::Result::Ok)
        throw CTransportError(("CEncryptedZelk::Write: Could not send to Zelk: " + error).toStdString(),
                              sent == CChannelSocket::Result::TimedOut ? ErrorKind::NoAnswer
                                                                       : ErrorKind::ConnectionLost);
}

QString CEncryptedZelk::Read(int timeoutMs)
{
    return QString::fromUtf8(ReadView(timeoutMs));
}

QByteArrayView CEncryptedZelk::ReadView(int timeoutMs)
{
    static const char* const Name = "CEncryptedZelk::Read";
    if (!IsOpen())
        Fail(Name, ": Error reading prefix.", ErrorKind::ConnectionLost);
    if (const ReceiveResult r = Receive(FrameCodec::HeaderSize, timeoutMs); r != ReceiveResult::Ok)
        FailRead(Name, ": Error reading prefix.", r);
    std::uint8_t header[FrameCodec::HeaderSize];
    std::memcpy(header, m_in.constData() + m_inBegin, sizeof header);
    m_inBegin += qsizetype(sizeof header);
    FrameCodec::Header fields;
    switch (FrameCodec::CheckHeader(header, fields)) {
    case FrameCodec::HeaderCheck::BadHeader: Fail(Name, ": Bad header.", ErrorKind::BadReply);
    case FrameCodec::HeaderCheck::TooShort: Fail(Name, ": Message too short.", ErrorKind::BadReply);
    case FrameCodec::HeaderCheck::TooLong: Fail(Name, ": Message too long.", ErrorKind::BadReply);
    case FrameCodec::HeaderCheck::Ok: break;
    }
    if (fields.Counter <= m_lastReceivedCounter)
        Fail(Name, ": Looks like a reply attack.", ErrorKind::BadReply);
    // The counter advances before the body is read or checked.
    m_lastReceivedCounter = fields.Counter;

    // A refused frame above leaves its body for the next Read, as if unread.
    const qsizetype bodyLength = qsizetype(fields.Length) - qsizetype(FrameCodec::HeaderSize);
    if (const ReceiveResult r = Receive(bodyLength, timeoutMs); r != ReceiveResult::Ok)
        FailRead(Name, ": Failed to read data packet.", r);
    auto* body = reinterpret_cast<std::uint8_t*>(m_in.data() + m_inBegin);
    m_inBegin += bodyLength;
    if (!FrameCodec::OpenBody(header, body, static_cast<std::size_t>(bodyLength), m_key, *m_cipher))
        throw CException(QStringLiteral("Integrity check failure in received message."), ErrorKind::BadReply);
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
    m_socket.Close();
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
    qint64 n = 0;
    if (ReceiveSome(m_in.data(), ReceiveBufferSize, 0, n) != ReceiveResult::Ok)
        return false; // nothing, the end of the connection, or an error the next exchange meets
    m_inEnd = qsizetype(n);
    return true;
}

CEncryptedZelk::ReceiveResult CEncryptedZelk::Receive(qsizetype count, int timeoutMs)
{
    if (m_inBegin == m_inEnd)
        m_inBegin = m_inEnd = 0;
    while (m_inEnd - m_inBegin < count) {
        if (ReceiveBufferSize - m_inBegin < count) {
            std::memmove(m_in.data(), m_in.constData() + m_inBegin, size_t(m_inEnd - m_inBegin));
            m_inEnd -= m_inBegin;
            m_inBegin = 0;
        }
        qint64 n = 0;
        const ReceiveResult r = ReceiveSome(m_in.data() + m_inEnd, ReceiveBufferSize - m_inEnd, timeoutMs, n);
        if (r != ReceiveResult::Ok)
            return r;
        m_inEnd += qsizetype(n);
    }
    return ReceiveResult::Ok;
}

CEncryptedZelk::ReceiveResult CEncryptedZelk::ReceiveSome(char* data, qsizetype size, int timeoutMs, qint64& received)
{
    const ReceiveResult r = m_socket.Receive(data, size, timeoutMs, m_stop, received);
    if (r == ReceiveResult::Stopped)
        ThrowIfStopRequested();
    return r;
}

void CEncryptedZelk::FailRead(const char* operation, const char* reason, ReceiveResult result)
{
    Fail(operation, reason, result == ReceiveResult::TimedOut ? ErrorKind::NoAnswer : ErrorKind::ConnectionLost);
}
