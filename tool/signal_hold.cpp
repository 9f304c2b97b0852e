// SPDX-License-Identifier: MIT
#include "signal_hold.h"

#include <csignal>

namespace tokendev::tool {
namespace {

// A signal handler reaches only objects of static storage: the one signal noted during a hold.
volatile std::sig_atomic_t noted = 0;

constexpr int kHeld[] = {
    SIGINT,
    SIGTERM,
#if defined(SIGHUP)
    SIGHUP,
#endif
};

extern "C" void Note(int signal) {
#if defined(_WIN32)
    // The C runtime resets the handler before it calls it.
    std::signal(signal, Note);
#endif
    if (noted == 0)
        noted = signal;
}

void Install(void (*handler)(int)) {
    for (const int signal : kHeld) {
#if defined(_WIN32)
        std::signal(signal, handler);
#else
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        // The library's transfers and lock waits go on after a noted signal.
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
#endif
    }
}

}  // namespace

SignalHold::SignalHold(int* held) : held_(held) {
    noted = 0;
    Install(Note);
}

SignalHold::~SignalHold() {
    Install(SIG_DFL);
    if (held_ != nullptr)
        *held_ = noted;
}

}  // namespace tokendev::tool
