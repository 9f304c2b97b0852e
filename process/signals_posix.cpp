// SPDX-License-Identifier: MIT
#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <ctime>
#include <mutex>

#include "process_signals.h"

namespace tokendev::process {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// A signal handler reaches only objects of static storage, and which action a signal has is the
// process's own state, so what the holds share is kept here: the first stop signal that another
// thread was given during a hold, and the actions that the noting handler stands in for.
std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use lock-free atomics");

struct NotingHandler {
    std::mutex mutex;
    int holds = 0;  // holds in force, in every thread
    std::array<bool, kStopSignals.size()> installed{};
    std::array<struct sigaction, kStopSignals.size()> before{};
};

NotingHandler& Noting() {
    static NotingHandler state;
    return state;
}

extern "C" void NoteStopSignal(int signal) {
    int none = 0;
    noted.compare_exchange_strong(none, signal);
}

bool HasDefaultAction(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// The first hold of the process puts the noting handler where the action is the default one.
void BeginNoting() {
    NotingHandler& state = Noting();
    const std::lock_guard lock(state.mutex);
    if (state.holds++ > 0)
        return;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        ::sigaction(kStopSignals[i], nullptr, &state.before[i]);
        state.installed[i] = HasDefaultAction(state.before[i]);
        if (state.installed[i])
            CatchUnlessIgnored(kStopSignals[i], NoteStopSignal);
    }
}

// The last hold of the process puts the actions from before back.
void EndNoting() {
    NotingHandler& state = Noting();
    const std::lock_guard lock(state.mutex);
    if (--state.holds > 0)
        return;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        if (state.installed[i])
            ::sigaction(kStopSignals[i], &state.before[i], nullptr);
        state.installed[i] = false;
    }
}

}  // namespace

std::span<const int> StopSignals() {
    return kStopSignals;
}

bool IsIgnored(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

bool CatchUnlessIgnored(int signal, void (*handler)(int), SignalAction* previous) {
    SignalAction before{};
    ::sigaction(signal, nullptr, &before);
    if (previous != nullptr)
        *previous = before;
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN)
        return false;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int stop : kStopSignals)
        sigaddset(&action.sa_mask, stop);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signal, &action, nullptr) == 0;
}

void RestoreAction(int signal, const SignalAction& previous) {
    ::sigaction(signal, &previous, nullptr);
}

SignalHold::SignalHold(HeldSignal policy) : policy_(policy) {
    sigemptyset(&held_);
    for (const int signal : kStopSignals) {
        if (!IsIgnored(signal))
            sigaddset(&held_, signal);
    }
    pthread_sigmask(SIG_BLOCK, &held_, &before_);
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
    int first = 0;
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (const int signal : kStopSignals) {
        // A mask from before that blocks it too leaves the signal to the hold outside this one.
        if (!sigismember(&held_, signal) || sigismember(&before_, signal) ||
            !sigismember(&pending, signal))
            continue;
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        const timespec now{};
        if (sigtimedwait(&only, nullptr, &now) == signal && first == 0)
            first = signal;
    }
    if (noting_) {
        EndNoting();
        noting_ = false;
    }
    const int elsewhere = noted.exchange(0);
    if (first == 0)
        first = elsewhere;
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    if (policy_ == HeldSignal::kRaise && first != 0)
        ::raise(first);
    return first;
}

}  // namespace tokendev::process
