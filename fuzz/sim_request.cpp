// The simulated device's request parser (test code, built into this target from
// src/sim): ParseSimRequest and its no-copy form on the bytes of a request; both
// must give the same request.

#include "FuzzSupport.h"

#include "SimDevice.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = fuzz::Bytes(data, size);
    SimRequest owned;
    const bool ok = ParseSimRequest(bytes, owned);
    // The views live in the parser: compare before it parses again.
    SimRequest views;
    const bool viewsOk = ParseSimRequestViews(bytes, views);
    if (ok != viewsOk
        || (ok
            && (owned.Id != views.Id || owned.Cat != views.Cat || owned.Cmd != views.Cmd || owned.Items != views.Items
                || owned.HasData != views.HasData))) {
        std::fprintf(stderr, "sim_request: the two parsers disagree\n");
        std::abort();
    }
    return 0;
}
