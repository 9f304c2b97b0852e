// SPDX-License-Identifier: MIT
// What every command gets: the global options and the place its result goes.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace tokenctl {

// JSON documents keep their keys in the order written, so output reads like the docs.
using Json = nlohmann::ordered_json;

class ReportTrace;

struct GlobalOptions {
    bool json = false;
    bool trace = false;
    bool yes = false;
    std::optional<long> index;
    std::optional<std::string> path;
    std::optional<std::string> id;  // "FIRST SECOND": the token with this identity
    std::optional<std::string> passwordFile;
    std::optional<std::string> newPasswordFile;
};

struct Context {
    GlobalOptions options;
    std::ostream* out = nullptr;
    ReportTrace* tracer = nullptr;

    // Whether progress goes to standard error: a terminal, no --json, no --trace lines.
    bool ShowsProgress() const;

    // Prints a command's result: the JSON document with --json, else the text as it is.
    void Emit(const Json& document, const std::string& text) const;
};

// One JSON document on one line, for commands that print a record per item as it is done.
std::string DumpJsonLine(const Json& document);

// JSON text as tokenctl prints it: indented, UTF-8, invalid bytes replaced rather than thrown on.
std::string DumpJson(const Json& document);

}  // namespace tokenctl
