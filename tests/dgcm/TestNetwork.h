#pragma once

// The test network of scripts/netns, made for one test process: namespaces pc-<pid> and
// lan-<pid>, removed again when the object goes. Code runs inside a namespace on a
// thread of its own, which enters it with setns(); sockets and threads made there stay
// in that namespace. Programs run there through Launcher() (zelk-sim: SimProcess).

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testnet {

inline std::string NetnsScript()
{
    return std::string(ZELK_SOURCE_DIR) + "/scripts/netns";
}

class TestNetwork
{
public:
    TestNetwork() : m_id(std::to_string(::getpid()))
    {
        if (::geteuid() != 0) {
            m_why = "network namespaces need root";
            return;
        }
        // Namespaces of test processes that died before removing theirs go first; a
        // failure there shows when the network is made.
        [[maybe_unused]] const int pruned = std::system((NetnsScript() + " prune >/dev/null 2>&1").c_str());
        const std::string up = NetnsScript() + " --id " + m_id + " up >/dev/null 2>&1";
        if (std::system(up.c_str()) != 0) {
            m_why = "scripts/netns could not make the test network";
            return;
        }
        m_up = true;
    }
    ~TestNetwork()
    {
        if (m_up) {
            // Nothing to do about a failure here: scripts/netns prune removes what is left.
            [[maybe_unused]] const int down =
                std::system((NetnsScript() + " --id " + m_id + " down >/dev/null 2>&1").c_str());
        }
    }
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    bool Up() const { return m_up; }
    const std::string& WhyNot() const { return m_why; }
    std::string Pc() const { return "pc-" + m_id; }
    std::string Lan() const { return "lan-" + m_id; }
    const std::string& Id() const { return m_id; }

    // The words that run a program in a namespace ("pc" or "lan"), as SimProcess
    // takes them.
    QStringList Launcher(const std::string& ns) const
    {
        return {QString::fromStdString(NetnsScript()), QStringLiteral("--id"), QString::fromStdString(m_id),
                QStringLiteral("exec"), QString::fromStdString(ns)};
    }

    // A shell command run in a namespace through the script; returns its exit status.
    int Exec(const std::string& ns, const std::string& command) const
    {
        return std::system((NetnsScript() + " --id " + m_id + " exec " + ns + " " + command).c_str());
    }

    // Runs fn on a thread inside the namespace ("pc" or "lan") and passes its exceptions on.
    void RunIn(const std::string& ns, const std::function<void()>& fn) const
    {
        std::exception_ptr error;
        const std::string path = "/run/netns/" + (ns == "pc" ? Pc() : Lan());
        std::thread t([&] {
            try {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                    throw std::runtime_error("cannot enter " + path);
                ::close(fd);
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        });
        t.join();
        if (error)
            std::rethrow_exception(error);
    }

private:
    std::string m_id;
    std::string m_why;
    bool m_up = false;
};

} // namespace testnet
