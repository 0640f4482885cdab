#pragma once

#include "device/FrameCodec.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class QTcpSocket;
class CChannelCipher;

// The system's end of the encrypted TCP channel to one Zelk device (port 36688).
// The device speaks first with a 24-byte handshake carrying the connection IV; from
// then on each message travels in one frame: a clear header and a body holding the
// message's UTF-8 bytes and a CRC, encrypted with AES-128-OFB under the frame IV.
// Frames from the device must carry strictly increasing counters.
//
// The socket is used with blocking waits on whichever thread runs the job, so the
// object belongs to the thread that constructed it.
class CEncryptedZelk
{
public:
    static constexpr quint16 Port = 36688;
    static constexpr int ConnectTimeoutMs = 2000;
    static constexpr int DefaultReadTimeoutMs = 10000;
    static constexpr std::size_t KeyModifierSize = 15;

    // Connects and accepts the handshake unless the address is empty; throws what
    // Open throws.
    CEncryptedZelk(const QString& address, const std::array<std::uint8_t, KeyModifierSize>& keyModifier);
    ~CEncryptedZelk();
    CEncryptedZelk(const CEncryptedZelk&) = delete;
    CEncryptedZelk& operator=(const CEncryptedZelk&) = delete;

    // Connects to the address and accepts the handshake. Raises CException; the
    // channel is closed again before any failure leaves.
    void Open(const QString& address);
    // Reads and checks the handshake packet (Open's last step).
    void CheckAndValidateConnection();
    // Sends the text as one frame. A failed send raises CTransportError.
    void Write(const QString& text);
    void WriteUtf8(QByteArrayView utf8);
    // Receives one frame and returns its message; timeoutMs bounds every wait for
    // more data. Raises CException.
    QString Read(int timeoutMs = DefaultReadTimeoutMs);
    QByteArray ReadUtf8(int timeoutMs = DefaultReadTimeoutMs);
    // Disconnects; safe to call when already closed.
    void Close();

    bool IsOpen() const { return m_socket != nullptr; }
    std::uint32_t SendCounter() const { return m_sendCounter; }
    std::uint32_t LastReceivedCounter() const { return m_lastReceivedCounter; }

    // The channel's CRC: reflected 0xEDB88320 without inversions.
    static std::uint32_t UpdateCrc(std::uint32_t start, const std::uint8_t* bytes, std::size_t count)
    {
        return FrameCodec::UpdateCrc(start, bytes, count);
    }

private:
    // Makes at least count received bytes available at m_in[m_inBegin], waiting at
    // most timeoutMs for each arrival of data.
    bool Receive(qsizetype count, int timeoutMs);

    std::unique_ptr<QTcpSocket> m_socket;
    std::uint32_t m_sendCounter = 0;
    std::uint32_t m_lastReceivedCounter = 0;
    std::array<std::uint8_t, FrameCodec::IvSize> m_connectionIv{};
    FrameCodec::KeyParts m_key;
    std::unique_ptr<CChannelCipher> m_cipher;
    QByteArray m_frame; // reused for every frame sent
    // Received bytes not yet taken: m_in[m_inBegin, m_inEnd). The socket is unbuffered,
    // so this is the only copy on the way in.
    QByteArray m_in;
    qsizetype m_inBegin = 0;
    qsizetype m_inEnd = 0;
};
