// SPDX-License-Identifier: MIT
// The parsers behind tokenctl's arguments and the trace's masking, tested directly.
#include <gtest/gtest.h>

#include <tokendev/trace.h>

#include "arguments.h"
#include "exit_codes.h"
#include "report_trace.h"

namespace tokenctl {
namespace {

TEST(ParsePassword, AcceptedForms) {
    const Password::Bytes expected = {0x5B, 0x3E, 0x9C, 0x21, 0x0A, 0xBC, 0xDE, 0xF0};
    for (const char* text : {"5B3E9C21 0ABCDEF0", "5b3e9c21 0abcdef0", "5B3E9C210ABCDEF0",
                             "  5B3E9C21\t0ABCDEF0\n", "5B3E9C21 0ABCDEF0\r\n"}) {
        SCOPED_TRACE(text);
        const Password password = ParsePassword(text);
        EXPECT_EQ(password.bytes(), expected);
        // The library gets exactly 8 digits per half.
        EXPECT_STREQ(password.first(), "5B3E9C21");
        EXPECT_STREQ(password.second(), "0ABCDEF0");
    }
}

TEST(ParsePassword, RefusedFormsNeverEchoTheText) {
    // The library would read each of these as some password (bad digits count as 0, only the last
    // 8 characters count); setting such a password would lock the owner out.
    for (const char* text : {"", "5B3E9C21", "5B3E9C2 15B3E9C21", "5B3E9C21 5B3E9C2",
                             "5B3E9C21 5B3E9C21 00", "0x5B3E9C 5B3E9C21", "5B3E9C2G 5B3E9C21",
                             "5B3E9C21 5B3E9C21X", "5B3E 9C21 5B3E9C21", "5B3E9C215B3E9C211"}) {
        SCOPED_TRACE(text);
        try {
            ParsePassword(text);
            ADD_FAILURE() << "accepted";
        } catch (const CliError& e) {
            EXPECT_EQ(e.code(), ExitCode::kUsage);
            if (*text != '\0') {
                EXPECT_EQ(std::string(e.what()).find(text), std::string::npos);
            }
        }
    }
}

TEST(ParseHexBytes, SeparatorsAndErrors) {
    EXPECT_EQ(ParseHexBytes("de ad:BE,ef"), (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(ParseHexBytes("00ff"), (std::vector<std::uint8_t>{0x00, 0xFF}));
    EXPECT_TRUE(ParseHexBytes("  ").empty());
    for (const char* bad : {"abc", "a bc", "0x12", "g0", "de-ad"}) {
        EXPECT_THROW(ParseHexBytes(bad), CliError) << bad;
    }
}

TEST(ParseInteger, DecimalHexAndRange) {
    EXPECT_EQ(ParseInteger("495", 0, 495, "a"), 495);
    EXPECT_EQ(ParseInteger("0x1F0", 0, 511, "a"), 496);
    EXPECT_EQ(ParseInteger("-1", -5, 5, "a"), -1);
    // No octal surprise: a leading zero is decimal.
    EXPECT_EQ(ParseInteger("010", 0, 100, "a"), 10);
    for (const char* bad : {"", "-", "0x", "12a", "496", "99999999999999999999999", "1e3"}) {
        EXPECT_THROW(ParseInteger(bad, 0, 495, "a"), CliError) << bad;
    }
}

// A report as the library hands it to the observer: the password bytes already zeroed.
std::vector<std::uint8_t> Report(std::initializer_list<std::uint8_t> head, std::size_t length) {
    std::vector<std::uint8_t> report(head);
    report.resize(length, 0);
    return report;
}

// The library decides what is a password byte (tests/device/report_trace_test.cpp); the trace
// shows exactly the range it names as "**" and every other byte as it came.
TEST(ReportTrace, ShowsTheMaskedRangeItIsGivenAndEveryOtherByte) {
    ReportTrace trace(false, nullptr);
    // Write of a password byte at 504 (upper half, address byte 0xF8): value and password masked.
    const auto send = trace.Observe(TraceOutgoing, Report({0x02, 0x11, 0x60, 0xF8}, 22), 4, 9);
    EXPECT_EQ(send,
              "trace: send 22: 02 11 60 f8 ** ** ** ** ** ** ** ** ** 00 00 00 00 00 00 00 00 00");
    const auto recv = trace.Observe(TraceIncoming, Report({0x00, 0x01}, 22), 0, 1);
    EXPECT_TRUE(recv.starts_with("trace: recv 22: ** 01 00")) << recv;

    // A user-area write: only the password is masked; its reply is shown whole.
    const auto user =
        trace.Observe(TraceOutgoing, Report({0x02, 0x11, 0x60, 0xEF, 0xA1}, 22), 5, 8);
    EXPECT_TRUE(user.starts_with("trace: send 22: 02 11 60 ef a1 ** ")) << user;
    const auto userReply = trace.Observe(TraceIncoming, Report({0xA1, 0x01}, 22), 0, 0);
    EXPECT_TRUE(userReply.starts_with("trace: recv 22: a1 01")) << userReply;

    EXPECT_EQ(trace.counts().reports, 4);
    EXPECT_EQ(trace.counts().shortestOutgoing, 22);
}

TEST(ReportTrace, MaskRangeOutsideTheReportIsIgnored) {
    ReportTrace trace(false, nullptr);
    const auto line = trace.Observe(TraceOutgoing, Report({0x02, 0x10}, 4), 2, 1000);
    EXPECT_EQ(line, "trace: send 4: 02 10 ** **");
}

}  // namespace
}  // namespace tokenctl
