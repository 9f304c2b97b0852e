// SPDX-License-Identifier: MIT
// What SIGINT, SIGTERM and SIGHUP do to tokenctl.
//
// A token is left in a known state only if some runs of public operations finish together: a
// password change (eight single-byte writes; cut part-way, the field holds a mix nobody knows),
// check's change and restore, one token's initialisation. Inside such a run (a SignalHold) the
// signals are blocked in the thread that runs it, so none can fail a transfer in flight, and one
// that came is taken once the run is whole (process_signals.h); a second one is only noted too.
// Where a command has stop points (a StopPoints), the first signal outside a hold is noted as well
// and the command stops at its next stop point, printing what it did; a second one ends the program
// at once. Anywhere else a signal ends the program at once, as it would without these handlers,
// after putting the terminal's echo back.
//
// A command that noticed a signal exits with 128 + its number (130 for SIGINT).
#pragma once

#include <string>

#include "process_signals.h"

namespace tokenctl {

// Installs the handlers for its lifetime (one per process, in main).
class SignalHandlers {
  public:
    SignalHandlers();
    ~SignalHandlers();
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

  private:
    // A signal ignored when the program started stays ignored (process::CatchUnlessIgnored).
    bool caught_[3]{};  // SIGINT, SIGTERM and SIGHUP where there is one
    tokendev::process::SignalAction previous_[3]{};
};

// Holds signals back from the calling thread for its lifetime; nests, and several threads may
// hold at once. When the last hold of the program ends outside stop points, a signal that came
// ends the program then.
class SignalHold {
  public:
    SignalHold();
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

  private:
    tokendev::process::SignalHold held_;
};

// Marks the span in which the command looks at PendingSignal() between its steps.
class StopPoints {
  public:
    StopPoints();
    ~StopPoints();
    StopPoints(const StopPoints&) = delete;
    StopPoints& operator=(const StopPoints&) = delete;
};

// The first signal noted so far, 0 for none.
int PendingSignal();

// For commands that run until interrupted: the signal noted so far (0 for none), which then no
// longer counts as an interruption of the program.
int TakePendingSignal();

// "SIGINT", "SIGTERM", "SIGHUP" or "signal N".
std::string SignalName(int signal);

using tokendev::process::ExitForSignal;

}  // namespace tokenctl
