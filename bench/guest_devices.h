// SPDX-License-Identifier: MIT
// Real kernel HID devices for the kernel benchmarks: token-emulator processes and other uhid
// devices, arranged so that the token is listed last among a chosen number of interfaces.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "uhid_token.h"

namespace tokendev::bench {

// One token-emulator process (token in memory), stopped when dropped: through uhid, or with
// usbip as a USB device on vhci_hcd (usbcore and usbhid in the path).
class EmulatedToken {
  public:
    explicit EmulatedToken(std::string uniq, bool usbip = false);
    ~EmulatedToken();
    EmulatedToken(const EmulatedToken&) = delete;
    EmulatedToken& operator=(const EmulatedToken&) = delete;

    // The hidraw node, or "" when the emulator did not come up.
    const std::string& node() const { return node_; }

  private:
    std::string uniq_;
    std::string node_;
    pid_t pid_ = -1;
};

// The HID interfaces present: count - 1 other devices (a vendor's keyboard-like identity, never
// answered: nothing but a search ever looks at them) and then the token, which the kernel gives
// the lowest free hidraw number and so the last place in the listing.
class GuestListing {
  public:
    // usbip: the token is a USB/IP device (the other devices are always uhid ones).
    explicit GuestListing(bool usbip = false) : usbip_(usbip) {}
    // Rebuilds the listing for this many interfaces; false when a device did not come up.
    bool Arrange(int count);
    const std::string& tokenNode() const;
    int count() const { return static_cast<int>(others_.size()) + (token_ ? 1 : 0); }

  private:
    std::vector<emulator::UhidDevice> others_;
    std::optional<EmulatedToken> token_;
    int restarts_ = 0;
    bool usbip_;
};

// The number of hidraw nodes present.
int HidrawNodeCount();

}  // namespace tokendev::bench
