// Transfer benchmark: a file sent through CZelk::SendFile to zelk-sim on loopback,
// next to a raw stop-and-wait ping-pong over plain TCP with the same frame sizes
// and the same number of round trips, both pinned to one core and unpinned. Also
// the client's CPU time per chunk and its peak memory for two file sizes.
//
// The parent orchestrates; every client runs in a child process of this program so
// its peak memory is its own, and children inherit the parent's CPU affinity: in
// the pinned runs the client and its peer (zelk-sim or the raw peer) share one core.

#include "SimProcess.h"

#include "dgcm/CDGCM.h"
#include "device/CChannelCipher.h"
#include "device/CZelk.h"
#include "device/FrameCodec.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr quint16 RawPort = 36699;
const char* const TargetName = "bench.bin";

double Seconds(const timeval& t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

struct Usage
{
    double user = 0, system = 0;
};

Usage ThreadUsage()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {Seconds(u.ru_utime), Seconds(u.ru_stime)};
}

long PeakKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Frame sizes of one file chunk exchange, as CZelk and zelk-sim build them.
std::pair<int, int> FrameSizes()
{
    const QString chunk = QByteArray(512, 'x').toBase64();
    const QString request =
        CDGCM::BuildRequestText(4000, "system", "file_transfer", QStringList{TargetName, "4000", "8192", chunk});
    const QByteArray reply =
        "{\"type\":\"dgcm\",\"ver\":1,\"id\":4000,\"replyid\":4000,\"cat\":\"system\",\"cmd\":\"ok\"}\r\n";
    return {int(request.toUtf8().size()) + 28, int(reply.size()) + 28};
}

bool ReadAll(int fd, char* p, size_t n)
{
    while (n) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool WriteAll(int fd, const char* p, size_t n)
{
    while (n) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

int RawSocket(const char* address, sockaddr_in& a)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(RawPort);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return fd;
}

// --raw-peer ADDRESS OUT BACK: answers every OUT-byte message with BACK bytes.
int RawPeer(const char* address, int out, int back)
{
    sockaddr_in a;
    const int server = RawSocket(address, a);
    const int one = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(server, 1) != 0)
        return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    const int fd = ::accept(server, nullptr, nullptr);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> in(size_t(out), 0), reply(size_t(back), 'r');
    while (ReadAll(fd, in.data(), in.size()) && WriteAll(fd, reply.data(), reply.size())) {}
    return 0;
}

void PrintResult(long chunks, double seconds, const Usage& before, const Usage& after)
{
    QJsonObject o{{"chunks", qint64(chunks)},
                  {"seconds", seconds},
                  {"user", after.user - before.user},
                  {"system", after.system - before.system},
                  {"peak_kib", qint64(PeakKiB())}};
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
}

// --raw-client ADDRESS OUT BACK ROUNDS
int RawClient(const char* address, int out, int back, long rounds)
{
    sockaddr_in a;
    const int fd = RawSocket(address, a);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return 2;
    std::vector<char> request(size_t(out), 'q'), reply(size_t(back), 0);
    const Usage before = ThreadUsage();
    const auto start = Clock::now();
    for (long i = 0; i < rounds; ++i)
        if (!WriteAll(fd, request.data(), request.size()) || !ReadAll(fd, reply.data(), reply.size()))
            return 2;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    PrintResult(rounds, seconds, before, ThreadUsage());
    return 0;
}

