// SPDX-License-Identifier: MIT
// The pieces of the POSIX login-wide lock, open to the project's own tests.
//
// The lock named N is an flock on the file N in a directory only the user can enter: the login's
// runtime directory ($XDG_RUNTIME_DIR) when it is an absolute path to a directory owned by the
// user with no group or other access, else /tmp/tokendev-<uid>, created with mode 0700 and
// checked the same way. The lock file is never reached through a symlink and must be a regular
// file owned by the user. An flock dies with its file descriptor, so a holder that is killed
// frees the lock.
#pragma once

#include <optional>
#include <string>

#include "platform.h"

namespace tokendev::posix_lock {

// The lock directory: runtimeDir when it qualifies (it may be null), else fallback, created if
// missing; nullopt when neither qualifies.
std::optional<std::string> LockDirectory(const char* runtimeDir, const std::string& fallback);

// Opens (creating it if needed) the lock file name in directory, which must itself qualify at
// the moment of opening; kInvalidHandle on any failure.
Handle OpenLockFile(const std::string& directory, const char* name);

}  // namespace tokendev::posix_lock
