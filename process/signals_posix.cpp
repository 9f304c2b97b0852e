// SPDX-License-Identifier: MIT
#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstddef>
#include <ctime>

#include "process_signals.h"
#include "signals_noting.h"

namespace tokendev::process {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// Which action a signal has is the process's own state, so the actions that the noting handler
// stands in for are kept here, read and written only under the lock of the holds' count.
struct NotingActions {
    std::array<bool, kStopSignals.size()> installed{};
    std::array<struct sigaction, kStopSignals.size()> before{};
};

NotingActions& Actions() {
    static NotingActions actions;
    return actions;
}

extern "C" void NoteStopSignal(int signal) {
    detail::NoteSignal(signal);
}

bool HasDefaultAction(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// The stop signals that are not ignored: those a hold blocks.
sigset_t HeldStopSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : kStopSignals) {
        if (!IsIgnored(signal))
            sigaddset(&held, signal);
    }
    return held;
}

}  // namespace

namespace detail {

// The noting handler goes only where the action is the default one.
void InstallNoting() {
    NotingActions& actions = Actions();
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        ::sigaction(kStopSignals[i], nullptr, &actions.before[i]);
        actions.installed[i] = HasDefaultAction(actions.before[i]);
        if (actions.installed[i])
            CatchUnlessIgnored(kStopSignals[i], NoteStopSignal);
    }
}

void RemoveNoting() {
    NotingActions& actions = Actions();
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        if (actions.installed[i])
            ::sigaction(kStopSignals[i], &actions.before[i], nullptr);
        actions.installed[i] = false;
    }
}

}  // namespace detail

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

int BlockForProcessLife(sigset_t& blocked) {
    blocked = HeldStopSignals();
    return pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

void SignalHold::Block() {
    held_ = HeldStopSignals();
    pthread_sigmask(SIG_BLOCK, &held_, &before_);
}

int SignalHold::TakeBlocked() {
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
    return first;
}

void SignalHold::Unblock() {
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace tokendev::process
