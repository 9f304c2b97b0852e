// SPDX-License-Identifier: MIT
// Finding the n-th token and the three queries: version, identity, auxiliary byte.
#pragma once

#include <cstdint>

#include "platform.h"
#include "tokendev/tokendev.h"

namespace tokendev {

// Raw queries: one command each, no lock; out-parameters written only on StatusOk. A missing
// reply counts as a failed send (StatusSendFailed).
StatusCode CmdQueryVersion(Platform& platform, std::int32_t* version, const char* path);
StatusCode CmdQueryDeviceId(Platform& platform, std::uint32_t* first, std::uint32_t* second,
                            const char* path);
StatusCode CmdQueryAuxByte(Platform& platform, std::int32_t* value, const char* path);

// Public operations under the device lock.
StatusCode LocateDevice(Platform& platform, std::int32_t n, char* path);
// Every token's path in one walk, under the lock of the search; see tokendev.h.
StatusCode ListDevices(Platform& platform, char (*paths)[260], std::int32_t capacity,
                       std::int32_t* count);
StatusCode QueryVersion(Platform& platform, std::int32_t* version, const char* path);
StatusCode QueryDeviceId(Platform& platform, std::uint32_t* first, std::uint32_t* second,
                         const char* path);
StatusCode QueryAuxByte(Platform& platform, std::int32_t* value, const char* path);

}  // namespace tokendev
