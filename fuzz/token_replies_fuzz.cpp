// SPDX-License-Identifier: MIT
// Token replies: every public operation over a platform whose replies, failures and interface
// list all come from the fuzzer. Whatever the token says, an operation returns only a status its
// documentation names (or StatusLockUnavailable), writes its outputs only inside the caller's
// buffers (each an exact-size heap block, so AddressSanitizer sees any overrun), leaves single-
// command out-parameters alone on failure, and closes everything it opened.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block_area.h"
#include "byte_area.h"
#include "common/token_protocol.h"
#include "fuzz_platform.h"
#include "passwords_reset.h"
#include "queries.h"
#include "tokendev/tokendev.h"

namespace tokendev::fuzz {
namespace {

// Fill byte for output buffers; any byte still holding it after a call was not written.
constexpr std::uint8_t kUntouched = 0xA5;
// The single-byte functions reach up to the user area's last address; ReadRange and WriteText
// take address + length up to it.
constexpr int kUserAreaLast = protocol::kUserAreaSize - 1;

// A NUL-terminated string in a heap block of exactly its own size, or an absent one.
class CString {
  public:
    // An absent string, whose get() gives nullptr.
    CString() = default;
    // The block holds the text, its NUL and nothing more, so a read past the NUL leaves the heap
    // block. An embedded NUL in text ends the string early, while the block keeps its full size.
    explicit CString(const std::string& text) : bytes_(text.size() + 1) {
        std::memcpy(bytes_.data(), text.c_str(), text.size() + 1);
        present_ = true;
    }
    // A device path buffer with no NUL in its 260 bytes, and nothing after them.
    static CString Unterminated(char fill) {
        CString s;
        // A NUL fill is swapped for 'x', since otherwise the buffer would be terminated after all.
        s.bytes_.assign(TOKENDEV_PATH_SIZE, fill == '\0' ? 'x' : fill);
        s.present_ = true;
        return s;
    }
    const char* get() const { return present_ ? bytes_.data() : nullptr; }

  private:
    std::vector<char> bytes_;
    bool present_ = false;
};

// An output buffer of exactly size bytes, filled with a marker.
std::unique_ptr<std::uint8_t[]> Buffer(std::size_t size) {
    // A size of 0 still yields an allocation with no usable bytes, so any write through the
    // pointer is an overrun AddressSanitizer reports.
    auto buffer = std::make_unique<std::uint8_t[]>(size);
    std::fill_n(buffer.get(), size, kUntouched);
    return buffer;
}

// Checks the half-open range from from to to; an empty range passes.
bool AllUntouched(const std::uint8_t* bytes, std::size_t from, std::size_t to) {
    return std::all_of(bytes + from, bytes + to, [](std::uint8_t b) { return b == kUntouched; });
}

void RequireOneOf(StatusCode status, std::initializer_list<StatusCode> allowed) {
    // Any operation may find the lock unavailable; none may invent another code.
    Require(status == StatusLockUnavailable ||
            std::find(allowed.begin(), allowed.end(), status) != allowed.end());
}

std::int16_t Address(FuzzedDataProvider& input) {
    // Mostly around the user area's edges, sometimes anywhere in the 16-bit range.
    if (input.ConsumeBool())
        return input.ConsumeIntegral<std::int16_t>();
    return input.ConsumeIntegralInRange<std::int16_t>(-20, 520);
}

// Uses the same split as Address: either a full 16-bit value or a small count from -3 to 60, so
// zero and negative counts come up often.
std::int16_t Length(FuzzedDataProvider& input) {
    if (input.ConsumeBool())
        return input.ConsumeIntegral<std::int16_t>();
    return input.ConsumeIntegralInRange<std::int16_t>(-3, 60);
}

// Picks one of four choices. Two of them give random bytes up to 24 long, which may hold non-hex
// characters or an early NUL; the others give the fixed string or an absent one.
CString PasswordString(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return CString("5B3E9C21");  // a fresh token's write password half
        case 1:
            return CString();
        default:
            return CString(input.ConsumeRandomLengthString(24));
    }
}

// Five kinds of path: absent, empty, one of the platform's interface paths, an unterminated
// buffer, or random text up to 300 characters, longer than the path buffer. The interface pick may
// land on one the list hides. Its range is valid because the platform always has at least one
// interface.
CString Path(FuzzedDataProvider& input, const FuzzPlatform& platform) {
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            return CString();
        case 1:
            return CString("");
        case 2: {
            const auto& interfaces = platform.interfaces();
            return CString(
                interfaces[input.ConsumeIntegralInRange<std::size_t>(0, interfaces.size() - 1)]
                    .path);
        }
        case 3:
            return CString::Unterminated(input.ConsumeIntegral<char>());
        default:
            return CString(input.ConsumeRandomLengthString(300));
    }
}

