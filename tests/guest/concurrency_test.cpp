// SPDX-License-Identifier: MIT
// Two processes running public operations on one token at the same time: the device lock keeps
// every command's reply with its own command.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "emulator_fixture.h"
#include "tokendev/tokendev.h"

namespace tokendev::guest {
namespace {

using ConcurrencyTest = EmulatorTest;

// Each round runs two operations per worker, so the final count expects four commands per round.
constexpr int kRounds = 50;
// The version, aux byte and byte 5 all differ, so a worker handed the other worker's reply sees a
// wrong value and exits with 1.
constexpr int kVersion = 9;
constexpr std::uint8_t kAux = 0xA7;
constexpr std::uint8_t kByteAt5 = 0x3C;

// Exit codes of the workers: 0 all right, 1 a wrong answer, 2 a failed operation.
[[noreturn]] void VersionWorker(const char* path) {
    for (int round = 0; round < kRounds; ++round) {
        std::int32_t version = -1;
        if (QueryVersion(&version, path) != StatusOk)
            _exit(2);
        if (version != kVersion)
            _exit(1);
        std::uint8_t value = 0;
        // Both password halves are the same string.
        if (ReadByte(&value, 5, "5B3E9C21", "5B3E9C21", path) != StatusOk)
            _exit(2);
        if (value != kByteAt5)
            _exit(1);
    }
    _exit(0);
}

[[noreturn]] void AuxWorker(const char* path) {
    for (int round = 0; round < kRounds; ++round) {
        std::int32_t aux = -1;
        if (QueryAuxByte(&aux, path) != StatusOk)
            _exit(2);
        if (aux != kAux)
            _exit(1);
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        if (QueryDeviceId(&first, &second, path) != StatusOk)
            _exit(2);
        if (first != 0x544B0001u || second != 1u)
            _exit(1);
    }
    _exit(0);
}

TEST_F(ConcurrencyTest, TwoProcessesNeverGetEachOthersReplies) {
    soft_token::TokenState state;
    state.version = kVersion;
    state.aux = kAux;
    state.byteArea[5] = kByteAt5;
    Emulator* token = StartEmulator(state);
    ASSERT_NE(token, nullptr);
    const std::string path = token->node();

    const pid_t versions = fork();
    ASSERT_GE(versions, 0);
    // Each worker ends with _exit, so a child never returns into the test body or runs the
    // parent's checks.
    if (versions == 0)
        VersionWorker(path.c_str());
    // The second fork runs only in the parent, because the first child never comes back from
    // VersionWorker.
    const pid_t auxes = fork();
    if (auxes == 0)
        AuxWorker(path.c_str());
    ASSERT_GE(auxes, 0);

    for (const pid_t worker : {versions, auxes}) {
        int status = 0;
        // Each worker is reaped by its own pid, and its exit code is decoded with the meanings
        // given above VersionWorker.
        ASSERT_EQ(waitpid(worker, &status, 0), worker);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a reply to the other's command, 2: a failure";
    }
    // Any extra, lost or repeated command between the two processes changes this total.
    EXPECT_EQ(token->State().commandCount, 4u * kRounds);
}

}  // namespace
}  // namespace tokendev::guest
