// Where it may (as root), this test program runs in a network namespace of its own with
// just its loopback interface: its broadcasts to 127.255.255.255 then meet only the
// simulators it starts itself, never those of other tests running at the same time.
// Elsewhere the tests share the machine's loopback, and CTest's resource lock on port
// 22266 keeps them from running together.

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool EnterPrivateNetwork()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return up;
}

// Before main and before any thread: the whole process, and every program it starts,
// lives in the new namespace.
[[maybe_unused]] const bool PrivateNetwork = EnterPrivateNetwork();

} // namespace
