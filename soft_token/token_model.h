// SPDX-License-Identifier: MIT
// A software token: the firmware side of the 0x3689:0x8762 token's feature-report protocol.
//
// It knows nothing of how reports reach it. The virtual token backend, the test bus and the uhid
// emulator all put one of these behind their own transport.
//
// Password rule (ours to choose, and what a real token plausibly does):
//   - single-byte and block reads of the user memory accept the read password or the write
//     password;
//   - single-byte and block writes need the write password;
//   - the password fields (byte area 496..511) are never readable; they are written with the
//     single-byte write, authorised by the write password as it stands when the write arrives, so a
//     byte written into the write-password field counts from the next command on;
//   - the reset carries no password: it sets the write password to the reset write password
//     (5B3E9C21 5B3E9C21 unless configured otherwise) and keeps memory and read password.
//
// Memory: the byte area is 512 bytes (0..495 user, 496..503 read password, 504..511 write
// password). The block area is 2048 addresses: block addresses 0..495 are the same bytes as the
// byte area's user area; block addresses 496..2047 are a store of their own that never aliases the
// password fields.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/token_protocol.h"

namespace tokendev::soft_token {

// The memory the protocol addresses, under the names the token's users know.
using protocol::kBlockAreaSize;
using protocol::kBlockReadEnd;
using protocol::kByteAreaSize;
using protocol::kReadPasswordField;
using protocol::kUserAreaSize;
using protocol::kWritePasswordField;

// FeatureReportByteLength, the report number included: at most the library's report buffer, at
// least what the longest exchange needs.
inline constexpr int kMaxReportLength = 512;
inline constexpr int kDefaultReportLength = 65;
inline constexpr int kMinReportLength = protocol::kShortestReportLength;

using Password = std::array<std::uint8_t, 8>;
inline constexpr Password kResetWritePassword = {0x5B, 0x3E, 0x9C, 0x21, 0x5B, 0x3E, 0x9C, 0x21};

// Misbehaviour on request, so that callers' failure paths can be exercised.
struct Faults {
    bool refuseBlock = false;  // refuse every block read and write (0x12, 0x13)
    bool refuseReset = false;  // refuse the reset (0x20)
    // Refuse the k-th write command (0x11 or 0x13) counted from 1 over the token's life; 0 = never.
    std::uint32_t refuseWriteAt = 0;
    // Act on the k-th command counted from 1, then fail the fetch of its reply; 0 = never.
    std::uint32_t loseReplyAt = 0;

    bool operator==(const Faults&) const = default;
};

struct TokenState {
    int version = 9;  // 0..255
    std::uint32_t idFirst = 0x544B0001;
    std::uint32_t idSecond = 0x00000001;
    std::uint8_t aux = 0;
    int reportLength = kDefaultReportLength;  // FeatureReportByteLength, report number included
    std::array<std::uint8_t, kByteAreaSize> byteArea = DefaultByteArea();
    std::array<std::uint8_t, kBlockAreaSize - kUserAreaSize> blockOnly{};  // block 496..2047
    Password resetWritePassword = kResetWritePassword;
    Faults faults;

    // The reply to the last command, fetched by every following get-report until the next command.
    std::array<std::uint8_t, kMaxReportLength> reply{};
    bool replyLost = false;  // the next fetch fails once

    // Counters over the token's life.
    std::uint32_t commandCount = 0;
    std::uint32_t writeCount = 0;
    std::array<std::uint32_t, 256> commandsByCode{};

    static std::array<std::uint8_t, kByteAreaSize> DefaultByteArea();
    Password ReadPassword() const;
    Password WritePassword() const;
    bool operator==(const TokenState&) const = default;
};

class TokenModel {
  public:
    TokenModel() = default;
    explicit TokenModel(const TokenState& state) : state_(state) {}

    // Takes one set-feature transfer (report[0] = report number). Command reports are number 2;
    // the token refuses other numbers, so the transfer fails (returns false).
    bool SetFeature(std::span<const std::uint8_t> report);
    // Answers one get-feature transfer (report[0] = requested number on entry): the reply to the
    // last command from byte 0 on, cut to the buffer. Only report number 1 is answered.
    bool GetFeature(std::span<std::uint8_t> report);

    const TokenState& state() const { return state_; }
    TokenState& state() { return state_; }

  private:
    void Execute(std::span<const std::uint8_t> frame);
    TokenState state_;
};

}  // namespace tokendev::soft_token
