// SPDX-License-Identifier: MIT
// Choosing the token a command works on, and what the three queries tell about it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tokendev/tokendev.h>
#include <nlohmann/json.hpp>

#include "context.h"

namespace tokenctl {

struct TokenIdentity {
    std::uint32_t first = 0;
    std::uint32_t second = 0;

    bool operator==(const TokenIdentity&) const = default;
};

// "544B0001 00000001".
std::string IdentityText(const TokenIdentity& identity);
// {"first": "544B0001", "second": "00000001"}, or null when unknown.
Json IdentityJson(const std::optional<TokenIdentity>& identity);
// The token's identity, or nullopt when it does not answer the query.
std::optional<TokenIdentity> QueryIdentity(const std::string& path);

struct SelectedDevice {
    std::optional<long> index;  // absent when the token was named by --path
    std::string path;
    std::optional<TokenIdentity> identity;  // known when the token was chosen by it
};

// The token named by --path (which must be one of the attached tokens), by --id, or at --index;
// with none of them, the only attached token. The path is resolved once, so every command of a
// run reaches the same token. Before any password is asked for or sent: CliError(kNoToken) when
// there is no such token; kSeveralTokens (a PartialResultError listing them) when none was named
// and several are attached, or when several have the identity --id names.
SelectedDevice SelectDevice(const GlobalOptions& options);

// The paths of every attached token, in listing order.
std::vector<std::string> ListDevicePaths();

struct TokenInfo {
    std::optional<int> version;
    std::optional<std::uint32_t> idFirst;
    std::optional<std::uint32_t> idSecond;
    std::optional<int> aux;
    StatusCode failure = StatusOk;  // the first query that failed, if any
    std::string failedQuery;
    std::string reason;  // why the token does not answer, for the user (the error's message)
};

// Runs the three queries, stopping at the first that fails. A token that does not answer gets a
// reason; on POSIX systems a device node that the user may not open is named as such, with the
// udev rule that grants access.
TokenInfo QueryTokenInfo(const std::string& path);
// The version and identity queries alone, the same way: for a listing that shows no aux byte
// (init --all), one public call per token fewer.
TokenInfo QueryVersionAndIdentity(const std::string& path);

// "544B0001" for 0x544B0001.
std::string Hex32(std::uint32_t value);

// The JSON and text forms of a token's identity fields.
Json TokenInfoJson(const TokenInfo& info);

// What to do when the user may not open a token's device node: the udev rule the project ships.
inline constexpr char kUdevHint[] =
    "install the udev rule udev/70-tokendev.rules into /etc/udev/rules.d/ "
    "(it tags KERNEL==\"hidraw*\", SUBSYSTEM==\"hidraw\", KERNELS==\"????:3689:8762.*\" with "
    "TAG+=\"uaccess\"), then run 'sudo udevadm control --reload && sudo udevadm trigger "
    "--subsystem-match=hidraw'";

}  // namespace tokenctl
