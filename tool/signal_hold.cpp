// SPDX-License-Identifier: MIT
#include "signal_hold.h"

#include <csignal>
#include <cstddef>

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

}  // namespace

SignalHold::SignalHold(int* held) : held_(held) {
    noted = 0;
    std::size_t i = 0;
    for (const int signal : kHeld) {
#if defined(_WIN32)
        previous_[i] = std::signal(signal, Note);
        // Ignored when the tool started: it stays ignored.
        if (previous_[i++] == SIG_IGN)
            std::signal(signal, SIG_IGN);
#else
        ::sigaction(signal, nullptr, &previous_[i]);
        const struct sigaction& before = previous_[i++];
        // Ignored when the tool started (nohup, a service manager's setting): it stays ignored,
        // as whoever started the tool asked.
        if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = Note;
        sigemptyset(&action.sa_mask);
        // The library's transfers and lock waits go on after a noted signal.
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
#endif
    }
}

SignalHold::~SignalHold() {
    std::size_t i = 0;
    for (const int signal : kHeld) {
#if defined(_WIN32)
        std::signal(signal, previous_[i++]);
#else
        ::sigaction(signal, &previous_[i++], nullptr);
#endif
    }
    if (held_ != nullptr)
        *held_ = noted;
}

}  // namespace tokendev::tool
