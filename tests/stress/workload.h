// SPDX-License-Identifier: MIT
// A mixed workload for one worker (a process or a thread) on a shared token: reads, writes and
// password changes through the public C API, planned in advance from a seed so that the answer to
// every step is known beforehand and the token's final contents can be worked out afterwards.
//
// Each worker owns a range of the user area: it writes only there, so every read of its own bytes
// must give back what it last wrote. Queries answer constants. A reply that belonged to another
// worker's command shows up as a wrong answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "token_model.h"
#include "tokendev/tokendev.h"

namespace tokendev::testing {

// What every worker's token holds apart from memory.
inline constexpr int kStressVersion = 9;
inline constexpr std::uint8_t kStressAux = 0xA7;
inline constexpr std::uint32_t kStressIdFirst = 0x544B0042;
inline constexpr std::uint32_t kStressIdSecond = 0x00C0FFEE;

enum class StepKind {
    QueryVersion,
    QueryAuxByte,
    QueryDeviceId,
    WriteByte,
    ReadByte,
    WriteBytes,
    ReadBytes,
    WriteBlock,
    ReadBlock,
    ReadRange,
    WriteText,
    // A new read password (authorised by the write password, which all workers share).
    SetReadPassword,
    // The write password rewritten with its own value: eight writes under one hold of the lock
    // that leave every other worker's password valid.
    RewriteWritePassword,
};

struct Step {
    StepKind kind;
    int address = 0;
    std::vector<std::uint8_t> bytes;  // the data written, or the data a read must give
    soft_token::Password password{};  // the new read password
    int pathChoice = 0;               // 0: the token's path, 1: empty, 2: null (first token)
};

struct WorkerPlan {
    std::vector<Step> steps;
    int first = 0;                                    // the worker's own range of the user area
    std::vector<std::uint8_t> finalBytes;             // what the range holds after the last step
    std::vector<soft_token::Password> readPasswords;  // every read password the worker sets
    std::uint32_t commands = 0;                       // commands the token takes for the whole plan
};

// The plan of worker `index` for `steps` steps over addresses first..first+span-1, starting from
// a token whose user area holds `initial` (all 496 bytes).
WorkerPlan PlanWorker(int index, int steps, int first, int span,
                      const std::vector<std::uint8_t>& initial, std::uint32_t seed);

struct WorkerOutcome {
    int failures = 0;  // steps whose status was not StatusOk
    int wrongAnswers = 0;
    std::string firstProblem;
    std::vector<double> latencyMicroseconds;  // one per step
};

// Runs the plan against the token at path (also reached as "the first token" by steps whose
// pathChoice says so).
WorkerOutcome RunWorker(const WorkerPlan& plan, const std::string& path);

// Outcome as text and back, for workers in child processes.
std::string EncodeOutcome(const WorkerOutcome& outcome);
WorkerOutcome DecodeOutcome(const std::string& text);

}  // namespace tokendev::testing
