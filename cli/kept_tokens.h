// SPDX-License-Identifier: MIT
// For the length of one tokenctl run, every token it works on stays open read-only.
//
// usbhid sleeps 50 ms whenever a USB HID device's first descriptor is opened, and the library
// opens the node for every command (it keeps nothing open between calls). While tokenctl keeps a
// descriptor of its own, no open of the run is the first: the sleep is paid once per token per
// run instead of once per command. The descriptor is opened read-only, sends nothing and takes no
// lock (the device lock is an flock on the library's own descriptor), so other programs'
// operations go on exactly as before; it is what `tokenctl hold` does for a whole system.
//
// Only device nodes are kept: a virtual token's state file has no first-open cost and is replaced
// on every write. Windows has no such sleep, and there nothing is kept.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <common/unique_fd.h>

namespace tokenctl {

// Owns the kept descriptors: every one is closed when it goes. One per process (in main); the
// functions below do nothing while there is none.
class KeptTokens {
  public:
    KeptTokens();
    ~KeptTokens();
    KeptTokens(const KeptTokens&) = delete;
    KeptTokens& operator=(const KeptTokens&) = delete;

    // How many descriptors are kept now.
    std::size_t size() const;

  private:
    friend void KeepTokenOpen(const std::string& path);
    friend void ReleaseToken(const std::string& path);

    std::map<std::string, tokendev::UniqueFd> open_;  // guarded by the keeper's mutex
};

// Keeps the token's device node open from now on, unless it is kept already. A descriptor whose
// device went away (the node hung up) is replaced, as the node name may now be another token's.
// A path that does not open is left to the library to report. Safe from any thread.
void KeepTokenOpen(const std::string& path);

// Closes the kept descriptor of a token that was detached, if there is one.
void ReleaseToken(const std::string& path);

}  // namespace tokenctl
