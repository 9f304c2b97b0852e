// SPDX-License-Identifier: MIT
#include "token_descriptor.h"

namespace tokendev::emulator {

std::vector<std::uint8_t> TokenReportDescriptor(int reportLength, int replyLength) {
    const auto count = static_cast<std::uint16_t>(reportLength - 1);
    const auto low = static_cast<std::uint8_t>(count & 0xFF);
    const auto high = static_cast<std::uint8_t>(count >> 8);
    const auto replyCount = static_cast<std::uint16_t>(replyLength - 1);
    const auto replyLow = static_cast<std::uint8_t>(replyCount & 0xFF);
    const auto replyHigh = static_cast<std::uint8_t>(replyCount >> 8);
    return {
        0x06, 0x00, 0xFF,  // Usage Page (vendor defined 0xFF00)
        0x09, 0x01,        // Usage (1)
        0xA1, 0x01,        // Collection (Application)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x85, 0x01,        //   Report ID (1): the reply
        0x96, replyLow, replyHigh,  //   Report Count (replyLength - 1)
        0x09, 0x01,        //   Usage (1)
        0xB1, 0x02,        //   Feature (Data, Variable, Absolute)
        0x85, 0x02,        //   Report ID (2): the command
        0x96, low,  high,  //   Report Count (reportLength - 1)
        0x09, 0x02,        //   Usage (2)
        0xB1, 0x02,        //   Feature (Data, Variable, Absolute)
        0xC0,              // End Collection
    };
}

}  // namespace tokendev::emulator
