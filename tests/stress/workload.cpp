// SPDX-License-Identifier: MIT
#include "workload.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>

namespace tokendev::testing {
namespace {

// The workers authorise everything with a fresh token's write password.
constexpr char kWriteHalf[] = "5B3E9C21";

// Rounds up: 20 bytes in pieces of 8 gives (20 + 7) / 8 = 3, and 0 bytes gives 0.
std::uint32_t Pieces(int length, int size) {
    return static_cast<std::uint32_t>((length + size - 1) / size);
}

// Commands a block write of length bytes at address takes: pieces of up to 8 bytes, cut at 16-byte
// pages.
std::uint32_t BlockWriteCommands(int address, int length) {
    // The first piece runs only to the next 16-byte page boundary. For example, address 10 and
    // length 20 give head = min(6, 20) = 6, which is 1 command; the remaining 14 bytes are 2 more,
    // so 3 in all. After the boundary the pieces of 8 stay page-aligned, because 8 divides 16.
    const int head = std::min(16 - address % 16, length);
    return Pieces(head, 8) + Pieces(length - head, 8);
}

// Counts the commands one step sends, so that PlanWorker can total them. Single-byte reads and
// writes cost one command per byte. Block and range reads take 16 bytes per command, and text
// takes 8. Each password step costs 8 commands, and every other kind costs 1.
std::uint32_t CommandsOf(const Step& step) {
    const int n = static_cast<int>(step.bytes.size());
    switch (step.kind) {
        case StepKind::WriteBytes:
        case StepKind::ReadBytes:
            return static_cast<std::uint32_t>(n);
        case StepKind::ReadBlock:
        case StepKind::ReadRange:
            return Pieces(n, 16);
        case StepKind::WriteBlock:
            return BlockWriteCommands(step.address, n);
        case StepKind::WriteText:
            return Pieces(n, 8);
        case StepKind::SetReadPassword:
        case StepKind::RewriteWritePassword:
            return 8;
        default:
            return 1;
    }
}

}  // namespace

// Builds the whole plan up front, so the expected answer of every read is known before anything
// runs. finalBytes starts as the worker's slice of initial, and each write is stored into it in
// step order. A read therefore expects the range as it stands at that point in the plan. span must
// be at least 1, and first + span must not pass initial's end.
WorkerPlan PlanWorker(int index, int steps, int first, int span,
                      const std::vector<std::uint8_t>& initial, std::uint32_t seed) {
    WorkerPlan plan;
    plan.first = first;
    plan.finalBytes.assign(initial.begin() + first, initial.begin() + first + span);
    // Mixing index into the seed gives each worker its own sequence, while the run stays
    // repeatable from a single seed.
    std::mt19937 random(seed * 7919u + static_cast<std::uint32_t>(index));
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    // Text bytes are never 0: the text ends at its NUL.
    auto data = [&](int n) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(pick(1, 255));
        return bytes;
    };
    auto own = [&](int offset, int n) {
        return std::vector<std::uint8_t>(plan.finalBytes.begin() + offset,
                                         plan.finalBytes.begin() + offset + n);
    };
    auto store = [&](int offset, const std::vector<std::uint8_t>& bytes) {
        std::copy(bytes.begin(), bytes.end(), plan.finalBytes.begin() + offset);
    };

