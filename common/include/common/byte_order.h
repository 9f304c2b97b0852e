// SPDX-License-Identifier: MIT
// Big-endian numbers in byte buffers, for wire formats that put the most significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tokendev {

// Bytes 0x12, 0x34 at at give 0x1234; the caller keeps at + 1 inside bytes, as the span's
// operator[] checks no bound.
constexpr std::uint16_t LoadBigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Each byte is widened to 32 bits before shifting, since a byte of 0x80 or more promoted to int
// and shifted by 24 would overflow int.
constexpr std::uint32_t LoadBigEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

constexpr void StoreBigEndian16(std::span<std::uint8_t> bytes, std::size_t at,
                                std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// 0x544B0001 is stored as 54 4B 00 01, each cast keeping the low 8 bits of its shift.
constexpr void StoreBigEndian32(std::span<std::uint8_t> bytes, std::size_t at,
                                std::uint32_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 24);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
    bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 3] = static_cast<std::uint8_t>(value);
}

}  // namespace tokendev
