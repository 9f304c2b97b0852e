// SPDX-License-Identifier: MIT
#include "usbip_device.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace tokendev::emulator {
namespace {

// Standard requests (USB 2.0 chapter 9) and HID class requests (HID 1.11 section 7.2).
constexpr std::uint8_t kGetStatus = 0x00;
constexpr std::uint8_t kClearFeature = 0x01;
constexpr std::uint8_t kSetFeature = 0x03;
constexpr std::uint8_t kSetAddress = 0x05;
constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kGetConfiguration = 0x08;
constexpr std::uint8_t kSetConfiguration = 0x09;
constexpr std::uint8_t kGetInterface = 0x0A;
constexpr std::uint8_t kSetInterface = 0x0B;
// The HID class request codes reuse the values of standard ones (GET_REPORT equals CLEAR_FEATURE).
// Control tells them apart by the type bits of bmRequestType before Standard or Class looks at the
// code.
constexpr std::uint8_t kHidGetReport = 0x01;
constexpr std::uint8_t kHidGetIdle = 0x02;
constexpr std::uint8_t kHidGetProtocol = 0x03;
constexpr std::uint8_t kHidSetReport = 0x09;
constexpr std::uint8_t kHidSetIdle = 0x0A;
constexpr std::uint8_t kHidSetProtocol = 0x0B;

constexpr std::uint8_t kDeviceType = 0x01;
constexpr std::uint8_t kConfigurationType = 0x02;
constexpr std::uint8_t kStringType = 0x03;
constexpr std::uint8_t kHidType = 0x21;
constexpr std::uint8_t kReportType = 0x22;
// Compared with the high byte of wValue in GET_REPORT and SET_REPORT; the low byte is the report
// number.
constexpr std::uint8_t kFeatureReport = 0x03;

// Bits 5 and 6 of bmRequestType: 0x00 is standard and 0x20 is class; any other value (vendor,
// reserved) is stalled by Control.
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kStandard = 0x00;
constexpr std::uint8_t kClass = 0x20;

// The string indexes the device descriptor points at; StringDescriptor answers only these and
// index 0.
constexpr std::uint8_t kManufacturerString = 1;
constexpr std::uint8_t kProductString = 2;
constexpr std::uint8_t kSerialString = 3;
constexpr const char* kManufacturer = "tokendev";

// Lo and Hi split a value into the little-endian byte pair USB descriptors use: 0x0111 gives 0x11,
// then 0x01.
std::uint8_t Lo(std::size_t value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}
std::uint8_t Hi(std::size_t value) {
    return static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// A 9-byte HID descriptor: bcdHID, no country code, and one class descriptor, the report
// descriptor, with its length. It repeats the HID part of ConfigurationDescriptor byte for byte.
std::vector<std::uint8_t> HidDescriptor(std::size_t reportDescriptorSize) {
    return {9,    kHidType,    Lo(kHidVersion),          Hi(kHidVersion),
            0x00,  // no country code
            1,    kReportType, Lo(reportDescriptorSize), Hi(reportDescriptorSize)};
}

}  // namespace

UsbTokenDevice::UsbTokenDevice(FeatureTarget& target, const DeviceIdentity& identity,
                               std::vector<std::uint8_t> reportDescriptor, int replyLength,
                               ReplyFaults faults)
    : target_(target),
      identity_(identity),
      reportDescriptor_(std::move(reportDescriptor)),
      replyLength_(replyLength),
      faults_(faults) {}

// The serial string index is 0 when uniq is empty, so the host is told there is no serial.
// StringDescriptor(3) then returns nothing and the request stalls.
std::vector<std::uint8_t> UsbTokenDevice::DeviceDescriptor() const {
    return {18,
            kDeviceType,
            0x00,
            0x02,  // bcdUSB 2.00
            0x00,
            0x00,
            0x00,  // class, subclass and protocol are the interface's
            64,    // bMaxPacketSize0
            Lo(identity_.vendor),
            Hi(identity_.vendor),
            Lo(identity_.product),
            Hi(identity_.product),
            0x00,
            0x01,  // bcdDevice 1.00
            kManufacturerString,
            kProductString,
            identity_.uniq.empty() ? std::uint8_t{0} : kSerialString,
            1};  // one configuration
}

// kTotal is 34 (configuration 9, interface 9, HID 9, endpoint 7), the wTotalLength a host reads
// from the first 9 bytes before asking for all of them. The report descriptor size is read from
// reportDescriptor_ on each call.
std::vector<std::uint8_t> UsbTokenDevice::ConfigurationDescriptor() const {
    const std::size_t reportSize = reportDescriptor_.size();
    constexpr std::size_t kTotal = 9 + 9 + 9 + 7;
    // Configuration, interface, HID and endpoint in one initializer, which GCC's bounds checker
    // follows (a vector built by inserts trips a false -Warray-bounds at -O3).
    // clang-format off
    return {
        9, kConfigurationType, Lo(kTotal), Hi(kTotal),
        1, 1,                   // one interface, configuration value 1
        0, 0x80, 50,            // no string, bus powered, 100 mA
        9, 0x04, 0, 0, 1,       // interface 0, alternate 0, one endpoint
        0x03, 0x00, 0x00, 0,    // HID, no boot subclass, no protocol, no string
        9, kHidType, Lo(kHidVersion), Hi(kHidVersion), 0x00,  // no country code
        1, kReportType, Lo(reportSize), Hi(reportSize),
        7, 0x05, kInterruptInEndpoint, 0x03,  // interrupt IN
        64, 0x00, 10,           // 64-byte packets, polled every 10 ms
    };
    // clang-format on
}

// Index 0 is the language list, not a string. Any other index gives an empty vector, which
// Standard turns into a stall.
std::vector<std::uint8_t> UsbTokenDevice::StringDescriptor(std::uint8_t index) const {
    if (index == 0)
        return {4, kStringType, 0x09, 0x04};  // English (United States)
    std::string text;
    switch (index) {
        case kManufacturerString:
            text = kManufacturer;
            break;
        // With the default name "tokendev token-emulator", the product string becomes
        // "token-emulator". usbhid's "manufacturer product" then rebuilds "tokendev
        // token-emulator", the name the uhid device carries.
        case kProductString:
            // usbhid names the device "manufacturer product": keep the name uhid gives it.
            text = identity_.name;
            if (text.starts_with(std::string(kManufacturer) + " "))
                text.erase(0, std::string_view(kManufacturer).size() + 1);
            break;
        case kSerialString:
            if (identity_.uniq.empty())
                return {};
            text = identity_.uniq;
            break;
        default:
            return {};
    }
    // UTF-16LE of the text's bytes (the names here are ASCII); a descriptor holds at most 126
    // characters.
    text.resize(std::min<std::size_t>(text.size(), 126));
    // bLength counts the 2-byte header plus two bytes per character: "abc" gives {8, 3, 'a', 0,
    // 'b', 0, 'c', 0}. The 126-character cap keeps it at most 254, so it fits in one byte.
    std::vector<std::uint8_t> descriptor = {Lo(2 + 2 * text.size()), kStringType};
    for (const char c : text) {
        descriptor.push_back(static_cast<std::uint8_t>(c));
        descriptor.push_back(0);
    }
    return descriptor;
}

// Each request produces at most one reply. An unlink answers at once. A submit either answers now
// with RET_SUBMIT or is remembered in pending_ and answered with nothing, to stay there until an
// unlink names its seqnum.
std::vector<std::uint8_t> UsbTokenDevice::Handle(const usbip::Request& request) {
    if (request.command == usbip::kCmdUnlink) {
        // Still pending: cancelled now. Otherwise its RET_SUBMIT has gone out already.
        const bool cancelled = pending_.erase(request.unlink.victim) > 0;
        const auto header =
            usbip::EncodeRetUnlink(request.unlink.seqnum, cancelled ? kUnlinked : 0);
        return {header.begin(), header.end()};
    }
    const usbip::Submit& submit = request.submit;
    std::optional<Completion> done;
    // Endpoint 0 is control. The interrupt IN endpoint is matched by its number, with the
    // direction bit masked off the address, and only for IN. Every other endpoint or direction
    // stalls.
    if (submit.endpoint == 0) {
        done = Control(submit);
    } else if (submit.endpoint == (kInterruptInEndpoint & 0x0F) &&
               submit.direction == usbip::kDirIn) {
        // These submits never complete, so each stays in pending_. pendingCount() therefore grows
        // with them until they are unlinked.
        done = std::nullopt;  // nothing to report, ever
    } else {
        done = Stalled();
    }
    if (!done) {
        pending_.insert(submit.seqnum);
        return {};
    }
    // Never more IN data than the host has room for.
    if (done->data.size() > submit.transferLength)
        done->data.resize(submit.transferLength);
    // An IN submit reports how much data it returns; an OUT submit reports how much of the host's
    // data was taken. Only IN replies carry data after the header.
    const std::uint32_t actual = submit.direction == usbip::kDirIn
                                     ? static_cast<std::uint32_t>(done->data.size())
                                     : done->outLength;
    const auto header = usbip::EncodeRetSubmit(submit.seqnum, done->status, actual);
    std::vector<std::uint8_t> reply(header.begin(), header.end());
    if (submit.direction == usbip::kDirIn)
        reply.insert(reply.end(), done->data.begin(), done->data.end());
    return reply;
}

// The type bits of bmRequestType choose between the standard and the HID class handlers; vendor
// and reserved types stall.
std::optional<UsbTokenDevice::Completion> UsbTokenDevice::Control(const usbip::Submit& submit) {
    switch (submit.setup.requestType & kTypeMask) {
        case kStandard:
            return Standard(submit.setup);
        case kClass:
            return Class(submit);
        default:
            return Stalled();
    }
}

// Standard requests always complete here, with data, with none (an empty Completion), or with a
// stall; none is left pending.
UsbTokenDevice::Completion UsbTokenDevice::Standard(const usbip::Setup& setup) {
    const Completion stall = Stalled();
    switch (setup.request) {
        case kGetDescriptor: {
            const auto type = static_cast<std::uint8_t>(setup.value >> 8);
            const auto index = static_cast<std::uint8_t>(setup.value & 0xFF);
            std::vector<std::uint8_t> descriptor;
            switch (type) {
                case kDeviceType:
                    descriptor = DeviceDescriptor();
                    break;
                case kConfigurationType:
                    // Only configuration 0 exists; any other index leaves the descriptor empty,
                    // which stalls.
                    descriptor = index == 0 ? ConfigurationDescriptor() : descriptor;
                    break;
                case kStringType:
                    descriptor = StringDescriptor(index);
                    break;
                case kHidType:
                    descriptor = HidDescriptor(reportDescriptor_.size());
                    break;
                case kReportType:
                    descriptor = reportDescriptor_;
                    break;
                default:  // the device qualifier and others: a full-speed-only device has none
                    break;
            }
            if (descriptor.empty())
                return stall;
            // The reply is cut to the host's wLength: a request for 9 bytes of the configuration
            // gets just its first 9.
            descriptor.resize(std::min<std::size_t>(descriptor.size(), setup.length));
            return Sent(std::move(descriptor));
        }
        case kGetStatus:
            return Sent({0, 0});
        case kGetConfiguration:
            return Sent({configuration_});
        case kGetInterface:
            return Sent({0});
        case kSetConfiguration:
            // Only configuration values 0 (unconfigured) and 1 are accepted. GetConfiguration then
            // reports the value stored here.
            if (setup.value > 1)
                return stall;
            configuration_ = static_cast<std::uint8_t>(setup.value);
            return {};
        case kSetInterface:
            return setup.value == 0 ? Completion{} : stall;
        case kSetAddress:  // vhci_hcd answers it itself; taken all the same
        case kClearFeature:
        case kSetFeature:
            return {};
        default:
            return stall;
    }
}

// wValue holds the report type in its high byte and the report number in its low byte: 0x0302 is
// feature report 2. Completion{} is spelled out because a bare {} here would be an empty optional,
// which leaves the transfer pending.
std::optional<UsbTokenDevice::Completion> UsbTokenDevice::Class(const usbip::Submit& submit) {
    const usbip::Setup& setup = submit.setup;
    const Completion stall = Stalled();
    const auto reportType = static_cast<std::uint8_t>(setup.value >> 8);
    const auto reportNumber = static_cast<std::uint8_t>(setup.value & 0xFF);
    switch (setup.request) {
        case kHidSetReport: {
            if (reportType != kFeatureReport || submit.direction != usbip::kDirOut)
                return stall;
            // The length passed on is the smaller of the data that arrived and wLength, and Taken
            // reports exactly that many bytes as taken.
            const std::size_t length = std::min<std::size_t>(submit.data.size(), setup.length);
            if (!target_.SetFeature(std::span(submit.data.data(), length)))
                return stall;
            return Taken(length);
        }
        case kHidGetReport: {
            if (reportType != kFeatureReport || submit.direction != usbip::kDirIn)
                return stall;
            // noAnswer leaves the fetch pending, so it counts toward the connection's
            // pendingTransfers until the host unlinks it.
            if (faults_.noAnswer)
                return std::nullopt;
            if (faults_.stall)
                return stall;
            // The firmware sees a replyLength_-byte buffer with the requested report number in
            // byte 0, as on the uhid path.
            std::vector<std::uint8_t> report(static_cast<std::size_t>(replyLength_), 0);
            report[0] = reportNumber;
            if (!target_.GetFeature(report))
                return stall;
            // The reply is the smallest of the buffer, the host's wLength and shortReply
            // (replyLength_ if unset). With replyLength_ 65 and wLength 64, 64 bytes go back.
            const std::size_t length = std::min<std::size_t>(
                {report.size(), setup.length,
                 static_cast<std::size_t>(faults_.shortReply.value_or(replyLength_))});
            report.resize(length);
            return Sent(std::move(report));
        }
        case kHidSetIdle:
        case kHidSetProtocol:
            return Completion{};
        case kHidGetIdle:
            return Sent({0});
        case kHidGetProtocol:
            // 1 is the report protocol; SET_PROTOCOL is taken without changing it.
            return Sent({1});  // report protocol
        default:
            return stall;
    }
}

}  // namespace tokendev::emulator
