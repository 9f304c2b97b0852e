// SPDX-License-Identifier: MIT
// The byte area: 512 bytes read and written one byte per command (0..495 user area, 496..511
// the password fields).
#pragma once

#include <cstdint>

#include "common/token_protocol.h"
#include "password.h"
#include "platform.h"
#include "tokendev/tokendev.h"

namespace tokendev {

inline constexpr int kByteAreaEnd = protocol::kByteAreaSize - 1;
inline constexpr int kUserAreaLast = protocol::kUserAreaSize - 1;

// Raw single-byte commands over the whole byte area, no lock. StatusBadAddress outside 0..511.
StatusCode CmdReadByte(Platform& platform, std::uint8_t* value, std::int16_t address,
                       const AccessPassword& password, const char* path);
StatusCode CmdWriteByte(Platform& platform, std::uint8_t value, std::int16_t address,
                        const AccessPassword& password, const char* path);

// Public operations on the user area, each byte under its own hold of the lock.
StatusCode ReadByte(Platform& platform, std::uint8_t* value, std::int16_t address,
                    const char* first, const char* second, const char* path);
StatusCode WriteByte(Platform& platform, std::uint8_t value, std::int16_t address,
                     const char* first, const char* second, const char* path);
StatusCode ReadBytes(Platform& platform, std::uint8_t* buffer, std::int16_t address,
                     std::int16_t count, const char* first, const char* second, const char* path);
StatusCode WriteBytes(Platform& platform, const std::uint8_t* data, std::int16_t address,
                      std::int16_t count, const char* first, const char* second, const char* path);

// The byte-by-byte runs behind ReadBytes/WriteBytes, for any count: the block operations' fallbacks
// can hand over runs whose length does not fit 16 bits.
StatusCode ReadByteRun(Platform& platform, std::uint8_t* buffer, std::int16_t address,
                       std::int64_t count, const char* first, const char* second, const char* path);
StatusCode WriteByteRun(Platform& platform, const std::uint8_t* data, std::int16_t address,
                        std::int64_t count, const char* first, const char* second,
                        const char* path);

}  // namespace tokendev
