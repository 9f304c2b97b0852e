// SPDX-License-Identifier: MIT
// The emulated token's HID report descriptor.
#pragma once

#include <cstdint>
#include <vector>

namespace tokendev::emulator {

// A vendor-defined collection with feature report 1 (replies, replyLength - 1 bytes after its
// report number) and feature report 2 (commands, reportLength - 1 bytes), so that the feature
// report length a host works out from it is the longer, reportLength. Both are 2..4096 and
// replyLength is at most reportLength.
std::vector<std::uint8_t> TokenReportDescriptor(int reportLength, int replyLength);

}  // namespace tokendev::emulator
