#include "SimConnection.h"

#include "SimRecord.h"

#include "ZelkSecrets.h"

#include "common/JsonText.h"

#include <QEvent>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <openssl/crypto.h>
#include <simdjson.h>

#include <charconv>
#include <cstring>
#include <utility>

namespace {

const QByteArray Ok = QByteArrayLiteral("ok");

// Copies the bytes, so the text stays good after the parser is used again.
QByteArray OwnedText(std::string_view s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

// Wraps the bytes without a copy: the text is good only until the same parser's next parse on this
// thread.
QByteArray ViewText(std::string_view s)
{
    return QByteArray::fromRawData(s.data(), qsizetype(s.size()));
}

template <QByteArray (*Text)(std::string_view)>
bool ParseRequest(QByteArrayView text, SimRequest& out)
{
    thread_local simdjson::dom::parser parser;
    simdjson::dom::object object;
    if (parser.parse(text.data(), size_t(text.size()), true).get_object().get(object))
        return false;
    std::int64_t id = 0;
    std::string_view cat, cmd;
    if (object["id"].get_int64().get(id) || object["cat"].get_string().get(cat) || object["cmd"].get_string().get(cmd))
        return false;
    out.Id = id;
    out.Cat = Text(cat);
    out.Cmd = Text(cmd);
    out.Items.clear();
    simdjson::dom::element data;
    out.HasData = !object["data"].get(data);
    if (out.HasData) {
        simdjson::dom::array array;
        if (data.get_array().get(array))
            return false;
        for (simdjson::dom::element item : array) {
            std::string_view s;
            if (item.get_string().get(s))
                return false;
            out.Items << Text(s);
        }
    }
    return true;
}

// A socket notifier that calls its connection's handler straight from the event
// loop's notification, without a signal: the device's turnaround per request is
// what a transfer waits for. Qt's loop on Windows reports the peer's end of the
// connection to the read notifier as SockClose rather than SockAct: the handler reads
// the end either way.
class DirectNotifier : public QSocketNotifier
{
public:
    using Handler = void (SimConnection::*)();

    DirectNotifier(SimSocket::Handle fd, Type type, SimConnection* connection, Handler handler)
        : QSocketNotifier(fd, type, connection), m_connection(connection), m_handler(handler)
    {}

protected:
    bool event(QEvent* e) override
    {
        if (e->type() != QEvent::SockAct && e->type() != QEvent::SockClose)
            return QSocketNotifier::event(e);
        (m_connection->*m_handler)();
        return true;
    }

private:
    SimConnection* m_connection;
    Handler m_handler;
};

// Appends the decimal digits of v.
void AppendNumber(QByteArray& out, qint64 v)
{
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, r.ptr - digits);
}

} // namespace

bool ParseSimRequest(QByteArrayView text, SimRequest& out)
{
    return ParseRequest<OwnedText>(text, out);
}

bool ParseSimRequestViews(QByteArrayView text, SimRequest& out)
{
    return ParseRequest<ViewText>(text, out);
}

namespace {

template <std::size_t N>
char* WriteLiteral(char* o, const char (&text)[N])
{
    // N counts the closing zero of the literal, which is left out.
    std::memcpy(o, text, N - 1);
    return o + (N - 1);
}

} // namespace


SimConnection::SimConnection(SimDevice& device, SimSocket::Handle descriptor, int number,
                             const QList<const SimFault*>& faults, SimRecord& record, QObject* parent)
    : QObject(parent), m_device(device), m_fd(descriptor), m_record(record), m_faults(faults)
{
    m_matches.fill(0, faults.size());
    m_session.Connection = number;
    m_key.Base = ZelkSecrets::ChannelBaseKey;
    m_key.Modifier = ZelkSecrets::UnlockSecret;
    // The device keys its cipher once per connection; only the client's side of
    // the channel forms and clears the key for every frame.
    std::uint8_t key[16];
    FrameCodec::FormKey(m_key, key);
    m_cipher.KeepKey(key);
    OPENSSL_cleanse(key, sizeof key);
    SimSocket::PrepareConnection(m_fd);
    m_readNotifier = new DirectNotifier(m_fd, QSocketNotifier::Read, this, &SimConnection::OnReadyRead);
    m_writeNotifier = new DirectNotifier(m_fd, QSocketNotifier::Write, this, &SimConnection::OnReadyWrite);
    m_writeNotifier->setEnabled(false);
    m_record.Write(QStringLiteral("connect"), m_device.Number(), {{QStringLiteral("connection"), number}});
    Start();
}

