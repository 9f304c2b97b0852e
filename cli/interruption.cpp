// SPDX-License-Identifier: MIT
#include "interruption.h"

#include <atomic>
#include <csignal>
#include <cstddef>

#include "terminal.h"

namespace tokenctl {
namespace {

namespace process = tokendev::process;

// A signal handler can reach nothing but objects of static storage; these are the process's
// only signal state, touched by the handler (in whichever thread the kernel gives a signal to)
// and by the threads that hold and look at stop points.
std::atomic<int> pendingSignal{0};
std::atomic<int> holdDepth{0};
std::atomic<int> stopPointDepth{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use lock-free atomics");

// Notes signal if none was noted yet; true when it is the first.
bool Note(int signal) {
    int none = 0;
    return pendingSignal.compare_exchange_strong(none, signal);
}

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
    const bool first = Note(signal);
    if (holdDepth.load() > 0 || (first && stopPointDepth.load() > 0)) {
        return;
    }
    EndNow(signal);
}

}  // namespace

SignalHandlers::SignalHandlers() {
    std::size_t i = 0;
    for (const int signal : process::StopSignals()) {
        caught_[i] = process::CatchUnlessIgnored(signal, OnSignal, &previous_[i]);
        ++i;
    }
}

SignalHandlers::~SignalHandlers() {
    std::size_t i = 0;
    for (const int signal : process::StopSignals()) {
        if (caught_[i]) {
            process::RestoreAction(signal, previous_[i]);
        }
        ++i;
    }
}

SignalHold::SignalHold() : held_(process::HeldSignal::kReturn) {
    holdDepth.fetch_add(1);
}

SignalHold::~SignalHold() {
    if (const int signal = held_.Release(); signal != 0) {
        Note(signal);
    }
    // A signal held back in a command without stop points ends it now, once the run is whole;
    // the command's own result is then lost, but the token is in a known state.
    if (holdDepth.fetch_sub(1) == 1 && stopPointDepth.load() == 0) {
        if (const int signal = pendingSignal.load(); signal != 0) {
            EndNow(signal);
        }
    }
}

StopPoints::StopPoints() {
    stopPointDepth.fetch_add(1);
}

StopPoints::~StopPoints() {
    stopPointDepth.fetch_sub(1);
}

int PendingSignal() {
    return pendingSignal.load();
}

int TakePendingSignal() {
    return pendingSignal.exchange(0);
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
