#pragma once

#include <stop_token>
#include <thread>

namespace cli {

// While one lives, Ctrl-C (SIGINT) does not end zelkctl: it requests stop on the
// token, and the jobs under way end as cancelled. A second Ctrl-C ends the program
// at once, as usual. One at a time.
class InterruptWatch
{
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    std::stop_token Token() const { return m_stop.get_token(); }
    bool Interrupted() const { return m_stop.stop_requested(); }

private:
    std::stop_source m_stop;
    int m_pipe[2] = {-1, -1};
    std::thread m_thread;
};

} // namespace cli
