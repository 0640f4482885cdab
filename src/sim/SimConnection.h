#pragma once

#include "SimDevice.h"
#include "SimFaultPlan.h"
#include "SimSocket.h"

#include "device/CChannelCipher.h"
#include "device/FrameCodec.h"

#include <QByteArray>
#include <QObject>

#include <array>
#include <cstdint>
#include <functional>

class QSocketNotifier;
class SimRecord;

// The device's end of one encrypted channel connection: sends the handshake with a
// fresh connection IV, takes request frames apart, hands the requests to the device
// and sends its replies in frames with strictly increasing counters, bending them
// as the fault plan says. It works on the accepted socket directly (read and send
// when the event loop reports it ready), which keeps a device's turnaround short.
class SimConnection : public QObject
{
    Q_OBJECT

public:
    SimConnection(SimDevice& device, SimSocket::Handle descriptor, int number, const QList<const SimFault*>& faults,
                  SimRecord& record, QObject* parent = nullptr);
    ~SimConnection() override;

    // Called once a reply that makes the device restart has gone out.
    void SetRestartHandler(std::function<void()> handler) { m_onRestart = std::move(handler); }
    // Ends the connection in order: what is queued still goes out first.
    void Close() { CloseNow(); }

private:
    void Start();
    void OnReadyRead();
    void OnReadyWrite();
    void OnDisconnected();
    void Send(const char* data, qsizetype size);
    void Process(const SimRequest& request);
    void SendMessage(QByteArrayView text, const QList<const SimFault*>& faults, bool restart);
    void Restart();
    void Fail(const QString& reason);
    void CloseNow();
    // Ends the connection at once with an RST.
    void ResetNow();
    // Sends the copy a twice-late fault kept back, if any, alone (the request it was
    // to go out with gets no reply).
    void SendCopyBefore();
    void AppendReplyText(QByteArray& text, const SimRequest& request, const QByteArray& cat,
                         const SimReply& reply) const;

    static constexpr qsizetype ReadSize = 8192;
    // The device takes frames up to the size of any request the client may send.
    static constexpr std::uint32_t MaxFrameLength = 65536;
    // A frame-length fault sends at most this many bytes of its frame, whatever length
    // its header claims: a claim of 4 GiB must not stall every other device.
    static constexpr qsizetype MaxFaultFrameBytes = 65536;

    SimDevice& m_device;
    std::function<void()> m_onRestart;
    SimSocket::Handle m_fd;
    QSocketNotifier* m_readNotifier;
    QSocketNotifier* m_writeNotifier;
    QByteArray m_out; // what the kernel did not take yet
    SimRecord& m_record;
    QList<const SimFault*> m_faults;
    QList<int> m_matches; // per fault: matching requests seen on this connection
    SimSession m_session;
    FrameCodec::KeyParts m_key;
    CChannelCipher m_cipher;
    std::array<std::uint8_t, 16> m_iv{};
    std::uint32_t m_sendCounter = 0;
    std::uint32_t m_lastReceived = 0;
    qint64 m_replyId = 0;
    // Received bytes not yet taken: m_in[m_inBegin, m_inEnd).
    QByteArray m_in;
    qsizetype m_inBegin = 0;
    qsizetype m_inEnd = 0;
    SimRequest m_request; // reused; its texts are views into the parser
    QByteArray m_text;    // the reply text, reused
    QByteArray m_frame;
    QByteArray m_lateCopy;   // a reply to send again with the next request's reply (twice-late)
    QByteArray m_copyBefore; // that copy, once the next request has come
    bool m_closed = false;   // no more frames are taken or sent
    bool m_finished = false; // the disconnect has been handled
};
