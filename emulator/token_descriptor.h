// SPDX-License-Identifier: MIT
// The emulated token's HID report descriptor.
#pragma once

#include <cstdint>
#include <vector>

namespace tokendev::emulator {

// A vendor-defined collection with feature report 1 (replies) and feature report 2 (commands),
// each reportLength - 1 bytes after its report number, so that the feature report length a host
// works out from it is reportLength. reportLength is 2..4096.
std::vector<std::uint8_t> TokenReportDescriptor(int reportLength);

}  // namespace tokendev::emulator
