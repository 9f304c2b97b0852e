// SPDX-License-Identifier: MIT
#include "status_text.h"

#include <string_view>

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

}  // namespace tokenctl
