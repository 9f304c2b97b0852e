// SPDX-License-Identifier: MIT
// Replacing the token's passwords, and the reset.
#pragma once

#include "platform.h"
#include "tokendev/tokendev.h"

namespace tokendev {

// Raw reset command, no lock.
StatusCode CmdReset(Platform& platform, const char* path);

// Public operations, each under one hold of the lock.
StatusCode SetWritePassword(Platform& platform, const char* oldFirst, const char* oldSecond,
                            const char* newFirst, const char* newSecond, const char* path);
StatusCode SetReadPassword(Platform& platform, const char* writeFirst, const char* writeSecond,
                           const char* newFirst, const char* newSecond, const char* path);
StatusCode ResetDevice(Platform& platform, const char* path);

}  // namespace tokendev
