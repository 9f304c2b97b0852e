// SPDX-License-Identifier: MIT
// Text from a peer, made safe for the operator's log: printable ASCII stays, a backslash is
// doubled, and every other byte (newline, ESC, BEL, the C1 controls of UTF-8 terminals, any byte
// above 0x7E) becomes \xHH. A newline then cannot start a forged line, and nothing reaches the
// operator's terminal as a control sequence.
#pragma once

#include <string>
#include <string_view>

namespace tokendev::emulator {

std::string EscapedForLog(std::string_view text);

}  // namespace tokendev::emulator
