// SPDX-License-Identifier: MIT
// The device lock on Linux (and of virtual tokens on POSIX systems): an exclusive flock on a
// descriptor of the token's own device node, opened read-write for the purpose.
//
// The lock is shared by exactly the processes that can use the token: whoever may open the node
// for commands may lock it, whatever their user, environment, home, session, password-database
// entry or mount namespace (as long as they share the node), and the kernel drops it when its
// holder dies. Nothing is created in any folder and nothing of the caller's environment is read.
// A user who cannot open the node cannot lock it, so who may block a token is decided by the
// node's own access rules (udev), the same that decide who may use it.
//
// Turned down: a lock file in each user's home (root and a user, or two users, on one token took
// two locks and interleaved their commands; a uid without a usable home could not use tokens at
// all; each take read the password database), and a lock file in a shared folder (another user
// can create or hold it and block the token, or remove it while held and split the lock).
//
// Costs: a copy of the node made elsewhere (mknod in a container with its own /dev) is another
// inode with a lock of its own. An flock belongs to an open file description: a process holding
// the lock through one descriptor and taking it through another waits for ever, which is why the
// device lock refuses re-entry. A node that opens but cannot be locked (ENOLCK, a file system
// without flock) is a lock that cannot be had; a node that does not open is no token.
//
// Open keeps the first descriptor of each path until the backend goes at the end of the C call,
// so a call opens each node once, however many operations (the fallbacks) and commands it runs:
// the hidraw backend gives each command a duplicate of it (linux_hidraw_platform.cpp), and
// usbhid's 50 ms sleep in a first open is paid once per C call. The lock object an operation
// holds releases the flock when it goes; the descriptor stays with the table.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "platform.h"

namespace tokendev {

class TokenLocks {
  public:
    // How a lock file is had: the device node as it is, or a file beside a virtual token's
    // state, made when missing with the state file's permission bits.
    enum class Kind { kNode, kBesideStateFile };

    explicit TokenLocks(Kind kind = Kind::kNode) : kind_(kind) {}

    // The lock of the token at path (its node, or path + ".lock" beside a state file); kNoToken
    // when it does not open, kFailed when a lock file is there but cannot be had. Repeated calls
    // for one path lock the same descriptor. The lock object must not outlive the table.
    LockOpening Open(const char* path);

    // The descriptor Open used for exactly this path in this call; -1 when there is none.
    int Locked(const char* path) const;

  private:
    Kind kind_;
    std::vector<std::pair<std::string, UniqueFd>> open_;
};

}  // namespace tokendev
