// SPDX-License-Identifier: MIT
#include "token_descriptor.h"

namespace tokendev::emulator {

std::vector<std::uint8_t> TokenReportDescriptor(int reportLength, int replyLength) {
    // Report Count of report 1 (lo1, hi1) and of report 2 (lo2, hi2), little-endian.
    const auto count1 = static_cast<std::uint16_t>(replyLength - 1);
    const auto count2 = static_cast<std::uint16_t>(reportLength - 1);
    const auto lo1 = static_cast<std::uint8_t>(count1 & 0xFF);
    const auto hi1 = static_cast<std::uint8_t>(count1 >> 8);
    const auto lo2 = static_cast<std::uint8_t>(count2 & 0xFF);
    const auto hi2 = static_cast<std::uint8_t>(count2 >> 8);
    return {
        0x06, 0x00, 0xFF,  // Usage Page (vendor defined 0xFF00)
        0x09, 0x01,        // Usage (1)
        0xA1, 0x01,        // Collection (Application)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x85, 0x01,        //   Report ID (1): the reply
        0x96, lo1,  hi1,   //   Report Count (replyLength - 1)
        0x09, 0x01,        //   Usage (1)
        0xB1, 0x02,        //   Feature (Data, Variable, Absolute)
        0x85, 0x02,        //   Report ID (2): the command
        0x96, lo2,  hi2,   //   Report Count (reportLength - 1)
        0x09, 0x02,        //   Usage (2)
        0xB1, 0x02,        //   Feature (Data, Variable, Absolute)
        0xC0,              // End Collection
    };
}

}  // namespace tokendev::emulator
