// SPDX-License-Identifier: MIT
#include "command_transaction.h"

#include <algorithm>

#include "discovery.h"
#include "scoped_handle.h"

namespace tokendev {
namespace {

bool IsEmpty(const char* path) {
    return path == nullptr || path[0] == '\0';
}

bool FitsPathBuffer(const char* path) {
    return std::find(path, path + kDevicePathSize, '\0') != path + kDevicePathSize;
}

}  // namespace

StatusCode CommandTransaction(Platform& platform, const char* path, const CommandFrame& frame,
                              ReplyFrame& reply, StatusCode receiveFailure) {
    // Written by the search before anything reads it.
    std::array<char, kDevicePathSize> firstToken;
    const char* target = path;
    if (IsEmpty(path)) {
        std::int32_t counter = 0;
        if (!FindDevicePath(platform, 0, counter, firstToken))
            return StatusNoDevice;
        target = firstToken.data();
    } else if (!FitsPathBuffer(path)) {
        return StatusNoDevice;
    }

    ScopedDevice device(platform, platform.OpenForCommands(target));
    if (!device.valid())
        return StatusNoDevice;
    if (!SendCommandReport(platform, device.get(), frame.bytes, frame.length)) {
        return StatusSendFailed;
    }
    if (!ReceiveReplyReport(platform, device.get(), reply.bytes, reply.count)) {
        return receiveFailure;
    }
    return StatusOk;
}

}  // namespace tokendev
