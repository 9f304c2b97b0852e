// SPDX-License-Identifier: MIT
// Windows: opening a HID interface costs no sleep of the driver's, so nothing is kept open.
#include "kept_tokens.h"

namespace tokenctl {

KeptTokens::KeptTokens() = default;
KeptTokens::~KeptTokens() = default;

std::size_t KeptTokens::size() const {
    return 0;
}

void KeepTokenOpen(const std::string&) {}

void ReleaseToken(const std::string&) {}

}  // namespace tokenctl
