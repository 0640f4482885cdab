// The Windows platform layer under the core's logic: the channel's Winsock socket
// against a peer on loopback, the discovery socket, the adapter table and the named
// mutex of the single-instance check.
#include "SingleInstance.h"
#include "common/CException.h"
#include "device/ChannelSocket.h"
#include "dgcm/CNetworkAdapters.h"
#include "dgcm/CUDPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// In host byte order; the places that fill a sockaddr convert it with htonl.
constexpr quint32 Loopback = 0x7F000001; // 127.0.0.1

// A TCP peer on 127.0.0.1 that accepts one connection and runs a script on it.
class Peer
{
public:
    // The listener is ready before the constructor returns, so a test can connect at once, even if
    // the thread has not reached accept yet. The script runs on that thread, and what it captures
    // by reference must outlive the Peer.
    explicit Peer(std::function<void(SOCKET)> script)
    {
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
        m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // The port is left at 0, so the system picks a free one and tests do not compete for a
        // fixed number.
        sa.sin_addr.s_addr = htonl(Loopback);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(m_listener, 1);
        int len = sizeof sa;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&sa), &len);
        // The port the system picked is known only after bind, through getsockname.
        m_port = ntohs(sa.sin_port);
        // script is copied into the thread because the parameter is gone once the constructor
        // returns.
        m_thread = std::thread([this, script] {
            const SOCKET s = ::accept(m_listener, nullptr, nullptr);
            // accept fails when the destructor closes the listener before anybody has connected;
            // the script is then skipped.
            if (s != INVALID_SOCKET) {
                script(s);
                ::closesocket(s);
            }
        });
    }
    ~Peer()
    {
        ::closesocket(m_listener);
        // The listener is closed first, as otherwise a thread still in accept would never end and
        // join would hang. A script that is already running must end by itself. Without the join,
        // destroying a joinable std::thread would terminate the program.
        m_thread.join();
    }
    quint16 Port() const { return m_port; }

private:
    SOCKET m_listener = INVALID_SOCKET;
    quint16 m_port = 0;
    std::thread m_thread;
};

// Holds the peer's side open until released.
struct Gate
{
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Open()
    {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock l(m);
        // The limit of 30 s matters when a failed ASSERT leaves the test before Open is called:
        // the peer's thread still ends, and so does the join in ~Peer. The predicate covers an
        // Open that came before the Wait.
        cv.wait_for(l, 30s, [this] { return open; });
    }
};

TEST(WindowsChannelSocket, ExchangesBytesAndSeesTheEnd)
{
    // The peer echoes one message and returns, after which Peer closes the connection; that close
    // is what the last Receive of the test sees.
    Peer peer([](SOCKET s) {
        char buffer[16];
        const int n = ::recv(s, buffer, sizeof buffer, 0);
        ::send(s, buffer, n, 0);
    });
    CChannelSocket socket;
    // Starts as Unknown, a value Connect has to replace when it reports a failure.
    ErrorKind kind = ErrorKind::Unknown;
    QString error;
    ASSERT_EQ(socket.Connect(Loopback, peer.Port(), 5000, {}, kind, error), CChannelSocket::Result::Ok)
        << error.toStdString();
    ASSERT_EQ(socket.Send("hello", 5, error), CChannelSocket::Result::Ok);
    char buffer[16] = {};
    qint64 got = 0;
    ASSERT_EQ(socket.Receive(buffer, sizeof buffer, 5000, {}, got), CChannelSocket::Result::Ok);
    // Only the got bytes are compared, since the buffer is larger than the message.
    EXPECT_EQ(QByteArray(buffer, int(got)), QByteArray("hello"));
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer, 5000, {}, got), CChannelSocket::Result::Closed);
}

TEST(WindowsChannelSocket, WaitsEndAtTheirTimeOrAtOnceOnAStop)
{
    // Declared before the peer, so it is destroyed after the peer's thread has been joined.
    Gate done;
    Peer peer([&done](SOCKET) { done.Wait(); });
    CChannelSocket socket;
    ErrorKind kind = ErrorKind::Unknown;
    QString error;
    ASSERT_EQ(socket.Connect(Loopback, peer.Port(), 5000, {}, kind, error), CChannelSocket::Result::Ok);
    char buffer[16];
    qint64 got = 0;

    // Nothing has arrived: a zero timeout answers at once, a short one after its time.
    auto t0 = Clock::now();
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer, 0, {}, got), CChannelSocket::Result::TimedOut);
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer, 300, {}, got), CChannelSocket::Result::TimedOut);
    // The two calls together should take about 300 ms, all of it from the second; 10 ms are
    // allowed for coarse timers. The upper limit is wide so that a busy machine does not fail the
    // test.
    EXPECT_GE(Clock::now() - t0, 290ms);
    EXPECT_LT(Clock::now() - t0, 5s);

    // A stop ends a long wait (and an endless one) promptly.
    for (int timeout : {20000, -1}) {
        // A stop cannot be taken back, so each round needs a source of its own.
        std::stop_source stop;
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(200ms);
            stop.request_stop();
        });
        t0 = Clock::now();
        // EXPECT rather than ASSERT: leaving the test here would destroy the stopper thread before
        // its join and terminate the program.
        EXPECT_EQ(socket.Receive(buffer, sizeof buffer, timeout, stop.get_token(), got),
                  CChannelSocket::Result::Stopped);
        // The stop comes after 200 ms. An end within 5 s can therefore not be the timeout of 20 s,
        // and with -1 there is no timeout at all.
        EXPECT_LT(Clock::now() - t0, 5s) << timeout;
        stopper.join();
    }
    // Lets the peer's script return now; otherwise ~Peer would wait for the gate's 30 s.
    done.Open();
}

