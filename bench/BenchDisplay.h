#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

// A window benchmark without a display runs itself again under xvfb-run (a screen of
// its own, no TCP listener). Returns only when there is a display; otherwise the
// process becomes xvfb-run, or ends with a message when that cannot be.
inline void NeedDisplay(const char* name, int argc, char** argv)
{
    if (std::getenv("DISPLAY"))
        return;
    if (std::getenv("ZELK_BENCH_UNDER_XVFB")) {
        std::fprintf(stderr, "%s: no display\n", name);
        std::exit(1);
    }
    ::setenv("ZELK_BENCH_UNDER_XVFB", "1", 1);
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                            const_cast<char*>("-screen 0 1280x1024x24 -nolisten tcp"), argv[0]};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    std::fprintf(stderr, "%s: needs a display or xvfb-run\n", name);
    std::exit(1);
}
