// SPDX-License-Identifier: MIT
// Preloaded (LD_PRELOAD) into an unmodified tokeninit or tokeninit-headless: with
// TOKENINIT_TEST_SIGNAL_AT="K:N" the process sends itself signal N right after its K-th command
// report has gone out to the token, through the library's report trace. The library is shared,
// so the observer installed here is the program's own.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tokendev/trace.h"

namespace {

struct Arming {
    int at = 0;
    int signal = 0;
    int sent = 0;
};

void Observe(void* context, std::int32_t direction, const std::uint8_t*, std::int32_t, std::int32_t,
             std::int32_t) {
    auto* arming = static_cast<Arming*>(context);
    if (direction == TraceOutgoing && ++arming->sent == arming->at)
        std::raise(arming->signal);
}

__attribute__((constructor)) void Arm() {
    static Arming arming;
    const char* value = std::getenv("TOKENINIT_TEST_SIGNAL_AT");
    if (value != nullptr && std::sscanf(value, "%d:%d", &arming.at, &arming.signal) == 2 &&
        arming.at > 0 && arming.signal > 0)
        SetReportTrace(Observe, &arming);
}

}  // namespace
