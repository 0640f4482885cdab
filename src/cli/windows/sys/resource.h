#pragma once
// zelkctl on Windows: the open-file limit it raises on Linux does not exist there (a
// socket is a handle, and a process may hold millions), so reading the limit reports
// that there is none to respect.
#include <cerrno>

using rlim_t = unsigned long long;
#define RLIM_INFINITY (~0ULL)
#define RLIMIT_NOFILE 7

struct rlimit
{
    rlim_t rlim_cur;
    rlim_t rlim_max;
};

inline int getrlimit(int, rlimit* limit)
{
    limit->rlim_cur = limit->rlim_max = RLIM_INFINITY;
    return 0;
}

inline int setrlimit(int, const rlimit*)
{
    errno = EINVAL;
    return -1;
}
