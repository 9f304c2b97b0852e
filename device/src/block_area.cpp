// SPDX-License-Identifier: MIT
#include "block_area.h"

#include <algorithm>
#include <cstring>

#include "byte_area.h"
#include "command_transaction.h"
#include "common/token_protocol.h"
#include "device_lock.h"

namespace tokendev {
namespace {

// Last valid block address. CmdReadBlock refuses any start address above it, and CmdWriteBlock
// refuses any piece whose last byte lies past it.
constexpr int kBlockAreaLast = protocol::kBlockAreaSize - 1;
// Block reads must end at or before this bound, that is, address + length <= kReadableEnd.
constexpr int kReadableEnd = protocol::kBlockReadEnd;
constexpr int kLongestRead = protocol::kLongestBlockRead;
constexpr int kLongestWrite = protocol::kLongestBlockWrite;
// WriteBlock splits its writes at multiples of this size, so that no single write spans two pages.
constexpr int kPage = 16;
// ReadBlock/WriteBlock: address + length <= 496; ReadRange/WriteText: address + length <= 495.
constexpr int kUserAreaSize = protocol::kUserAreaSize;
// ReadRange and WriteText require address + length <= kRangeEnd. That is one byte tighter than the
// limit InsideUserArea applies for ReadBlock and WriteBlock.
constexpr int kRangeEnd = kUserAreaSize - 1;
// Frame length of a block command that carries no data. CmdWriteBlock adds its data length on top
// of it.
constexpr std::int32_t kHeaderLength = protocol::kMemoryFrameLength;
// Code, address, length and password (bytes 1..12): what a block command consists of.
constexpr std::int32_t kHeaderFields = protocol::kMemoryFrameFields;

// The address is split across two slots: its high byte, doubled, goes in the selector slot, and
// its low byte in the address slot. For example, address 300 gives selector 2 and low byte 44. The
// length travels as one byte in the value slot.
CommandFrame BlockFrame(std::uint8_t code, std::int16_t address, std::int16_t length,
                        const AccessPassword& password) {
    CommandFrame frame;
    frame.bytes[protocol::kCodeAt] = code;
    frame.bytes[protocol::kSelectorAt] = static_cast<std::uint8_t>((address >> 8) * 2);
    frame.bytes[protocol::kAddressLowAt] = static_cast<std::uint8_t>(address & 0xFF);
    frame.bytes[protocol::kValueAt] = static_cast<std::uint8_t>(length);
    std::copy(password.begin(), password.end(), frame.bytes.begin() + protocol::kPasswordAt);
    frame.length = kHeaderLength;
    frame.needed = kHeaderFields;
    return frame;
}

// Runs command over address..address+length-1 in pieces of at most pieceSize bytes from the given
// address on (no alignment), stopping at the first failing piece. The caller holds the lock.
template <typename Command>
StatusCode ForEachPiece(std::int64_t address, std::int64_t length, int pieceSize,
                        Command&& command) {
    // offset advances by pieceSize and the last piece takes whatever is left. For example, length
    // 20 with pieceSize 16 gives the calls (offset 0, 16 bytes) and (offset 16, 4 bytes). A zero
    // or negative length makes no call and returns StatusOk.
    for (std::int64_t offset = 0; offset < length; offset += pieceSize) {
        const auto piece =
            static_cast<std::int16_t>(std::min<std::int64_t>(pieceSize, length - offset));
        // The device address is narrowed back to 16 bits. Each piece is still range-checked by the
        // raw command it is handed to.
        const StatusCode status =
            command(offset, static_cast<std::int16_t>(address + offset), piece);
        if (status != StatusOk)
            return status;
    }
    return StatusOk;
}

// 16-byte chunks from the given address on, then the rest.
StatusCode ReadChunks(Platform& platform, std::uint8_t* output, std::int16_t address,
                      std::int64_t length, const AccessPassword& password, const char* path) {
    // Each piece is a raw CmdReadBlock that fills output at the same offset, so output must hold
    // length bytes. Pieces copied before a failing one stay in output.
    return ForEachPiece(address, length, kLongestRead,
                        [&](std::int64_t offset, std::int16_t at, std::int16_t n) {
                            return CmdReadBlock(platform, output + offset, at, n, password, path);
                        });
}

// 8-byte writes from the given address on, then the rest.
StatusCode WritePieces(Platform& platform, const std::uint8_t* data, std::int64_t address,
                       std::int64_t length, const AccessPassword& password, const char* path) {
    // Each piece is a raw CmdWriteBlock. Pieces sent before a failing one remain written on the
    // device.
    return ForEachPiece(address, length, kLongestWrite,
                        [&](std::int64_t offset, std::int16_t at, std::int16_t n) {
                            return CmdWriteBlock(platform, data + offset, at, n, password, path);
                        });
}

// True when address..address+length-1 lies within 0..kUserAreaSize-1. A zero or negative length
// passes for any non-negative address, for example address 496 with length 0. The callers then
// return StatusOk without touching the device.
bool InsideUserArea(std::int16_t address, std::int16_t length) {
    return address >= 0 && address + length - 1 <= kUserAreaSize - 1;
}

}  // namespace

// The checks run in a fixed order, so a call that breaks several rules gets the first matching
// code: address range, then length limit, then readable end, then empty length or null output.
StatusCode CmdReadBlock(Platform& platform, std::uint8_t* output, std::int16_t address,
                        std::int16_t length, const AccessPassword& password, const char* path) {
    if (address > kBlockAreaLast || address < 0)
        return StatusBadAddress;
    if (length > kLongestRead)
        return StatusTooLong;
    if (address + length > kReadableEnd)
        return StatusPastEnd;
    // Every caller asks for at least one byte; an empty or negative block is no block.
    if (length < 1 || output == nullptr)
        return StatusBadAddress;

    const CommandFrame frame = BlockFrame(protocol::kReadBlock, address, length, password);
    ReplyFrame reply;
    // The reply is one status byte followed by the data, so length + 1 bytes are required. A
    // shorter reply fails the transaction with StatusReceiveFailed.
    reply.count = length + 1;
    const StatusCode status = CommandTransaction(platform, path, frame, reply, StatusReceiveFailed);
    if (status != StatusOk)
        return status;
    // Any other status byte counts as a refusal, and output is left untouched.
    if (reply.bytes[0] != protocol::kBlockAndResetOk)
        return StatusReadRefused;
    std::copy_n(reply.bytes.begin() + protocol::kBlockDataAt, length, output);
    return StatusOk;
}

// Unlike the read, this checks the length limit before the address. The address check covers the
// piece's last byte, so a piece starting two bytes before kBlockAreaLast with length 8 gets
// StatusBadAddress.
StatusCode CmdWriteBlock(Platform& platform, const std::uint8_t* data, std::int16_t address,
                         std::int16_t length, const AccessPassword& password, const char* path) {
    if (length > kLongestWrite)
        return StatusTooLong;
    if (address + length - 1 > kBlockAreaLast || address < 0)
        return StatusBadAddress;
    if (length < 1 || data == nullptr)
        return StatusBadAddress;

    CommandFrame frame = BlockFrame(protocol::kWriteBlock, address, length, password);
    // The data follows the header at kDataAt. Both length and needed grow by the data length, so
    // the data counts as fields and cannot be cut as padding.
    std::copy_n(data, length, frame.bytes.begin() + protocol::kDataAt);
    frame.length = kHeaderLength + length;
    frame.needed = kHeaderFields + length;
    ReplyFrame reply;
    reply.count = 1;  // only the status byte is read
    const StatusCode status = CommandTransaction(platform, path, frame, reply, StatusReceiveFailed);
    if (status != StatusOk)
        return status;
    return reply.bytes[0] == protocol::kBlockAndResetOk ? StatusOk : StatusWriteRefused;
}

// Validates the whole range first and answers an empty request with StatusOk. It then holds the
// device lock once across all chunk reads.
StatusCode ReadBlock(Platform& platform, std::uint8_t* output, std::int16_t address,
                     std::int16_t length, const char* first, const char* second, const char* path) {
    if (!InsideUserArea(address, length))
        return StatusBadAddress;
    if (length <= 0)
        return StatusOk;
    if (output == nullptr)
        return StatusBadAddress;
    const AccessPassword password = PasswordFromStrings(first, second);
    return WithDeviceLock(platform, path, [&](const char* target) {
        return ReadChunks(platform, output, address, length, password, target);
    });
}

// Same checks as ReadBlock. The whole write, head and rest, runs under one hold of the lock.
StatusCode WriteBlock(Platform& platform, const std::uint8_t* data, std::int16_t address,
                      std::int16_t length, const char* first, const char* second,
                      const char* path) {
    if (!InsideUserArea(address, length))
        return StatusBadAddress;
    if (length <= 0)
        return StatusOk;
    if (data == nullptr)
        return StatusBadAddress;
    const AccessPassword password = PasswordFromStrings(first, second);
    return WithDeviceLock(platform, path, [&](const char* target) {
        // The head piece runs to the next 16-byte page boundary; every later piece starts on
        // one, so no write crosses a page.
        const int head = std::min<int>(kPage - address % kPage, length);
        // Example: address 10 and length 20 give a head of 6 bytes covering 10..15. The rest
        // starts at 16 and goes as 16..23 and 24..29; since 8 divides 16, no later piece crosses a
        // page. A failed head stops the write before the rest.
        StatusCode status = WritePieces(platform, data, address, head, password, target);
        if (status != StatusOk)
            return status;
        return WritePieces(platform, data + head, address + head, length - head, password, target);
    });
}

// The password halves are parsed as 32-bit hex numbers and packed. The range check adds in 64
// bits, so a large 32-bit length cannot wrap past it.
StatusCode ReadRange(Platform& platform, std::uint8_t* output, std::int16_t address,
                     std::int32_t length, const char* first, const char* second, const char* path) {
    if (output == nullptr)
        return StatusBadAddress;
    const std::uint32_t high = ParseHex32(first);
    const std::uint32_t low = ParseHex32(second);
    // The first four output bytes are zeroed before the range check, so a StatusOutsideUserArea
    // result still leaves them zero.
    std::fill_n(output, 4, std::uint8_t{0});
    const AccessPassword password = PackPassword(high, low);
    if (std::int64_t{address} + length > kRangeEnd)
        return StatusOutsideUserArea;

    const StatusCode blocks = WithDeviceLock(platform, path, [&](const char* target) {
        return ReadChunks(platform, output, address, length, password, target);
    });
    // A lock that could not be taken is reported as is. Any other block failure, such as a refused
    // or undelivered piece, switches to byte-by-byte reads.
    if (blocks == StatusOk || blocks == StatusLockUnavailable)
        return blocks;
    // The lock is released here; the byte-wise run takes it once per byte, from the first byte.
    return ReadByteRun(platform, output, address, length, first, second, path);
}

// Writes the text's bytes without the terminating NUL. An empty text makes no write call and
// returns StatusOk.
StatusCode WriteText(Platform& platform, const char* text, std::int16_t address, const char* first,
                     const char* second, const char* path) {
    if (text == nullptr)
        return StatusBadAddress;
    const AccessPassword password = PasswordFromStrings(first, second);
    const auto n = static_cast<std::int64_t>(std::strlen(text));
    // address is widened to 64 bits by the addition. For example, address 490 with a 6-character
    // text gives 496 > 495 and is refused, while 5 characters pass.
    if (address + n > kRangeEnd)
        return StatusOutsideUserArea;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);

    const StatusCode blocks = WithDeviceLock(platform, path, [&](const char* target) {
        // Pieces of kLongestWrite bytes are counted from address itself, with no page split.
        return WritePieces(platform, bytes, address, n, password, target);
    });
    if (blocks == StatusOk || blocks == StatusLockUnavailable)
        return blocks;
    // The lock is released here; the byte-wise run stores the whole text again from its start.
    return WriteByteRun(platform, bytes, address, n, first, second, path);
}

}  // namespace tokendev
