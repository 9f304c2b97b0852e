// SPDX-License-Identifier: MIT
#include "token_selection.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "arguments.h"
#include "exit_codes.h"
#include "kept_tokens.h"
#include "status_text.h"
#include "wait_notice.h"

namespace tokenctl {
namespace {

// More tokens than any machine holds; ends the walk should a backend misbehave.
constexpr int kMaxTokens = 1024;

// Why a path that the library found does not answer, in words the user can act on.
std::string ExplainUnanswered(const std::string& path, StatusCode status) {
    if (status == StatusNoDevice && !path.empty() && path[0] == '/' &&
        ::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), R_OK | W_OK) != 0) {
        const int error = errno;
        std::string reason = std::string("cannot open ") + path + ": " + std::strerror(error);
        if ((error == EACCES || error == EPERM) && path.rfind("/dev/", 0) == 0) {
            reason += std::string("; ") + kUdevHint;
        }
        return reason;
    }
    if (status == StatusSendFailed) {
        // For a query the library gives this code also when the reply never came.
        return "the token does not answer: " + StatusLabel(status) +
               ": no reply came, or the command did not reach the token";
    }
    return "the token does not answer: " + StatusLabel(status) + ": " + StatusMeaning(status);
}

// Windows device paths do not depend on letter case.
bool SamePath(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
#else
    return a == b;
#endif
}

}  // namespace

std::string Hex32(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

std::string IdentityText(const TokenIdentity& identity) {
    return Hex32(identity.first) + " " + Hex32(identity.second);
}

Json IdentityJson(const std::optional<TokenIdentity>& identity) {
    if (!identity) {
        return nullptr;
    }
    return {{"first", Hex32(identity->first)}, {"second", Hex32(identity->second)}};
}

std::optional<TokenIdentity> QueryIdentity(const std::string& path) {
    KeepTokenOpen(path);
    TokenIdentity identity;
    if (QueryDeviceId(&identity.first, &identity.second, path.c_str()) != StatusOk) {
        return std::nullopt;
    }
    return identity;
}

namespace {

SelectedDevice ChooseDevice(const GlobalOptions& options) {
    if (options.path) {
        if (options.path->empty() || options.path->size() >= TOKENDEV_PATH_SIZE) {
            throw CliError(ExitCode::kUsage, "--path must hold 1 to " +
                                                 std::to_string(TOKENDEV_PATH_SIZE - 1) + " bytes");
        }
        // Only a path the search gives (a 3689:8762 token) is used, so no password is ever
        // sent to some other device named by mistake.
        const auto paths = ListDevicePaths();
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (SamePath(paths[i], *options.path)) {
                return {std::nullopt, paths[i], std::nullopt};
            }
        }
        throw CliError(
            ExitCode::kNoToken,
            "--path " + *options.path + " is not an attached 3689:8762 token (see 'tokenctl list')",
            StatusNoDevice);
    }
    if (options.id) {
        const auto [first, second] = ParseIdentity(*options.id, "--id");
        const TokenIdentity wanted{first, second};
        const auto paths = ListDevicePaths();
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (QueryIdentity(paths[i]) == wanted) {
                return {static_cast<long>(i), paths[i], wanted};
            }
        }
        throw CliError(ExitCode::kNoToken,
                       "no attached token has the identity " + IdentityText(wanted),
                       StatusNoDevice);
    }
    const long index = options.index.value_or(0);
    std::array<char, TOKENDEV_PATH_SIZE> path{};
    const StatusCode status = LocateDevice(static_cast<std::int32_t>(index), path.data());
    if (status == StatusNoDevice) {
        throw CliError(ExitCode::kNoToken,
                       index == 0 ? std::string("no token found")
                                  : "no token at index " + std::to_string(index),
                       status);
    }
    if (status != StatusOk) {
        throw StatusError("LocateDevice", status);
    }
    path.back() = '\0';
    return {index, std::string(path.data()), std::nullopt};
}

}  // namespace

SelectedDevice SelectDevice(const GlobalOptions& options) {
    SelectedDevice device = ChooseDevice(options);
    KeepTokenOpen(device.path);  // for the rest of the run: usbhid's first-open sleep only once
    NoteTokenPath(device.path);
    return device;
}

std::vector<std::string> ListDevicePaths() {
    std::vector<std::string> paths;
    for (int n = 0; n < kMaxTokens; ++n) {
        std::array<char, TOKENDEV_PATH_SIZE> path{};
        const StatusCode status = LocateDevice(n, path.data());
        if (status == StatusNoDevice) {
            break;
        }
        if (status != StatusOk) {
            throw StatusError("LocateDevice", status);
        }
        path.back() = '\0';
        paths.emplace_back(path.data());
    }
    return paths;
}

TokenInfo QueryTokenInfo(const std::string& path) {
    KeepTokenOpen(path);
    TokenInfo info;
    // A token that fails one query is asked nothing more: a hung one costs one kernel timeout
    // (about 5 s), not one per query.
    const auto note = [&](const char* query, StatusCode status) {
        if (status != StatusOk) {
            info.failure = status;
            info.failedQuery = query;
            info.reason = ExplainUnanswered(path, status);
        }
        return status == StatusOk;
    };
    std::int32_t version = 0;
    if (!note("QueryVersion", QueryVersion(&version, path.c_str()))) {
        return info;
    }
    info.version = version;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    if (!note("QueryDeviceId", QueryDeviceId(&first, &second, path.c_str()))) {
        return info;
    }
    info.idFirst = first;
    info.idSecond = second;
    std::int32_t aux = 0;
    if (note("QueryAuxByte", QueryAuxByte(&aux, path.c_str()))) {
        info.aux = aux;
    }
    return info;
}

Json TokenInfoJson(const TokenInfo& info) {
    Json doc = Json::object();
    doc["version"] = info.version ? Json(*info.version) : Json(nullptr);
    if (info.idFirst && info.idSecond) {
        doc["id"] = {{"first", Hex32(*info.idFirst)}, {"second", Hex32(*info.idSecond)}};
    } else {
        doc["id"] = nullptr;
    }
    doc["aux"] = info.aux ? Json(*info.aux) : Json(nullptr);
    if (info.failure != StatusOk) {
        doc["error"] = {{"query", info.failedQuery},
                        {"status", StatusName(info.failure)},
                        {"code", info.failure},
                        {"reason", info.reason}};
    }
    return doc;
}

}  // namespace tokenctl
