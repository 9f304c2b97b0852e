// SPDX-License-Identifier: MIT
// Ways for the emulated token to misbehave when the host fetches a reply (GET_REPORT of a feature
// report), so that the host's failure paths meet the same faults a real token can show.
#pragma once

#include <optional>

namespace tokendev::emulator {

struct ReplyFaults {
    // Answer every fetch with this many bytes (at most the reply report's length) instead of the
    // whole report.
    std::optional<int> shortReply;
    // Fail every fetch: a STALL on the USB wire, an error reply through uhid.
    bool stall = false;
    // Never answer a fetch: the host's own timeout ends it.
    bool noAnswer = false;
};

}  // namespace tokendev::emulator
