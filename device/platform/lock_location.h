// SPDX-License-Identifier: MIT
// Where the POSIX "ex_sim" lock file lives, and why it cannot be had.
//
// The lock must be one lock for every process of a user, however each was started: a desktop
// terminal, cron, `sudo -u`, `env -i`, ssh without a session, a service with PrivateTmp. So its
// place depends on nothing a caller's environment sets (no environment variable, no working
// directory, no login session): it is the folder ".tokendev" in the home folder that the
// password database names for the effective uid, and the lock file in it:
//
//     <home of euid>/.tokendev/ex_sim      folder 0700, file 0600, both owned by the user
//
// Why there and not elsewhere:
// - $XDG_RUNTIME_DIR exists only for login sessions and is unset under cron, `env -i` and most
//   services: two processes of one user would take two locks.
// - /tmp or /run/lock are open to every user: another user can make the folder or file first
//   (every later call of the victim fails) or open a shared file and hold its flock for ever.
//   Nobody but the user and root can create anything in a home folder that is not writable by
//   others, so no other unprivileged user can block or split this lock.
// - A folder of its own directly in the home, not under ~/.cache (which users and cleaners empty:
//   a lock file removed while held splits the lock) and not under XDG_* defaults (a reader would
//   expect the variables to count).
// Costs: a user with no usable home (home "/nonexistent", ProtectHome=, a read-only home where
// the folder was not made beforehand) gets StatusLockUnavailable with the reason below, never a
// silent fallback that would split the lock. A read-only home works once the folder and file
// exist (the file is opened read-only; flock needs no write access). On a network home the flock
// is the file system's (NFS: a lock on the server), still one lock per user. Root, as another
// user, has a lock of its own.
//
// Modes never depend on the umask: both are set explicitly after creation and checked on the
// open descriptor. No symlink is followed below the home folder. Anything owned by another user,
// or open to other users, is refused.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "unique_fd.h"

namespace tokendev::lock_location {

// The folder in the home folder that holds the user's lock files.
inline constexpr char kFolderName[] = ".tokendev";

// An open lock file, or the folder and the reason it could not be had.
struct Opened {
    UniqueFd file{-1};
    std::string folder;  // the lock folder (or the home folder, when that is what failed)
    std::string reason;  // empty on success
};

// The home folder the password database names for uid; nullopt with reason set when it names
// none.
std::optional<std::string> HomeFolder(uid_t uid, std::string& reason);

// Opens the lock file name in the lock folder under home, making the folder and the file first
// when they do not exist yet; user is the effective uid, the owner everything must have.
Opened OpenIn(const std::string& home, const char* name, uid_t user = ::geteuid());

// The rule itself: OpenIn the effective user's home folder.
Opened Open(const char* name);

}  // namespace tokendev::lock_location
