#pragma once

// The test network of scripts/netns, made for one test process: namespaces pc-<pid> and
// lan-<pid>, removed again when the object goes. Code runs inside a namespace on a
// thread of its own, which enters it with setns(); sockets and threads made there stay
// in that namespace.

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
        // Namespaces of test processes that died before removing theirs go first.
        std::system((NetnsScript() + " prune >/dev/null 2>&1").c_str());
        const std::string up = NetnsScript() + " --id " + m_id + " up >/dev/null 2>&1";
        if (std::system(up.c_str()) != 0) {
            m_why = "scripts/netns could not make the test network";
            return;
        }
        m_up = true;
    }
    ~TestNetwork()
    {
        if (m_up)
            std::system((NetnsScript() + " --id " + m_id + " down >/dev/null 2>&1").c_str());
    }
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    bool Up() const { return m_up; }
    const std::string& WhyNot() const { return m_why; }
    std::string Pc() const { return "pc-" + m_id; }
    std::string Lan() const { return "lan-" + m_id; }
    const std::string& Id() const { return m_id; }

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

// zelk-sim run in a namespace of the test network, with a record file; stopped when
// the object goes.
class NamespaceSim
{
public:
    NamespaceSim(const TestNetwork& net, const std::string& ns, const QStringList& args)
    {
        std::vector<std::string> argv{
            NetnsScript(), "--id", net.Id(), "exec", ns, ZELK_SIM_PATH, "--record", RecordPath().toStdString()};
        for (const QString& a : args)
            argv.push_back(a.toStdString());
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int rc = ::posix_spawn(&m_pid, cargv[0], &actions, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start zelk-sim in the test network");
        }
        // The first line on stdout says every socket is bound.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            line.append(buffer, std::size_t(n));
        }
        ::close(out[0]);
        if (line.find("\"ready\"") == std::string::npos) {
            Stop();
            throw std::runtime_error("zelk-sim did not start in the test network");
        }
    }
    ~NamespaceSim() { Stop(); }
    NamespaceSim(const NamespaceSim&) = delete;
    NamespaceSim& operator=(const NamespaceSim&) = delete;

    QString RecordPath() const { return m_dir.filePath(QStringLiteral("record.jsonl")); }
    QList<QJsonObject> Records(const QString& event) const
    {
        QList<QJsonObject> out;
        QFile file(RecordPath());
        if (!file.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& l : file.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(l).object();
            if (o.value(QStringLiteral("event")).toString() == event)
                out << o;
        }
        return out;
    }

private:
    void Stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            ::usleep(10000);
        if (::waitpid(m_pid, &status, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }

    QTemporaryDir m_dir;
    pid_t m_pid = -1;
};

} // namespace testnet