    for (int i = 0; i < steps; ++i) {
        // Picks uniformly over every kind from the first up to RewriteWritePassword, which relies
        // on it being the enum's last value.
        Step step{static_cast<StepKind>(pick(0, static_cast<int>(StepKind::RewriteWritePassword)))};
        // The token's own path is used 6 times in 10; otherwise the empty path or null is used,
        // each 2 times in 10.
        step.pathChoice = pick(0, 9) < 6 ? 0 : pick(1, 2);
        // Runs of single bytes cost a command per byte; keep them short.
        const int longest = step.kind == StepKind::WriteBytes || step.kind == StepKind::ReadBytes
                                ? std::min(span, 6)
                                : span;
        const int n = pick(1, longest);
        // Chosen so that offset + n never exceeds span, which keeps every access inside the
        // worker's own range.
        const int offset = pick(0, span - n);
        step.address = first + offset;
        switch (step.kind) {
            case StepKind::WriteByte:
                step.bytes = data(1);
                // The byte is recorded as written, so later reads in the plan expect the new
                // value.
                store(offset, step.bytes);
                break;
            case StepKind::ReadByte:
                // The expected byte is what the range holds at this point in the plan.
                step.bytes = own(offset, 1);
                break;
            case StepKind::WriteBytes:
            case StepKind::WriteBlock:
            case StepKind::WriteText:
                step.bytes = data(n);
                store(offset, step.bytes);
                break;
            case StepKind::ReadBytes:
            case StepKind::ReadBlock:
            case StepKind::ReadRange:
                step.bytes = own(offset, n);
                break;
            case StepKind::SetReadPassword:
                // Byte 0 names the worker, so a mixture of two workers' values shows.
                for (auto& b : step.password)
                    b = static_cast<std::uint8_t>(pick(0, 255));
                // Narrowed to one byte, so worker indices above 255 would wrap.
                step.password[0] = static_cast<std::uint8_t>(index);
                plan.readPasswords.push_back(step.password);
                break;
            default:
                break;
        }
        // Query and single-byte steps fall to CommandsOf's default of 1 command.
        plan.commands += CommandsOf(step);
        plan.steps.push_back(std::move(step));
    }
    return plan;
}

namespace {

// Keeps failures (a status other than StatusOk) separate from wrong answers. Only the first
// problem of either kind is kept, tagged with the step number that RunWorker advances after each
// step.
struct Checker {
    WorkerOutcome& outcome;
    int step = 0;

