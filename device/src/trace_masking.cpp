// SPDX-License-Identifier: MIT
#include "trace_masking.h"

#include <algorithm>
#include <cstddef>

#include "common/token_protocol.h"
#include "tokendev/trace.h"

namespace tokendev {
namespace {

// The command bytes the rule looks at: report number, code, selector, low address.
constexpr std::size_t kCommandHead = protocol::kValueAt;
using CommandHead = std::array<std::uint8_t, kCommandHead>;

// A single-byte command with the given code and upper-half selector that addresses 496..511.
bool AddressesPasswordField(std::span<const std::uint8_t> command, std::uint8_t code,
                            std::uint8_t upperHalf) {
    return command.size() > protocol::kAddressLowAt && command[protocol::kCodeAt] == code &&
           command[protocol::kSelectorAt] == upperHalf &&
           command[protocol::kAddressLowAt] >= protocol::kReadPasswordField - protocol::kHalfSize;
}

// first..end-1 cut to a report of size bytes.
MaskedRange Range(std::size_t first, std::size_t end, std::size_t size) {
    end = std::min(end, size);
    if (end <= first)
        return {};
    return {static_cast<std::int32_t>(first), static_cast<std::int32_t>(end - first)};
}

}  // namespace

MaskedRange PasswordBytesOfCommand(std::span<const std::uint8_t> command) {
    if (command.size() <= protocol::kCodeAt ||
        !protocol::IsMemoryCommand(command[protocol::kCodeAt]))
        return {};
    const bool newPasswordByte =
        AddressesPasswordField(command, protocol::kWriteByte, protocol::kWriteUpperHalf);
    const std::size_t first = newPasswordByte ? protocol::kValueAt : protocol::kPasswordAt;
    return Range(first, protocol::kPasswordAt + protocol::kPasswordLength, command.size());
}

MaskedRange PasswordBytesOfReply(std::span<const std::uint8_t> command,
                                 std::span<const std::uint8_t> reply) {
    if (AddressesPasswordField(command, protocol::kWriteByte, protocol::kWriteUpperHalf))
        return Range(0, protocol::kWriteByteStatusAt, reply.size());
    if (AddressesPasswordField(command, protocol::kReadByte, protocol::kReadUpperHalf))
        return Range(protocol::kReadByteValueAt, protocol::kReadByteValueAt + 1, reply.size());
    return {};
}

TracedReport MaskForTrace(std::int32_t direction, std::span<const std::uint8_t> report) {
    // Per thread: the command whose reply this thread fetches next (see the header).
    thread_local CommandHead lastCommand{};

    TracedReport traced;
    const std::size_t size = std::min(report.size(), traced.bytes.size());
    std::copy_n(report.begin(), size, traced.bytes.begin());
    MaskedRange masked;
    if (direction == TraceOutgoing) {
        lastCommand.fill(0);
        std::copy_n(report.begin(), std::min(size, lastCommand.size()), lastCommand.begin());
        masked = PasswordBytesOfCommand(report.first(size));
    } else {
        masked = PasswordBytesOfReply(lastCommand, report.first(size));
    }
    const auto first = traced.bytes.begin() + masked.maskedFirst;
    std::fill(first, first + masked.maskedCount, std::uint8_t{0});
    traced.maskedFirst = masked.maskedFirst;
    traced.maskedCount = masked.maskedCount;
    return traced;
}

}  // namespace tokendev
