// SPDX-License-Identifier: MIT
#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <mutex>

#include "process_signals.h"

namespace tokendev::process {
namespace {

// SIGTERM comes only from raise() on Windows; SIGINT from Ctrl+C, on a thread of the C runtime.
constexpr std::array<int, 2> kStopSignals = {SIGINT, SIGTERM};

// A signal handler reaches only objects of static storage: the first stop signal noted during a
// hold, and the actions that the noting handler stands in for.
std::atomic<int> noted{0};

struct NotingHandler {
    std::mutex mutex;
    int holds = 0;
    std::array<bool, kStopSignals.size()> installed{};
};

NotingHandler& Noting() {
    static NotingHandler state;
    return state;
}

extern "C" void NoteStopSignal(int signal) {
    // The C runtime resets the handler before it calls it.
    std::signal(signal, NoteStopSignal);
    int none = 0;
    noted.compare_exchange_strong(none, signal);
}

void BeginNoting() {
    NotingHandler& state = Noting();
    const std::lock_guard lock(state.mutex);
    if (state.holds++ > 0)
        return;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        const auto before = std::signal(kStopSignals[i], NoteStopSignal);
        // An ignored signal stays ignored; a program's own handler takes the signal itself.
        state.installed[i] = before == SIG_DFL;
        if (!state.installed[i])
            std::signal(kStopSignals[i], before);
    }
}

void EndNoting() {
    NotingHandler& state = Noting();
    const std::lock_guard lock(state.mutex);
    if (--state.holds > 0)
        return;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        if (state.installed[i])
            std::signal(kStopSignals[i], SIG_DFL);
        state.installed[i] = false;
    }
}

}  // namespace

std::span<const int> StopSignals() {
    return kStopSignals;
}

bool IsIgnored(int signal) {
    const auto previous = std::signal(signal, SIG_IGN);
    std::signal(signal, previous);
    return previous == SIG_IGN;
}

bool CatchUnlessIgnored(int signal, void (*handler)(int), SignalAction* previous) {
    const auto before = std::signal(signal, handler);
    if (previous != nullptr)
        *previous = before;
    if (before == SIG_IGN) {
        std::signal(signal, SIG_IGN);
        return false;
    }
    return true;
}

void RestoreAction(int signal, const SignalAction& previous) {
    std::signal(signal, previous);
}

SignalHold::SignalHold(HeldSignal policy) : policy_(policy) {
    BeginNoting();
    noting_ = true;
}

SignalHold::~SignalHold() {
    Release();
}

int SignalHold::Release() {
    if (released_)
        return 0;
    released_ = true;
    if (noting_) {
        EndNoting();
        noting_ = false;
    }
    const int first = noted.exchange(0);
    if (policy_ == HeldSignal::kRaise && first != 0)
        std::raise(first);
    return first;
}

}  // namespace tokendev::process
