// SPDX-License-Identifier: MIT
// Keeping the passwords a program holds out of core dumps and out of other processes' view.
#pragma once

namespace tokendev::privacy {

// Makes this process non-dumpable and sets its core size limit to 0 (Linux), so that no core file
// is written and no other process of the same user can read its memory (/proc/PID/mem, ptrace).
// Called first thing in main, before any password or settings file is read. Elsewhere it does
// nothing. False when the platform refused; the program goes on either way, its buffers are
// still wiped after use.
bool HideProcessMemory();

}  // namespace tokendev::privacy
