// SPDX-License-Identifier: MIT
// `list` and `info`: what the queries tell about the attached tokens.
#include <sstream>

#include "../exit_codes.h"
#include "../progress.h"
#include "../token_selection.h"
#include "commands.h"

namespace tokenctl {
namespace {

// An absent query result prints as "-" so every column keeps a value; a version of 3 prints "3",
// no version prints "-".
std::string OrDash(const std::optional<int>& value) {
    return value ? std::to_string(*value) : "-";
}

std::string IdText(const TokenInfo& info) {
    // Both halves must be present; a token that gave only one half shows "-" rather than half an
    // identity.
    if (!info.idFirst || !info.idSecond) {
        return "-";
    }
    return Hex32(*info.idFirst) + " " + Hex32(*info.idSecond);
}

// Queries each path from ListDevicePaths in order and builds the JSON array and the text table in
// the same pass, so the index is the position in that list. It returns 0 even when some tokens
// fail; their failures appear in each entry and under each row.
int RunList(const Context& context) {
    const auto paths = ListDevicePaths();
    Json tokens = Json::array();
    std::ostringstream text;
    if (paths.empty()) {
        text << "no token found\n";
    } else {
        // The columns of init --all's tables, in the same order.
        text << "INDEX  ID                 VERSION  AUX  PATH\n";
    }
    // Three queries a token; many tokens, or one that hangs, take seconds.
    StepProgress progress(context.ShowsProgress() && paths.size() > 1,
                          "list: ", static_cast<int>(paths.size()));
    // The progress line is shown only when there is more than one token.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        progress.Step("token " + std::to_string(i));
        const TokenInfo info = QueryTokenInfo(paths[i]);
        Json entry = {{"index", i}, {"path", paths[i]}};
        entry.update(TokenInfoJson(info));
        tokens.push_back(std::move(entry));

        // The row is padded to the fixed columns; the path is streamed after the buffer, so its
        // length is not limited by the 64 bytes.
        char row[64];
        std::snprintf(row, sizeof row, "%-5zu  %-17s  %-7s  %-3s  ", i, IdText(info).c_str(),
                      OrDash(info.version).c_str(), OrDash(info.aux).c_str());
        text << row << paths[i] << '\n';
        // A failed token still gets its row, with "-" for the missing values, and its reason
        // indented on the next line.
        if (info.failure != StatusOk) {
            text << "       " << info.reason << '\n';
        }
    }
    // The progress is ended before Emit writes the output.
    progress.Done();
    context.Emit({{"ok", true}, {"tokens", tokens}}, text.str());
    return 0;
}

// Any failed query throws rather than printing partial information. The exit code comes from
// StatusError for the query that failed, while the message is the token's reason and the status is
// kept.
int RunInfo(const Context& context) {
    const SelectedDevice device = SelectDevice(context.options);
    const TokenInfo info = QueryTokenInfo(device.path);
    if (info.failure != StatusOk) {
        CliError base = StatusError(info.failedQuery, info.failure);
        throw CliError(base.code(), info.reason, info.failure);
    }
    // "index" is null when the device was selected without an index.
    Json doc = {{"ok", true},
                {"index", device.index ? Json(*device.index) : nullptr},
                {"path", device.path}};
    doc.update(TokenInfoJson(info));
    std::ostringstream text;
    if (device.index) {
        text << "index    " << *device.index << '\n';
    }
    text << "path     " << device.path << '\n'
         << "version  " << OrDash(info.version) << '\n'
         << "id       " << IdText(info) << '\n'
         << "aux      " << OrDash(info.aux) << '\n';
    context.Emit(doc, text.str());
    return 0;
}

}  // namespace

// The handlers capture the context by reference, so it must outlive the command table.
void AddQueryCommands(CLI::App& app, Context& context, CommandTable& table) {
    auto* list = app.add_subcommand(
        "list", "List every attached token: index, path, version, identity, aux byte");
    table.Add(list, [&context] { return RunList(context); });

    auto* info = app.add_subcommand("info", "Show one token's version, identity and aux byte");
    table.Add(info, [&context] { return RunInfo(context); });
}

}  // namespace tokenctl
