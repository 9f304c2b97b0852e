// SPDX-License-Identifier: MIT
// read and write: every write family against every read family on the same user bytes, hex on the
// command line, raw bytes from and to files and standard streams, and the human and JSON forms.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tokenctl_fixture.h"

namespace tokenctl::test {
namespace {

struct Families {
    const char* write;  // extra flag of `write`, "" for the byte commands
    const char* read;   // extra flag of `read`
};

void PrintTo(const Families& f, std::ostream* os) {
    *os << "write" << (*f.write ? " " : "") << f.write << ", read" << (*f.read ? " " : "")
        << f.read;
}

class MemoryRoundTrip : public TokenctlTest, public ::testing::WithParamInterface<Families> {};

TEST_P(MemoryRoundTrip, WhatOneFamilyWritesTheOtherReads) {
    const std::string token = MakeToken("token");
    UseTokens({token});
    // 20 bytes from 100 cross the page boundary at 112 and the 8-byte write limit.
    const std::string hex = "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 51 52 53 54";
    std::vector<std::string> write = {"write", "--yes", "100", hex};
    if (*GetParam().write != '\0') {
        write.push_back(GetParam().write);
    }
    const auto written = RunWithPassword(write);
    ASSERT_EQ(written.exitCode, 0) << written.err;

    std::vector<std::string> read = {"read", "--json", "100", "20"};
    if (*GetParam().read != '\0') {
        read.push_back(GetParam().read);
    }
    const auto result = RunWithPassword(read);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto doc = nlohmann::json::parse(result.out);
    EXPECT_EQ(doc["data"], "4142434445464748494a4b4c4d4e4f5051525354");
    EXPECT_EQ(doc["address"], 100);
    EXPECT_EQ(doc["length"], 20);

    // The bytes around the run are untouched.
    const auto state = Load(token);
    EXPECT_EQ(state.byteArea[99], 0);
    EXPECT_EQ(state.byteArea[120], 0);
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, MemoryRoundTrip,
                         ::testing::Values(Families{"", ""}, Families{"", "--block"},
                                           Families{"", "--range"}, Families{"--block", ""},
                                           Families{"--block", "--block"},
                                           Families{"--block", "--range"}, Families{"--text", ""},
                                           Families{"--text", "--block"},
                                           Families{"--text", "--range"}));

using MemoryCommands = OneTokenTest;

TEST_F(MemoryCommands, HumanOutputIsAHexDumpWithAddresses) {
    ASSERT_EQ(RunWithPassword({"write", "-y", "0x1e2", "48656c6c6f2c20746f6b656e21"}).exitCode, 0);
    const auto result = RunWithPassword({"read", "0x1e0", "16", "--block"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    ExpectGolden("read.txt", result.out);
    const auto written = RunWithPassword({"write", "-y", "7", "00"});
    ExpectGolden("write.txt", written.out);
    const auto json = RunWithPassword({"write", "-y", "--json", "7", "00", "ff", "--block"});
    ExpectGolden("write.json", json.out);
}

TEST_F(MemoryCommands, RawBytesFromAndToFilesAndStandardStreams) {
    std::string data;
    for (int i = 0; i < 40; ++i) {
        data += static_cast<char>(i * 37 + 1);  // includes zero-free binary bytes
    }
    const std::string in = WriteFile("data.bin", data, 0644);
    ASSERT_EQ(RunWithPassword({"write", "--yes", "200", "--in", in, "--block"}).exitCode, 0);

    const std::string out = dir() + "/out.bin";
    const auto toFile = RunWithPassword({"read", "200", "40", "--out", out});
    EXPECT_EQ(toFile.exitCode, 0) << toFile.err;
    std::ifstream file(out, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), data);
    // A new file is its owner's alone; an existing longer one is replaced, not patched.
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(RunWithPassword({"read", "200", "3", "--out", out}).exitCode, 0);
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 3);

    // Standard input to standard output, raw.
    const std::string fromStdin = "\x01\x00\xff\x80";
    const std::string piped(fromStdin.data(), 4);
    const auto written = Run({"write", "--yes", "300", "--in", "-"},
                             {{"TOKENCTL_PASSWORD", kResetPassword}}, &piped);
    EXPECT_EQ(written.exitCode, 0) << written.err;
    const auto raw = RunWithPassword({"read", "300", "4", "-o", "-"});
    EXPECT_EQ(raw.exitCode, 0) << raw.err;
    EXPECT_EQ(raw.out, piped);
}

TEST_F(MemoryCommands, ZeroLengthReadGivesNoBytes) {
    const auto result = RunWithPassword({"read", "--json", "10", "0"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(nlohmann::json::parse(result.out)["data"], "");
}

// Input from a FIFO whose writer takes its time (from before tokenctl opens it): waiting for the
// input is no wait for the token, so the note about one must not appear.
TEST_F(MemoryCommands, WaitingOnItsInputSaysNothingAboutTheToken) {
    const std::string fifo = dir() + "/input.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([fifo] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::ofstream(fifo, std::ios::binary) << "\x5a\xa5";
    });
    const auto result = RunWithPassword({"write", "0", "-i", fifo, "--yes"});
    writer.join();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.find("waiting for"), std::string::npos) << result.err;
    EXPECT_EQ(Load(token_).byteArea[1], 0xA5);
}

using tokendev::token::TokenState;

// Variables that make tokenctl send itself SIGINT right after its k-th command report.
Env SignalAtCommand(int k, Env env) {
    env["LD_PRELOAD"] = TOKENDEV_SIGNAL_AT_PATH;
    env["TOKENDEV_TEST_SIGNAL_AT"] = std::to_string(k) + ":" + std::to_string(SIGINT);
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    return env;
}

// A signal stops a byte-wise run at the end of the 16-byte piece in progress: the document holds
// what was read or written, "interrupted" and the error of exit code 130.
TEST_F(MemoryCommands, ASignalStopsAByteWiseRunWithWhatItDid) {
    std::string hex;
    for (int i = 0; i < 40; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x ", 0x41 + i);
        hex += byte;
    }
    const Env password = {{"TOKENCTL_PASSWORD", kResetPassword}};
    // The 20th byte's command is in the second piece, bytes 16..31.
    const auto write = Run({"write", "--yes", "--json", "0", hex}, SignalAtCommand(20, password));
    EXPECT_EQ(write.exitCode, 130) << write.err;
    ExpectGolden("write_interrupted.json", write.out);
    const auto state = Load(token_);
    EXPECT_EQ(state.byteArea[31], 0x41 + 31);
    EXPECT_EQ(state.byteArea[32], 0) << "a byte after the piece in progress was written";

    const auto read = Run({"--json", "read", "0", "496"}, SignalAtCommand(20, password));
    EXPECT_EQ(read.exitCode, 130) << read.err;
    ExpectGolden("read_interrupted.json", read.out);
    EXPECT_EQ(Load(token_).commandCount, state.commandCount + 32);

    const auto text = Run({"read", "0", "496"}, SignalAtCommand(20, password));
    EXPECT_EQ(text.exitCode, 130);
    ExpectGolden("read_interrupted.txt", text.out);
    EXPECT_NE(text.err.find("interrupted by SIGINT after 32 of 496 bytes (shown above)"),
              std::string::npos)
        << text.err;
}

// A read that fails part-way shows exactly what the library returned as read, never a byte it
// did not read: the bytes before the failing command (ReadRange: before the failing byte of its
// byte-wise run), and the error names the address that failed. A reply too short for its block
// (a token whose report length is 13) is no answer. Each chunk of every mode, and the 16-byte
// pieces in which tokenctl runs the byte commands.
struct PartialRead {
    const char* name;
    std::vector<std::string> args;
    std::function<void(TokenState&)> tweak;
    long held;  // bytes read before the failure, from address 0; the whole length when it read
    int exitCode = 5;
};

void PrintTo(const PartialRead& c, std::ostream* os) {
    *os << c.name;
}

class PartialReads : public TokenctlTest, public ::testing::WithParamInterface<PartialRead> {};

TEST_P(PartialReads, ShowTheBytesReadAndTheFailingAddress) {
    const PartialRead& c = GetParam();
    TokenState state;
    for (int i = 0; i < 496; ++i) {
        state.byteArea[i] = static_cast<std::uint8_t>(0x30 + i);
    }
    c.tweak(state);
    const std::string token = MakeToken("token", state);
    UseTokens({token});
    std::string expected;
    for (long i = 0; i < c.held; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", state.byteArea[i]);
        expected += hex;
    }

    auto args = c.args;
    args.push_back("--json");
    const auto json = RunWithPassword(args);
    EXPECT_EQ(json.exitCode, c.exitCode) << json.err;
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["ok"], c.exitCode == 0);
    if (c.exitCode == 0) {
        EXPECT_EQ(doc["data"], expected);
        EXPECT_FALSE(doc.contains("failedAddress"));
        return;
    }
    EXPECT_EQ(doc["error"]["status"], "StatusReceiveFailed");
    if (c.held == 0) {
        EXPECT_FALSE(doc.contains("data")) << "nothing was read, yet data is shown";
    } else {
        EXPECT_EQ(doc["address"], 0);
        EXPECT_EQ(doc["data"], expected);
        EXPECT_EQ(doc["failedAddress"], c.held);
    }

