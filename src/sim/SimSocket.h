#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdint>

class QHostAddress;
class QTcpServer;

// The socket calls the simulator makes itself, one back-end per platform
// (SimSocketPosix.cpp, SimSocketWindows.cpp), chosen at build time. Sockets are
// Qt's descriptors (qintptr), as QSocketNotifier and QTcpServer take them.
namespace SimSocket {

using Handle = qintptr;
constexpr Handle Invalid = -1;

// What Send, Receive and ReceiveDatagram return instead of a byte count.
constexpr qint64 WouldBlock = -1; // nothing can be done now: wait for the notifier
constexpr qint64 Failed = -2;     // the connection (or socket) is broken

// Binds the channel server to address:port and listens, so that no other socket takes
// the same address and port while it does: a busy one is refused. false, with the
// reason as Qt words it ("The bound address is already in use"), when it cannot.
bool Listen(QTcpServer& server, const QHostAddress& address, quint16 port, QString& reason);

// An accepted channel connection: non-blocking, with Nagle's delay off.
void PrepareConnection(Handle s);
// Sends what the system takes now: the byte count (0 or more), WouldBlock or Failed.
qint64 Send(Handle s, const char* data, qint64 size);
// Receives what has arrived: the byte count, 0 when the peer ended the connection,
// WouldBlock when nothing is there (or a signal came first), or Failed.
qint64 Receive(Handle s, char* data, qint64 size);
// Ends both directions in order (what is sent still arrives).
void Shutdown(Handle s);
// Ends the connection at once with an RST (a zero linger time) and closes the socket.
void Abort(Handle s);
void Close(Handle s);

// A non-blocking UDP socket bound to address:port (host byte order) that shares the
// port with the simulator's other discovery sockets and reports each datagram's
// destination; Invalid, with the reason in error, when it cannot be made or bound.
Handle BindDatagram(std::uint32_t address, std::uint16_t port, QString& error);
// The next queued datagram into buffer, with its source and the address it was sent
// to (host byte order): its size, or WouldBlock when none is queued, or Failed.
qint64 ReceiveDatagram(Handle s, char* buffer, qint64 size, std::uint32_t& source, std::uint16_t& sourcePort,
                       std::uint32_t& destination);
// Sends one datagram; a lost one is what a real network does too, so nothing is reported.
void SendDatagram(Handle s, const char* data, qint64 size, std::uint32_t to, std::uint16_t toPort);

// An IPv4 address (host byte order) in dotted decimal.
QString AddressText(std::uint32_t address);

} // namespace SimSocket
