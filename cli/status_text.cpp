// SPDX-License-Identifier: MIT
#include "status_text.h"

#include <string_view>

#include "exit_codes.h"
#ifndef _WIN32
#include "lock_location.h"
#endif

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

// Where the lock is and why it cannot be had now, by the library's own rule; empty when it can
// be had now (the failure was passing, or a call from inside the library's report trace).
std::string LockDiagnosis() {
#ifdef _WIN32
    return {};
#else
    const auto opened = tokendev::lock_location::Open("ex_sim");  // the device lock's name
    if (opened.file.get() >= 0) {
        return {};
    }
    return opened.folder.empty() ? opened.reason : opened.folder + ": " + opened.reason;
#endif
}

}  // namespace

std::string StatusName(StatusCode status) {
    if (const auto* entry = Find(status)) {
        return std::string(entry->name);
    }
    return "Status(" + std::to_string(status) + ")";
}

std::string StatusMeaning(StatusCode status) {
    std::string meaning = DescribeStatus(status);
    if (status == StatusLockUnavailable) {
        if (const auto diagnosis = LockDiagnosis(); !diagnosis.empty()) {
            meaning += " (" + diagnosis + ")";
        }
    }
    return meaning;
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
