// SPDX-License-Identifier: MIT
#include "passwords_reset.h"

#include "byte_area.h"
#include "command_transaction.h"
#include "common/token_protocol.h"
#include "device_lock.h"
#include "password.h"

namespace tokendev {
StatusCode CmdReset(Platform& platform, const char* path) {
    CommandFrame frame;
    frame.bytes[protocol::kCodeAt] = protocol::kReset;
    frame.length = protocol::kResetFrameLength;
    frame.needed = 1;  // the code; byte 2 is padding
    ReplyFrame reply;
    reply.count = 1;  // only the status byte is read
    const StatusCode status = CommandTransaction(platform, path, frame, reply, StatusReceiveFailed);
    if (status != StatusOk)
        return status;
    return reply.bytes[0] == protocol::kBlockAndResetOk ? StatusOk : StatusWriteRefused;
}

namespace {

// Writes the 8 bytes of replacement into the field at fieldStart, one locked command each, and
// stops at the first failure. With a rolling authorisation, byte k of the authorising password
// takes byte k of the replacement after write k, whatever that write returned: the token judges
// each write against the field as it stands, and byte k may have changed.
StatusCode WritePasswordField(Platform& platform, int fieldStart, const AccessPassword& replacement,
                              AccessPassword authorising, bool rolling, const char* path) {
    return WithDeviceLock(platform, path, [&](const char* target) {
        StatusCode status = StatusOk;
        for (std::size_t k = 0; k < replacement.size(); ++k) {
            status = CmdWriteByte(platform, replacement[k],
                                  static_cast<std::int16_t>(fieldStart + static_cast<int>(k)),
                                  authorising, target);
            if (rolling)
                authorising[k] = replacement[k];
            if (status != StatusOk)
                break;
        }
        return status;
    });
}

}  // namespace

StatusCode SetWritePassword(Platform& platform, const char* oldFirst, const char* oldSecond,
                            const char* newFirst, const char* newSecond, const char* path) {
    const AccessPassword authorising = PasswordFromStrings(oldFirst, oldSecond);
    const AccessPassword replacement = PasswordFromStrings(newFirst, newSecond);
    return WritePasswordField(platform, protocol::kWritePasswordField, replacement, authorising,
                              true, path);
}

StatusCode SetReadPassword(Platform& platform, const char* writeFirst, const char* writeSecond,
                           const char* newFirst, const char* newSecond, const char* path) {
    const AccessPassword authorising = PasswordFromStrings(writeFirst, writeSecond);
    const AccessPassword replacement = PasswordFromStrings(newFirst, newSecond);
    return WritePasswordField(platform, protocol::kReadPasswordField, replacement, authorising,
                              false, path);
}

StatusCode ResetDevice(Platform& platform, const char* path) {
    return WithDeviceLock(platform, path,
                          [&](const char* target) { return CmdReset(platform, target); });
}

}  // namespace tokendev
