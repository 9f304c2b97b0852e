// SPDX-License-Identifier: MIT
#include "interruption.h"

#include <csignal>
#include <cstddef>

#include "terminal.h"

namespace tokenctl {
namespace {

// A signal handler can reach nothing but objects of static storage; these are the process's
// only signal state and are touched by the main thread and the handler alone.
volatile std::sig_atomic_t pendingSignal = 0;
volatile std::sig_atomic_t holdDepth = 0;
volatile std::sig_atomic_t stopPointDepth = 0;

constexpr int kHandled[] = {
    SIGINT,
    SIGTERM,
#if defined(SIGHUP)
    SIGHUP,
#endif
};

void EndNow(int signal) {
    RestoreTerminalAfterSignal();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

extern "C" void OnSignal(int signal) {
#if defined(_WIN32)
    // The C runtime resets the handler before it calls it.
    std::signal(signal, OnSignal);
#endif
    const bool first = pendingSignal == 0;
    if (first) {
        pendingSignal = signal;
    }
    if (holdDepth > 0 || (first && stopPointDepth > 0)) {
        return;
    }
    EndNow(signal);
}

bool IgnoredOnEntry(int signal) {
#if defined(_WIN32)
    const auto previous = std::signal(signal, SIG_IGN);
    std::signal(signal, previous);
    return previous == SIG_IGN;
#else
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
#endif
}

}  // namespace

SignalHandlers::SignalHandlers() {
    std::size_t i = 0;
    for (const int signal : kHandled) {
        ignored_[i] = IgnoredOnEntry(signal);
        if (ignored_[i++]) {
            continue;
        }
#if defined(_WIN32)
        std::signal(signal, OnSignal);
#else
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        for (const int other : kHandled) {
            sigaddset(&action.sa_mask, other);
        }
        // Reads and writes go on after the handler; a signal noted is looked at between steps.
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
#endif
    }
}

SignalHandlers::~SignalHandlers() {
    std::size_t i = 0;
    for (const int signal : kHandled) {
        if (!ignored_[i++]) {
            std::signal(signal, SIG_DFL);
        }
    }
}

SignalHold::SignalHold() {
    holdDepth = holdDepth + 1;
}

SignalHold::~SignalHold() {
    holdDepth = holdDepth - 1;
    // A signal held back in a command without stop points ends it now, once the run is whole;
    // the command's own result is then lost, but the token is in a known state.
    if (holdDepth == 0 && stopPointDepth == 0 && pendingSignal != 0) {
        EndNow(pendingSignal);
    }
}

StopPoints::StopPoints() {
    stopPointDepth = stopPointDepth + 1;
}

StopPoints::~StopPoints() {
    stopPointDepth = stopPointDepth - 1;
}

int PendingSignal() {
    return pendingSignal;
}

int TakePendingSignal() {
    const int signal = pendingSignal;
    pendingSignal = 0;
    return signal;
}

std::string SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
#if defined(SIGHUP)
        case SIGHUP:
            return "SIGHUP";
#endif
        default:
            return "signal " + std::to_string(signal);
    }
}

}  // namespace tokenctl
