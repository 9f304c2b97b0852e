// SPDX-License-Identifier: MIT
// The block area: 2048 addresses moved up to 16 bytes per read and 8 per write. Block addresses
// 0..495 are the same bytes as the byte area's user area.
#pragma once

#include <cstdint>

#include "password.h"
#include "platform.h"
#include "tokendev/tokendev.h"

namespace tokendev {

// Raw block commands, no lock. Reads: address 0..2047 (-81), length <= 16 (-87), address + length
// <= 2040 (-88). Writes: length <= 8 (-87), then address >= 0 and address + length <= 2048 (-81).
StatusCode CmdReadBlock(Platform& platform, std::uint8_t* output, std::int16_t address,
                        std::int16_t length, const AccessPassword& password, const char* path);
StatusCode CmdWriteBlock(Platform& platform, const std::uint8_t* data, std::int16_t address,
                         std::int16_t length, const AccessPassword& password, const char* path);

// Public operations on the user area.
StatusCode ReadBlock(Platform& platform, std::uint8_t* output, std::int16_t address,
                     std::int16_t length, const char* first, const char* second, const char* path);
StatusCode WriteBlock(Platform& platform, const std::uint8_t* data, std::int16_t address,
                      std::int16_t length, const char* first, const char* second, const char* path);
StatusCode ReadRange(Platform& platform, std::uint8_t* output, std::int16_t address,
                     std::int32_t length, const char* first, const char* second, const char* path);
StatusCode WriteText(Platform& platform, const char* text, std::int16_t address, const char* first,
                     const char* second, const char* path);

}  // namespace tokendev
