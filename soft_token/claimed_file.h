// SPDX-License-Identifier: MIT
// A file held by one process for its whole run (token-emulator's state file). The claim is an
// open-file-description write lock, which flock does not see: LockedFile still serialises the
// short transfers of everyone else, and reports a claimed file as kClaimed. A replace claims the
// new file before it is renamed into place, so the path never names an unclaimed file. The claim
// ends when the object is dropped or the process ends, however it ends. POSIX only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "file_lock.h"

namespace tokendev::soft_token {

class ClaimedFile {
  public:
    enum class Status { kClaimed, kMissing, kTaken, kFailed };

    ClaimedFile() = default;
    ClaimedFile(const ClaimedFile&) = delete;
    ClaimedFile& operator=(const ClaimedFile&) = delete;

    // Claims the regular file that path names, without waiting: kTaken when another ClaimedFile
    // holds it, kMissing when path names nothing. Waits for a LockedFile holder to finish, then
    // removes temporary files of path left by a crashed writer.
    Status Claim(const std::string& path);
    // The whole content of the claimed file; nullopt on a read error or when longer than maxBytes.
    std::optional<std::string> Read(std::size_t maxBytes) const;
    // Replaces the claimed file's content as LockedFile::Replace does, keeping the claim.
    bool Replace(std::string_view content);

  private:
    UniqueFd fd_{-1};  // closing it drops the claim
    std::string path_;
    KeptOwnership ownership_;
};

// True when some ClaimedFile holds the file open on fd (or when that cannot be asked: such a file
// is better left alone).
bool IsClaimed(int fd);

}  // namespace tokendev::soft_token
