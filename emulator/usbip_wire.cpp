// SPDX-License-Identifier: MIT
#include "usbip_wire.h"

#include <utility>

#include "common/byte_order.h"

namespace tokendev::emulator::usbip {
namespace {

// Field offsets. The basic header is command, seqnum, devid, direction, ep; then the command's own
// fields.
constexpr std::size_t kCommand = 0;
// Each field is a 4-byte big-endian word; the command's own fields start at 20, and the SETUP
// packet takes bytes 40 to 47, the last 8 of the 48-byte header.
constexpr std::size_t kSeqnum = 4;
constexpr std::size_t kDevid = 8;
constexpr std::size_t kDirection = 12;
constexpr std::size_t kEndpoint = 16;
// kTransferFlags, kUnlinkSeqnum and kStatus share offset 20 because each command uses that word
// for its own field.
constexpr std::size_t kTransferFlags = 20;  // CMD_SUBMIT
constexpr std::size_t kTransferLength = 24;
constexpr std::size_t kSetup = 40;
constexpr std::size_t kUnlinkSeqnum = 20;  // CMD_UNLINK
constexpr std::size_t kStatus = 20;        // RET_SUBMIT, RET_UNLINK
constexpr std::size_t kActualLength = 24;  // RET_SUBMIT

// The SETUP packet is USB's own, least significant byte first.
std::uint16_t GetLe16(std::span<const std::uint8_t, kHeaderSize> bytes, std::size_t at) {
    // The bytes 0x34, 0x12 give 0x1234.
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// This is the inverse of GetLe16: 0x1234 is stored as 0x34 then 0x12.
void PutLe16(Header& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

// The command word picks the layout. Any other value gives nullopt, and that includes RET_SUBMIT
// and RET_UNLINK, which a host does not send.
std::optional<Request> DecodeRequest(std::span<const std::uint8_t, kHeaderSize> header) {
    Request request;
    switch (LoadBigEndian32(header, kCommand)) {
        case kCmdSubmit: {
            request.command = kCmdSubmit;
            Submit& submit = request.submit;
            submit.seqnum = LoadBigEndian32(header, kSeqnum);
            submit.devid = LoadBigEndian32(header, kDevid);
            submit.direction = LoadBigEndian32(header, kDirection);
            submit.endpoint = LoadBigEndian32(header, kEndpoint);
            submit.transferFlags = LoadBigEndian32(header, kTransferFlags);
            submit.transferLength = LoadBigEndian32(header, kTransferLength);
            // The range check comes before the SETUP bytes are read, so a header with direction 2,
            // endpoint 16 or transferLength 0x10000 never yields a Request.
            if (submit.direction > kDirIn || submit.endpoint > 15 ||
                submit.transferLength > kMaxTransferLength)
                return std::nullopt;
            // SETUP is copied for every submit, whatever its endpoint; for a non-control endpoint
            // it only carries the bytes the host put there.
            submit.setup.requestType = header[kSetup];
            submit.setup.request = header[kSetup + 1];
            submit.setup.value = GetLe16(header, kSetup + 2);
            submit.setup.index = GetLe16(header, kSetup + 4);
            submit.setup.length = GetLe16(header, kSetup + 6);
            return request;
        }
        case kCmdUnlink:
            request.command = kCmdUnlink;
            request.unlink.seqnum = LoadBigEndian32(header, kSeqnum);
            request.unlink.devid = LoadBigEndian32(header, kDevid);
            request.unlink.victim = LoadBigEndian32(header, kUnlinkSeqnum);
            return request;
        default:
            return std::nullopt;
    }
}

Header EncodeRetSubmit(std::uint32_t seqnum, std::int32_t status, std::uint32_t actualLength) {
    // devid, direction and ep are 0 in replies; start_frame, number_of_packets and error_count
    // are 0 for a device without isochronous endpoints.
    Header header{};
    // The header starts as all zeros, so devid, direction, ep and the isochronous fields stay 0
    // without being written. Casting the status keeps its two's-complement bits, so -1 goes out as
    // 0xFFFFFFFF.
    StoreBigEndian32(header, kCommand, kRetSubmit);
    StoreBigEndian32(header, kSeqnum, seqnum);
    StoreBigEndian32(header, kStatus, static_cast<std::uint32_t>(status));
    StoreBigEndian32(header, kActualLength, actualLength);
    return header;
}

Header EncodeRetUnlink(std::uint32_t seqnum, std::int32_t status) {
    Header header{};
    StoreBigEndian32(header, kCommand, kRetUnlink);
    StoreBigEndian32(header, kSeqnum, seqnum);
    StoreBigEndian32(header, kStatus, static_cast<std::uint32_t>(status));
    return header;
}

// This mirrors DecodeRequest but checks no ranges, and the OUT data is not part of the header: the
// caller sends it after.
Header EncodeCmdSubmit(const Submit& submit) {
    Header header{};
    StoreBigEndian32(header, kCommand, kCmdSubmit);
    StoreBigEndian32(header, kSeqnum, submit.seqnum);
    StoreBigEndian32(header, kDevid, submit.devid);
    StoreBigEndian32(header, kDirection, submit.direction);
    StoreBigEndian32(header, kEndpoint, submit.endpoint);
    StoreBigEndian32(header, kTransferFlags, submit.transferFlags);
    StoreBigEndian32(header, kTransferLength, submit.transferLength);
    header[kSetup] = submit.setup.requestType;
    header[kSetup + 1] = submit.setup.request;
    PutLe16(header, kSetup + 2, submit.setup.value);
    PutLe16(header, kSetup + 4, submit.setup.index);
    PutLe16(header, kSetup + 6, submit.setup.length);
    return header;
}

Header EncodeCmdUnlink(const Unlink& unlink) {
    Header header{};
    StoreBigEndian32(header, kCommand, kCmdUnlink);
    StoreBigEndian32(header, kSeqnum, unlink.seqnum);
    StoreBigEndian32(header, kDevid, unlink.devid);
    StoreBigEndian32(header, kUnlinkSeqnum, unlink.victim);
    return header;
}

// Casting the status back to int32 turns 0xFFFFFFFF into -1 again. actualLength stays 0 for
// RET_UNLINK.
std::optional<Return> DecodeReturn(std::span<const std::uint8_t, kHeaderSize> header) {
    Return ret;
    const std::uint32_t command = LoadBigEndian32(header, kCommand);
    if (command != kRetSubmit && command != kRetUnlink)
        return std::nullopt;
    ret.command = static_cast<Command>(command);
    ret.seqnum = LoadBigEndian32(header, kSeqnum);
    ret.status = static_cast<std::int32_t>(LoadBigEndian32(header, kStatus));
    if (command == kRetSubmit)
        ret.actualLength = LoadBigEndian32(header, kActualLength);
    return ret;
}

// The unread bytes are buffer_ from start_ on. Nothing is consumed until the header and its OUT
// data are both present, so after kNeedMore a later Feed and Next decode the same header again. An
// OUT submit of 8 bytes needs 56 pending bytes, so with 50 pending it gives kNeedMore.
RequestDecoder::Result RequestDecoder::Next(Request& request) {
    const std::span<const std::uint8_t> pending = std::span(buffer_).subspan(start_);
    if (pending.size() < kHeaderSize)
        return Result::kNeedMore;
    auto decoded = DecodeRequest(pending.first<kHeaderSize>());
    // start_ does not move here, so every later call meets the same header and returns kMalformed
    // again.
    if (!decoded)
        return Result::kMalformed;
    // Only an OUT submit carries data; for an IN submit transferLength is the room the host
    // leaves, and an unlink carries none.
    const std::size_t dataLength =
        decoded->command == kCmdSubmit && decoded->submit.direction == kDirOut
            ? decoded->submit.transferLength
            : 0;
    if (pending.size() - kHeaderSize < dataLength)
        return Result::kNeedMore;
    const auto data = pending.subspan(kHeaderSize, dataLength);
    decoded->submit.data.assign(data.begin(), data.end());
    request = std::move(*decoded);
    start_ += kHeaderSize + dataLength;
    // Drop what has been used once it is the larger part, so the buffer stays small.
    if (start_ * 2 >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    return Result::kRequest;
}

}  // namespace tokendev::emulator::usbip
