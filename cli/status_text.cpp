// SPDX-License-Identifier: MIT
#include "status_text.h"

#include <string_view>

#include "exit_codes.h"

namespace tokenctl {
namespace {

struct StatusEntry {
    StatusCode code;
    std::string_view name;
};

constexpr StatusEntry kStatuses[] = {
    {StatusOk, "StatusOk"},
    {StatusOutsideUserArea, "StatusOutsideUserArea"},
    {StatusBadAddress, "StatusBadAddress"},
    {StatusWriteRefused, "StatusWriteRefused"},
    {StatusReadRefused, "StatusReadRefused"},
    {StatusTooLong, "StatusTooLong"},
    {StatusPastEnd, "StatusPastEnd"},
    {StatusNoDevice, "StatusNoDevice"},
    {StatusSendFailed, "StatusSendFailed"},
    {StatusReceiveFailed, "StatusReceiveFailed"},
    {StatusLockUnavailable, "StatusLockUnavailable"},
};

const StatusEntry* Find(StatusCode status) {
    for (const auto& entry : kStatuses) {
        if (entry.code == status) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

std::string StatusName(StatusCode status) {
    if (const auto* entry = Find(status)) {
        return std::string(entry->name);
    }
    return "Status(" + std::to_string(status) + ")";
}

std::string StatusMeaning(StatusCode status) {
    return DescribeStatus(status);
}

std::string StatusLabel(StatusCode status) {
    return StatusName(status) + " (" + std::to_string(status) + ")";
}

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

}  // namespace tokenctl
