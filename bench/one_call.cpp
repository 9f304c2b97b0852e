// SPDX-License-Identifier: MIT
// One public call on a token, for counting its system calls under strace in the QEMU guest
// (scripts/bench): `one_call query NODE` makes one QueryVersion, `one_call password NODE` one
// SetWritePassword (after a reset, which restores the write password it authorises with). Just
// before the counted call it tries to open "/one-call-starts", which does not exist: the count
// begins at that line of the trace.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kernel_exchanges.h"
#include "tokendev/tokendev.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: one_call query|password NODE\n", stderr);
        return 2;
    }
    const std::string call = argv[1];
    const char* node = argv[2];
    using namespace tokendev::bench;
    if (call == "password" && ::ResetDevice(node) != StatusOk)
        return 1;
    ::open("/one-call-starts", O_RDONLY | O_CLOEXEC);
    StatusCode status = StatusOk;
    if (call == "query") {
        std::int32_t version = 0;
        status = ::QueryVersion(&version, node);
    } else if (call == "password") {
        status = ::SetWritePassword(kResetHalf, kResetHalf, kResetHalf, kResetHalf, node);
    } else {
        return 2;
    }
    return status == StatusOk ? 0 : 1;
}
