// SPDX-License-Identifier: MIT
// tokenctl's exit codes and the one error type its commands raise.
//
// The codes are part of the program's interface (docs/tokenctl.md): scripts test them, so a value
// never changes meaning.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <initialisation.h>
#include <tokendev/tokendev.h>

namespace tokenctl {

enum class ExitCode : int {
    kOk = 0,
    kInternal = 1,      // a fault of tokenctl itself
    kUsage = 2,         // bad command line, missing password source, bad input data
    kNoToken = 3,       // no token at the index, or the path does not open
    kRefused = 4,       // the token refused a command, or init refused the token's version
    kIoFailure = 5,     // a report could not be sent or fetched, the lock, a file
    kOutOfBounds = 6,   // the library refused an address or length
    kSettings = 7,      // the password settings are invalid or unsafe
    kNotConfirmed = 8,  // a destructive command was not confirmed
    kCheckFailed = 9,   // check: a property of the token contract does not hold
    // A command that works on one token, with several attached and none chosen (or --id matching
    // more than one): tokenctl never guesses which token a person meant.
    kSeveralTokens = 10,
    // TOKENDEV_VIRTUAL is set, but this build has no virtual tokens: the user meant a virtual
    // token, and a real one must not be changed instead.
    kNoVirtualTokens = 11,
};

// The kind of the error of a command stopped by a signal (exit code 128 + N).
inline constexpr char kInterruptedKind[] = "interrupted";

// Short stable name of an exit code for the JSON error shape ("no-token", ...).
const char* ExitKind(ExitCode code);

// The table of exit codes for --help: code, kind and meaning, a line each.
std::string ExitCodesHelp();

// The exit code that stands for a library status (kOk for StatusOk).
ExitCode ExitForStatus(StatusCode status);

// init: where one token's initialisation stopped. kRefused for a version below the floor, else
// the failed call's status (kOk when every step succeeded).
ExitCode ExitForInitialisation(const tokendev::initialisation::Outcome& outcome);

// A run over several tokens ends with its first failure's code: sofar until then, next after.
ExitCode BatchExit(ExitCode sofar, ExitCode next);

// Raised by a command to end with an exit code and a message; the status is the library's when
// one caused it.
class CliError : public std::runtime_error {
  public:
    CliError(ExitCode code, const std::string& message,
             std::optional<StatusCode> status = std::nullopt)
        : std::runtime_error(message), code_(code), status_(status) {}

    ExitCode code() const { return code_; }
    std::optional<StatusCode> status() const { return status_; }

  private:
    ExitCode code_;
    std::optional<StatusCode> status_;
};

// The error for a failed library call: "<operation>: <StatusName> (<code>): <meaning>".
CliError StatusError(const std::string& operation, StatusCode status);

}  // namespace tokenctl
