// SPDX-License-Identifier: MIT
// StatusName and DescribeStatus: each status code's name and what it means, in one table, so a
// code gained or renamed cannot leave one of the two behind.
#include "tokendev/tokendev.h"

namespace {

struct StatusEntry {
    StatusCode code;
    const char* name;
    const char* text;
};

constexpr StatusEntry kStatuses[] = {
    {StatusOk, "StatusOk", "success"},
    {StatusOutsideUserArea, "StatusOutsideUserArea",
     "the range does not lie inside the user area (address plus length must not exceed 495)"},
    {StatusBadAddress, "StatusBadAddress",
     "an address, or the last address of the range, lies outside what the operation serves, or a "
     "buffer it needs is missing"},
    {StatusWriteRefused, "StatusWriteRefused",
     "the token refused the write, password change or reset; the password may be wrong"},
    {StatusReadRefused, "StatusReadRefused",
     "the token refused the read; the password may be wrong"},
    {StatusTooLong, "StatusTooLong", "the block is longer than one command can carry"},
    {StatusPastEnd, "StatusPastEnd",
     "the block read reaches past the readable end of the block area"},
    {StatusNoDevice, "StatusNoDevice",
     "no token was found, the token does not open, or there is no token with that number"},
    {StatusSendFailed, "StatusSendFailed",
     "the command could not be sent to the token, or a query got no reply"},
    {StatusReceiveFailed, "StatusReceiveFailed",
     "the command was sent, but its reply could not be fetched; the token may have carried it "
     "out"},
    {StatusLockUnavailable, "StatusLockUnavailable",
     "the device lock could not be had (the token cannot be locked, or the call came from inside "
     "the report trace); nothing was sent to the token"},
};

const StatusEntry* Find(StatusCode code) {
    for (const StatusEntry& entry : kStatuses) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

}  // namespace

extern "C" const char* StatusName(StatusCode code) {
    const StatusEntry* entry = Find(code);
    return entry != nullptr ? entry->name : nullptr;
}

extern "C" const char* DescribeStatus(StatusCode code) {
    const StatusEntry* entry = Find(code);
    return entry != nullptr ? entry->text : "a status code this library does not define";
}