// --zelk-client ADDRESS FILE [cancellable]: cancellable runs the transfer as a job
// that can be cancelled (its waits in slices that look at the stop token).
int ZelkClient(const char* address, const char* path, bool cancellable)
{
    try {
        std::stop_source job;
        CZelk zelk(QString::fromLatin1(address), cancellable ? job.get_token() : std::stop_token());
        QString mac, product, firmware;
        std::uint32_t serial = 0;
        zelk.GetProperties(mac, product, firmware, serial);
        zelk.Unlock(mac);
        QFile file(QString::fromLocal8Bit(path));
        if (!file.open(QIODevice::ReadOnly))
            return 2;
        long chunks = 0;
        const Usage before = ThreadUsage();
        const auto start = Clock::now();
        zelk.SendFile(file, TargetName, [&](int) { ++chunks; });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        PrintResult((file.size() + 511) / 512, seconds, before, ThreadUsage());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench client: %s\n", e.what());
        return 2;
    }
    return 0;
}

// The client's message layer over an in-memory channel: a request goes into a frame
// as CEncryptedZelk::Write builds it, and the reply is a device frame taken apart
// as CEncryptedZelk::Read does (header, counter, decryption, check value).
class CodecPath : public CDGCM
{
public:
    using CDGCM::SendGetReplyCmdIs;

    CodecPath()
    {
        m_key.Base.fill(0x42);
        m_key.Modifier.fill(0x17);
        const QByteArray replyText =
            "{\"type\":\"dgcm\",\"ver\":1,\"id\":4000,\"replyid\":4000,\"cat\":\"system\",\"cmd\":\"ok\"}\r\n";
        FrameCodec::BuildFrame(m_replyFrame, m_iv, 1, replyText.constData(), size_t(replyText.size()), m_key, m_cipher);
        m_in.resize(m_replyFrame.size() + 64);
    }

protected:
    void SendText(const QString&) override {}
    QString ReceiveText() override { return {}; }
    void SendUtf8(const QByteArray& utf8) override
    {
        FrameCodec::BuildFrame(m_frame, m_iv, ++m_sendCounter, utf8.constData(), size_t(utf8.size()), m_key, m_cipher);
    }
    QByteArrayView ReceiveUtf8() override
    {
        // The bytes as a receive would leave them in the channel's buffer.
        std::memcpy(m_in.data(), m_replyFrame.constData(), size_t(m_replyFrame.size()));
        auto* header = reinterpret_cast<std::uint8_t*>(m_in.data());
        FrameCodec::Header fields;
        if (FrameCodec::CheckHeader(header, fields) != FrameCodec::HeaderCheck::Ok || fields.Counter <= m_lastReceived)
            return {};
        const size_t bodyLength = fields.Length - FrameCodec::HeaderSize;
        if (!FrameCodec::OpenBody(header, header + FrameCodec::HeaderSize, bodyLength, m_key, m_cipher))
            return {};
        return QByteArrayView(m_in.constData() + FrameCodec::HeaderSize, qsizetype(bodyLength - FrameCodec::CheckSize));
    }

private:
    FrameCodec::KeyParts m_key;
    CChannelCipher m_cipher;
    std::uint8_t m_iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};
    std::uint32_t m_sendCounter = 0;
    std::uint32_t m_lastReceived = 0;
    QByteArray m_replyFrame, m_frame, m_in;
};

// The client's own work per chunk without any socket, the steps of CZelk::SendFile:
// the chunk's Base64 text, the request text, the encrypted frame (CRC, a fresh key
// and the OFB pass under the frame IV), then the reply frame's header and counter
// checks, its decryption and check value, and the reply's parsing and checks.
double CodecMicroseconds(long chunks)
{
    CodecPath path;
    std::mt19937 rng(3);
    std::vector<std::uint8_t> data(512);
    for (auto& b : data)
        b = std::uint8_t(rng());
    const QByteArray name = TargetName;
    char countText[16];
    const QByteArrayView count(countText, std::to_chars(countText, countText + 16, chunks).ptr - countText);
    long ok = 0;
    const Usage before = ThreadUsage();
    const CDGCM::Chunk chunk(data.data(), data.size());
    for (long k = 1; k <= chunks; ++k) {
        char numberText[16];
        const QByteArrayView number(numberText, std::to_chars(numberText, numberText + 16, k).ptr - numberText);
        const QByteArrayView items[3] = {name, number, count};
        ok += path.SendGetReplyCmdIs("system", "file_transfer", items, 3, "ok", &chunk);
    }
    const Usage after = ThreadUsage();
    if (ok != chunks)
        std::fprintf(stderr, "codec check failed\n");
    return (after.user + after.system - before.user - before.system) * 1e6 / double(chunks);
}

