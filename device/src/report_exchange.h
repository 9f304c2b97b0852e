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

// Sends frame bytes 1..length (frame[0] is the report-number slot and is ignored) as feature
// report 2 of exactly the device's feature report length, zero after the frame; a frame longer
// than the report is cut, but only past its first needed bytes (the ones the command consists
// of): a report too short for those is not sent. True when the report was sent.
bool SendCommandReport(Device& device, std::span<const std::uint8_t> frame, std::int32_t length,
                       std::int32_t needed);

// Fetches feature report 1 and copies its bytes 0..count-1 into reply. True when a reply came
// back holding at least count bytes; a shorter reply, like no reply, is false, and on false reply
// is untouched.
bool ReceiveReplyReport(Device& device, std::span<std::uint8_t> reply, std::int32_t count);

}  // namespace tokendev
