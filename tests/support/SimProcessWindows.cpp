// SimProcess for the Windows test programs under Wine: the Linux zelk-sim, started
// by zelk-sim-broker (tests/wine/SimBroker.cpp) at the address given in
// ZELK_TEST_SIM_BROKER (host:port), one broker connection per simulator. The
// simulator lives while the connection is open; closing it, or the test program's
// end, stops it.
#include "SimProcess.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

namespace {

using Clock = std::chrono::steady_clock;

// One line from the socket, waiting at most timeoutMs; empty on a timeout or the end.
QByteArray ReadLine(SOCKET s, int timeoutMs)
{
    QByteArray line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        // select overwrites the set with its result, so it is built anew each round.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait{0, 100000};
        // Winsock ignores the first argument. Slices of 100 ms let the loop look at its deadline.
        if (::select(0, &readable, nullptr, nullptr, &wait) <= 0)
            continue;
        // Reading byte by byte takes nothing beyond the newline from the socket; there is no
        // buffer in which the rest could wait for the next call.
        char c = 0;
        if (::recv(s, &c, 1, 0) != 1)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    // A line cut short is dropped. The callers parse the empty result into an empty object and so
    // fall back to their default of -1.
    return {};
}

SOCKET ConnectToBroker()
{
    const QString where = qEnvironmentVariable("ZELK_TEST_SIM_BROKER");
    const qsizetype colon = where.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        throw std::runtime_error("SimProcess: ZELK_TEST_SIM_BROKER (host:port of zelk-sim-broker) is not set");
    // Winsock must be started before the first socket call; further calls in the same process only
    // raise its count.
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(quint16(where.mid(colon + 1).toUInt()));
    // The host must be a numeric address, as no name is looked up. toIPv4Address answers in host
    // byte order, hence the htonl.
    sa.sin_addr.s_addr = htonl(QHostAddress(where.left(colon)).toIPv4Address());
    if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        throw std::runtime_error("SimProcess: cannot reach zelk-sim-broker at " + where.toStdString());
    }
    return s;
}

bool SendAll(SOCKET s, const QByteArray& bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        // send may take only part of the bytes, so the loop goes on from where it stopped.
        const int n = ::send(s, bytes.constData() + done, int(bytes.size() - done), 0);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

SimProcess::SimProcess(int devices, const QStringList& extraArgs, bool record) : m_devices(devices), m_record(record)
{
    if (!m_dir.isValid())
        throw std::runtime_error("SimProcess: no temporary folder");
    std::random_device seed;
    // The process id keeps test programs running side by side on different ranges even with equal
    // seeds.
    std::mt19937 rng(seed() ^ std::uint32_t(::GetCurrentProcessId()));
    for (int attempt = 0; attempt < 20; ++attempt) {
        // 127.a.b.1 with a from 1 to 254: clear of 127.0.0.x, which others use.
        const quint32 a = 1 + rng() % 254, b = rng() % 256;
        // In host byte order: a = 5 and b = 9 give 0x7F050901, which is 127.5.9.1.
        const quint32 first = (127u << 24) | (a << 16) | (b << 8) | 1u;
        const int status = TryStart(first, extraArgs);
        if (status == 0)
            return;
        // The status is the one from the broker's answer. Only 3, a range that could not be bound,
        // leads to another draw, and each draw opens a new connection.
        if (status != 3)
            throw std::runtime_error("SimProcess: zelk-sim did not start (status " + std::to_string(status) + ")");
    }
    throw std::runtime_error("SimProcess: no free address range for zelk-sim");
}

SimProcess::SimProcess(const QString& firstAddress, int devices, const QStringList& extraArgs)
    : SimProcess(QStringList(), firstAddress, devices, extraArgs)
{}

SimProcess::SimProcess(const QStringList& launcher, const QString& firstAddress, int devices,
                       const QStringList& extraArgs)
    : m_launcher(launcher), m_devices(devices), m_record(true)
{
    // The request to the broker holds only the simulator's own arguments, so launcher words would
    // have no place in it.
    if (!launcher.isEmpty())
        throw std::runtime_error("SimProcess: no launcher on Windows");
    if (!m_dir.isValid())
        throw std::runtime_error("SimProcess: no temporary folder");
    const int status = TryStart(QHostAddress(firstAddress).toIPv4Address(), extraArgs);
    if (status != 0)
        throw std::runtime_error("SimProcess: zelk-sim did not start (status " + std::to_string(status) + ")");
}

QString SimProcess::ExecutablePath()
{
    // Just a name: TryStart does not send it, since the broker starts the program.
    return QStringLiteral("zelk-sim");
}

SimProcess::~SimProcess()
{
    Stop();
}

int SimProcess::TryStart(quint32 first, const QStringList& extraArgs)
{
    // The arguments travel as a JSON array of strings, so the number of devices is text as well.
    // There is no --exit-with-parent among them, because the open connection ties the simulator to
    // the test.
    QJsonArray args{QStringLiteral("--devices"), QString::number(m_devices), QStringLiteral("--first-address"),
                    QHostAddress(first).toString()};
    if (m_record) {
        args << QStringLiteral("--record") << RecordPath();
    }
    for (const QString& a : extraArgs)
        args << a;
    const SOCKET s = ConnectToBroker();
    // Compact JSON holds no raw line break, so the added newline marks the end of the request
    // without doubt.
    if (!SendAll(s, QJsonDocument(args).toJson(QJsonDocument::Compact) + '\n')) {
        ::closesocket(s);
        throw std::runtime_error("SimProcess: zelk-sim-broker took no request");
    }
    // A timeout or a closed connection yields an empty object, which fails the test for "ready"
    // below and gives the status -1.
    const QJsonObject answer = QJsonDocument::fromJson(ReadLine(s, 20000)).object();
    if (answer.value(QStringLiteral("event")).toString() != QLatin1String("ready")) {
        ::closesocket(s);
        const int status = answer.value(QStringLiteral("status")).toInt(-1);
        // To the callers 0 means ready, so a failure reported with status 0 becomes -1.
        return status == 0 ? -1 : status;
    }
    // Keeping the socket open keeps the simulator running, so from here on it must be closed only
    // by Stop.
    m_broker = qintptr(s);
    // There is no local process whose id could be given; 0 tells a running simulator from a
    // stopped one (-1).
    m_pid = 0;
    m_first = first;
    return 0;
}

int SimProcess::Stop()
{
    // The connection, not m_pid, tells whether there is something to stop. A second call skips the
    // block and returns the stored status.
    if (m_broker >= 0) {
        const SOCKET s = SOCKET(m_broker);
        m_exitCode = -1;
        if (SendAll(s, "stop\n")) {
            // The answer is awaited before the socket is closed, as it carries the exit status;
            // without an answer in 12 s the result stays -1.
            const QJsonObject answer = QJsonDocument::fromJson(ReadLine(s, 12000)).object();
            m_exitCode = answer.value(QStringLiteral("exit")).toInt(-1);
        }
        ::closesocket(s);
        m_broker = -1;
        m_pid = -1;
    }
    return m_exitCode;
}
