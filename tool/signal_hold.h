// SPDX-License-Identifier: MIT
// Keeps the signals of a logout, a shutdown or Ctrl+C (SIGTERM, SIGINT, SIGHUP) from ending the
// tool while it changes the token's passwords: cut there, a password field holds a mix of old and
// new bytes that nobody knows. Outside a hold these signals keep their default action.
#pragma once

#include <csignal>

namespace tokendev::tool {

// For its lifetime a signal is only noted, and the first one is kept; on the way out the
// actions from before come back and the signal noted, 0 for none, is written to *held (if given).
// One at a time, on the thread that changes the token.
class SignalHold {
  public:
    explicit SignalHold(int* held);
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

  private:
#if defined(_WIN32)
    using Action = void (*)(int);
#else
    using Action = struct sigaction;
#endif
    int* held_;
    Action previous_[3]{};  // SIGINT, SIGTERM and SIGHUP where there is one
};

// What a program that held signal back exits with once its message is out: 128 + its number.
inline int ExitForSignal(int signal) {
    return 128 + signal;
}

}  // namespace tokendev::tool
