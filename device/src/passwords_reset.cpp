// SPDX-License-Identifier: MIT
#include "passwords_reset.h"

#include "byte_area.h"
#include "command_transaction.h"
#include "device_lock.h"
#include "password.h"

namespace tokendev {
namespace {
constexpr std::uint8_t kResetCode = 0x20;
}

StatusCode CmdReset(Platform& platform, const char* path) {
    CommandFrame frame;
    frame.bytes[1] = kResetCode;
    frame.length = 2;
    ReplyFrame reply;
    reply.count = 2;
    const StatusCode status = CommandTransaction(platform, path, frame, reply, StatusReceiveFailed);
    if (status != StatusOk)
        return status;
    return reply.bytes[0] == 0 ? StatusOk : StatusWriteRefused;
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
    return WritePasswordField(platform, kWritePasswordField, replacement, authorising, true, path);
}

StatusCode SetReadPassword(Platform& platform, const char* writeFirst, const char* writeSecond,
                           const char* newFirst, const char* newSecond, const char* path) {
    const AccessPassword authorising = PasswordFromStrings(writeFirst, writeSecond);
    const AccessPassword replacement = PasswordFromStrings(newFirst, newSecond);
    return WritePasswordField(platform, kReadPasswordField, replacement, authorising, false, path);
}

StatusCode ResetDevice(Platform& platform, const char* path) {
    return WithDeviceLock(platform, path,
                          [&](const char* target) { return CmdReset(platform, target); });
}

}  // namespace tokendev
