// SPDX-License-Identifier: MIT
#include "byte_area.h"

#include <algorithm>
#include <limits>

#include "command_transaction.h"
#include "common/token_protocol.h"
#include "device_lock.h"

namespace tokendev {
namespace {

// Covers the whole byte area, including the password fields past the user area. The raw commands
// accept all of it, while ReadByte and WriteByte also refuse anything past kUserAreaLast.
bool InByteArea(std::int16_t address) {
    return address >= 0 && address <= kByteAreaEnd;
}

// The selector slot takes lowerHalf for addresses below kHalfSize and upperHalf otherwise, and
// only the low 8 bits of the address are sent beside it. Reads pass 0 as value.
CommandFrame ByteFrame(std::uint8_t code, std::uint8_t lowerHalf, std::uint8_t upperHalf,
                       std::int16_t address, std::uint8_t value, const AccessPassword& password) {
    CommandFrame frame;
    frame.bytes[protocol::kCodeAt] = code;
    frame.bytes[protocol::kSelectorAt] = address < protocol::kHalfSize ? lowerHalf : upperHalf;
    frame.bytes[protocol::kAddressLowAt] = static_cast<std::uint8_t>(address & 0xFF);
    frame.bytes[protocol::kValueAt] = value;
    std::copy(password.begin(), password.end(), frame.bytes.begin() + protocol::kPasswordAt);
    frame.length = protocol::kMemoryFrameLength;
    frame.needed = protocol::kMemoryFrameFields;
    return frame;
}

// address + i as a 16-bit address; past the 16-bit range it is out of every area anyway.
std::int16_t Offset(std::int16_t address, std::int64_t i) {
    // Example: address 32767 with i = 1 gives 32768, which is clamped to 32767; ReadByte and
    // WriteByte then refuse it as past the user area.
    const std::int64_t a = address + i;
    return a > std::numeric_limits<std::int16_t>::max() ? std::numeric_limits<std::int16_t>::max()
                                                        : static_cast<std::int16_t>(a);
}

}  // namespace

// Address and output pointer are checked before any frame is built or device opened. *value is
// written only when the reply's first byte is the read-OK code.
StatusCode CmdReadByte(Platform& platform, std::uint8_t* value, std::int16_t address,
                       const AccessPassword& password, const char* path) {
    if (!InByteArea(address))
        return StatusBadAddress;
    if (value == nullptr)
        return StatusBadAddress;
    const CommandFrame frame = ByteFrame(protocol::kReadByte, protocol::kReadLowerHalf,
                                         protocol::kReadUpperHalf, address, 0, password);
    ReplyFrame reply;
    // The reply must carry at least kByteReplyLength bytes, otherwise the fetch counts as failed
    // with StatusReceiveFailed.
    reply.count = protocol::kByteReplyLength;
    const StatusCode status = CommandTransaction(platform, path, frame, reply, StatusReceiveFailed);
    if (status != StatusOk)
        return status;
    if (reply.bytes[0] != protocol::kReadByteOk)
        return StatusReadRefused;
    *value = reply.bytes[protocol::kReadByteValueAt];
    return StatusOk;
}

// Same address check and frame as the read, carrying value. Success is judged from the byte at
// kWriteByteStatusAt.
StatusCode CmdWriteByte(Platform& platform, std::uint8_t value, std::int16_t address,
                        const AccessPassword& password, const char* path) {
    if (!InByteArea(address))
        return StatusBadAddress;
    const CommandFrame frame = ByteFrame(protocol::kWriteByte, protocol::kWriteLowerHalf,
                                         protocol::kWriteUpperHalf, address, value, password);
    ReplyFrame reply;
    reply.count = protocol::kByteReplyLength;
    const StatusCode status = CommandTransaction(platform, path, frame, reply, StatusReceiveFailed);
    if (status != StatusOk)
        return status;
    return reply.bytes[protocol::kWriteByteStatusAt] == protocol::kWriteByteOk ? StatusOk
                                                                               : StatusWriteRefused;
}

// Only the upper bound is checked here. Each call takes the device lock for this single byte.
StatusCode ReadByte(Platform& platform, std::uint8_t* value, std::int16_t address,
                    const char* first, const char* second, const char* path) {
    // Negative addresses pass here and are refused by the raw command, before the device.
    if (address > kUserAreaLast)
        return StatusBadAddress;
    const AccessPassword password = PasswordFromStrings(first, second);
    return WithDeviceLock(platform, path, [&](const char* target) {
        return CmdReadByte(platform, value, address, password, target);
    });
}

// Mirrors ReadByte: upper bound here, lower bound in CmdWriteByte, one lock hold per byte.
StatusCode WriteByte(Platform& platform, std::uint8_t value, std::int16_t address,
                     const char* first, const char* second, const char* path) {
    if (address > kUserAreaLast)
        return StatusBadAddress;
    const AccessPassword password = PasswordFromStrings(first, second);
    return WithDeviceLock(platform, path, [&](const char* target) {
        return CmdWriteByte(platform, value, address, password, target);
    });
}

// Each byte goes through ReadByte, so the lock is taken and released once per byte and other
// callers may reach the device between bytes. The run stops at the first failure with earlier
// bytes already in buffer. A zero or negative count returns StatusOk, even with a null buffer.
StatusCode ReadByteRun(Platform& platform, std::uint8_t* buffer, std::int16_t address,
                       std::int64_t count, const char* first, const char* second,
                       const char* path) {
    if (count > 0 && buffer == nullptr)
        return StatusBadAddress;
    for (std::int64_t i = 0; i < count; ++i) {
        const StatusCode status =
            ReadByte(platform, &buffer[i], Offset(address, i), first, second, path);
        if (status != StatusOk)
            return status;
    }
    return StatusOk;
}

// Bytes before a failing one stay written on the device. As with reads, a zero or negative count
// returns StatusOk with a null data pointer.
StatusCode WriteByteRun(Platform& platform, const std::uint8_t* data, std::int16_t address,
                        std::int64_t count, const char* first, const char* second,
                        const char* path) {
    if (count > 0 && data == nullptr)
        return StatusBadAddress;
    for (std::int64_t i = 0; i < count; ++i) {
        const StatusCode status =
            WriteByte(platform, data[i], Offset(address, i), first, second, path);
        if (status != StatusOk)
            return status;
    }
    return StatusOk;
}

// The 16-bit count widens to the run's 64-bit count unchanged, so a negative count reads nothing.
StatusCode ReadBytes(Platform& platform, std::uint8_t* buffer, std::int16_t address,
                     std::int16_t count, const char* first, const char* second, const char* path) {
    return ReadByteRun(platform, buffer, address, count, first, second, path);
}

// Same widening for writes. A negative count writes nothing and returns StatusOk.
StatusCode WriteBytes(Platform& platform, const std::uint8_t* data, std::int16_t address,
                      std::int16_t count, const char* first, const char* second, const char* path) {
    return WriteByteRun(platform, data, address, count, first, second, path);
}

}  // namespace tokendev