    bool Ok(StatusCode status, const char* what) {
        if (status == StatusOk)
            return true;
        ++outcome.failures;
        Note(std::string(what) + " returned " + std::to_string(status));
        return false;
    }
    void Expect(bool right, const std::string& what) {
        if (right)
            return;
        ++outcome.wrongAnswers;
        Note(what);
    }
    void Note(const std::string& problem) {
        if (outcome.firstProblem.empty())
            outcome.firstProblem = "step " + std::to_string(step) + ": " + problem;
    }
};

// Writes four bytes as eight uppercase hex digits, high nibble first: {0x01, 0xAB, 0x00, 0xFF}
// gives "01AB00FF".
std::string Hex8(std::span<const std::uint8_t, 4> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

}  // namespace

// Runs the steps in plan order and authorises each one with the shared write half for both halves.
// A failed status skips the answer check but not the next step.
WorkerOutcome RunWorker(const WorkerPlan& plan, const std::string& path) {
    WorkerOutcome outcome;
    Checker check{outcome};
    const char* w = kWriteHalf;
    for (const Step& step : plan.steps) {
        // pathChoice 0 gives the given path, 1 gives "" and 2 gives null.
        const char* target = step.pathChoice == 0   ? path.c_str()
                             : step.pathChoice == 1 ? ""
                                                    : nullptr;
        const auto address = static_cast<std::int16_t>(step.address);
        const auto n = static_cast<std::int16_t>(step.bytes.size());
        // The buffer holds at least four bytes, and at least as many as the step's data, so every
        // read has room for its answer.
        std::vector<std::uint8_t> got(std::max<std::size_t>(step.bytes.size(), 4), 0);
        const auto start = std::chrono::steady_clock::now();
        switch (step.kind) {
            case StepKind::QueryVersion: {
                std::int32_t version = -1;
                if (check.Ok(QueryVersion(&version, target), "QueryVersion"))
                    check.Expect(version == kStressVersion, "version " + std::to_string(version));
                break;
            }
            case StepKind::QueryAuxByte: {
                std::int32_t aux = -1;
                if (check.Ok(QueryAuxByte(&aux, target), "QueryAuxByte"))
                    check.Expect(aux == kStressAux, "aux byte " + std::to_string(aux));
                break;
            }
            case StepKind::QueryDeviceId: {
                std::uint32_t first = 0;
                std::uint32_t second = 0;
                if (check.Ok(QueryDeviceId(&first, &second, target), "QueryDeviceId"))
                    check.Expect(
                        first == kStressIdFirst && second == kStressIdSecond,
                        "identity " + std::to_string(first) + " " + std::to_string(second));
                break;
            }
            case StepKind::WriteByte:
                check.Ok(WriteByte(step.bytes[0], address, w, w, target), "WriteByte");
                break;
            case StepKind::ReadByte:
                if (check.Ok(ReadByte(got.data(), address, w, w, target), "ReadByte"))
                    check.Expect(got[0] == step.bytes[0], "ReadByte gave another byte");
                break;
            case StepKind::WriteBytes:
                check.Ok(WriteBytes(step.bytes.data(), address, n, w, w, target), "WriteBytes");
                break;
            case StepKind::WriteBlock:
                check.Ok(WriteBlock(step.bytes.data(), address, n, w, w, target), "WriteBlock");
                break;
            case StepKind::WriteText: {
                // Plan data never contains 0, so the text's NUL falls exactly after its n bytes.
                const std::string text(step.bytes.begin(), step.bytes.end());
                check.Ok(WriteText(text.c_str(), address, w, w, target), "WriteText");
                break;
            }
            case StepKind::ReadBytes:
            case StepKind::ReadBlock:
            case StepKind::ReadRange: {
                // All three reads share one buffer and one comparison; only the call differs.
                const StatusCode status = step.kind == StepKind::ReadBytes
                                              ? ReadBytes(got.data(), address, n, w, w, target)
                                          : step.kind == StepKind::ReadBlock
                                              ? ReadBlock(got.data(), address, n, w, w, target)
                                              : ReadRange(got.data(), address, n, w, w, target);
                if (check.Ok(status, "a read"))
                    check.Expect(std::equal(step.bytes.begin(), step.bytes.end(), got.begin()),
                                 "a read gave other bytes");
                break;
            }
            case StepKind::SetReadPassword: {
                // The first and last four bytes of the new read password are each passed as eight
                // hex digits.
                const std::string first = Hex8(std::span(step.password).first<4>());
                const std::string second = Hex8(std::span(step.password).last<4>());
                check.Ok(SetReadPassword(w, w, first.c_str(), second.c_str(), target),
                         "SetReadPassword");
                break;
            }
            case StepKind::RewriteWritePassword:
                // The same value goes in as the old and the new password, so other workers'
                // authorisation stays valid.
                check.Ok(SetWritePassword(w, w, w, w, target), "SetWritePassword");
                break;
        }
        // Timed whatever the status, so the list keeps one entry per step.
        outcome.latencyMicroseconds.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        ++check.step;
    }
    return outcome;
}

// The layout is: a line with the failure and wrong-answer counts, a line with the first problem,
// then a line of space-separated latencies.
std::string EncodeOutcome(const WorkerOutcome& outcome) {
    std::ostringstream out;
    out << outcome.failures << ' ' << outcome.wrongAnswers << '\n' << outcome.firstProblem << '\n';
    for (double us : outcome.latencyMicroseconds)
        out << us << ' ';
    out << '\n';
    return out.str();
}

WorkerOutcome DecodeOutcome(const std::string& text) {
    WorkerOutcome outcome;
    std::istringstream in(text);
    // Text without the two counts, for example from a worker that wrote nothing, reads as a single
    // failure.
    if (!(in >> outcome.failures >> outcome.wrongAnswers)) {
        outcome.failures = 1;
        outcome.firstProblem = "the worker left no outcome";
        return outcome;
    }
    // Skips the newline after the counts, so that getline reads the problem line and not an empty
    // remainder.
    in.ignore(1);
    std::getline(in, outcome.firstProblem);
    // Latencies are read until the stream runs out or stops parsing.
    for (double us; in >> us;)
        outcome.latencyMicroseconds.push_back(us);
    return outcome;
}

}  // namespace tokendev::testing
