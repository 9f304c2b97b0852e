// SPDX-License-Identifier: MIT
// Exclusive, cross-process access to one small file for a read-modify-replace cycle, and the
// atomic replace and create that go with it. This is the only OS-specific part of the state file.
//
// POSIX: the lock is an flock on the file itself. Because a replace renames a new file over the
// path, a waiter may be granted the lock on an inode that no longer carries the path; after the
// lock is granted the path is stat'ed again and the lock is retaken until both name the same
// inode. No lock file is left beside the state file.
//
// Windows: a file that has open handles cannot be replaced, so the lock is a LockFileEx on a
// companion file "<path>.lock" that is never replaced; the state file itself is opened only for
// the moment of a read, and replaced with MoveFileEx.
//
// Each OS has its own file: file_lock_posix.cpp, file_lock_windows.cpp. On POSIX a file can also
// be claimed for a whole run (claimed_file.h), which a LockedFile reports as kClaimed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tokendev::soft_token {

// A held file's permission bits, owner and group (POSIX), which its replacement keeps.
struct KeptOwnership {
    unsigned mode = 0600;
    long long owner = -1;
    long long group = -1;
};

class LockedFile {
  public:
    // kClaimed: the file is held by a ClaimedFile (a running token-emulator) and must be left
    // alone.
    enum class Status { kLocked, kMissing, kClaimed, kFailed };
    enum class Created { kCreated, kExists, kFailed };

    LockedFile() = default;
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // Waits for and takes the exclusive lock on the regular file that path names. kMissing when
    // path names nothing; kFailed for anything else that goes wrong (not a regular file, no
    // permission, lock refused).
    Status Lock(const std::string& path);

    // The whole content of the locked file; nullopt on a read error or when it is longer than
    // maxBytes.
    std::optional<std::string> Read(std::size_t maxBytes) const;

    // Replaces the locked file's content atomically: a new file is written in the same directory,
    // flushed to disk and renamed over the path. Readers see the old or the new content, never a
    // mixture; a crash leaves the old content in place. On POSIX the new file gets the old one's
    // permission bits, owner and group; when it cannot (another user's file), nothing changes and
    // the replace fails.
    bool Replace(std::string_view content) const;

    // Creates path holding content (mode 0600), atomically and only if path names nothing: an
    // existing file is never replaced, and nobody ever sees the new file half-written.
    static Created CreateIfMissing(const std::string& path, std::string_view content);

  private:
    void Unlock();

    // A file descriptor on POSIX, the lock file's HANDLE on Windows.
    std::intptr_t handle_ = -1;
    std::string path_;
    KeptOwnership ownership_;
};

#if !defined(_WIN32)
// The name prefix of the temporary files that replace path: "<name>.tmp-" beside it, followed by
// six random characters. A file name too long to take that suffix within NAME_MAX is cut and
// given a hash of the whole name instead, so every state file has prefixes of its own.
std::string TemporaryNamePrefix(const std::string& path);
#endif

}  // namespace tokendev::soft_token
