// SPDX-License-Identifier: MIT
// Which process holds a token's lock, as far as the system tells: for the waiting note only.
#pragma once

#include <optional>
#include <string>

namespace tokenctl {

// The process id of the holder of the exclusive flock on the file at path, or on the virtual
// token's lock file "<path>.lock" beside it, as /proc/locks lists it; nullopt where the system
// does not say (no /proc/locks, the holder in another PID namespace, Windows).
std::optional<long> LockHolder(const std::string& path);

}  // namespace tokenctl
