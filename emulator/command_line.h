// SPDX-License-Identifier: MIT
// token-emulator's command line: its options, the usage text, and the messages and exit codes of
// a command line it refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/token_identity.h"
#include "reply_faults.h"
#include "usbip_server.h"

namespace tokendev::emulator {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

extern const std::string_view kUsage;

struct Options {
    std::optional<std::string> stateFile;
    std::string uniq;
    std::optional<int> replyLength;
    std::uint16_t vendor = kTokenVendorId;
    std::uint16_t product = kTokenProductId;
    bool usbip = false;
    std::optional<ListenAddress> listen;
    ReplyFaults faults;
};

// The program ends at once: its exit code and what it prints on stdout and stderr.
struct Exit {
    int code = 0;
    std::string out;
    std::string err;
};

// The options of the arguments after the program's name, or the Exit for --help and for a usage
// error.
std::variant<Options, Exit> ParseCommandLine(std::span<const std::string_view> args);

// The reply report's length for a token whose reports are reportLength bytes long, or the usage
// error of a --reply-length or --short-reply that does not fit it.
std::variant<int, Exit> ReplyLengthFor(const Options& options, int reportLength);

}  // namespace tokendev::emulator
