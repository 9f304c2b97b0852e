// SPDX-License-Identifier: MIT
// What every command gets: the global options and the place its result goes.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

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
    bool progress = false;  // --progress: show progress with --json too
};

struct Context {
    GlobalOptions options;
    std::ostream* out = nullptr;
    ReportTrace* tracer = nullptr;

    // Whether progress goes to standard error: standard error is a terminal (wherever standard
    // output goes), no --trace lines, and no --json unless --progress asks for it.
    bool ShowsProgress() const;

    // Prints a command's result: the JSON document with --json, else the text as it is.
    void Emit(const Json& document, const std::string& text) const;
};

// An error after which the command still has something to report: with --json its fields stand
// in the error document beside "error" (a read that failed part-way: the data read and where it
// stopped); without, the text (when any) follows the message on standard error.
class PartialResultError : public CliError {
  public:
    PartialResultError(const CliError& error, Json fields, std::string text = {})
        : CliError(error), fields_(std::move(fields)), text_(std::move(text)) {}

    const Json& fields() const { return fields_; }
    const std::string& text() const { return text_; }

  private:
    Json fields_;
    std::string text_;
};

// The "error" object of every JSON document that reports a failure: exitCode, kind, message,
// and status and code when a library status caused it.
Json ErrorJson(int exitCode, std::string_view kind, const std::string& message,
               std::optional<StatusCode> status = std::nullopt);
Json ErrorJson(const CliError& error);

// "interrupted by SIGINT; the run of commands in progress was finished first, …".
std::string InterruptedMessage(int signal);

// A command's document when a signal stopped it: what it did stays, "ok" becomes false, and
// "interrupted" (the signal's name) and the error object (exit code 128 + N) are added.
void MarkInterrupted(Json& document, int signal);

// One JSON document on one line, for commands that print a record per item as it is done.
std::string DumpJsonLine(const Json& document);

// JSON text as tokenctl prints it: indented, UTF-8, invalid bytes replaced rather than thrown on.
std::string DumpJson(const Json& document);

}  // namespace tokenctl