SimConnection::~SimConnection()
{
    OPENSSL_cleanse(&m_key, sizeof m_key);
    delete m_readNotifier;
    delete m_writeNotifier;
    if (m_fd != SimSocket::Invalid)
        SimSocket::Close(m_fd);
}

void SimConnection::Send(const char* data, qsizetype size)
{
    if (m_fd == SimSocket::Invalid || size <= 0)
        return;
    if (m_out.isEmpty()) {
        const qint64 n = SimSocket::Send(m_fd, data, size);
        if (n == size)
            return;
        if (n == SimSocket::Failed) {
            OnDisconnected();
            return;
        }
        const qsizetype sent = n > 0 ? qsizetype(n) : 0;
        data += sent;
        size -= sent;
    }
    m_out.append(data, size);
    m_writeNotifier->setEnabled(true);
}

void SimConnection::OnReadyWrite()
{
    while (!m_out.isEmpty()) {
        const qint64 n = SimSocket::Send(m_fd, m_out.constData(), m_out.size());
        if (n < 0) {
            if (n == SimSocket::WouldBlock)
                return;
            OnDisconnected();
            return;
        }
        m_out.remove(0, qsizetype(n));
    }
    m_writeNotifier->setEnabled(false);
    if (m_closed)
        OnDisconnected();
}

void SimConnection::Start()
{
    const int number = m_session.Connection;
    const SimFault* fault = nullptr;
    for (const SimFault* f : m_faults)
        if (f->IsConnectionFault() && (f->Occurrence == 0 || f->Occurrence == number))
            fault = f;

    // A fresh connection IV: 12 random bytes, then the counter's 4 zero bytes.
    quint32 random[3];
    QRandomGenerator::system()->generate(random, random + 3);
    std::memcpy(m_iv.data(), random, 12);
    std::memset(m_iv.data() + 12, 0, 4);
    std::uint8_t packet[FrameCodec::HeaderSize];
    FrameCodec::BuildHandshake(m_iv.data(), packet);
    qint64 size = sizeof packet;
    bool close = false;
    if (fault) {
        m_record.Write(QStringLiteral("fault"), m_device.Number(),
                       {{QStringLiteral("connection"), number}, {QStringLiteral("fault"), fault->Name}});
        switch (fault->FaultKind) {
        case SimFault::Kind::NoHandshake:
            size = 0;
            close = true;
            break;
        case SimFault::Kind::ShortHandshake:
            size = std::min<qint64>(fault->Number, size);
            close = true;
            break;
        case SimFault::Kind::HandshakeHeader: packet[3] = 0x01; break;
        case SimFault::Kind::HandshakeLength: FrameCodec::WriteBigEndian32(packet + 4, 23); break;
        case SimFault::Kind::HandshakeIv: packet[23] = 0x01; break;
        case SimFault::Kind::LateHandshake:
            QTimer::singleShot(int(fault->Number), this,
                               [this, late = QByteArray(reinterpret_cast<const char*>(packet), size)] {
                                   if (!m_closed)
                                       Send(late.constData(), late.size());
                               });
            return;
        default: break;
        }
    }
    Send(reinterpret_cast<const char*>(packet), size);
    if (close)
        CloseNow();
}

void SimConnection::CloseNow()
{
    if (m_closed)
        return;
    m_closed = true;
    // What is queued still goes out before the connection ends.
    if (m_out.isEmpty())
        OnDisconnected();
}

// Records the reason and closes without answering the offending frame; replies already queued
// still go out.
void SimConnection::Fail(const QString& reason)
{
    m_record.Write(QStringLiteral("bad_frame"), m_device.Number(),
                   {{QStringLiteral("connection"), m_session.Connection}, {QStringLiteral("reason"), reason}});
    CloseNow();
}

void SimConnection::OnDisconnected()
{
    if (m_finished)
        return;
    m_finished = true;
    m_closed = true;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    SimSocket::Shutdown(m_fd);
    m_device.ConnectionClosed(m_session);
    m_record.Write(QStringLiteral("disconnect"), m_device.Number(),
                   {{QStringLiteral("connection"), m_session.Connection}});
    deleteLater();
}

