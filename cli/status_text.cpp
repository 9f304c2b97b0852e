// SPDX-License-Identifier: MIT
#include "status_text.h"

#include <string_view>

#include "exit_codes.h"

namespace tokenctl {
namespace {

struct StatusEntry {
    StatusCode code;
    std::string_view name;
    std::string_view meaning;
};

constexpr StatusEntry kStatuses[] = {
    {StatusOk, "StatusOk", "success"},
    {StatusOutsideUserArea, "StatusOutsideUserArea",
     "the range is not inside the user area (address + length must not exceed 495)"},
    {StatusBadAddress, "StatusBadAddress",
     "an address or the end of the range lies outside what the operation serves "
     "(user area 0..495)"},
    {StatusWriteRefused, "StatusWriteRefused", "the token refused the write (wrong password?)"},
    {StatusReadRefused, "StatusReadRefused", "the token refused the read (wrong password?)"},
    {StatusTooLong, "StatusTooLong", "the block is longer than the command allows"},
    {StatusPastEnd, "StatusPastEnd", "the block read reaches past the readable end"},
    {StatusNoDevice, "StatusNoDevice", "no token found, or the device does not open"},
    {StatusSendFailed, "StatusSendFailed", "the command report could not be sent"},
    {StatusReceiveFailed, "StatusReceiveFailed", "the reply report could not be fetched"},
    {StatusLockUnavailable, "StatusLockUnavailable",
     "the device lock \"ex_sim\" could not be opened; the token was not touched"},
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
    if (const auto* entry = Find(status)) {
        return std::string(entry->meaning);
    }
    return "a status the library does not define";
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
