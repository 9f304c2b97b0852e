// SPDX-License-Identifier: MIT
// Attaching a device to the kernel's USB/IP virtual host controller (vhci_hcd) without the usbip
// tools: one end of an AF_UNIX stream socketpair goes to the kernel through the controller's
// sysfs "attach" file, and the device side of the protocol is served on the other end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace tokendev::emulator {

inline constexpr const char* kVhciDirectory = "/sys/devices/platform/vhci_hcd.0";

// The ports of a vhci "status" text that are free for a USB 2 device (high-speed hub, state 004
// = VDEV_ST_NULL), lowest first. Also reads the older layout without the hub column.
std::vector<int> FreeHighSpeedPorts(std::string_view status);

// One device attached to a vhci port, detached when dropped.
class VhciAttachment {
  public:
    // Attaches a full-speed device on a free port; nullopt with a message in error (no
    // controller, not root, no free port).
    static std::optional<VhciAttachment> Attach(const std::string& vhciDirectory,
                                                std::string& error);
    VhciAttachment(VhciAttachment&& other) noexcept = default;
    VhciAttachment& operator=(VhciAttachment&&) = delete;
    VhciAttachment(const VhciAttachment&) = delete;
    VhciAttachment& operator=(const VhciAttachment&) = delete;
    ~VhciAttachment();

    // The socket the device side is served on.
    int fd() const { return fd_.get(); }
    int port() const { return port_; }

  private:
    VhciAttachment(std::string directory, int port, UniqueFd fd)
        : directory_(std::move(directory)), port_(port), fd_(std::move(fd)) {}
    // Asks the controller to drop the port and waits (a few seconds at most) until the USB device
    // and its interfaces are gone, so that a caller who waited for this process sees no node.
    void Detach();

    std::string directory_;
    int port_;
    UniqueFd fd_;
};

}  // namespace tokendev::emulator
