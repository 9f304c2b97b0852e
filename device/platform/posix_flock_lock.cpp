// SPDX-License-Identifier: MIT
// The per-user lock on POSIX systems: an flock on the user's private lock file, whose place and
// checks lock_location.h gives. A POSIX named semaphore would stay taken for ever when its holder
// crashes; an flock, like the Windows semaphore, goes away with its last handle. Every Open is a
// fresh open of the file, so threads of one process exclude each other as separate processes do.
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "backends.h"
#include "lock_location.h"

namespace tokendev {

Handle SystemNamedLock::Open(const char* name) {
    auto opened = lock_location::Open(name);
    if (opened.file.get() < 0)
        return kInvalidHandle;
    return opened.file.release();
}

bool SystemNamedLock::Wait(Handle lock) {
    if (lock < 0)
        return false;
    int rc;
    do {
        rc = ::flock(static_cast<int>(lock), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void SystemNamedLock::Release(Handle lock) {
    if (lock >= 0)
        ::flock(static_cast<int>(lock), LOCK_UN);
}

void SystemNamedLock::Close(Handle lock) {
    if (lock >= 0)
        ::close(static_cast<int>(lock));
}

}  // namespace tokendev