// Statuses of a memory command's transaction, whatever the token answers.
constexpr StatusCode kReads[] = {StatusOk,       StatusBadAddress, StatusReadRefused,
                                 StatusNoDevice, StatusSendFailed, StatusReceiveFailed};
constexpr StatusCode kWrites[] = {StatusOk,       StatusBadAddress, StatusWriteRefused,
                                  StatusNoDevice, StatusSendFailed, StatusReceiveFailed};

// Works like RequireOneOf over a fixed table. orOutside also admits StatusOutsideUserArea, for
// ReadRange and WriteText, which check address plus length against the user area.
void RequireIn(StatusCode status, std::span<const StatusCode> allowed, bool orOutside = false) {
    Require(status == StatusLockUnavailable || (orOutside && status == StatusOutsideUserArea) ||
            std::find(allowed.begin(), allowed.end(), status) != allowed.end());
}

void RunOne(FuzzedDataProvider& input, FuzzPlatform& platform) {
    // One operation per input: 0 to 13 map to the numbered cases, and 14 falls to ResetDevice.
    const int operation = input.ConsumeIntegralInRange<int>(0, 14);
    switch (operation) {
        case 0: {  // LocateDevice
            // Indexes from -2 to 4 reach past both ends of a list of at most three interfaces.
            const auto n = input.ConsumeIntegralInRange<std::int32_t>(-2, 4);
            auto path = std::make_unique<char[]>(TOKENDEV_PATH_SIZE);
            // Prefilling with 'z' makes a missing terminator visible. The check below needs a NUL
            // inside the buffer whatever the status, and on failure the buffer must be the empty
            // string.
            std::fill_n(path.get(), TOKENDEV_PATH_SIZE, 'z');
            const StatusCode status = LocateDevice(platform, n, path.get());
            RequireOneOf(status, {StatusOk, StatusNoDevice});
            Require(std::find(path.get(), path.get() + TOKENDEV_PATH_SIZE, '\0') !=
                    path.get() + TOKENDEV_PATH_SIZE);
            if (status != StatusOk)
                Require(path[0] == '\0');
            break;
        }
        case 1:    // QueryVersion
        case 2: {  // QueryAuxByte
            const CString path = Path(input, platform);
            // The sentinel lies outside 0 to 255. A failed call that wrote anything shows as a
            // value other than -12345, and a successful call must leave a byte value.
            auto value = std::make_unique<std::int32_t>(-12345);
            const StatusCode status = operation == 1
                                          ? QueryVersion(platform, value.get(), path.get())
                                          : QueryAuxByte(platform, value.get(), path.get());
            RequireOneOf(status, {StatusOk, StatusNoDevice, StatusSendFailed});
            if (status == StatusOk)
                Require(*value >= 0 && *value <= 255);
            else
                Require(*value == -12345);
            break;
        }
        case 3: {  // QueryDeviceId
            const CString path = Path(input, platform);
            // Both sentinels must survive any failure; on success any 32-bit identity is accepted.
            auto first = std::make_unique<std::uint32_t>(0xDEADBEEF);
            auto second = std::make_unique<std::uint32_t>(0xFEEDFACE);
            const StatusCode status =
                QueryDeviceId(platform, first.get(), second.get(), path.get());
            RequireOneOf(status, {StatusOk, StatusNoDevice, StatusSendFailed});
            if (status != StatusOk)
                Require(*first == 0xDEADBEEF && *second == 0xFEEDFACE);
            break;
        }
        case 4: {  // ReadByte
            const std::int16_t address = Address(input);
            const CString first = PasswordString(input), second = PasswordString(input);
            const CString path = Path(input, platform);
            // A one-byte block: writing more than one byte overruns it, and on failure the byte
            // must still hold the marker.
            auto value = Buffer(1);
            const StatusCode status =
                ReadByte(platform, value.get(), address, first.get(), second.get(), path.get());
            RequireIn(status, kReads);
            if (status != StatusOk)
                Require(value[0] == kUntouched);
            // Above the user area it is refused before the lock; a negative address by the raw
            // command, under the lock, so a lock failure may come first.
            if (address > kUserAreaLast)
                Require(status == StatusBadAddress);
            if (address < 0)
                Require(status == StatusBadAddress || status == StatusLockUnavailable);
            // commandsSent counts every SetFeature call, failed sends included, and the platform
            // is new for each input. Zero therefore means no report went out for an address
            // outside 0 to kUserAreaLast.
            if (address < 0 || address > kUserAreaLast)
                Require(platform.commandsSent() == 0);
            break;
        }
        case 5: {  // WriteByte
            const auto value = input.ConsumeIntegral<std::uint8_t>();
            const std::int16_t address = Address(input);
            const CString first = PasswordString(input), second = PasswordString(input);
            const CString path = Path(input, platform);
            const StatusCode status =
                WriteByte(platform, value, address, first.get(), second.get(), path.get());
            RequireIn(status, kWrites);
            // Above the user area it is refused before the lock; a negative address by the raw
            // command, under the lock, so a lock failure may come first.
            if (address > kUserAreaLast)
                Require(status == StatusBadAddress);
            if (address < 0)
                Require(status == StatusBadAddress || status == StatusLockUnavailable);
            if (address < 0 || address > kUserAreaLast)
                Require(platform.commandsSent() == 0);
            break;
        }
        case 6:    // ReadBytes
        case 7: {  // ReadBlock
            const std::int16_t address = Address(input);
            const std::int16_t count = Length(input);
            const CString first = PasswordString(input), second = PasswordString(input);
            const CString path = Path(input, platform);
            // A count of zero or below gets a zero-size buffer, so any write is an overrun; on
            // StatusOk such a count must have sent no command.
            const std::size_t size = count > 0 ? static_cast<std::size_t>(count) : 0;
            auto buffer = Buffer(size);
            const StatusCode status = operation == 6
                                          ? ReadBytes(platform, buffer.get(), address, count,
                                                      first.get(), second.get(), path.get())
                                          : ReadBlock(platform, buffer.get(), address, count,
                                                      first.get(), second.get(), path.get());
            RequireIn(status, kReads);
            if (count <= 0 && status == StatusOk)
                Require(platform.commandsSent() == 0);
            break;
        }
        case 8:    // WriteBytes
        case 9: {  // WriteBlock
            const std::int16_t address = Address(input);
            const std::int16_t count = Length(input);
            const CString first = PasswordString(input), second = PasswordString(input);
            const CString path = Path(input, platform);
            const std::size_t size = count > 0 ? static_cast<std::size_t>(count) : 0;
            // Input bytes supply the data, padded with zeros when the input runs short.
            // shrink_to_fit asks the vector to drop spare capacity, so a read past count is more
            // likely to leave the heap block.
            std::vector<std::uint8_t> data = input.ConsumeBytes<std::uint8_t>(size);
            data.resize(size);
            data.shrink_to_fit();
            const StatusCode status = operation == 8
                                          ? WriteBytes(platform, data.data(), address, count,
                                                       first.get(), second.get(), path.get())
                                          : WriteBlock(platform, data.data(), address, count,
                                                       first.get(), second.get(), path.get());
            RequireIn(status, kWrites);
            break;
        }
        case 10: {  // ReadRange
            const std::int16_t address = Address(input);
            // This length is 32-bit, unlike the others, so address plus length is summed in 64
            // bits below to avoid overflow.
            const std::int32_t length = input.ConsumeBool()
                                            ? input.ConsumeIntegral<std::int32_t>()
                                            : input.ConsumeIntegralInRange<std::int32_t>(-3, 60);
            const CString first = PasswordString(input), second = PasswordString(input);
            const CString path = Path(input, platform);
            // At least 4 bytes and at least length bytes, and not one more.
            const std::size_t size = std::max<std::size_t>(
                4, length > 0 && std::int64_t{address} + length <= kUserAreaLast
                       ? static_cast<std::size_t>(length)
                       : 0);
            auto buffer = Buffer(size);
            const StatusCode status = ReadRange(platform, buffer.get(), address, length,
                                                first.get(), second.get(), path.get());
            RequireIn(status, kReads, true);
            // StatusOutsideUserArea must come without any command, with the first four bytes
            // zeroed and every byte after them still the marker.
            if (status == StatusOutsideUserArea) {
                Require(platform.commandsSent() == 0);
                Require(std::all_of(buffer.get(), buffer.get() + 4,
                                    [](std::uint8_t b) { return b == 0; }));
                Require(AllUntouched(buffer.get(), 4, size));
            }
            // A successful read shorter than four bytes zeroes the rest of the first four; length
            // 1 must leave bytes 1 to 3 as 0.
            if (status == StatusOk && length >= 0 && length < 4)
                Require(std::all_of(buffer.get() + length, buffer.get() + 4,
                                    [](std::uint8_t b) { return b == 0; }));
            break;
        }
        case 11: {  // WriteText
            const std::int16_t address = Address(input);
            // Text up to 80 characters in an exact-size block; it may contain an early NUL.
            const CString text(input.ConsumeRandomLengthString(80));
            const CString first = PasswordString(input), second = PasswordString(input);
            const CString path = Path(input, platform);
            const StatusCode status =
                WriteText(platform, text.get(), address, first.get(), second.get(), path.get());
            RequireIn(status, kWrites, true);
            break;
        }
        case 12:    // SetWritePassword
        case 13: {  // SetReadPassword
            // Four independent password strings, each possibly absent or malformed, plus a path.
            const CString a = PasswordString(input), b = PasswordString(input);
            const CString c = PasswordString(input), d = PasswordString(input);
            const CString path = Path(input, platform);
            const StatusCode status =
                operation == 12
                    ? SetWritePassword(platform, a.get(), b.get(), c.get(), d.get(), path.get())
                    : SetReadPassword(platform, a.get(), b.get(), c.get(), d.get(), path.get());
            // StatusBadAddress is not among the allowed codes, so the password writes must never
            // report it.
            RequireOneOf(status, {StatusOk, StatusWriteRefused, StatusNoDevice, StatusSendFailed,
                                  StatusReceiveFailed});
            // Eight writes at most, one command each.
            Require(platform.commandsSent() <= static_cast<int>(protocol::kPasswordLength));
            break;
        }
        default: {  // ResetDevice
            const CString path = Path(input, platform);
            const StatusCode status = ResetDevice(platform, path.get());
            RequireOneOf(status, {StatusOk, StatusWriteRefused, StatusNoDevice, StatusSendFailed,
                                  StatusReceiveFailed});
            // At most one report may go out, failed sends included.
            Require(platform.commandsSent() <= 1);
            break;
        }
    }
}

}  // namespace
}  // namespace tokendev::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The platform takes the interface layout from the front of the input before RunOne reads its
    // operation, so both draw from one stream of decisions.
    tokendev::fuzz::FuzzPlatform platform(input);
    tokendev::fuzz::RunOne(input, platform);
    // This runs after RunOne returns, so every list, device and lock the operation created must
    // already be destroyed and the lock released.
    tokendev::fuzz::Require(platform.AllClosed());
    return 0;
}
