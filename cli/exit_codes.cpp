// SPDX-License-Identifier: MIT
#include "exit_codes.h"

#include "status_text.h"

namespace tokenctl {

const char* ExitKind(ExitCode code) {
    switch (code) {
        case ExitCode::kOk:
            return "ok";
        case ExitCode::kInternal:
            return "internal";
        case ExitCode::kUsage:
            return "usage";
        case ExitCode::kNoToken:
            return "no-token";
        case ExitCode::kRefused:
            return "refused";
        case ExitCode::kIoFailure:
            return "io-failure";
        case ExitCode::kOutOfBounds:
            return "out-of-bounds";
        case ExitCode::kSettings:
            return "settings";
        case ExitCode::kNotConfirmed:
            return "not-confirmed";
        case ExitCode::kCheckFailed:
            return "check-failed";
    }
    return "internal";
}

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

ExitCode BatchExit(ExitCode sofar, ExitCode next) {
    return sofar != ExitCode::kOk ? sofar : next;
}

}  // namespace tokenctl