void SimConnection::OnReadyRead()
{
    if (m_closed)
        return;
    // Everything that has arrived, in as few reads as it takes: usually one.
    bool peerGone = false;
    for (;;) {
        if (m_in.size() - m_inEnd < ReadSize) {
            std::memmove(m_in.data(), m_in.constData() + m_inBegin, size_t(m_inEnd - m_inBegin));
            m_inEnd -= m_inBegin;
            m_inBegin = 0;
            if (m_in.size() - m_inEnd < ReadSize)
                m_in.resize(m_inEnd + ReadSize);
        }
        const qsizetype room = m_in.size() - m_inEnd;
        const qint64 n = SimSocket::Receive(m_fd, m_in.data() + m_inEnd, room);
        if (n > 0) {
            m_inEnd += qsizetype(n);
            if (n < room)
                break;
            continue;
        }
        if (n == 0 || n == SimSocket::Failed)
            peerGone = true; // requests that arrived before still count
        break;
    }
    while (!m_closed && m_inEnd - m_inBegin >= qsizetype(FrameCodec::HeaderSize)) {
        const auto* header = reinterpret_cast<const std::uint8_t*>(m_in.constData() + m_inBegin);
        FrameCodec::Header fields;
        const auto check = FrameCodec::CheckHeader(header, fields);
        // The device takes frames up to the size of any request the client may send.
        if (check == FrameCodec::HeaderCheck::BadHeader || check == FrameCodec::HeaderCheck::TooShort
            || fields.Length > MaxFrameLength) {
            Fail(QStringLiteral("bad header"));
            return;
        }
        if (m_inEnd - m_inBegin < qsizetype(fields.Length))
            break;
        if (fields.Counter <= m_lastReceived) {
            Fail(QStringLiteral("counter not increasing"));
            return;
        }
        m_lastReceived = fields.Counter;
        char* body = m_in.data() + m_inBegin + qsizetype(FrameCodec::HeaderSize);
        const qsizetype bodyLength = qsizetype(fields.Length) - qsizetype(FrameCodec::HeaderSize);
        if (!FrameCodec::OpenBody(header, reinterpret_cast<std::uint8_t*>(body), size_t(bodyLength), m_key, m_cipher)) {
            Fail(QStringLiteral("check value"));
            return;
        }
        m_inBegin += qsizetype(fields.Length);
        if (!ParseSimRequestViews(QByteArrayView(body, bodyLength - qsizetype(FrameCodec::CheckSize)), m_request)) {
            Fail(QStringLiteral("request is not a DGCM request"));
            return;
        }
        Process(m_request);
    }
    if (m_inBegin == m_inEnd)
        m_inBegin = m_inEnd = 0;
    if (peerGone)
        OnDisconnected();
}

void SimConnection::AppendReplyText(QByteArray& text, const SimRequest& request, const QByteArray& cat,
                                    const SimReply& reply) const
{
    // Strings are counted at their longest so that they can be written through a bare pointer: an
    // item of 4 bytes counts 27, with 24 for escapes, two quotes and a comma.
    qsizetype room = 96 + 6 * (cat.size() + reply.Cmd.size());
    for (const QByteArray& item : reply.Items)
        room += 6 * item.size() + 3;
    const qsizetype start = text.size();
    text.resize(start + room);
    // Taken after the resize, which may move the text.
    char* o = text.data() + start;
    o = WriteLiteral(o, "{\"type\":\"dgcm\",\"ver\":1,\"id\":");
    o = std::to_chars(o, o + 24, m_replyId).ptr;
    o = WriteLiteral(o, ",\"replyid\":");
    o = std::to_chars(o, o + 24, request.Id).ptr;
    o = WriteLiteral(o, ",\"cat\":");
    o = WriteJsonString(o, cat);
    o = WriteLiteral(o, ",\"cmd\":");
    o = WriteJsonString(o, reply.Cmd);
    // A reply with HasItems and an empty list still gets an empty data array; without HasItems the
    // field is left out.
    if (reply.HasItems) {
        o = WriteLiteral(o, ",\"data\":[");
        for (qsizetype i = 0; i < reply.Items.size(); ++i) {
            if (i)
                *o++ = ',';
            o = WriteJsonString(o, reply.Items[i]);
        }
        *o++ = ']';
    }
    o = WriteLiteral(o, "}\r\n");
    text.resize(o - text.constData());
}

