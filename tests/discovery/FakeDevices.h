#pragma once

// Devices played inside the test: one socket on 0.0.0.0:22266 takes the requests, and
// each answer leaves from a socket bound to its device's address and port 22266, after
// the delay the script gives.

#include "UdpPeer.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testpeer {

struct ScriptedAnswer
{
    int DelayMs = 0; // after the request arrived
    QString From;    // the device's address
    QByteArray Payload;
};

struct ReceivedRequest
{
    Datagram Request;
    std::chrono::steady_clock::time_point At;
};

class FakeDevices
{
public:
    // Called for the n-th request received (from 1); returns the answers to send.
    using Script = std::function<std::vector<ScriptedAnswer>(int n, const Datagram& request)>;

    explicit FakeDevices(Script script, const char* bindAddress = "0.0.0.0")
        : m_script(std::move(script)), m_socket(bindAddress, 22266)
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeDevices()
    {
        m_stop = true;
        m_thread.join();
        for (auto& t : m_senders)
            t.join();
    }

    std::vector<ReceivedRequest> Requests()
    {
        std::lock_guard g(m_mutex);
        return m_requests;
    }

private:
    void Run()
    {
        int n = 0;
        while (!m_stop) {
            auto d = m_socket.Receive(20);
            if (!d)
                continue;
            const auto at = std::chrono::steady_clock::now();
            {
                std::lock_guard g(m_mutex);
                m_requests.push_back({*d, at});
            }
            auto answers = m_script(++n, *d);
            if (answers.empty())
                continue;
            const QString to = d->Source;
            const std::uint16_t port = d->SourcePort;
            m_senders.emplace_back([answers = std::move(answers), to, port, at] {
                for (const ScriptedAnswer& a : answers) {
                    std::this_thread::sleep_until(at + std::chrono::milliseconds(a.DelayMs));
                    UdpPeer device(a.From.toLatin1().constData(), 22266);
                    device.SendTo(to.toLatin1().constData(), port, a.Payload);
                }
            });
        }
    }

    Script m_script;
    UdpPeer m_socket;
    std::mutex m_mutex;
    std::vector<ReceivedRequest> m_requests;
    std::vector<std::thread> m_senders;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace testpeer
