// SPDX-License-Identifier: MIT
// A HID device in the kernel through /dev/uhid, answering feature-report requests for a token.
//
// The kernel hands every feature transfer on the device's hidraw node to user space as
// UHID_SET_REPORT / UHID_GET_REPORT, with the caller's report bytes verbatim (byte 0 is the report
// number); the replies here go back the same way.
#pragma once

#include <linux/uhid.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/token_identity.h"
#include "common/unique_fd.h"

#include "reply_faults.h"

namespace tokendev::emulator {

// Where the device's feature reports go: the token's firmware.
class FeatureTarget {
  public:
    virtual ~FeatureTarget() = default;
    // One set-feature transfer (report[0] is the report number); false refuses it.
    virtual bool SetFeature(std::span<const std::uint8_t> report) = 0;
    // One get-feature transfer: report[0] holds the requested number, the reply overwrites the
    // buffer from byte 0; false fails the fetch.
    virtual bool GetFeature(std::span<std::uint8_t> report) = 0;
};

struct DeviceIdentity {
    std::string name = "tokendev token-emulator";
    std::string phys = "token-emulator";
    std::string uniq;  // HID_UNIQ, the serial the kernel reports
    std::uint16_t vendor = kTokenVendorId;
    std::uint16_t product = kTokenProductId;
};

// The HID specification the token follows (bcdHID 1.11), over uhid and over USB alike.
inline constexpr std::uint16_t kHidVersion = 0x0111;

// The UHID_CREATE2 request for a USB device with this identity and report descriptor (at most
// HID_MAX_DESCRIPTOR_SIZE bytes; longer texts are cut to their fields).
uhid_event CreateRequest(const DeviceIdentity& identity, std::span<const std::uint8_t> descriptor);

// The reply to one event from the kernel, or nullopt for events that take none. A get-report
// answers replyLength bytes (the reply report's length); a refused or failed transfer, or one of
// another report type than feature, is answered with EIO. faults change how get-reports are
// answered (shorter, EIO, or not at all).
std::optional<uhid_event> Answer(const uhid_event& event, FeatureTarget& target, int replyLength,
                                 const ReplyFaults& faults = {});

// One uhid device, destroyed (UHID_DESTROY, then the file closed) when dropped.
class UhidDevice {
  public:
    // Opens uhidPath and creates the device; nullopt with a message in error on failure.
    static std::optional<UhidDevice> Create(const char* uhidPath, const DeviceIdentity& identity,
                                            std::span<const std::uint8_t> descriptor,
                                            std::string& error);
    UhidDevice(UhidDevice&& other) noexcept = default;
    UhidDevice& operator=(UhidDevice&&) = delete;
    UhidDevice(const UhidDevice&) = delete;
    UhidDevice& operator=(const UhidDevice&) = delete;
    ~UhidDevice();

    int fd() const { return fd_.get(); }
    // Reads one event and writes its reply; false when the device file fails.
    bool ServeOne(FeatureTarget& target, int replyLength, const ReplyFaults& faults = {});

  private:
    explicit UhidDevice(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Answers the device's events until stopFd (a StopSignals descriptor) becomes readable (true),
// or the device file fails (false, with the reason in error).
bool Serve(UhidDevice& device, FeatureTarget& target, int replyLength, const ReplyFaults& faults,
           int stopFd, std::string& error);

}  // namespace tokendev::emulator
