// SPDX-License-Identifier: MIT
#include "queries.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "command_transaction.h"
#include "device_lock.h"
#include "discovery.h"

namespace tokendev {
namespace {

constexpr std::uint8_t kQueryVersion = 0x01;
constexpr std::uint8_t kQueryDeviceId = 0x02;
constexpr std::uint8_t kQueryAuxByte = 0x05;

// A query: the code alone (L = 1), reply as data, no success test.
StatusCode Query(Platform& platform, std::uint8_t code, std::int32_t count, ReplyFrame& reply,
                 const char* path) {
    CommandFrame frame;
    frame.bytes[1] = code;
    frame.length = 1;
    frame.needed = 1;
    reply.count = count;
    return CommandTransaction(platform, path, frame, reply, StatusSendFailed);
}

StatusCode QueryByte(Platform& platform, std::uint8_t code, std::int32_t* value, const char* path) {
    if (value == nullptr)
        return StatusBadAddress;
    ReplyFrame reply;
    const StatusCode status = Query(platform, code, 1, reply, path);
    if (status == StatusOk)
        *value = reply.bytes[0];
    return status;
}

std::uint32_t BigEndian32(std::span<const std::uint8_t, 4> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace

StatusCode CmdQueryVersion(Platform& platform, std::int32_t* version, const char* path) {
    return QueryByte(platform, kQueryVersion, version, path);
}

StatusCode CmdQueryAuxByte(Platform& platform, std::int32_t* value, const char* path) {
    return QueryByte(platform, kQueryAuxByte, value, path);
}

StatusCode CmdQueryDeviceId(Platform& platform, std::uint32_t* first, std::uint32_t* second,
                            const char* path) {
    if (first == nullptr || second == nullptr)
        return StatusBadAddress;
    ReplyFrame reply;
    const StatusCode status = Query(platform, kQueryDeviceId, 8, reply, path);
    if (status != StatusOk)
        return status;
    *first = BigEndian32(std::span(reply.bytes).subspan<0, 4>());
    *second = BigEndian32(std::span(reply.bytes).subspan<4, 4>());
    return StatusOk;
}

StatusCode LocateDevice(Platform& platform, std::int32_t n, char* path) {
    if (path == nullptr)
        return StatusBadAddress;
    // Cleared first, so that every failure, a lock failure included, leaves an empty path.
    std::fill_n(path, 4, '\0');
    return WithSearchLock(platform, [&] {
        std::int32_t counter = 0;
        const bool found = FindDevicePath(platform, n, counter,
                                          std::span<char, kDevicePathSize>(path, kDevicePathSize));
        return found ? StatusOk : StatusNoDevice;
    });
}

StatusCode ListDevices(Platform& platform, char (*paths)[260], std::int32_t capacity,
                       std::int32_t* count) {
    static_assert(kDevicePathSize == 260);
    if (count == nullptr || (paths == nullptr && capacity > 0))
        return StatusBadAddress;
    // Cleared first, so that every failure, a lock failure included, lists no token.
    *count = 0;
    const std::int32_t room = std::max<std::int32_t>(capacity, 0);
    return WithSearchLock(platform, [&] {
        std::int32_t found = 0;
        // The walk's end is not a failure here: the tokens before it are the list, as they are
        // the tokens LocateDevice numbers.
        WalkTokens(platform, [&](const char* path) {
            if (found < room)
                std::memcpy(paths[found], path, std::strlen(path) + 1);
            if (found < std::numeric_limits<std::int32_t>::max())
                ++found;
            return false;
        });
        *count = found;
        return StatusOk;
    });
}

StatusCode QueryVersion(Platform& platform, std::int32_t* version, const char* path) {
    return WithDeviceLock(platform, path, [&](const char* target) {
        return CmdQueryVersion(platform, version, target);
    });
}

StatusCode QueryDeviceId(Platform& platform, std::uint32_t* first, std::uint32_t* second,
                         const char* path) {
    return WithDeviceLock(platform, path, [&](const char* target) {
        return CmdQueryDeviceId(platform, first, second, target);
    });
}

StatusCode QueryAuxByte(Platform& platform, std::int32_t* value, const char* path) {
    return WithDeviceLock(platform, path, [&](const char* target) {
        return CmdQueryAuxByte(platform, value, target);
    });
}

}  // namespace tokendev