void SimConnection::Process(const SimRequest& request)
{
    // A copy kept back by twice-late goes out with this request's reply, in one write.
    m_copyBefore = std::exchange(m_lateCopy, QByteArray());
    // The device handles the request before any reply fault applies, so it acts on it even when
    // the reply is then withheld or altered.
    SimReply reply = m_device.Handle(m_session, request);

    QList<const SimFault*> active;
    for (qsizetype i = 0; i < m_faults.size(); ++i) {
        const SimFault* f = m_faults[i];
        // A fault without a command matches every request. Matches are counted per fault on this
        // connection, so occurrence 2 acts on the second match only and 0 on each.
        if (f->IsConnectionFault() || (!f->Command.isEmpty() && f->Command.toUtf8() != request.Cmd))
            continue;
        ++m_matches[i];
        if (f->Occurrence == 0 || f->Occurrence == m_matches[i]) {
            active << f;
            m_record.Write(QStringLiteral("fault"), m_device.Number(),
                           {{QStringLiteral("connection"), m_session.Connection},
                            {QStringLiteral("fault"), f->Name},
                            {QStringLiteral("cmd"), QString::fromUtf8(request.Cmd)}});
        }
    }

    QByteArray cat = request.Cat;
    int delay = reply.DelayMs;
    bool send = reply.Send;
    bool drop = false;
    QByteArray forced;
    bool malformed = false;
    // Faults apply in list order: a later one replaces an earlier value of the same kind, while
    // delays add up, so 100 ms from the device and 500 from a fault make 600. Frame faults are
    // left to SendMessage.
    for (const SimFault* f : active) {
        switch (f->FaultKind) {
        case SimFault::Kind::NoReply: send = false; break;
        case SimFault::Kind::Drop: drop = true; break;
        case SimFault::Kind::LateReply: delay += int(f->Number); break;
        case SimFault::Kind::WrongCmd: reply.Cmd = f->Value.toUtf8(); break;
        case SimFault::Kind::WrongCat: cat = f->Value.toUtf8(); break;
        case SimFault::Kind::Items:
            reply.HasItems = true;
            // Cuts the list or fills it up: 3 on a reply with one item keeps that item and adds
            // two x.
            reply.Items.resize(qsizetype(f->Number), QByteArrayLiteral("x"));
            break;
        case SimFault::Kind::MalformedJson: malformed = true; break;
        case SimFault::Kind::Reply: forced = f->Value.toUtf8(); break;
        default: break;
        }
    }
    // A drop outranks the other faults: this request gets no reply, and a held-back copy is not
    // sent either.
    if (drop) {
        CloseNow();
        return;
    }
    if (!send) {
        SendCopyBefore();
        return;
    }
    // Counted only once a reply is to be sent, so a withheld one uses up no number.
    ++m_replyId;
    m_text.resize(0); // keeps its room
    AppendReplyText(m_text, request, cat, reply);
    if (malformed) {
        m_text = "{\"type\":\"dgcm\",\"ver\":1,\"id\":";
        AppendNumber(m_text, m_replyId);
        m_text += ",\"cat\":\r\n";
    }
    // A forced text outranks the malformed one. The test is for null, so a text that is merely
    // empty is still sent.
    if (!forced.isNull())
        m_text = forced;
    // Only an activation the client is told was accepted restarts the device; one a
    // fault turned into a refusal does not.
    const bool restart = reply.Restart && reply.Cmd == Ok && forced.isNull() && !malformed;
    if (delay <= 0) {
        SendMessage(m_text, active, restart);
        return;
    }
    // The text is copied because m_text is reused by the next request, whose reply may overtake
    // this one. The frame gets its counter only when the delay is over, so counters follow the
    // sending order.
    QTimer::singleShot(delay, this, [this, text = QByteArray(m_text.constData(), m_text.size()), active, restart] {
        if (!m_closed)
            SendMessage(text, active, restart);
    });
}

void SimConnection::Restart()
{
    if (m_onRestart)
        m_onRestart();
}

