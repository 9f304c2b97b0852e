// SPDX-License-Identifier: MIT
// Text formatting for messages, in the shape the handlers use: Format("%d", 42) gives "42".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tokendev::ui {

// Replaces each "%d" in pattern by the decimal digits of value (a '-' first if negative) and each
// "%%" by '%'; everything else is copied unchanged.
std::string Format(std::string_view pattern, std::int32_t value);

}  // namespace tokendev::ui
