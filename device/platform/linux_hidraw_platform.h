// SPDX-License-Identifier: MIT
// The Linux hidraw backend, with its sysfs and /dev roots open for tests.
//
// Interfaces are the entries of <sys>/class/hidraw, listed by device number; an interface's path is
// <dev>/hidrawN. Vendor and product come from HID_ID in the HID device's uevent, found through the
// node's device number (<sys>/dev/char/MAJOR:MINOR), so a probe needs no access to the node itself
// and no USB parent is required (uhid and Bluetooth devices have none).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

namespace tokendev::hidraw {

struct HidId {
    std::uint32_t bus = 0;
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;

    bool operator==(const HidId&) const = default;
};

// The HID_ID line of a HID device's uevent ("HID_ID=0003:00003689:00008762"); nullopt when it is
// missing or malformed.
std::optional<HidId> ParseHidId(std::string_view uevent);

// The backend over the given roots ("/sys" and "/dev" on a live system).
std::unique_ptr<Platform> MakeHidrawPlatform(std::string sysRoot, std::string devRoot);

}  // namespace tokendev::hidraw
