// SPDX-License-Identifier: MIT
// The host's end of a USB/IP stream in tests: blocking writes of whole messages, and whole
// requests read back through the device's own decoder.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>

#include "usbip_wire.h"

namespace tokendev::emulator::usbip {

// Writes all of bytes (retrying short writes and EINTR); false when the socket fails.
inline bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that went away is a failed write, not a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// The next whole request on a blocking stream, read through decoder; nullopt when the stream
// ends or breaks, or carries a header no host sends.
inline std::optional<Request> ReadRequest(int fd, RequestDecoder& decoder) {
    for (;;) {
        Request request;
        switch (decoder.Next(request)) {
            case RequestDecoder::Result::kRequest:
                return request;
            case RequestDecoder::Result::kMalformed:
                return std::nullopt;
            case RequestDecoder::Result::kNeedMore:
                break;
        }
        std::array<std::uint8_t, 512> buffer;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        decoder.Feed(std::span(buffer).first(static_cast<std::size_t>(got)));
    }
}

}  // namespace tokendev::emulator::usbip
