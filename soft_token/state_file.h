// SPDX-License-Identifier: MIT
// The virtual token's state file: a small human-readable text file holding one token's memory,
// passwords, version, identity, aux byte, report length, fault settings, pending reply and
// counters, so that a token persists across processes like a real token's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "token_model.h"

namespace tokendev::soft_token {

// Far above any well-formed file (about 8 KiB); a larger file is corrupt and is not read whole.
inline constexpr std::size_t kMaxStateFileBytes = 64 * 1024;

// Parses a state file's text; nullopt when it is malformed in any way.
std::optional<TokenState> ParseState(std::string_view text);

// Formats a state so that ParseState gives it back unchanged.
std::string FormatState(const TokenState& state);

// One token kept in a state file. Every feature-report transfer is atomic on the file: it locks
// the file against other processes, loads the token, applies the transfer and saves it (a new
// file renamed into place, so a crash never leaves a half-written state; owner and mode kept).
// A missing file is an absent token, as is a corrupt or unreadable one or one that a running
// token-emulator owns: every call fails and the file is neither created nor overwritten.
class StateFileToken {
  public:
    explicit StateFileToken(std::string path) : path_(std::move(path)) {}

    // The token's report length; nullopt when the token is absent (see above).
    std::optional<int> ReportLength() const;
    // One set-feature transfer, as TokenModel::SetFeature; false also when the file fails.
    bool SetFeature(std::span<const std::uint8_t> report) const;
    // One get-feature transfer, as TokenModel::GetFeature; false also when the file fails.
    bool GetFeature(std::span<std::uint8_t> report) const;

    // Reads the whole state; nullopt when the token is absent.
    std::optional<TokenState> Load() const;
    // Replaces the state atomically, or creates the file holding it (mode 0600) when it is
    // missing; false on failure, and when a running token-emulator owns the file.
    bool Store(const TokenState& state) const;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace tokendev::soft_token
