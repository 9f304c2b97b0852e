// SPDX-License-Identifier: MIT
#include "exit_codes.h"

#include <cstdio>

#include "status_text.h"

namespace tokenctl {

namespace {

struct ExitCodeRow {
    ExitCode code;
    const char* kind;
    const char* meaning;  // for --help
};

// Every exit code, its kind and what it means: the one table --help, the JSON error kinds and
// the documents follow.
constexpr ExitCodeRow kExitCodes[] = {
    {ExitCode::kOk, "ok", "success"},
    {ExitCode::kInternal, "internal", "a fault of tokenctl itself"},
    {ExitCode::kUsage, "usage",
     "bad command line or data, no usable password source, unsafe password file"},
    {ExitCode::kNoToken, "no-token", "no such token, or its path does not open"},
    {ExitCode::kRefused, "refused",
     "the token refused a command or password, or init refused its version"},
    {ExitCode::kIoFailure, "io-failure",
     "a report could not be sent or fetched, the device lock, a data file"},
    {ExitCode::kOutOfBounds, "out-of-bounds", "the library refused an address or length"},
    {ExitCode::kSettings, "settings", "the password settings are invalid or unsafe"},
    {ExitCode::kNotConfirmed, "not-confirmed", "a destructive command was not confirmed"},
    {ExitCode::kCheckFailed, "check-failed", "check: a property of the token contract fails"},
    {ExitCode::kSeveralTokens, "several-tokens",
     "several tokens and none chosen (--index, --id, --path), or --id matches several"},
    {ExitCode::kNoVirtualTokens, "no-virtual-tokens",
     "TOKENDEV_VIRTUAL is set (or virtual asked for), but this build has no virtual tokens"},
};

}  // namespace

// Scans the table row by row; a code with no row gets "internal", the same kind as kInternal.
const char* ExitKind(ExitCode code) {
    for (const auto& row : kExitCodes) {
        if (row.code == code) {
            return row.kind;
        }
    }
    return "internal";
}

// Builds one padded line per table row: the code left-aligned in 5 columns and the kind in 18, so
// the meanings line up. For example, kNoToken becomes "  3     no-token           no such token,
// or its path does not open". snprintf cuts a line at 159 characters rather than overflowing the
// buffer.
std::string ExitCodesHelp() {
    std::string text = "Exit codes:\n";
    for (const auto& row : kExitCodes) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-5d %-18s %s\n", static_cast<int>(row.code), row.kind,
                      row.meaning);
        text += line;
    }
    // Signal exits are not ExitCode values, so their row is added after the table, in the same
    // layout, with "128+N" in the code column.
    char line[160];
    std::snprintf(line, sizeof line, "  %-5s %-18s %s\n", "128+N", kInterruptedKind,
                  "stopped by signal N once the run in progress was finished (130: SIGINT)");
    return text + line;
}

// Statuses with no case of their own fall to the default and give kInternal. A status this switch
// does not know therefore never passes for a token or I/O failure.
ExitCode ExitForStatus(StatusCode status) {
    switch (status) {
        case StatusOk:
            return ExitCode::kOk;
        case StatusNoDevice:
            return ExitCode::kNoToken;
        case StatusWriteRefused:
        case StatusReadRefused:
            return ExitCode::kRefused;
        case StatusSendFailed:
        case StatusReceiveFailed:
        case StatusLockUnavailable:
            return ExitCode::kIoFailure;
        case StatusOutsideUserArea:
        case StatusBadAddress:
        case StatusTooLong:
        case StatusPastEnd:
            return ExitCode::kOutOfBounds;
        default:
            return ExitCode::kInternal;
    }
}

// The message joins the operation with the status's label and meaning. The status is kept on the
// error as well, so its code stays available beside the text.
CliError StatusError(const std::string& operation, StatusCode status) {
    return CliError(ExitForStatus(status),
                    operation + ": " + StatusLabel(status) + ": " + StatusMeaning(status), status);
}

ExitCode ExitForInitialisation(const tokendev::initialisation::Outcome& outcome) {
    // The version refusal is tokenctl's own judgement, not a library status.
    if (outcome.step == tokendev::initialisation::Step::kVersion) {
        return ExitCode::kRefused;
    }
    return ExitForStatus(outcome.status);
}

// Only the first failure counts. For example, (kOk, kRefused) gives kRefused, and then (kRefused,
// kIoFailure) still gives kRefused. A run of successes stays kOk.
ExitCode BatchExit(ExitCode sofar, ExitCode next) {
    return sofar != ExitCode::kOk ? sofar : next;
}

}  // namespace tokenctl
