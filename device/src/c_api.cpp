// SPDX-License-Identifier: MIT
// The C entry points: each makes the backend for this one call and runs the operation on it.
// Nothing is kept between calls, and no exception crosses into the caller.
#include <exception>

#include "block_area.h"
#include "byte_area.h"
#include "passwords_reset.h"
#include "platform_select.h"
#include "queries.h"
#include "tokendev/tokendev.h"

namespace {

// The backend could not be made, or an operation failed in a way no status describes. Only steps
// before a command's send can fail so (a command transaction reports a failure from its send on
// as its own send or receive failure): nothing was sent, and the caller learns that no device
// could be reached.
constexpr StatusCode kNoBackend = StatusNoDevice;

// Selects a platform for this one call and hands it to the operation, whose status is returned
// unchanged. A null platform or any exception, from selection or from the operation, becomes
// kNoBackend, which makes the noexcept promise hold.
template <typename Operation>
StatusCode Run(Operation&& operation) noexcept {
    try {
        const auto platform = tokendev::SelectPlatform();
        if (!platform)
            return kNoBackend;
        return operation(*platform);
    } catch (const std::exception&) {
        return kNoBackend;
    } catch (...) {
        return kNoBackend;
    }
}

}  // namespace

extern "C" {

// The output string is emptied before Run, so the caller finds an empty path even when no backend
// can be made or the search fails early.
StatusCode LocateDevice(int32_t n, char path[260]) {
    if (path != nullptr)
        path[0] = '\0';
    // The lambdas capture the arguments by reference, which holds because Run calls the operation
    // before it returns.
    return Run([&](tokendev::Platform& p) { return tokendev::LocateDevice(p, n, path); });
}

// *count is set to 0 first for the same reason: a failure before the listing still leaves a
// defined count.
StatusCode ListDevices(char (*paths)[TOKENDEV_PATH_SIZE], int32_t capacity, int32_t* count) {
    if (count != nullptr)
        *count = 0;
    return Run(
        [&](tokendev::Platform& p) { return tokendev::ListDevices(p, paths, capacity, count); });
}

// Query outputs are passed through as given. This layer makes no null checks of its own and leaves
// them to the tokendev functions.
StatusCode QueryVersion(int32_t* version, const char* path) {
    return Run([&](tokendev::Platform& p) { return tokendev::QueryVersion(p, version, path); });
}

StatusCode QueryDeviceId(uint32_t* first, uint32_t* second, const char* path) {
    return Run(
        [&](tokendev::Platform& p) { return tokendev::QueryDeviceId(p, first, second, path); });
}

StatusCode QueryAuxByte(int32_t* value, const char* path) {
    return Run([&](tokendev::Platform& p) { return tokendev::QueryAuxByte(p, value, path); });
}

StatusCode ReadByte(uint8_t* value, int16_t address, const char* first, const char* second,
                    const char* path) {
    return Run([&](tokendev::Platform& p) {
        return tokendev::ReadByte(p, value, address, first, second, path);
    });
}

StatusCode WriteByte(uint8_t value, int16_t address, const char* first, const char* second,
                     const char* path) {
    return Run([&](tokendev::Platform& p) {
        return tokendev::WriteByte(p, value, address, first, second, path);
    });
}

// The C count is 16 bits. Only the ReadRange and WriteText fallbacks reach the byte runs with
// longer counts.
StatusCode ReadBytes(uint8_t* buffer, int16_t address, int16_t count, const char* first,
                     const char* second, const char* path) {
    return Run([&](tokendev::Platform& p) {
        return tokendev::ReadBytes(p, buffer, address, count, first, second, path);
    });
}

StatusCode WriteBytes(const uint8_t* data, int16_t address, int16_t count, const char* first,
                      const char* second, const char* path) {
    return Run([&](tokendev::Platform& p) {
        return tokendev::WriteBytes(p, data, address, count, first, second, path);
    });
}

// Takes the current write password halves and the new ones, in that order.
StatusCode SetWritePassword(const char* oldFirst, const char* oldSecond, const char* newFirst,
                            const char* newSecond, const char* path) {
    return Run([&](tokendev::Platform& p) {
        return tokendev::SetWritePassword(p, oldFirst, oldSecond, newFirst, newSecond, path);
    });
}

// Setting the read password is authorised by the write password halves, not by the old read
// password.
StatusCode SetReadPassword(const char* writeFirst, const char* writeSecond, const char* newFirst,
                           const char* newSecond, const char* path) {
    return Run([&](tokendev::Platform& p) {
        return tokendev::SetReadPassword(p, writeFirst, writeSecond, newFirst, newSecond, path);
    });
}

StatusCode ResetDevice(const char* path) {
    return Run([&](tokendev::Platform& p) { return tokendev::ResetDevice(p, path); });
}

// Length is 16 bits and ReadBlock never falls back to byte reads. ReadRange takes a 32-bit length
// and can fall back.
StatusCode ReadBlock(uint8_t* output, int16_t address, int16_t length, const char* first,
                     const char* second, const char* path) {
    return Run([&](tokendev::Platform& p) {
        return tokendev::ReadBlock(p, output, address, length, first, second, path);
    });
}

StatusCode WriteBlock(const uint8_t* data, int16_t address, int16_t length, const char* first,
                      const char* second, const char* path) {
    return Run([&](tokendev::Platform& p) {
        return tokendev::WriteBlock(p, data, address, length, first, second, path);
    });
}

StatusCode ReadRange(uint8_t* output, int16_t address, int32_t length, const char* first,
                     const char* second, const char* path) {
    return Run([&](tokendev::Platform& p) {
        return tokendev::ReadRange(p, output, address, length, first, second, path);
    });
}

// text must be NUL-terminated, since its length is taken with strlen.
StatusCode WriteText(const char* text, int16_t address, const char* first, const char* second,
                     const char* path) {
    return Run([&](tokendev::Platform& p) {
        return tokendev::WriteText(p, text, address, first, second, path);
    });
}

}  // extern "C"
