// SPDX-License-Identifier: MIT
#include "claimed_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "posix_file.h"

namespace tokendev::soft_token {
namespace {

using posix::NamedFile;

// The claim: a write lock on the whole file, owned by the open file description.
struct flock WholeFileWriteLock() {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

bool TakeClaim(int fd) {
    struct flock lock = WholeFileWriteLock();
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

bool IsClaimed(int fd) {
    struct flock probe = WholeFileWriteLock();
    return ::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

ClaimedFile::Status ClaimedFile::Claim(const std::string& path) {
    // The claim is taken before the flock is waited for: a transfer that began before the claim
    // ends first; one that replaced the file meanwhile means the claim is on an old inode, and
    // the new one is claimed.
    NamedFile named = posix::LockNamedFile(path, O_RDWR, TakeClaim);
    switch (named.status) {
        case NamedFile::Status::kLocked:
            break;
        case NamedFile::Status::kMissing:
            return Status::kMissing;
        case NamedFile::Status::kRefused:
            return named.error == EAGAIN || named.error == EACCES ? Status::kTaken
                                                                  : Status::kFailed;
        case NamedFile::Status::kFailed:
            return Status::kFailed;
    }
    posix::RemoveTemporariesOf(path);
    ::flock(named.fd.get(), LOCK_UN);  // from now on the claim alone keeps the others out
    fd_ = std::move(named.fd);
    path_ = path;
    ownership_ = posix::KeptFrom(named.info);
    return Status::kClaimed;
}

std::optional<std::string> ClaimedFile::Read(std::size_t maxBytes) const {
    return posix::ReadWhole(fd_.get(), maxBytes);
}

bool ClaimedFile::Replace(std::string_view content) {
    if (fd_.get() < 0)
        return false;
    std::optional<TempFile> temp;
    UniqueFd fd = posix::WriteTemp(path_, content, posix::OwnershipOf(ownership_), temp);
    if (fd.get() < 0 || !TakeClaim(fd.get()))
        return false;
    if (::rename(temp->name().c_str(), path_.c_str()) != 0)
        return false;
    temp->Keep();
    fd_ = std::move(fd);
    posix::SyncDirectoryOf(path_);
    return true;
}

}  // namespace tokendev::soft_token
