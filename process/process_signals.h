// SPDX-License-Identifier: MIT
// What the programs do with the signals of Ctrl+C, a shutdown and a logout (SIGINT, SIGTERM and,
// where there is one, SIGHUP): the rule for a signal that was ignored when a program started, and
// the hold that keeps those signals away from a stretch of token commands.
//
// The hold blocks the signals (pthread_sigmask) in the thread that runs the stretch and takes the
// one that came once it is over (sigpending, then sigtimedwait), instead of catching it. A signal
// caught while uhid waits for a feature report's answer fails that ioctl with EIO whatever the
// handler's flags say, so a caught signal would cut a password change between two of its bytes;
// a blocked signal interrupts nothing. Alternatives turned down: catching with SA_RESTART (uhid
// does not restart), a thread that waits for every signal for the whole program (every program
// would have to block the signals before its first thread, Qt's and the library's callers'
// included, and a prompt could no longer be left with Ctrl+C at once). What the choice costs: the
// signal waits until the stretch is over, at worst the library's 5 s for an answer that never
// comes per command; and a thread that starts its own stretch must hold in that thread (a mask
// belongs to one thread; a thread started inside a hold inherits it).
//
// On Windows no signal interrupts a HID call (the C runtime runs SIGINT's handler on a thread of
// its own), so there the hold notes the signal in a handler for the stretch, as before.
#pragma once

#include <csignal>
#include <span>

namespace tokendev::process {

// SIGINT, SIGTERM and SIGHUP where there is one.
std::span<const int> StopSignals();

// True when signal's action is SIG_IGN now. A signal ignored when a program started (nohup, a
// service manager's setting, a shell's background job) stays ignored: whoever started the program
// asked for it to go on through that signal. So no handler here is ever put over SIG_IGN, and no
// hold ever takes an ignored signal as one that came.
bool IsIgnored(int signal);

#if defined(_WIN32)
using SignalAction = void (*)(int);
#else
using SignalAction = struct sigaction;
#endif

// Puts handler on signal unless the signal is ignored (IsIgnored); true when it did. While the
// handler runs, the stop signals are blocked; system calls it interrupts go on (SA_RESTART). The
// action before is written to *previous (if given) either way, for RestoreAction.
bool CatchUnlessIgnored(int signal, void (*handler)(int), SignalAction* previous = nullptr);

// Puts back an action that CatchUnlessIgnored wrote.
void RestoreAction(int signal, const SignalAction& previous);

// What becomes of a stop signal that came during a hold, once the hold is over.
enum class HeldSignal {
    // Release() hands it to the caller, which reports and then ends the program itself
    // (tokeninit: the message box first, then exit 128 + N).
    kReturn,
    // It is raised again in the calling thread once the mask is back, so the program's own
    // handler (tokenctl) or else the signal's default action takes it as if it came only then.
    kRaise,
};

// Holds the stop signals that are not ignored back from the calling thread for its lifetime.
// Nests: a hold inside a hold (or inside a mask that already blocks them) leaves a signal to the
// outer one. Several threads may each hold at once.
//
// While a hold is in force, a stop signal whose action is the default one is noted by a handler
// instead, should the kernel give it to another thread of the process (one that does not block
// it): without that, the default action there would end the process in the middle of the stretch.
// A program's own handler is left alone (it runs in that other thread, which interrupts nothing
// here).
class SignalHold {
  public:
    explicit SignalHold(HeldSignal policy);
    ~SignalHold();  // Release()
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

    // Ends the hold (once; later calls return 0): takes every stop signal that came meanwhile,
    // puts the thread's mask back and, for kRaise, raises the first again. Returns that signal,
    // 0 for none.
    int Release();

#if !defined(_WIN32)
    // The thread's mask before the hold: for a ppoll or pselect that lets the stop signals in
    // while it waits, inside a hold.
    const sigset_t& MaskBefore() const {
        return before_;
    }
    // The stop signals this hold blocks (those not ignored).
    const sigset_t& Held() const {
        return held_;
    }
#endif

  private:
    // The system's part: blocks the held signals in this thread, takes those that came to it
    // (the first, 0 for none) and puts the mask from before back. Nothing to block on Windows.
    void Block();
    int TakeBlocked();
    void Unblock();

    HeldSignal policy_;
    bool released_ = false;
    bool noting_ = false;  // this hold counts among those that keep the noting handler in place
#if !defined(_WIN32)
    sigset_t before_{};
    sigset_t held_{};
#endif
};

#if !defined(_WIN32)
// Blocks the stop signals that are not ignored (IsIgnored), the ones a hold would, in the calling
// thread for the rest of the process's life, and writes them to blocked (for a signalfd over
// them). Nothing ever gives them back, unlike a hold's release: for a program that takes its stop
// signals only where it waits (a poll loop), so that one that comes while the program is already
// ending never turns a clean end into death by the signal. Call it before any thread starts, so
// that every thread inherits the mask. Returns 0, or the error pthread_sigmask returned.
int BlockForProcessLife(sigset_t& blocked);
#endif

// 128 + the signal's number: what a program ended by a held signal exits with, as a shell shows
// a program killed by it.
inline int ExitForSignal(int signal) {
    return 128 + signal;
}

}  // namespace tokendev::process
