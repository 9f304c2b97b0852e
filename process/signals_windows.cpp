// SPDX-License-Identifier: MIT
#include <array>
#include <csignal>
#include <cstddef>

#include "process_signals.h"
#include "signals_noting.h"

namespace tokendev::process {
namespace {

// SIGTERM comes only from raise() on Windows; SIGINT from Ctrl+C, on a thread of the C runtime.
constexpr std::array<int, 2> kStopSignals = {SIGINT, SIGTERM};

// Where the noting handler stands in for the default action; read and written only under the
// lock of the holds' count.
std::array<bool, kStopSignals.size()>& Installed() {
    static std::array<bool, kStopSignals.size()> installed{};
    return installed;
}

extern "C" void NoteStopSignal(int signal) {
    // The C runtime resets the handler before it calls it.
    std::signal(signal, NoteStopSignal);
    detail::NoteSignal(signal);
}

}  // namespace

namespace detail {

void InstallNoting() {
    auto& installed = Installed();
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        const auto before = std::signal(kStopSignals[i], NoteStopSignal);
        // An ignored signal stays ignored; a program's own handler takes the signal itself.
        installed[i] = before == SIG_DFL;
        if (!installed[i])
            std::signal(kStopSignals[i], before);
    }
}

void RemoveNoting() {
    auto& installed = Installed();
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        if (installed[i])
            std::signal(kStopSignals[i], SIG_DFL);
        installed[i] = false;
    }
}

}  // namespace detail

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

// No signal interrupts a HID call here: the hold blocks nothing and only notes.
void SignalHold::Block() {}

int SignalHold::TakeBlocked() {
    return 0;
}

void SignalHold::Unblock() {}

}  // namespace tokendev::process
