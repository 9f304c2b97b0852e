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

StatusCode SetWritePassword(Platform& platform, const char* oldFirst, const char* oldSecond,
                            const char* newFirst, const char* newSecond, const char* path) {
    AccessPassword authorising = PasswordFromStrings(oldFirst, oldSecond);
    const AccessPassword replacement = PasswordFromStrings(newFirst, newSecond);
    return WithDeviceLock(platform, [&] {
        StatusCode status = StatusOk;
        for (std::size_t k = 0; k < replacement.size(); ++k) {
            status =
                CmdWriteByte(platform, replacement[k],
                             static_cast<std::int16_t>(kWritePasswordField + k), authorising, path);
            // The token judges each write against its field as it stands, and byte k of the
            // field may have changed: the next write carries it, whatever this one returned.
            authorising[k] = replacement[k];
            if (status != StatusOk)
                break;
        }
        return status;
    });
}

StatusCode SetReadPassword(Platform& platform, const char* writeFirst, const char* writeSecond,
                           const char* newFirst, const char* newSecond, const char* path) {
    const AccessPassword authorising = PasswordFromStrings(writeFirst, writeSecond);
    const AccessPassword replacement = PasswordFromStrings(newFirst, newSecond);
    return WithDeviceLock(platform, [&] {
        StatusCode status = StatusOk;
        for (std::size_t k = 0; k < replacement.size(); ++k) {
            status =
                CmdWriteByte(platform, replacement[k],
                             static_cast<std::int16_t>(kReadPasswordField + k), authorising, path);
            if (status != StatusOk)
                break;
        }
        return status;
    });
}

StatusCode ResetDevice(Platform& platform, const char* path) {
    return WithDeviceLock(platform, [&] { return CmdReset(platform, path); });
}

}  // namespace tokendev
