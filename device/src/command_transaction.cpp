// SPDX-License-Identifier: MIT
#include "command_transaction.h"

#include "discovery.h"

namespace tokendev {
namespace {

// How far a transaction got: what a failure inside the platform means depends on it.
enum class Stage { BeforeSend, Sending, AfterSend };

// The transaction proper. Its platform calls may throw (a backend's allocation, a test bus).
StatusCode Exchange(Platform& platform, const char* path, const CommandFrame& frame,
                    ReplyFrame& reply, StatusCode receiveFailure, Stage& stage) {
    // Written by the search before anything reads it.
    std::array<char, kDevicePathSize> firstToken;
    const char* target = path;
    if (IsEmptyPath(path)) {
        // With a lock per token the operation's lock has looked the first token up once and
        // hands its path on (device_lock.h): an empty path here means it found none, and a search
        // now could find a token whose lock this operation does not hold.
        if (platform.LocksEachToken())
            return StatusNoDevice;
        std::int32_t counter = 0;
        if (!FindDevicePath(platform, 0, counter, firstToken))
            return StatusNoDevice;
        target = firstToken.data();
    } else if (!FitsPathBuffer(path)) {
        return StatusNoDevice;
    }

    // Closed when the command ends, on every path.
    const std::unique_ptr<Device> device = platform.OpenForCommands(target);
    if (!device)
        return StatusNoDevice;
    stage = Stage::Sending;
    if (!SendCommandReport(*device, frame.bytes, frame.length, frame.needed)) {
        return StatusSendFailed;
    }
    stage = Stage::AfterSend;
    if (!ReceiveReplyReport(*device, reply.bytes, reply.count)) {
        return receiveFailure;
    }
    return StatusOk;
}

}  // namespace

StatusCode CommandTransaction(Platform& platform, const char* path, const CommandFrame& frame,
                              ReplyFrame& reply, StatusCode receiveFailure) noexcept {
    // Once the command may have gone out, a failure must not read as "nothing was sent": a throw
    // is the failure code of the step it came from, and "no device" only before the send.
    Stage stage = Stage::BeforeSend;
    try {
        return Exchange(platform, path, frame, reply, receiveFailure, stage);
    } catch (...) {
        switch (stage) {
            case Stage::BeforeSend:
                return StatusNoDevice;
            case Stage::Sending:
                return StatusSendFailed;
            case Stage::AfterSend:
                break;
        }
        return receiveFailure;
    }
}

}  // namespace tokendev
