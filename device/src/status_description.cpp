// SPDX-License-Identifier: MIT
// DescribeStatus: what each status code means, in words a message can carry.
#include "tokendev/tokendev.h"

extern "C" const char* DescribeStatus(StatusCode code) {
    switch (code) {
        case StatusOk:
            return "success";
        case StatusOutsideUserArea:
            return "the range does not lie inside the user area (address plus length must not "
                   "exceed 495)";
        case StatusBadAddress:
            return "an address, or the last address of the range, lies outside what the "
                   "operation serves, or a buffer it needs is missing";
        case StatusWriteRefused:
            return "the token refused the write, password change or reset; the password may be "
                   "wrong";
        case StatusReadRefused:
            return "the token refused the read; the password may be wrong";
        case StatusTooLong:
            return "the block is longer than one command can carry";
        case StatusPastEnd:
            return "the block read reaches past the readable end of the block area";
        case StatusNoDevice:
            return "no token was found, the token does not open, or there is no token with that "
                   "number";
        case StatusSendFailed:
            return "the command could not be sent to the token, or a query got no reply";
        case StatusReceiveFailed:
            return "the command was sent, but its reply could not be fetched; the token may have "
                   "carried it out";
        case StatusLockUnavailable:
            return "the device lock could not be had (the token cannot be locked, or the call came "
                   "from inside the report trace); nothing was sent to the token";
        default:
            return "a status code this library does not define";
    }
}
