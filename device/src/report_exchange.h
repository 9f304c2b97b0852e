// SPDX-License-Identifier: MIT
// Moving one command report out and one reply report in through HID feature reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform.h"

namespace tokendev {

// Every exchange uses a local buffer of this size; a token whose report length exceeds it fails.
inline constexpr std::size_t kReportBufferSize = 512;
inline constexpr std::uint8_t kCommandReportNumber = 2;
inline constexpr std::uint8_t kReplyReportNumber = 1;

// Sends frame bytes 1..length (frame[0] is the report-number slot and is ignored) as feature
// report 2 of exactly the device's feature report length, zero after the frame; a frame longer
// than the report is cut. True when the report was sent.
bool SendCommandReport(Platform& platform, Handle device, std::span<const std::uint8_t> frame,
                       std::int32_t length);

// Fetches feature report 1 and copies its bytes 0..count-1 into reply (bytes past the device's
// report length read as zero). True when a report came back; on false reply is untouched.
bool ReceiveReplyReport(Platform& platform, Handle device, std::span<std::uint8_t> reply,
                        std::int32_t count);

}  // namespace tokendev
