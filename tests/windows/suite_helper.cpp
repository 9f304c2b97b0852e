// SPDX-License-Identifier: MIT
// The second process of the Windows suite's cross-process tests.
//
//   suite_helper hold-lock <held-event> <release-event> [global]
//       Takes the system's "ex_sim" lock the way the library does (with global: only its
//       machine-wide twin "Global\ex_sim", as a service does), signals held-event, keeps the
//       lock until release-event is signalled (at most a minute), then releases it. Exit 0 when
//       the lock was taken and released on request.
//   suite_helper transfers <state-file> <count>
//       Sends count version queries to the virtual token kept in state-file. Exit 0 when every
//       transfer succeeded.
//   suite_helper identity-queries <path> <count> <started-event> <expected-first>
//       Signals started-event, then sends count identity queries through the public API to the
//       token at path. Exit 0 when each answered with the expected first number (hexadecimal),
//       8 when one answered with another.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backends.h"
#include "state_file.h"
#include "tokendev/tokendev.h"

namespace {

constexpr DWORD kReleaseWaitLimit = 60000;

int HoldLock(const char* heldName, const char* releaseName, bool global) {
    const HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, heldName);
    const HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, releaseName);
    if (held == nullptr || release == nullptr)
        return 3;
    const tokendev::SemaphoreHandle lock = global ? tokendev::SystemNamedLock::OpenGlobal("ex_sim")
                                                  : tokendev::SystemNamedLock::Open("ex_sim");
    if (lock == tokendev::kNoSemaphore)
        return 4;
    if (!tokendev::SystemNamedLock::Wait(lock))
        return 5;
    SetEvent(held);
    const bool asked = WaitForSingleObject(release, kReleaseWaitLimit) == WAIT_OBJECT_0;
    tokendev::SystemNamedLock::Release(lock);
    tokendev::SystemNamedLock::Close(lock);
    CloseHandle(held);
    CloseHandle(release);
    return asked ? 0 : 6;
}

int Transfers(const char* path, int count) {
    const tokendev::soft_token::StateFileToken token(path);
    std::vector<std::uint8_t> report(tokendev::soft_token::kDefaultReportLength, 0);
    for (int i = 0; i < count; ++i) {
        report.assign(report.size(), 0);
        report[0] = 2;
        report[1] = 0x01;
        if (!token.SetFeature(report))
            return 7;
    }
    return 0;
}

int IdentityQueries(const char* path, int count, const char* startedName, const char* expected) {
    const HANDLE started = OpenEventA(EVENT_MODIFY_STATE, FALSE, startedName);
    if (started == nullptr)
        return 3;
    SetEvent(started);
    CloseHandle(started);
    const auto expectedFirst = static_cast<std::uint32_t>(std::strtoul(expected, nullptr, 16));
    int result = 0;
    for (int i = 0; i < count; ++i) {
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        if (QueryDeviceId(&first, &second, path) != StatusOk)
            return 7;
        if (first != expectedFirst)
            result = 8;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "hold-lock" && argc == 4)
        return HoldLock(argv[2], argv[3], false);
    if (mode == "hold-lock" && argc == 5 && std::string_view(argv[4]) == "global")
        return HoldLock(argv[2], argv[3], true);
    if (mode == "transfers" && argc == 4)
        return Transfers(argv[2], std::atoi(argv[3]));
    if (mode == "identity-queries" && argc == 6)
        return IdentityQueries(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
    return 2;
}
