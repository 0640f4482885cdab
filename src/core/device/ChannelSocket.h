#pragma once

#include "common/ErrorKind.h"

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <stop_token>

// The TCP socket under the encrypted channel, one back-end per platform
// (ChannelSocketPosix.cpp, ChannelSocketWindows.cpp), chosen at build time.
//
// A connect does not block: the wait for it, and every wait for data, runs in
// slices of at most StopCheckMs while a stop is possible, so a job's stop request
// ends it at once (Result::Stopped). Otherwise one wait takes the whole time. Sends
// block, bounded by SendTimeoutMs. The socket belongs to the thread using it.
class CChannelSocket
{
public:
    // A wait that a job can cancel looks at its stop token at least this often.
    static constexpr int StopCheckMs = 25;

    enum class Result
    {
        Ok,
        TimedOut, // nothing within the time given
        Closed,   // the peer ended the connection
        Failed,   // a system error (the reason and kind are given)
        Stopped,  // the stop token was requested
    };

    CChannelSocket() = default;
    ~CChannelSocket();
    CChannelSocket(const CChannelSocket&) = delete;
    CChannelSocket& operator=(const CChannelSocket&) = delete;

    // Connects to the IPv4 host (host byte order) within timeoutMs, with Nagle's
    // delay off and the don't-fragment option on. On Failed or TimedOut, error holds
    // the reason as the system words it ("Connection refused") and kind what it
    // means; the socket is then closed.
    Result Connect(quint32 host, quint16 port, int timeoutMs, const std::stop_token& stop, ErrorKind& kind,
                   QString& error);
    // Receives at most size bytes into data (received: how many, more than 0 on Ok).
    // timeoutMs bounds the wait (0: only what has arrived; negative: no bound).
    Result Receive(char* data, qsizetype size, int timeoutMs, const std::stop_token& stop, qint64& received);
    // Sends every byte. On Failed or TimedOut, error holds the reason.
    Result Send(const char* data, qsizetype size, QString& error);
    // Closes the socket; safe to call when closed.
    void Close();
    bool IsOpen() const { return m_handle != InvalidHandle; }

    static constexpr int SendTimeoutMs = 10000;

private:
    static constexpr std::intptr_t InvalidHandle = -1;
    std::intptr_t m_handle = InvalidHandle; // the platform's socket
    int m_receiveTimeoutMs = -1;            // the receive timeout in force, -1 before the first wait
};
