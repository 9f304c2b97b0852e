// SPDX-License-Identifier: MIT
#include "file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "claimed_file.h"
#include "posix_file.h"

namespace tokendev::soft_token {

using posix::NamedFile;

LockedFile::~LockedFile() {
    Unlock();
}

// handle_ is set back to -1 whether or not it was open, so Unlock may run twice. Afterwards Read
// gets nullopt and Replace returns false.
void LockedFile::Unlock() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));  // closing drops the flock
    handle_ = -1;
}

LockedFile::Status LockedFile::Lock(const std::string& path) {
    // Any earlier lock is dropped first, so one LockedFile never holds two files.
    Unlock();
    NamedFile named = posix::LockNamedFile(path, O_RDONLY);
    if (named.status != NamedFile::Status::kLocked)
        return named.status == NamedFile::Status::kMissing ? Status::kMissing : Status::kFailed;
    // This is asked while holding the flock. ClaimedFile::Claim takes its claim before it waits
    // for the flock, so a claim in progress is already visible here.
    if (IsClaimed(named.fd.get()))
        return Status::kClaimed;
    handle_ = named.fd.release();
    path_ = path;
    // The mode, owner and group seen at lock time are what Replace gives the new file.
    ownership_ = posix::KeptFrom(named.info);
    return Status::kLocked;
}

std::optional<std::string> LockedFile::Read(std::size_t maxBytes) const {
    return posix::ReadWhole(static_cast<int>(handle_), maxBytes);
}

bool LockedFile::Replace(std::string_view content) const {
    if (handle_ < 0)
        return false;
    std::optional<TempFile> temp;
    UniqueFd fd = posix::WriteTemp(path_, content, posix::OwnershipOf(ownership_), temp);
    // The checked close makes a late write error fail before the rename. handle_ stays on the old
    // inode, whose waiters then see it replaced and retry.
    if (fd.get() < 0 || !posix::CloseChecked(fd))
        return false;
    if (::rename(temp->name().c_str(), path_.c_str()) != 0)
        return false;
    // Keep stops the TempFile from unlinking its name, which now names path.
    temp->Keep();
    posix::SyncDirectoryOf(path_);
    return true;
}

LockedFile::Created LockedFile::CreateIfMissing(const std::string& path, std::string_view content) {
    std::optional<TempFile> temp;
    UniqueFd fd = posix::WriteTemp(path, content, posix::Ownership{}, temp);
    if (fd.get() < 0 || !posix::CloseChecked(fd))
        return Created::kFailed;
    // link() publishes the complete file under path, and fails if path already names something.
    if (::link(temp->name().c_str(), path.c_str()) != 0) {
        return errno == EEXIST ? Created::kExists : Created::kFailed;
    }
    temp.reset();  // drop the temporary name; the content lives on under path
    posix::SyncDirectoryOf(path);
    return Created::kCreated;
}

}  // namespace tokendev::soft_token
