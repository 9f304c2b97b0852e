// SPDX-License-Identifier: MIT
// The POSIX file operations that LockedFile and ClaimedFile share: temporary files that clean up
// after themselves, a close that reports its error, the ownership a replacement keeps, whole
// reads, and taking the flock on the very file a path names.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "file_lock.h"
#include "temp_file.h"

namespace tokendev::soft_token::posix {

// Closes fd now and reports whether close succeeded (a deferred write error shows here).
bool CloseChecked(UniqueFd& fd);

// Who a replacement file belongs to and what its permission bits are.
struct Ownership {
    mode_t mode = 0600;
    std::optional<uid_t> owner;  // nullopt: whoever creates it
    std::optional<gid_t> group;
};

KeptOwnership KeptFrom(const struct stat& held);
Ownership OwnershipOf(const KeptOwnership& kept);

// Creates a new file beside path, with the given ownership, holding content, flushed; the file is
// removed again unless the caller keeps it. Returns its open descriptor (read-write).
UniqueFd WriteTemp(const std::string& path, std::string_view content, const Ownership& ownership,
                   std::optional<TempFile>& temp);

// Makes a rename or link in path's directory durable. Best effort: the change itself has already
// happened and is visible to everyone.
void SyncDirectoryOf(const std::string& path);

// Removes path's temporary files (a crashed writer's leftovers). Only for a holder of the file's
// lock: nobody else is writing one then.
void RemoveTemporariesOf(const std::string& path);

// The whole content of the open file fd; nullopt on a read error or when longer than maxBytes.
std::optional<std::string> ReadWhole(int fd, std::size_t maxBytes);

// A regular file that path names, open and flock'ed.
struct NamedFile {
    enum class Status { kLocked, kMissing, kRefused, kFailed };
    Status status = Status::kFailed;
    UniqueFd fd{-1};
    struct stat info {};
    int error = 0;  // errno of kRefused, kMissing and kFailed
};

// Opens the regular file that path names (access: O_RDONLY or O_RDWR; never blocking on a FIFO,
// never becoming the controlling terminal) and waits for its flock. Because a replace renames a
// new file over the path, a waiter may be granted the lock on an inode that no longer carries the
// path: then the path is opened again, until the lock is on the file it names. beforeWait, when
// given, runs on each opened file before the wait; its false gives kRefused.
NamedFile LockNamedFile(const std::string& path, int access, bool (*beforeWait)(int fd) = nullptr);

}  // namespace tokendev::soft_token::posix
