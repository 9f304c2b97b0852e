// SPDX-License-Identifier: MIT
// Finding the hidraw node of an emulated token by the serial (HID_UNIQ) it was given, for the
// programs that start token-emulator and then talk to its device.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tokendev::emulator {

// The /dev/hidrawN node whose HID device carries this serial, or "" if there is none (yet).
inline std::string FindHidrawNodeWithUniq(const std::string& uniq) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw", error)) {
        std::ifstream uevent(entry.path() / "device" / "uevent");
        std::string line;
        while (std::getline(uevent, line)) {
            if (line == "HID_UNIQ=" + uniq)
                return "/dev/" + entry.path().filename().string();
        }
    }
    return "";
}

}  // namespace tokendev::emulator