TEST(WindowsChannelSocket, ARefusedConnectionSaysSo)
{
    CChannelSocket socket;
    ErrorKind kind = ErrorKind::Unknown;
    QString error;
    const auto result = socket.Connect(0x7F0000FE, 9, 5000, {}, kind, error); // 127.0.0.254: nobody listens
    EXPECT_EQ(result, CChannelSocket::Result::Failed);
    EXPECT_EQ(kind, ErrorKind::ConnectRefused);
    EXPECT_EQ(error, QStringLiteral("Connection refused"));
    EXPECT_FALSE(socket.IsOpen());

    std::stop_source stopped;
    // The stop is requested before the call, so the same address that was refused above must now
    // give Stopped instead of Failed.
    stopped.request_stop();
    EXPECT_EQ(socket.Connect(0x7F0000FE, 9, 5000, stopped.get_token(), kind, error), CChannelSocket::Result::Stopped);
}

TEST(WindowsUdpServer, DeliversDatagramsWithTheirSourceAndDropsOversizedOnes)
{
    std::mutex m;
    std::condition_variable cv;
    // The mutex, the condition and this list are captured by reference in the server's handler;
    // declared before the server, they outlive it.
    std::vector<std::pair<QByteArray, std::uint16_t>> received;
    CUDPServer::Options options;
    options.BindAddress = Loopback;
    CUDPServer server(options, [&](const char* data, std::size_t size, std::uint32_t address, std::uint16_t port) {
        std::lock_guard l(m);
        // Datagrams from other addresses are left out of the list, so that they cannot upset the
        // count below.
        if (address == Loopback)
            received.emplace_back(QByteArray(data, qsizetype(size)), port);
        cv.notify_all();
    });
    // One byte more than the receive buffer holds. It is sent before the valid datagram, so a
    // server that delivered it, whole or cut, would show it in the list. The server sends both to
    // its own port.
    server.SendTo(Loopback, server.LocalPort(), QByteArray(CUDPServer::ReceiveBufferBytes + 1, 'x'));
    server.SendTo(Loopback, server.LocalPort(), "find_all");
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !received.empty(); }));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, QByteArray("find_all"));
    // The server sent the datagram from its own socket, so the source port is its local port.
    EXPECT_EQ(received[0].second, server.LocalPort());
    const auto t0 = Clock::now();
    server.Stop();
    EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(WindowsAdapters, TheSystemTableIsReadAndLoopbackIsNoAdapter)
{
    // tests/wine/run runs this in a network namespace with only its loopback.
    const CNetworkAdapters::AdapterTable table = CNetworkAdapters::ReadSystemTable();
    for (const auto& record : table) {
        for (const auto& entry : record.IPv4) {
            // The address is in host byte order, its first number in the top byte: 0x7F000001 >>
            // 24 is 127.
            if ((entry.Address >> 24) == 127) {
                EXPECT_EQ(record.Type, CNetworkAdapters::AdapterRecord::Kind::Other)
                    << record.Description.toStdString();
            }
        }
    }
    // The second half of the rule: whatever the table holds, no 127.x address may come out in the
    // list of adapters.
    for (const TNetworkAdapter& adapter : CNetworkAdapters::FromTable(table))
        EXPECT_FALSE(adapter.IP.startsWith(QLatin1String("127."))) << adapter.IP.toStdString();
}

TEST(WindowsSingleInstance, TheNamedMutexAdmitsOneHolder)
{
    EXPECT_EQ(SingleInstanceLock::DefaultPath(), QStringLiteral("ZelkUpdaterMutex"));
    // The process id keeps the name apart from that of a running updater and of other test runs.
    const QString name = QStringLiteral("ZelkUpdaterMutexTest%1").arg(::GetCurrentProcessId());
    SingleInstanceLock first(name), second(name), third(name);
    EXPECT_EQ(first.Acquire(), SingleInstanceLock::Result::Acquired);
    // The lock counts per object, not per process: a second one in the same program is refused
    // like a stranger.
    EXPECT_EQ(second.Acquire(), SingleInstanceLock::Result::HeldByAnother);
    first.Release();
    // Release is also called on the one that was refused. That third then succeeds shows that
    // neither of the two still holds the name.
    second.Release();
    EXPECT_EQ(third.Acquire(), SingleInstanceLock::Result::Acquired);
    EXPECT_EQ(SingleInstanceLock(QString()).Acquire(), SingleInstanceLock::Result::Failed);
}

} // namespace
