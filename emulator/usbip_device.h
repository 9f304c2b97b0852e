// SPDX-License-Identifier: MIT
// The token as a full-speed USB HID device: the descriptors usbcore and usbhid ask for at
// enumeration, and the HID class requests, with feature-report transfers going to the token.
//
// One configuration, one HID interface with an interrupt-IN endpoint. The endpoint never has
// anything to say: its transfers stay pending until the host unlinks them (every close of the
// hidraw node does). SET_REPORT and GET_REPORT of a feature report carry wValue = 3 << 8 | report
// number; the data begins with the report number, and the reply overwrites the buffer from byte 0.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "reply_faults.h"
#include "uhid_token.h"
#include "usbip_wire.h"

namespace tokendev::emulator {

// The status of a control transfer the device refuses (a STALL), as USB/IP carries it.
inline constexpr std::int32_t kStalled = -32;    // -EPIPE
inline constexpr std::int32_t kUnlinked = -104;  // -ECONNRESET
inline constexpr std::uint8_t kInterruptInEndpoint = 0x81;

class UsbTokenDevice {
  public:
    // replyLength: bytes of a whole reply (the reply report's length, report number included).
    UsbTokenDevice(FeatureTarget& target, const DeviceIdentity& identity,
                   std::vector<std::uint8_t> reportDescriptor, int replyLength,
                   ReplyFaults faults = {});

    // The bytes to send back for one request (a RET_SUBMIT or RET_UNLINK with its data), or none
    // when the submit stays pending.
    std::vector<std::uint8_t> Handle(const usbip::Request& request);

    // The descriptors it answers with.
    std::vector<std::uint8_t> DeviceDescriptor() const;
    std::vector<std::uint8_t> ConfigurationDescriptor() const;
    // String descriptor index (0: the language list); empty when there is no such string.
    std::vector<std::uint8_t> StringDescriptor(std::uint8_t index) const;

    // Submits not yet answered (interrupt-IN transfers, unanswered fetches).
    std::size_t pendingCount() const { return pending_.size(); }

  private:
    struct Completion {
        std::int32_t status = 0;
        std::vector<std::uint8_t> data;  // IN data
        std::uint32_t outLength = 0;     // OUT bytes taken
    };
    static Completion Stalled() { return Completion{kStalled, {}, 0}; }
    static Completion Sent(std::vector<std::uint8_t> data) {
        return Completion{0, std::move(data), 0};
    }
    static Completion Taken(std::size_t length) {
        return Completion{0, {}, static_cast<std::uint32_t>(length)};
    }
    // nullopt: leave the submit pending.
    std::optional<Completion> Control(const usbip::Submit& submit);
    Completion Standard(const usbip::Setup& setup);
    std::optional<Completion> Class(const usbip::Submit& submit);

    FeatureTarget& target_;
    DeviceIdentity identity_;
    std::vector<std::uint8_t> reportDescriptor_;
    int replyLength_;
    ReplyFaults faults_;
    std::uint8_t configuration_ = 0;
    std::set<std::uint32_t> pending_;
};

}  // namespace tokendev::emulator
