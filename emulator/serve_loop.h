// SPDX-License-Identifier: MIT
// The emulator's serving loops wait on the device's file and on a stop signal together, so that
// SIGTERM, SIGINT and SIGHUP end the token between two transfers, never in the middle of one.
#pragma once

#include <functional>
#include <string>

#include "common/unique_fd.h"
#include "process_signals.h"

namespace tokendev::emulator {

// The stop signals (SIGINT, SIGTERM, SIGHUP, process::StopSignals) as a descriptor for the
// serving loops. They are blocked, not caught, so a signal never interrupts a transfer, and the
// descriptor (a signalfd over them) becomes readable once one has come. A signal ignored at start
// stays ignored (process::IsIgnored): it is not blocked, so it never makes the descriptor
// readable. They stay blocked until the process ends (process::BlockForProcessLife): a stop
// signal that comes while the emulator is already ending (its state file closing, its port being
// detached) must not turn a clean end into death by the signal. That is why this is not a
// process::SignalHold, whose release gives the signals back (a guest case caught exactly that).
// Construct it before any thread starts, so that every thread inherits the mask.
class StopSignals {
  public:
    StopSignals();
    // -1 when the signals could not be blocked or the signalfd not made (errno says why).
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_{-1};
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
