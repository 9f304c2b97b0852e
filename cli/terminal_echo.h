// SPDX-License-Identifier: MIT
// The parts of terminal.h that differ per operating system (terminal_posix.cpp,
// terminal_windows.cpp).
#pragma once

namespace tokenctl::detail {

// Turns echo off for its lifetime, before a secret prompt shows, and restores the terminal
// afterwards. Meanwhile no signal that ends or stops the program leaves the terminal without
// echo (POSIX).
class EchoOff {
  public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    // False when there is no terminal whose echo could be turned off.
    bool active() const { return active_; }

  private:
    bool active_ = false;
};

}  // namespace tokenctl::detail
