// SPDX-License-Identifier: MIT
#include "uhid_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "serve_loop.h"

namespace tokendev::emulator {
namespace {

// Copies at most N - 1 bytes of text and always writes a terminating NUL, so the field stays a C
// string: with N = 8, "abcdefghij" becomes "abcdefg" followed by NUL.
template <std::size_t N>
void CopyText(std::uint8_t (&field)[N], const std::string& text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = 0;
}

// Counts only a write of the whole event as success and retries only when interrupted (EINTR); a
// short write or any other error returns false.
bool WriteEvent(int fd, const uhid_event& event) {
    for (;;) {
        const ssize_t written = ::write(fd, &event, sizeof event);
        if (written == static_cast<ssize_t>(sizeof event))
            return true;
        if (written < 0 && errno == EINTR)
            continue;
        return false;
    }
}

}  // namespace

// The event is zero-initialised, so every field not set here, and the unused tail of rd_data,
// stays zero.
uhid_event CreateRequest(const DeviceIdentity& identity, std::span<const std::uint8_t> descriptor) {
    uhid_event event{};
    event.type = UHID_CREATE2;
    auto& create = event.u.create2;
    CopyText(create.name, identity.name);
    CopyText(create.phys, identity.phys);
    CopyText(create.uniq, identity.uniq);
    // A descriptor longer than rd_data is cut to fit, and rd_size always matches the number of
    // bytes actually copied.
    const std::size_t size = std::min(descriptor.size(), sizeof create.rd_data);
    std::memcpy(create.rd_data, descriptor.data(), size);
    create.rd_size = static_cast<std::uint16_t>(size);
    create.bus = BUS_USB;
    create.vendor = identity.vendor;
    create.product = identity.product;
    // bcdHID, as the USB token's HID descriptor gives it (the kernel shows it as "HID v1.11").
    create.version = kHidVersion;
    return event;
}

// A get-report reply starts with err = EIO and keeps it unless the request is a feature report,
// stall is not set and GetFeature succeeds. Only then are data and size filled in. A set-report
// reply carries no data, only err.
std::optional<uhid_event> Answer(const uhid_event& event, FeatureTarget& target, int replyLength,
                                 const ReplyFaults& faults) {
    uhid_event reply{};
    switch (event.type) {
        case UHID_GET_REPORT: {
            const auto& request = event.u.get_report;
            // noAnswer drops only feature get-reports; get-reports of other types are still
            // answered, with EIO.
            if (faults.noAnswer && request.rtype == UHID_FEATURE_REPORT)
                return std::nullopt;
            auto& answer = reply.u.get_report_reply;
            reply.type = UHID_GET_REPORT_REPLY;
            answer.id = request.id;
            answer.err = EIO;
            // The clamp keeps the buffer at least one byte long, so buffer[0] can always hold the
            // report number: a replyLength of 0 gives a 1-byte buffer.
            const auto length =
                static_cast<std::size_t>(std::clamp(replyLength, 1, int{UHID_DATA_MAX}));
            std::vector<std::uint8_t> buffer(length, 0);
            buffer[0] = request.rnum;
            if (request.rtype == UHID_FEATURE_REPORT && !faults.stall &&
                target.GetFeature(buffer)) {
                // With replyLength 65 and shortReply 10, 10 bytes go back with err 0. A negative
                // shortReply gives a size of 0, still with err 0.
                const std::size_t size = std::min(
                    length,
                    static_cast<std::size_t>(std::max(faults.shortReply.value_or(replyLength), 0)));
                answer.err = 0;
                answer.size = static_cast<std::uint16_t>(size);
                std::memcpy(answer.data, buffer.data(), size);
            }
            return reply;
        }
        case UHID_SET_REPORT: {
            const auto& request = event.u.set_report;
            auto& answer = reply.u.set_report_reply;
            reply.type = UHID_SET_REPORT_REPLY;
            answer.id = request.id;
            // request.size is bounded by UHID_DATA_MAX so the span never reaches past the event's
            // data array.
            const std::size_t size = std::min<std::size_t>(request.size, UHID_DATA_MAX);
            const bool taken = request.rtype == UHID_FEATURE_REPORT &&
                               target.SetFeature(std::span(request.data, size));
            answer.err = taken ? 0 : EIO;
            return reply;
        }
        default:  // start, stop, open, close and output reports need no answer
            return std::nullopt;
    }
}

// The device is returned by moving it into the optional, which takes over the descriptor.
std::optional<UhidDevice> UhidDevice::Create(const char* uhidPath, const DeviceIdentity& identity,
                                             std::span<const std::uint8_t> descriptor,
                                             std::string& error) {
    UniqueFd fd(::open(uhidPath, O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        error = std::string("cannot open ") + uhidPath + ": " + std::strerror(errno);
        return std::nullopt;
    }
    UhidDevice device(std::move(fd));
    if (!WriteEvent(device.fd(), CreateRequest(identity, descriptor))) {
        error = std::string("cannot create the uhid device: ") + std::strerror(errno);
        return std::nullopt;
    }
    return device;
}

// A device whose descriptor is negative has nothing to destroy and writes nothing. The result of
// the destroy write is ignored.
UhidDevice::~UhidDevice() {
    if (fd_.get() < 0)
        return;
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    WriteEvent(fd_.get(), destroy);  // closing the file would destroy it too
}

// An interrupted read is retried. End of file (0) or a read error returns false. An event that
// takes no reply counts as served.
bool UhidDevice::ServeOne(FeatureTarget& target, int replyLength, const ReplyFaults& faults) {
    uhid_event event{};
    ssize_t got = 0;
    do {
        got = ::read(fd_.get(), &event, sizeof event);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return false;
    const auto reply = Answer(event, target, replyLength, faults);
    return !reply || WriteEvent(fd_.get(), *reply);
}

// ServeUntilStopped calls the lambda on each wake of the device descriptor: kGone fails at once,
// otherwise one event is served and kMore asks for the next.
bool Serve(UhidDevice& device, FeatureTarget& target, int replyLength, const ReplyFaults& faults,
           int stopFd, std::string& error) {
    return ServeUntilStopped(device.fd(), stopFd, error, [&](Wake wake) {
        if (wake == Wake::kGone) {
            error = "the uhid device failed";
            return Served::kFailed;
        }
        if (!device.ServeOne(target, replyLength, faults)) {
            error = std::string("uhid: ") + std::strerror(errno);
            return Served::kFailed;
        }
        return Served::kMore;
    });
}

}  // namespace tokendev::emulator