void SimConnection::SendMessage(QByteArrayView text, const QList<const SimFault*>& faults, bool restart)
{
    QByteArray copy;
    if (!m_copyBefore.isNull()) {
        const QByteArray copied = std::exchange(m_copyBefore, QByteArray());
        FrameCodec::BuildFrame(copy, m_iv.data(), ++m_sendCounter, copied.constData(), size_t(copied.size()), m_key,
                               m_cipher);
    }
    std::uint32_t counter = m_sendCounter + 1;
    const SimFault* lengthFault = nullptr;
    qsizetype truncate = -1, split = -1;
    int trickle = 0;
    bool badHeader = false, badCrc = false, twice = false, reset = false;
    for (const SimFault* f : faults) {
        switch (f->FaultKind) {
        case SimFault::Kind::Counter: counter = std::uint32_t(f->Number); break;
        case SimFault::Kind::Replay: counter = m_sendCounter; break;
        case SimFault::Kind::BadHeader: badHeader = true; break;
        case SimFault::Kind::BadCrc: badCrc = true; break;
        case SimFault::Kind::FrameLength: lengthFault = f; break;
        case SimFault::Kind::Truncate: truncate = qsizetype(f->Number); break;
        case SimFault::Kind::Split: split = qsizetype(f->Number); break;
        case SimFault::Kind::Trickle: trickle = int(std::clamp<qint64>(f->Number, 1, 1 << 30)); break;
        case SimFault::Kind::Twice: twice = true; break;
        case SimFault::Kind::TwiceLate: m_lateCopy = text.toByteArray(); break;
        case SimFault::Kind::Reset: reset = true; break;
        default: break;
        }
    }
    m_sendCounter = counter;

    qsizetype wanted = -1;
    QByteArray padded;
    if (lengthFault) {
        wanted = qsizetype(lengthFault->Number);
        const qsizetype natural = qsizetype(FrameCodec::HeaderSize + FrameCodec::CheckSize) + text.size();
        const qsizetype room = std::min(wanted, MaxFaultFrameBytes);
        if (room > natural) {
            padded = text.toByteArray();
            padded.append(room - natural, ' '); // JSON allows blanks after the object
            text = padded;
        }
    }
    FrameCodec::BuildFrame(m_frame, m_iv.data(), counter, text.data(), size_t(text.size()), m_key, m_cipher);
    if (lengthFault) {
        if (wanted < m_frame.size())
            m_frame.truncate(std::max<qsizetype>(wanted, FrameCodec::HeaderSize));
        FrameCodec::WriteBigEndian32(reinterpret_cast<std::uint8_t*>(m_frame.data()) + 4, std::uint32_t(wanted));
    }
    if (badHeader)
        m_frame[3] = 0x03;
    if (badCrc && m_frame.size() > qsizetype(FrameCodec::HeaderSize))
        m_frame[FrameCodec::HeaderSize + (m_frame.size() - FrameCodec::HeaderSize) / 2] ^= 0x10;
    if (truncate >= 0 && truncate < m_frame.size())
        m_frame.truncate(truncate);
    if (twice) {
        QByteArray second;
        FrameCodec::BuildFrame(second, m_iv.data(), ++m_sendCounter, text.data(), size_t(text.size()), m_key, m_cipher);
        m_frame += second;
    }
    if (!copy.isEmpty())
        m_frame.prepend(copy);
    if (trickle > 0) {
        // One byte a tick: each arrives well within any wait for data, the frame never.
        auto* timer = new QTimer(this);
        QObject::connect(timer, &QTimer::timeout, this,
                         [this, timer, frame = m_frame, sent = qsizetype(0), restart]() mutable {
                             if (m_closed || sent >= frame.size()) {
                                 timer->deleteLater();
                                 return;
                             }
                             Send(frame.constData() + sent++, 1);
                             if (sent == frame.size() && restart)
                                 Restart();
                         });
        timer->start(trickle);
        return;
    }
    if (split > 0 && split < m_frame.size()) {
        Send(m_frame.constData(), split);
        QTimer::singleShot(50, this, [this, rest = m_frame.mid(split), restart] {
            if (m_closed)
                return;
            Send(rest.constData(), rest.size());
            if (restart)
                Restart();
        });
        return;
    }
    Send(m_frame.constData(), m_frame.size());
    if (reset)
        ResetNow();
    if (restart)
        Restart();
}

void SimConnection::SendCopyBefore()
{
    if (m_copyBefore.isNull())
        return;
    const QByteArray text = std::exchange(m_copyBefore, QByteArray());
    // The copy was kept as text, not as a finished frame, so it is built here with a fresh
    // counter.
    FrameCodec::BuildFrame(m_frame, m_iv.data(), ++m_sendCounter, text.constData(), size_t(text.size()), m_key,
                           m_cipher);
    Send(m_frame.constData(), m_frame.size());
}

void SimConnection::ResetNow()
{
    // Closing with a zero linger time sends an RST instead of the orderly end.
    m_out.clear();
    m_finished = true;
    m_closed = true;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    SimSocket::Abort(m_fd);
    m_fd = SimSocket::Invalid;
    m_device.ConnectionClosed(m_session);
    m_record.Write(QStringLiteral("disconnect"), m_device.Number(),
                   {{QStringLiteral("connection"), m_session.Connection}, {QStringLiteral("reset"), true}});
    deleteLater();
}
