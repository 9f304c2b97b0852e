// SPDX-License-Identifier: MIT
#include "usbip_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tokendev::emulator::usbip {
namespace {

// Field offsets. The basic header is command, seqnum, devid, direction, ep; then the command's own
// fields.
constexpr std::size_t kCommand = 0;
constexpr std::size_t kSeqnum = 4;
constexpr std::size_t kDevid = 8;
constexpr std::size_t kDirection = 12;
constexpr std::size_t kEndpoint = 16;
constexpr std::size_t kTransferFlags = 20;  // CMD_SUBMIT
constexpr std::size_t kTransferLength = 24;
constexpr std::size_t kSetup = 40;
constexpr std::size_t kUnlinkSeqnum = 20;  // CMD_UNLINK
constexpr std::size_t kStatus = 20;        // RET_SUBMIT, RET_UNLINK
constexpr std::size_t kActualLength = 24;  // RET_SUBMIT

std::uint32_t Get32(std::span<const std::uint8_t, kHeaderSize> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

void Put32(Header& bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 24);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
    bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 3] = static_cast<std::uint8_t>(value);
}

std::uint16_t GetLe16(std::span<const std::uint8_t, kHeaderSize> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void PutLe16(Header& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

std::optional<Request> DecodeRequest(std::span<const std::uint8_t, kHeaderSize> header) {
    Request request;
    switch (Get32(header, kCommand)) {
        case kCmdSubmit: {
            request.command = kCmdSubmit;
            Submit& submit = request.submit;
            submit.seqnum = Get32(header, kSeqnum);
            submit.devid = Get32(header, kDevid);
            submit.direction = Get32(header, kDirection);
            submit.endpoint = Get32(header, kEndpoint);
            submit.transferFlags = Get32(header, kTransferFlags);
            submit.transferLength = Get32(header, kTransferLength);
            if (submit.direction > kDirIn || submit.endpoint > 15 ||
                submit.transferLength > kMaxTransferLength)
                return std::nullopt;
            submit.setup.requestType = header[kSetup];
            submit.setup.request = header[kSetup + 1];
            submit.setup.value = GetLe16(header, kSetup + 2);
            submit.setup.index = GetLe16(header, kSetup + 4);
            submit.setup.length = GetLe16(header, kSetup + 6);
            return request;
        }
        case kCmdUnlink:
            request.command = kCmdUnlink;
            request.unlink.seqnum = Get32(header, kSeqnum);
            request.unlink.devid = Get32(header, kDevid);
            request.unlink.victim = Get32(header, kUnlinkSeqnum);
            return request;
        default:
            return std::nullopt;
    }
}

Header EncodeRetSubmit(std::uint32_t seqnum, std::int32_t status, std::uint32_t actualLength) {
    // devid, direction and ep are 0 in replies; start_frame, number_of_packets and error_count
    // are 0 for a device without isochronous endpoints.
    Header header{};
    Put32(header, kCommand, kRetSubmit);
    Put32(header, kSeqnum, seqnum);
    Put32(header, kStatus, static_cast<std::uint32_t>(status));
    Put32(header, kActualLength, actualLength);
    return header;
}

Header EncodeRetUnlink(std::uint32_t seqnum, std::int32_t status) {
    Header header{};
    Put32(header, kCommand, kRetUnlink);
    Put32(header, kSeqnum, seqnum);
    Put32(header, kStatus, static_cast<std::uint32_t>(status));
    return header;
}

Header EncodeCmdSubmit(const Submit& submit) {
    Header header{};
    Put32(header, kCommand, kCmdSubmit);
    Put32(header, kSeqnum, submit.seqnum);
    Put32(header, kDevid, submit.devid);
    Put32(header, kDirection, submit.direction);
    Put32(header, kEndpoint, submit.endpoint);
    Put32(header, kTransferFlags, submit.transferFlags);
    Put32(header, kTransferLength, submit.transferLength);
    header[kSetup] = submit.setup.requestType;
    header[kSetup + 1] = submit.setup.request;
    PutLe16(header, kSetup + 2, submit.setup.value);
    PutLe16(header, kSetup + 4, submit.setup.index);
    PutLe16(header, kSetup + 6, submit.setup.length);
    return header;
}

Header EncodeCmdUnlink(const Unlink& unlink) {
    Header header{};
    Put32(header, kCommand, kCmdUnlink);
    Put32(header, kSeqnum, unlink.seqnum);
    Put32(header, kDevid, unlink.devid);
    Put32(header, kUnlinkSeqnum, unlink.victim);
    return header;
}

std::optional<Return> DecodeReturn(std::span<const std::uint8_t, kHeaderSize> header) {
    Return ret;
    const std::uint32_t command = Get32(header, kCommand);
    if (command != kRetSubmit && command != kRetUnlink)
        return std::nullopt;
    ret.command = static_cast<Command>(command);
    ret.seqnum = Get32(header, kSeqnum);
    ret.status = static_cast<std::int32_t>(Get32(header, kStatus));
    if (command == kRetSubmit)
        ret.actualLength = Get32(header, kActualLength);
    return ret;
}

namespace {

// 1 when bytes were filled, 0 on end of stream before the first byte, -1 on failure or a stream
// that ends part-way.
// 1 when bytes are filled, 0 when the stream ended before their first byte, -1 on a read error
// (errno says which), -2 when the stream ended part-way through them.
int ReadExactly(int fd, std::span<std::uint8_t> bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return got > 0 ? -2 : 0;
        got += static_cast<std::size_t>(n);
    }
    return 1;
}

}  // namespace

ReadStatus ReadRequest(int fd, Request& request) {
    Header header{};
    switch (ReadExactly(fd, header)) {
        case 1:
            break;
        case 0:
            return ReadStatus::kClosed;
        case -2:
            return ReadStatus::kTruncated;
        default:
            return ReadStatus::kFailed;
    }
    auto decoded = DecodeRequest(header);
    if (!decoded)
        return ReadStatus::kMalformed;
    request = std::move(*decoded);
    if (request.command == kCmdSubmit && request.submit.direction == kDirOut) {
        request.submit.data.resize(request.submit.transferLength);
        const int got = ReadExactly(fd, request.submit.data);
        if (got == -1)
            return ReadStatus::kFailed;
        if (got != 1 && request.submit.transferLength > 0)
            return ReadStatus::kTruncated;
    }
    return ReadStatus::kRequest;
}

RequestDecoder::Result RequestDecoder::Next(Request& request) {
    const std::span<const std::uint8_t> pending = std::span(buffer_).subspan(start_);
    if (pending.size() < kHeaderSize)
        return Result::kNeedMore;
    auto decoded = DecodeRequest(pending.first<kHeaderSize>());
    if (!decoded)
        return Result::kMalformed;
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

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a host that went away is a failed write, not a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace tokendev::emulator::usbip
