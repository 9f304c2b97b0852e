// SPDX-License-Identifier: MIT
// The part of the signal hold that is the same on every system; the system's own part is in
// signals_posix.cpp and signals_windows.cpp.
#include <atomic>
#include <csignal>
#include <mutex>

#include "process_signals.h"
#include "signals_noting.h"

namespace tokendev::process {
namespace detail {
namespace {

// A signal handler reaches only objects of static storage.
std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use lock-free atomics");

struct HoldCount {
    std::mutex mutex;
    int holds = 0;  // holds in force, in every thread
};

HoldCount& Holds() {
    static HoldCount count;
    return count;
}

}  // namespace

void NoteSignal(int signal) {
    int none = 0;
    noted.compare_exchange_strong(none, signal);
}

int TakeNotedSignal() {
    return noted.exchange(0);
}

void BeginNoting() {
    HoldCount& count = Holds();
    const std::lock_guard lock(count.mutex);
    if (count.holds++ == 0)
        InstallNoting();
}

void EndNoting() {
    HoldCount& count = Holds();
    const std::lock_guard lock(count.mutex);
    if (--count.holds == 0)
        RemoveNoting();
}

}  // namespace detail

SignalHold::SignalHold(HeldSignal policy) : policy_(policy) {
    Block();
    detail::BeginNoting();
    noting_ = true;
}

SignalHold::~SignalHold() {
    Release();
}

int SignalHold::Release() {
    if (released_)
        return 0;
    released_ = true;
    // A signal that came to this thread comes first; one noted elsewhere stands in when none did.
    int first = TakeBlocked();
    if (noting_) {
        detail::EndNoting();
        noting_ = false;
    }
    const int elsewhere = detail::TakeNotedSignal();
    if (first == 0)
        first = elsewhere;
    Unblock();
    if (policy_ == HeldSignal::kRaise && first != 0)
        std::raise(first);
    return first;
}

}  // namespace tokendev::process
