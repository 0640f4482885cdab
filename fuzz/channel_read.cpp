// What a device sends on the encrypted channel, received by the real client: a
// CEncryptedZelk connects over loopback to a peer in this process that sends the
// input's bytes and closes, and the client reads frames until it refuses one. This
// covers the client's receive buffer (frames split or run together, read ahead,
// moved down) on top of the pure checks that channel_frame covers.
//
// Input as in channel_frame: flags byte, handshake, frames. With flag bit 0 the peer
// rebuilds each frame as a genuine device would (the channel's real key, BuildFrame
// from the header's nonce and counter), so the client must return each message.
//
// The peer listens on 127.213.x.y (x.y from the process id) at the channel's port:
// loopback only, away from the addresses the tests and the simulator use.

#include "FuzzSupport.h"

#include "common/CException.h"
#include "device/CChannelCipher.h"
#include "device/CEncryptedZelk.h"
#include "device/FrameCodec.h"

#include "ZelkSecrets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Fatal(const char* what)
{
    std::fprintf(stderr, "channel_read: %s\n", what);
    std::abort();
}

const std::array<std::uint8_t, CEncryptedZelk::KeyModifierSize> Modifier{1, 2,  3,  4,  5,  6,  7, 8,
                                                                         9, 10, 11, 12, 13, 14, 15};

// Accepts one connection per input, sends the input's stream and closes.
class Peer
{
public:
    Peer()
    {
        const unsigned id = unsigned(::getpid());
        m_address = QStringLiteral("127.213.%1.%2").arg((id >> 8) & 0xFF).arg(1 + id % 250);
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(CEncryptedZelk::Port);
        if (::inet_pton(AF_INET, qPrintable(m_address), &a.sin_addr) != 1
            || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 4) != 0)
            Fatal("cannot listen on loopback");
        std::thread([this] { Serve(); }).detach();
    }

    const QString& Address() const { return m_address; }

    void Offer(QByteArray stream)
    {
        std::lock_guard lock(m_mutex);
        m_stream = std::move(stream);
        m_ready = true;
        m_changed.notify_all();
    }

private:
    void Serve()
    {
        for (;;) {
            const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            QByteArray stream;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_ready; });
                stream = std::move(m_stream);
                m_ready = false;
            }
            for (qsizetype done = 0; done < stream.size();) {
                const ssize_t n = ::send(c, stream.constData() + done, size_t(stream.size() - done), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += n;
            }
            ::close(c);
        }
    }

    QString m_address;
    int m_listen = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QByteArray m_stream;
    bool m_ready = false;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace FrameCodec;
    if (size < 1)
        return 0;
    static Peer peer;
    static CChannelCipher cipher;
    static const KeyParts key{ZelkSecrets::ChannelBaseKey, Modifier};
    const bool genuine = data[0] & 1;
    const std::uint8_t* p = data + 1;
    const std::uint8_t* const end = data + size;

    // The stream the peer sends, and the messages a genuine device's frames carry.
    QByteArray stream;
    std::vector<QByteArray> messages;
    const std::size_t handshake = std::min<std::size_t>(HeaderSize, std::size_t(end - p));
    stream.append(reinterpret_cast<const char*>(p), qsizetype(handshake));
    p += handshake;
    QByteArray frame;
    while (std::size_t(end - p) >= HeaderSize) {
        const std::uint32_t length = ReadBigEndian32(p + 4);
        if (!genuine || length < HeaderSize + CheckSize || length > std::size_t(end - p))
            break;
        const char* message = reinterpret_cast<const char*>(p + HeaderSize);
        const std::size_t count = length - HeaderSize - CheckSize;
        BuildFrame(frame, p + 8, ReadBigEndian32(p + 20), message, count, key, cipher);
        std::memcpy(frame.data(), p, 4); // the marker as the input has it
        stream += frame;
        messages.emplace_back(message, qsizetype(count));
        p += length;
    }
    stream.append(reinterpret_cast<const char*>(p), qsizetype(end - p));
    peer.Offer(stream);

    CEncryptedZelk channel(QString(), Modifier);
    try {
        channel.Open(peer.Address());
    } catch (const CException&) {
        return 0;
    }
    std::size_t read = 0;
    try {
        for (;; ++read) {
            const QByteArrayView message = channel.ReadView(2000);
            // The peer has closed: a frame the client accepts is one the input holds,
            // its message decoded as UTF-8.
            if (read < messages.size() && message != QString::fromUtf8(messages[read]).toUtf8())
                Fatal("a frame read back as another message");
        }
    } catch (const CException&) {}
    return 0;
}