    MakeToken("token", state);  // the fault again
    const auto text = RunWithPassword(c.args);
    EXPECT_EQ(text.exitCode, 5);
    if (c.held == 0) {
        EXPECT_EQ(text.out, "");
        return;
    }
    EXPECT_TRUE(text.out.starts_with("0x0000  30 31 32")) << text.out;
    EXPECT_NE(text.err.find("at address " + std::to_string(c.held) + " ("), std::string::npos)
        << text.err;
    EXPECT_NE(text.err.find("the " + std::to_string(c.held) + " bytes before it are shown above"),
              std::string::npos)
        << text.err;
}

// The reply of command k is lost.
std::function<void(TokenState&)> LoseReply(std::uint32_t k) {
    return [k](TokenState& s) { s.faults.loseReplyAt = k; };
}

// Replies of 13 bytes: too short for a block of more than 12.
std::function<void(TokenState&)> ShortReplies(std::uint32_t loseReplyAt = 0) {
    return [loseReplyAt](TokenState& s) {
        s.reportLength = 13;
        s.faults.loseReplyAt = loseReplyAt;
    };
}

INSTANTIATE_TEST_SUITE_P(
    FailingPartWay, PartialReads,
    ::testing::Values(
        // The byte commands: command k reads byte k - 1.
        PartialRead{"BytesFirst", {"read", "0", "40"}, LoseReply(1), 0},
        PartialRead{"Bytes", {"read", "0", "8"}, LoseReply(4), 3},
        PartialRead{"BytesEndOfFirstPiece", {"read", "0", "40"}, LoseReply(16), 15},
        PartialRead{"BytesStartOfSecondPiece", {"read", "0", "40"}, LoseReply(17), 16},
        PartialRead{"BytesLast", {"read", "0", "40"}, LoseReply(40), 39},
        // The byte commands need 2 reply bytes: short replies are enough.
        PartialRead{"BytesShortReplies", {"read", "0", "40"}, ShortReplies(), 40, 0},
        // The block commands: chunks of 16, 16 and 8 bytes.
        PartialRead{"BlocksFirst", {"read", "0", "40", "--block"}, LoseReply(1), 0},
        PartialRead{"Blocks", {"read", "0", "40", "--block"}, LoseReply(2), 16},
        PartialRead{"BlocksLast", {"read", "0", "40", "--block"}, LoseReply(3), 32},
        PartialRead{"BlocksShortReply", {"read", "0", "40", "--block"}, ShortReplies(), 0},
        // ReadRange: block reads, then on any failure the whole range byte by byte.
        PartialRead{"RangeFallback",
                    {"read", "0", "40", "--range"},
                    [](TokenState& s) {
                        s.faults.refuseBlock = true;
                        s.faults.loseReplyAt = 5;
                    },
                    3},
        PartialRead{"RangeFallbackFirst",
                    {"read", "0", "40", "--range"},
                    [](TokenState& s) {
                        s.faults.refuseBlock = true;
                        s.faults.loseReplyAt = 2;
                    },
                    0},
        // The block phase read 16 bytes before its second chunk failed; its fallback reads all.
        PartialRead{"RangeBlockLostThenBytes", {"read", "0", "40", "--range"}, LoseReply(2), 40, 0},
        PartialRead{
            "RangeShortReplyThenBytes", {"read", "0", "40", "--range"}, ShortReplies(), 40, 0},
        // The short block reply, then the fallback's sixth byte is lost: 5 bytes, not what the
        // block phase left.
        PartialRead{
            "RangeShortReplyThenByteLost", {"read", "0", "40", "--range"}, ShortReplies(7), 5}),
    [](const auto& info) { return std::string(info.param.name); });