// Runs this program with the arguments; returns its first output line.
std::string RunChild(const std::vector<std::string>& args, pid_t* keep = nullptr, int* keepFd = nullptr)
{
    std::vector<std::string> all{QCoreApplication::applicationFilePath().toStdString()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
    pid_t pid = -1;
    ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(p[1]);
    std::string line;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n')
        line += c;
    if (keep) {
        *keep = pid;
        *keepFd = p[0];
    } else {
        ::close(p[0]);
        int status;
        ::waitpid(pid, &status, 0);
    }
    return line;
}

struct Run
{
    double rate = 0;   // chunks per second
    double userUs = 0; // client CPU per chunk
    double systemUs = 0;
    double peerUs = 0; // the simulator's CPU per chunk
    long peakKiB = 0;
};

// CPU time a process has used so far, in nanoseconds.
double ProcessCpuNs(pid_t pid)
{
    QFile f(QString("/proc/%1/schedstat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return f.readAll().split(' ').value(0).toDouble();
}

Run Parse(const std::string& line)
{
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    Run r;
    const double chunks = o["chunks"].toDouble();
    if (chunks <= 0 || o["seconds"].toDouble() <= 0)
        return r;
    r.rate = chunks / o["seconds"].toDouble();
    r.userUs = o["user"].toDouble() * 1e6 / chunks;
    r.systemUs = o["system"].toDouble() * 1e6 / chunks;
    r.peakKiB = long(o["peak_kib"].toDouble());
    return r;
}

Run ZelkRun(const QString& file, bool cancellable = false)
{
    SimProcess sim(1, {}, false);
    const double before = ProcessCpuNs(sim.Pid());
    std::vector<std::string> args{"--zelk-client", sim.Address(1).toStdString(), file.toStdString()};
    if (cancellable)
        args.push_back("cancellable");
    Run r = Parse(RunChild(args));
    if (r.rate > 0)
        r.peerUs = (ProcessCpuNs(sim.Pid()) - before) / 1000.0 / (double(QFile(file).size()) / 512);
    return r;
}

Run RawRun(const std::string& address, int out, int back, long rounds)
{
    pid_t peer = -1;
    int peerFd = -1;
    if (RunChild({"--raw-peer", address, std::to_string(out), std::to_string(back)}, &peer, &peerFd) != "ready")
        return {};
    const double before = ProcessCpuNs(peer);
    Run r =
        Parse(RunChild({"--raw-client", address, std::to_string(out), std::to_string(back), std::to_string(rounds)}));
    if (r.rate > 0)
        r.peerUs = (ProcessCpuNs(peer) - before) / 1000.0 / double(rounds);
    ::close(peerFd);
    ::kill(peer, SIGTERM);
    int status;
    ::waitpid(peer, &status, 0);
    return r;
}

constexpr int Runs = 5;

Run Median(std::vector<Run> runs)
{
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.rate < b.rate; });
    return runs[runs.size() / 2];
}

bool WriteFile(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    std::mt19937 rng(1);
    QByteArray block(1 << 16, Qt::Uninitialized);
    for (qint64 done = 0; done < size; done += block.size()) {
        for (char& c : block)
            c = char(rng());
        f.write(block.constData(), std::min<qint64>(block.size(), size - done));
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 5 && args[1] == "--raw-peer")
        return RawPeer(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (args.size() >= 6 && args[1] == "--raw-client")
        return RawClient(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atol(argv[5]));
    if (args.size() >= 4 && args[1] == "--zelk-client")
        return ZelkClient(argv[2], argv[3], args.size() >= 5 && args[4] == "cancellable");
    // The client's work per chunk alone, for profiling: --codec CHUNKS
    if (args.size() >= 3 && args[1] == "--codec") {
        std::printf("%.3f us per chunk\n", CodecMicroseconds(std::atol(argv[2])));
        return 0;
    }

    QTemporaryDir dir;
    const qint64 small = 4 << 20, large = 32 << 20;
    const QString smallFile = dir.filePath("4MiB.bin"), largeFile = dir.filePath("32MiB.bin");
    if (!WriteFile(smallFile, small) || !WriteFile(largeFile, large)) {
        std::fprintf(stderr, "cannot write the test files\n");
        return 1;
    }
    const long chunks = long(small / 512);
    const auto [out, back] = FrameSizes();
    std::mt19937 rng(std::random_device{}());
    const std::string rawAddress =
        "127." + std::to_string(1 + rng() % 254) + "." + std::to_string(rng() % 256) + ".200";

    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }

    std::printf("4 MiB file, %ld chunks of 512 bytes, stop-and-wait on loopback; frames %d bytes out, %d back\n"
                "(median of %d interleaved runs each; CPU per chunk: the client's sending thread and the whole\n"
                "peer process, user + system)\n\n",
                chunks, out, back, Runs);
    std::printf("%-9s %13s %18s %6s   %-22s %-22s %s\n", "placement", "raw chunks/s", "SendFile chunks/s", "ratio",
                "client CPU raw|SendFile", "peer CPU raw|zelk-sim", "cancellable job: chunks/s, ratio to SendFile");
    for (bool pinned : {true, false}) {
        sched_setaffinity(0, sizeof(cpu_set_t), pinned ? &one : &all);
        std::vector<Run> raws, zelks, cancellables;
        for (int i = 0; i < Runs; ++i) {
            raws.push_back(RawRun(rawAddress, out, back, chunks));
            zelks.push_back(ZelkRun(smallFile));
            cancellables.push_back(ZelkRun(smallFile, true));
        }
        const Run raw = Median(raws), zelk = Median(zelks), cancellable = Median(cancellables);
        std::printf("%-9s %13.0f %18.0f %6.2f   %5.2f | %5.2f us        %5.2f | %5.2f us       %6.0f  %5.2f%s\n",
                    pinned ? "pinned" : "unpinned", raw.rate, zelk.rate, raw.rate > 0 ? zelk.rate / raw.rate : 0.0,
                    raw.userUs + raw.systemUs, zelk.userUs + zelk.systemUs, raw.peerUs, zelk.peerUs, cancellable.rate,
                    zelk.rate > 0 ? cancellable.rate / zelk.rate : 0.0, pinned ? "   (goal: ratio >= 0.6)" : "");
    }
    sched_setaffinity(0, sizeof(cpu_set_t), &all);

    std::vector<double> codec;
    // Short runs, many of them: the best one is the least disturbed by whatever
    // else shares the core (on a virtual machine, the other hyperthread too).
    for (int i = 0; i < 15; ++i)
        codec.push_back(CodecMicroseconds(chunks));
    std::sort(codec.begin(), codec.end());
    std::printf("\nclient work per chunk without sockets (Base64, request text, frame with CRC, fresh key and OFB;\n"
                "reply frame checks, decryption, check value, parsing): %.2f us best, %.2f us median of 15"
                "   (goal: <= 2 us)\n",
                codec.front(), codec[codec.size() / 2]);

    const Run s = ZelkRun(smallFile), l = ZelkRun(largeFile);
    std::printf(
        "\nclient peak memory: %.1f MiB for the 4 MiB file, %.1f MiB for the 32 MiB file (difference %+.1f MiB)\n",
        double(s.peakKiB) / 1024, double(l.peakKiB) / 1024, double(l.peakKiB - s.peakKiB) / 1024);
    return 0;
}
