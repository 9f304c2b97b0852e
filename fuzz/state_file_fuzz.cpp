// SPDX-License-Identifier: MIT
// Virtual-token state files: the parser takes any text without reading outside it, and whatever
// it accepts formats back into a text that parses to the same token. A token loaded from an
// accepted file then takes one command and one fetch of its own report length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/token_protocol.h"
#include "state_file.h"
#include "token_model.h"

namespace {
void Require(bool condition) {
    if (!condition)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tokendev::soft_token;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto state = ParseState(text);
    if (!state)
        return 0;

    const std::string formatted = FormatState(*state);
    const auto again = ParseState(formatted);
    Require(again.has_value());
    Require(*again == *state);
    Require(FormatState(*again) == formatted);

    // The token as loaded answers a read of byte 0 with a report as long as it says it is.
    TokenModel model(*state);
    std::vector<std::uint8_t> command(static_cast<std::size_t>(state->reportLength), 0);
    command[0] = tokendev::protocol::kCommandReport;
    if (command.size() > tokendev::protocol::kCodeAt)
        command[tokendev::protocol::kCodeAt] = tokendev::protocol::kReadByte;
    model.SetFeature(command);
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(state->reportLength), 0);
    reply[0] = tokendev::protocol::kReplyReport;
    model.GetFeature(reply);
    return 0;
}