// A write that fails part-way claims nothing written, and the token holds what the library says:
// every chunk before the failing one (whose reply was lost after the token acted on it), nothing
// after it; the 16-byte pieces of the byte commands send each byte exactly once.
struct PartialWrite {
    const char* name;
    const char* mode;    // "" for the byte commands
    std::uint32_t lost;  // the command whose reply is lost
    long written;        // bytes the token holds afterwards, from address 0
};

void PrintTo(const PartialWrite& c, std::ostream* os) {
    *os << c.name;
}

class PartialWrites : public TokenctlTest, public ::testing::WithParamInterface<PartialWrite> {};

TEST_P(PartialWrites, ClaimNothingAndLeaveTheChunksBefore) {
    const PartialWrite& c = GetParam();
    TokenState state;
    state.faults.loseReplyAt = c.lost;
    state.reportLength = 22;
    const std::string token = MakeToken("token", state);
    UseTokens({token});
    std::string hex;
    for (int i = 0; i < 40; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x ", 0x41 + i);
        hex += byte;
    }
    std::vector<std::string> args = {"write", "--yes", "--json", "0", hex};
    if (*c.mode != '\0') {
        args.push_back(c.mode);
    }
    const auto result = RunWithPassword(args);
    EXPECT_EQ(result.exitCode, 5) << result.err;
    const auto doc = nlohmann::json::parse(result.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["status"], "StatusReceiveFailed");

    const TokenState after = Load(token);
    for (long i = 0; i < 40; ++i) {
        EXPECT_EQ(after.byteArea[i], i < c.written ? 0x41 + i : 0) << "byte " << i;
    }
    EXPECT_EQ(after.commandCount, c.lost) << "a command after the failing one was sent";
}

INSTANTIATE_TEST_SUITE_P(
    FailingPartWay, PartialWrites,
    ::testing::Values(
        PartialWrite{"BytesFirst", "", 1, 1}, PartialWrite{"BytesEndOfFirstPiece", "", 16, 16},
        PartialWrite{"BytesStartOfSecondPiece", "", 17, 17}, PartialWrite{"BytesLast", "", 40, 40},
        // Block writes of 8 bytes, cut at the page boundary at 16.
        PartialWrite{"BlocksFirst", "--block", 1, 8}, PartialWrite{"BlocksThird", "--block", 3, 24},
        PartialWrite{"BlocksLast", "--block", 5, 40}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokenctl::test
