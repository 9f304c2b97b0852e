// SPDX-License-Identifier: MIT
// The emulator's serving loops wait on the device's file and on a stop signal together, so that
// SIGTERM and SIGINT end the token between two transfers, never in the middle of one.
#pragma once

#include <functional>
#include <string>

namespace tokendev::emulator {

// A signalfd for SIGTERM and SIGINT, which are blocked from now on so that they only make it
// readable; -1 with errno set on failure.
int StopSignals();

// What woke the loop on the device's file: data to read, or only a hang-up or error.
enum class Wake { kReadable, kGone };
// What serving one wake came to.
enum class Served { kMore, kEnded, kFailed };

// Hands every wake of fd to serve until stopFd becomes readable or serve ends (true) or serve
// fails or poll fails (false; a failed poll's message is put in error, serve puts its own).
bool ServeUntilStopped(int fd, int stopFd, std::string& error,
                       const std::function<Served(Wake)>& serve);

}  // namespace tokendev::emulator
