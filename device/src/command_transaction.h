// SPDX-License-Identifier: MIT
// One raw command: resolve the path, open the device, send one report, fetch one, close.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform.h"
#include "report_exchange.h"
#include "tokendev/tokendev.h"

namespace tokendev {

// An outgoing report as the command lays it out: bytes[0] is the report-number slot, bytes 1..L
// are the command frame (1 = code, 2 = selector or high address, 3 = low address, 4 = value or
// length, 5..12 = password, 13.. = data). Every byte no field fills is zero. needed is how many
// of bytes 1..L carry the command's fields; the rest is padding a short report may cut.
struct CommandFrame {
    std::array<std::uint8_t, kReportBufferSize> bytes{};
    std::int32_t length = 0;
    std::int32_t needed = 0;
};

// Replies are read into a fixed buffer; count is how many leading bytes the command reads from
// the reply. A reply shorter than that is a failed fetch.
struct ReplyFrame {
    std::array<std::uint8_t, kReportBufferSize> bytes{};
    std::int32_t count = 0;
};

// Runs the transaction for an already checked command. A null or empty path means the first
// token found now; a path with no NUL in its first 260 bytes is no device path. Returns StatusOk
// with the reply filled, StatusNoDevice, StatusSendFailed, or receiveFailure when no reply came.
// Never throws: a failure inside the platform before the send is StatusNoDevice (nothing was
// sent), one during or after the send is receiveFailure (the token may have the command).
StatusCode CommandTransaction(Platform& platform, const char* path, const CommandFrame& frame,
                              ReplyFrame& reply, StatusCode receiveFailure) noexcept;

}  // namespace tokendev
