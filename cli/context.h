// SPDX-License-Identifier: MIT
// What every command gets: the global options and the place its result goes.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "exit_codes.h"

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

    // Whether progress goes to standard error: standard output and standard error are a terminal,
    // no --json, no --trace lines.
    bool ShowsProgress() const;

    // Prints a command's result: the JSON document with --json, else the text as it is.
    void Emit(const Json& document, const std::string& text) const;
};

// An error after which the command still has something to report: with --json its fields stand
// in the error document beside "error" (a read that failed part-way: the data read and where it
// stopped).
class PartialResultError : public CliError {
  public:
    PartialResultError(const CliError& error, Json fields)
        : CliError(error), fields_(std::move(fields)) {}

    const Json& fields() const { return fields_; }

  private:
    Json fields_;
};

// One JSON document on one line, for commands that print a record per item as it is done.
std::string DumpJsonLine(const Json& document);

// JSON text as tokenctl prints it: indented, UTF-8, invalid bytes replaced rather than thrown on.
std::string DumpJson(const Json& document);

}  // namespace tokenctl
