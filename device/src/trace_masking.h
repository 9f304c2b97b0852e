// SPDX-License-Identifier: MIT
// What of a report the report trace may show: every byte that carries a password is zeroed before
// an observer sees it, in both directions, and the observer is told which bytes those were.
//
// Going out, a memory command carries the 8-byte password (report bytes 5..12), and a single-byte
// write into a password field (byte area 496..511) also carries a byte of the new password as its
// value (byte 4). Coming back, the reply to such a write may echo that value in reply byte 0,
// which the library never reads; a single-byte read of a password field would answer with the
// field's byte in reply byte 1 (the library sends none, but the rule does not rely on that).
//
// A reply says nothing of the command it answers, so the rule remembers, per thread, the last
// command that thread traced going out. Every reply is fetched by the thread that sent its command,
// right after it, within one transaction, so the remembered command is the one answered. Turned
// down: passing the command to the reply fetch (the exchange's interface would carry a parameter
// for the trace alone), and masking reply bytes without knowing the command (either the version or
// status bytes would go, or a password byte could pass).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "report_exchange.h"

namespace tokendev {

// The bytes maskedFirst..maskedFirst+maskedCount-1 of a report hold password bytes.
struct MaskedRange {
    std::int32_t maskedFirst = 0;
    std::int32_t maskedCount = 0;
    bool operator==(const MaskedRange&) const = default;
};

// The password bytes of a command report (report number first).
MaskedRange PasswordBytesOfCommand(std::span<const std::uint8_t> command);

// The password bytes of a reply (reply byte 0 first), given the command report it answers.
MaskedRange PasswordBytesOfReply(std::span<const std::uint8_t> command,
                                 std::span<const std::uint8_t> reply);

// A report as the observer gets it: the report's bytes with its password bytes, those of
// maskedFirst..maskedFirst+maskedCount-1, zeroed.
struct TracedReport {
    std::array<std::uint8_t, kReportBufferSize> bytes{};
    std::int32_t maskedFirst = 0;
    std::int32_t maskedCount = 0;
};

// direction is TraceOutgoing or TraceIncoming (trace.h); report is at most kReportBufferSize
// bytes. An outgoing report is remembered for this thread, so that its reply is masked by it.
TracedReport MaskForTrace(std::int32_t direction, std::span<const std::uint8_t> report);

}  // namespace tokendev
