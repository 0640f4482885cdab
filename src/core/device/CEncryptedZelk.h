#pragma once

#include "device/ChannelSocket.h"
#include "device/FrameCodec.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

class CChannelCipher;

// The system's end of the encrypted TCP channel to one Zelk device (port 36688).
// The device speaks first with a 24-byte handshake carrying the connection IV; from
// then on each message travels in one frame: a clear header and a body holding the
// message's UTF-8 bytes and a CRC, encrypted with AES-128-OFB under the frame IV.
// Frames from the device must carry strictly increasing counters.
//
// The socket (device/ChannelSocket.h, one back-end per platform) is used with
// blocking waits on whichever thread runs the job, so the object belongs to the
// thread that constructed it.
//
// A job can be cancelled: given the job's stop token, the waits for the connection
// and for data run in slices of a few tens of milliseconds, so a stop request ends
// them at once. The channel then closes and raises CJobCancelled (common/JobCancelled.h);
// a frame is never sent after the request.
class CEncryptedZelk
{
public:
    static constexpr quint16 Port = 36688;
    static constexpr int ConnectTimeoutMs = 2000;
    static constexpr int DefaultReadTimeoutMs = 10000;
    static constexpr std::size_t KeyModifierSize = 15;

    // Connects and accepts the handshake unless the address is empty; throws what
    // Open throws. stop: see SetStopToken.
    CEncryptedZelk(const QString& address, const std::array<std::uint8_t, KeyModifierSize>& keyModifier,
                   std::stop_token stop = {});
    ~CEncryptedZelk();
    CEncryptedZelk(const CEncryptedZelk&) = delete;
    CEncryptedZelk& operator=(const CEncryptedZelk&) = delete;

    // Connects to the address and accepts the handshake. Raises CException; the
    // channel is closed again before any failure leaves.
    void Open(const QString& address);
    // The stop token of the job using the channel (an empty one: none). Once a stop
    // is requested, the channel's next wait or send closes it and raises
    // CJobCancelled. Only the token may be used from another thread.
    void SetStopToken(std::stop_token stop);
    // Closes the channel and raises CJobCancelled when a stop has been requested.
    void ThrowIfStopRequested();
    // Reads and checks the handshake packet (Open's last step).
    void CheckAndValidateConnection();
    // Sends the text as one frame. A failed send raises CTransportError.
    void Write(const QString& text);
    void WriteUtf8(QByteArrayView utf8);
    // Receives one frame and returns its message, decoded as UTF-8 (bytes that are
    // not valid UTF-8 become U+FFFD); timeoutMs bounds every wait for more data.
    // Raises CException.
    QString Read(int timeoutMs = DefaultReadTimeoutMs);
    // The same as a view into the channel's buffers, valid until the next Read or
    // Close. The view's bytes are followed by at least ReadPadding readable bytes,
    // so a parser may read past its end.
    QByteArrayView ReadView(int timeoutMs = DefaultReadTimeoutMs);
    static constexpr qsizetype ReadPadding = 64;
    // Whether bytes from the device are waiting to be read, without waiting for any:
    // what has arrived is taken into the channel's buffer.
    bool HasWaitingData();
    // Disconnects; safe to call when already closed.
    void Close();

    bool IsOpen() const;
    std::uint32_t SendCounter() const { return m_sendCounter; }
    std::uint32_t LastReceivedCounter() const { return m_lastReceivedCounter; }

    // The channel's CRC: reflected 0xEDB88320 without inversions.
    static std::uint32_t UpdateCrc(std::uint32_t start, const std::uint8_t* bytes, std::size_t count)
    {
        return FrameCodec::UpdateCrc(start, bytes, count);
    }

private:
    // How a wait for data from the device ended, short of the data.
    using ReceiveResult = CChannelSocket::Result;
    // Makes at least count received bytes available at m_in[m_inBegin], waiting at
    // most timeoutMs for each arrival of data. Takes whatever else has arrived too.
    // Raises CJobCancelled.
    ReceiveResult Receive(qsizetype count, int timeoutMs);
    // Receives at most size bytes into data (how many in received). Raises
    // CJobCancelled.
    ReceiveResult ReceiveSome(char* data, qsizetype size, int timeoutMs, qint64& received);
    // Raises CException with the reason for a read that came short: the device went
    // silent (NoAnswer) or ended the connection (ConnectionLost).
    [[noreturn]] static void FailRead(const char* operation, const char* reason, ReceiveResult result);
    // The message as valid UTF-8: itself when it is, otherwise its decoded text in
    // m_decoded.
    QByteArrayView DecodedUtf8(QByteArrayView message);

    CChannelSocket m_socket;
    std::stop_token m_stop;
    std::uint32_t m_sendCounter = 0;
    std::uint32_t m_lastReceivedCounter = 0;
    std::array<std::uint8_t, FrameCodec::IvSize> m_connectionIv{};
    FrameCodec::KeyParts m_key;
    std::unique_ptr<CChannelCipher> m_cipher;
    QByteArray m_frame; // reused for every frame sent
    // Received bytes not yet taken: m_in[m_inBegin, m_inEnd), read ahead as far as
    // they have arrived. Allocated once; the last ReadPadding bytes are never filled.
    QByteArray m_in;
    qsizetype m_inBegin = 0;
    qsizetype m_inEnd = 0;
    QByteArray m_decoded; // a message that was not valid UTF-8, decoded
};
