// SPDX-License-Identifier: MIT
// What the holds of every thread share, on every system: the count of holds in force, which keeps
// the noting handler in place while any is, and the first stop signal that handler noted. The
// handler itself and the actions it stands in for differ per system (signals_posix.cpp,
// signals_windows.cpp).
#pragma once

namespace tokendev::process::detail {

// Notes signal as the first stop signal that came during a hold, unless one is noted already.
// Only lock-free work: the noting handler calls it.
void NoteSignal(int signal);

// The signal noted since the last call, 0 for none; forgets it.
int TakeNotedSignal();

// A hold begins or ends. The first hold in force puts the noting handler in place
// (InstallNoting), the last one takes it away (RemoveNoting), both under one lock.
void BeginNoting();
void EndNoting();

// Per system, under the lock of BeginNoting and EndNoting.
void InstallNoting();
void RemoveNoting();

}  // namespace tokendev::process::detail
