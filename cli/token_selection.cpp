// SPDX-License-Identifier: MIT
#include "token_selection.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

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

// One attached token as a refusal to choose lists it: enough to name it with --index, --id or
// --path.
struct Candidate {
    long index;
    std::string path;
    std::optional<TokenIdentity> identity;
};

// A command that works on one token never guesses which: with several attached (or several of the
// identity asked for) it names them and leaves the choice to the user. Only the identity queries
// have been sent.
[[noreturn]] void RefuseToChoose(const std::vector<Candidate>& candidates,
                                 const std::string& what) {
    std::string table = "INDEX  ID                 PATH\n";
    Json tokens = Json::array();
    for (const Candidate& c : candidates) {
        char row[48];
        std::snprintf(row, sizeof row, "%-5ld  %-17s  ", c.index,
                      c.identity ? IdentityText(*c.identity).c_str() : "-");
        table += row + c.path + "\n";
        tokens.push_back({{"index", c.index}, {"path", c.path}, {"id", IdentityJson(c.identity)}});
    }
    throw PartialResultError(
        CliError(ExitCode::kSeveralTokens,
                 what + "; choose one with --index N, --id \"FIRST SECOND\" or --path PATH "
                        "(nothing was sent to any of them but the identity query)"),
        {{"tokens", tokens}}, table);
}

SelectedDevice ChooseByPath(const std::string& wanted) {
    if (wanted.empty() || wanted.size() >= TOKENDEV_PATH_SIZE) {
        throw CliError(ExitCode::kUsage, "--path must hold 1 to " +
                                             std::to_string(TOKENDEV_PATH_SIZE - 1) + " bytes");
    }
    // Only a path the search gives (a 3689:8762 token) is used, so no password is ever sent to
    // some other device named by mistake.
    for (const auto& path : ListDevicePaths()) {
        if (SamePath(path, wanted)) {
            return {std::nullopt, path, std::nullopt};
        }
    }
    throw CliError(ExitCode::kNoToken,
                   "--path " + wanted + " is not an attached 3689:8762 token (see 'tokenctl list')",
                   StatusNoDevice);
}

SelectedDevice ChooseByIdentity(const std::string& text) {
    const auto [first, second] = ParseIdentity(text, "--id");
    const TokenIdentity wanted{first, second};
    const auto paths = ListDevicePaths();
    std::vector<Candidate> matches;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (QueryIdentity(paths[i]) == wanted) {
            matches.push_back({static_cast<long>(i), paths[i], wanted});
        }
    }
    if (matches.empty()) {
        throw CliError(ExitCode::kNoToken,
                       "no attached token has the identity " + IdentityText(wanted),
                       StatusNoDevice);
    }
    if (matches.size() > 1) {
        RefuseToChoose(matches, std::to_string(matches.size()) +
                                    " attached tokens have the identity " + IdentityText(wanted));
    }
    return {matches[0].index, matches[0].path, wanted};
}

SelectedDevice ChooseByIndex(long index) {
    std::array<char, TOKENDEV_PATH_SIZE> path{};
    const StatusCode status = LocateDevice(static_cast<std::int32_t>(index), path.data());
    if (status == StatusNoDevice) {
        throw CliError(ExitCode::kNoToken, "no token at index " + std::to_string(index), status);
    }
    if (status != StatusOk) {
        throw StatusError("LocateDevice", status);
    }
    path.back() = '\0';
    return {index, std::string(path.data()), std::nullopt};
}

// No token named: the only one attached.
SelectedDevice ChooseTheOnlyToken() {
    const auto paths = ListDevicePaths();
    if (paths.empty()) {
        throw CliError(ExitCode::kNoToken, "no token found", StatusNoDevice);
    }
    if (paths.size() > 1) {
        std::vector<Candidate> attached;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            attached.push_back({static_cast<long>(i), paths[i], QueryIdentity(paths[i])});
        }
        RefuseToChoose(attached,
                       std::to_string(paths.size()) + " tokens are attached and none was chosen");
    }
    return {0, paths[0], std::nullopt};
}

SelectedDevice ChooseDevice(const GlobalOptions& options) {
    if (options.path) {
        return ChooseByPath(*options.path);
    }
    if (options.id) {
        return ChooseByIdentity(*options.id);
    }
    if (options.index) {
        return ChooseByIndex(*options.index);
    }
    return ChooseTheOnlyToken();
}

}  // namespace

SelectedDevice SelectDevice(const GlobalOptions& options) {
    SelectedDevice device = ChooseDevice(options);
    KeepTokenOpen(device.path);  // for the rest of the run: usbhid's first-open sleep only once
    NoteTokenPath(device.path);
    return device;
}

std::vector<std::string> ListDevicePaths() {
    // Room for a hub of tokens; one more walk only when more turned up than fitted.
    std::int32_t capacity = 32;
    for (;;) {
        auto paths = std::make_unique<char[][TOKENDEV_PATH_SIZE]>(capacity);
        std::int32_t count = 0;
        const StatusCode status = ListDevices(paths.get(), capacity, &count);
        if (status != StatusOk) {
            throw StatusError("ListDevices", status);
        }
        if (count <= capacity || capacity == kMaxTokens) {
            std::vector<std::string> list;
            for (std::int32_t k = 0; k < std::min(count, capacity); ++k) {
                paths[k][TOKENDEV_PATH_SIZE - 1] = '\0';
                list.emplace_back(paths[k]);
            }
            return list;
        }
        capacity = std::min(count, kMaxTokens);
    }
}

namespace {

// The queries in their order, stopping at the first that fails; the aux byte last, when asked.
TokenInfo QueryToken(const std::string& path, bool aux) {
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
    std::int32_t value = 0;
    if (aux && note("QueryAuxByte", QueryAuxByte(&value, path.c_str()))) {
        info.aux = value;
    }
    return info;
}

}  // namespace

TokenInfo QueryTokenInfo(const std::string& path) {
    return QueryToken(path, true);
}

TokenInfo QueryVersionAndIdentity(const std::string& path) {
    return QueryToken(path, false);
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
        // The keys of every error object, and the query that failed.
        Json error = {{"query", info.failedQuery}};
        error.update(ErrorJson(static_cast<int>(ExitForStatus(info.failure)),
                               ExitKind(ExitForStatus(info.failure)), info.reason, info.failure));
        doc["error"] = std::move(error);
    }
    return doc;
}

}  // namespace tokenctl
