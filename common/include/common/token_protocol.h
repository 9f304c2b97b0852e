// SPDX-License-Identifier: MIT
// The token's feature-report protocol: report numbers, command codes, where each field stands in
// a command report, what a reply says, and the memory the commands reach. Both sides of the
// protocol read it from here (the library that sends the commands, the software token that
// answers them), and so do the programs that look at reports on the way (tokenctl's trace, the
// fuzz targets), so a field cannot move on one side only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tokendev::protocol {

// A command goes out as feature report 2; its reply is fetched as feature report 1.
inline constexpr std::uint8_t kCommandReport = 2;
inline constexpr std::uint8_t kReplyReport = 1;

// Command codes (report byte 1).
inline constexpr std::uint8_t kQueryVersion = 0x01;
inline constexpr std::uint8_t kQueryDeviceId = 0x02;
inline constexpr std::uint8_t kQueryAuxByte = 0x05;
inline constexpr std::uint8_t kReadByte = 0x10;
inline constexpr std::uint8_t kWriteByte = 0x11;
inline constexpr std::uint8_t kReadBlock = 0x12;
inline constexpr std::uint8_t kWriteBlock = 0x13;
inline constexpr std::uint8_t kReset = 0x20;

// The four memory commands, the ones that carry a password.
constexpr bool IsMemoryCommand(std::uint8_t code) {
    return code == kReadByte || code == kWriteByte || code == kReadBlock || code == kWriteBlock;
}

// Fields of a command report, by report byte (byte 0 is the report number). Every byte that no
// field of the command fills is zero.
inline constexpr std::size_t kCodeAt = 1;
// Byte commands: the page selector below. Block commands: the high address, (address >> 8) * 2.
inline constexpr std::size_t kSelectorAt = 2;
inline constexpr std::size_t kAddressLowAt = 3;  // address & 0xFF
// Single-byte write: the value to store. Block commands: the length.
inline constexpr std::size_t kValueAt = 4;
inline constexpr std::size_t kPasswordAt = 5;
inline constexpr std::size_t kPasswordLength = 8;  // report bytes 5..12
inline constexpr std::size_t kDataAt = 13;         // block write: the data bytes

// Frame lengths (report bytes 1..L handed to the exchange). A memory command is 13 bytes (block
// write: 13 + its data); its fields end at byte 12, so byte 13 is padding a report may cut.
inline constexpr std::int32_t kQueryFrameLength = 1;
inline constexpr std::int32_t kResetFrameLength = 2;  // byte 2 is padding
inline constexpr std::int32_t kMemoryFrameLength = 13;
inline constexpr std::int32_t kMemoryFrameFields = 12;

// Page selectors of the byte commands: which half of the byte area, and which direction. The
// address byte is the address within the half.
inline constexpr int kHalfSize = 256;
inline constexpr std::uint8_t kReadLowerHalf = 0x80;
inline constexpr std::uint8_t kReadUpperHalf = 0xA0;
inline constexpr std::uint8_t kWriteLowerHalf = 0x40;
inline constexpr std::uint8_t kWriteUpperHalf = 0x60;

// Replies, by reply byte (byte 0 of the fetched report). The queries' replies are data: the
// version or the auxiliary byte in byte 0, the identity in bytes 0..7.
inline constexpr std::int32_t kDeviceIdLength = 8;
// Single-byte read: 'S' in byte 0, the value in byte 1.
inline constexpr std::uint8_t kReadByteOk = 0x53;
inline constexpr std::size_t kReadByteValueAt = 1;
// Single-byte write: 1 in byte 1; byte 0 is not examined.
inline constexpr std::uint8_t kWriteByteOk = 0x01;
inline constexpr std::size_t kWriteByteStatusAt = 1;
// Block commands and reset: 0 in byte 0; a block read's data follow from byte 1.
inline constexpr std::uint8_t kBlockAndResetOk = 0x00;
inline constexpr std::size_t kBlockDataAt = 1;
// Reply bytes a byte command reads: status and value.
inline constexpr std::int32_t kByteReplyLength = 2;

// Block limits: a read moves at most 16 bytes and ends by 2040, a write at most 8 bytes.
inline constexpr int kLongestBlockRead = 16;
inline constexpr int kLongestBlockWrite = 8;
inline constexpr int kBlockReadEnd = 2040;

// The byte area: 0..495 the user area, 496..503 the read-password field, 504..511 the
// write-password field. The block area has 2048 addresses; its 0..495 are the user area.
inline constexpr int kByteAreaSize = 512;
inline constexpr int kUserAreaSize = 496;
inline constexpr int kReadPasswordField = 496;
inline constexpr int kWritePasswordField = 504;
inline constexpr int kBlockAreaSize = 2048;

// The shortest feature report every command fits, the report number included: a block write of
// 8 bytes is 21 bytes after it, a block read of 16 replies with 17.
inline constexpr int kShortestReportLength = 1 + kMemoryFrameLength + kLongestBlockWrite;

}  // namespace tokendev::protocol
