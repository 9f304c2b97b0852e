// SPDX-License-Identifier: MIT
// The device side of the USB/IP wire protocol (the Linux kernel's usbip_protocol.rst): 48-byte
// big-endian headers, CMD_SUBMIT and CMD_UNLINK from the host, RET_SUBMIT and RET_UNLINK back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tokendev::emulator::usbip {

inline constexpr std::size_t kHeaderSize = 48;
// The longest transfer this device takes: a control transfer's wLength is 16 bits.
inline constexpr std::uint32_t kMaxTransferLength = 0xFFFF;

enum Command : std::uint32_t {
    kCmdSubmit = 0x00000001,
    kCmdUnlink = 0x00000002,
    kRetSubmit = 0x00000003,
    kRetUnlink = 0x00000004,
};

enum Direction : std::uint32_t { kDirOut = 0, kDirIn = 1 };

using Header = std::array<std::uint8_t, kHeaderSize>;

// The 8-byte SETUP packet of a control transfer (little-endian on the wire, as USB has it).
struct Setup {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

struct Submit {
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t direction = kDirOut;
    std::uint32_t endpoint = 0;
    std::uint32_t transferFlags = 0;
    std::uint32_t transferLength = 0;  // the OUT data that follows the header, or the IN room
    Setup setup;
    std::vector<std::uint8_t> data;  // OUT data (transferLength bytes)
};

struct Unlink {
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t victim = 0;  // the seqnum of the CMD_SUBMIT to unlink
};

// A decoded header: which command it is and its fields. For an OUT submit the caller still has
// to read transferLength bytes of data into Submit::data.
struct Request {
    Command command = kCmdSubmit;
    Submit submit;  // kCmdSubmit
    Unlink unlink;  // kCmdUnlink
};

// nullopt for a header that is no command a host sends, or a submit whose length is out of range.
std::optional<Request> DecodeRequest(std::span<const std::uint8_t, kHeaderSize> header);

// The header of RET_SUBMIT for submit seqnum: status 0 or a negative errno, actualLength bytes
// moved (the IN data follows the header).
Header EncodeRetSubmit(std::uint32_t seqnum, std::int32_t status, std::uint32_t actualLength);
// The header of RET_UNLINK answering CMD_UNLINK seqnum: -ECONNRESET when the submit was still
// pending and is now cancelled, 0 when it had already been answered.
Header EncodeRetUnlink(std::uint32_t seqnum, std::int32_t status);

// For tests and for a host side: the headers a host sends.
Header EncodeCmdSubmit(const Submit& submit);
Header EncodeCmdUnlink(const Unlink& unlink);

// A decoded RET_SUBMIT or RET_UNLINK header (the host's view), for tests.
struct Return {
    Command command = kRetSubmit;
    std::uint32_t seqnum = 0;
    std::int32_t status = 0;
    std::uint32_t actualLength = 0;  // RET_SUBMIT only
};
std::optional<Return> DecodeReturn(std::span<const std::uint8_t, kHeaderSize> header);

// Requests cut out of a byte stream that arrives in pieces of any size (a TCP connection, or
// vhci_hcd's socketpair): the header and, for an OUT submit, its data.
class RequestDecoder {
  public:
    enum class Result { kNeedMore, kRequest, kMalformed };
    void Feed(std::span<const std::uint8_t> bytes) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    // The next whole request, if one has arrived. After kMalformed the stream cannot be resumed.
    Result Next(Request& request);
    // Bytes received and not yet part of a whole request.
    std::size_t buffered() const { return buffer_.size() - start_; }

  private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
};

}  // namespace tokendev::emulator::usbip
