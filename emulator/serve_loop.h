// SPDX-License-Identifier: MIT
// The emulator's serving loops wait on the device's file and on a stop signal together, so that
// SIGTERM, SIGINT and SIGHUP end the token between two transfers, never in the middle of one.
#pragma once

#include <functional>
#include <string>

#include "common/unique_fd.h"
#include "process_signals.h"

namespace tokendev::emulator {

// The stop signals (SIGINT, SIGTERM, SIGHUP) as a descriptor for the serving loops. They are held
// (blocked, not caught) for the emulator's whole run, so a signal never interrupts a transfer,
// and the descriptor (a signalfd over the held ones) becomes readable once one has come. A signal
// ignored at start stays ignored: it is not held, so it never makes the descriptor readable.
// Construct it before any thread starts, so that every thread inherits the mask.
class StopSignals {
  public:
    StopSignals();
    // -1 when the signalfd could not be made (errno says why).
    int fd() const { return fd_.get(); }

  private:
    process::SignalHold hold_;  // released (the signal taken) after the descriptor is closed
    UniqueFd fd_;
};

// What woke the loop on the device's file: data to read, or only a hang-up or error.
enum class Wake { kReadable, kGone };
// What serving one wake came to.
enum class Served { kMore, kEnded, kFailed };

// Hands every wake of fd to serve until stopFd becomes readable or serve ends (true) or serve
// fails or poll fails (false; a failed poll's message is put in error, serve puts its own).
bool ServeUntilStopped(int fd, int stopFd, std::string& error,
                       const std::function<Served(Wake)>& serve);

}  // namespace tokendev::emulator
