// SPDX-License-Identifier: MIT
// token-emulator's command line without starting it: what each good option set asks for, and the
// exact message and exit code of each refused one.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tokendev::emulator {
namespace {

using Args = std::vector<std::string_view>;

// Each case prints as its name, and names its test.
template <typename Case>
requires requires(const Case& c) {
    // The constraint admits any case type with a name member, so this one PrintTo serves GoodCase,
    // RefusedCase and LengthCase alike, and gtest prints a failing parameter as its name rather
    // than as raw bytes.
    c.name;
}
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}
// Each suite below uses this as its name generator, so every case name must be unique within its
// suite and made only of letters, digits and underscores, as gtest requires of test names.
struct CaseName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

struct GoodCase {
    const char* name;
    Args args;
    // The whole Options the parse should give, though only the fields compared in
    // GivesTheOptionsAskedFor are checked, so a new option needs a line there as well.
    Options expected;
};

// Starts from a default Options and applies one change, so each case states only what differs from
// the defaults; a capture-less lambda converts to this function pointer.
Options With(void (*change)(Options&)) {
    Options options;
    change(options);
    return options;
}

class GoodCommandLineTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodCommandLineTest, GivesTheOptionsAskedFor) {
    const GoodCase& c = GetParam();
    const auto parsed = ParseCommandLine(c.args);
    // The streamed text is evaluated only when the check fails, that is when the parse refused, so
    // reading the Exit alternative then shows the parser's own message.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<Exit>(parsed).err;
    const Options& got = std::get<Options>(parsed);
    const Options& want = c.expected;
    // Options is compared field by field, so a field left out of this list goes unchecked.
    EXPECT_EQ(got.stateFile, want.stateFile);
    EXPECT_EQ(got.uniq, want.uniq);
    EXPECT_EQ(got.replyLength, want.replyLength);
    EXPECT_EQ(got.vendor, want.vendor);
    EXPECT_EQ(got.product, want.product);
    EXPECT_EQ(got.usbip, want.usbip);
    // Presence is asserted first so that the two dereferences of listen below never touch an empty
    // optional.
    ASSERT_EQ(got.listen.has_value(), want.listen.has_value());
    if (want.listen) {
        EXPECT_EQ(got.listen->host, want.listen->host);
        EXPECT_EQ(got.listen->port, want.listen->port);
    }
    EXPECT_EQ(got.faults.shortReply, want.faults.shortReply);
    EXPECT_EQ(got.faults.stall, want.faults.stall);
    EXPECT_EQ(got.faults.noAnswer, want.faults.noAnswer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoodCommandLineTest,
    ::testing::Values(
        GoodCase{"NothingIsATokenInMemoryOverUhid", {}, Options{}},
        GoodCase{"AStateFile", {"a.state"}, With([](Options& o) { o.stateFile = "a.state"; })},
        // A lone "-" is a file name, not an option.
        GoodCase{"DashIsAStateFile", {"-"}, With([](Options& o) { o.stateFile = "-"; })},
        GoodCase{"UniqAsTwoArguments", {"--uniq", "serial 1"}, With([](Options& o) {
                     // Each argument is its own string, so a value with a space stays whole and is
                     // not split.
                     o.uniq = "serial 1";
                 })},
        GoodCase{"UniqWithEquals", {"--uniq=x=y"}, With([](Options& o) { o.uniq = "x=y"; })},
        // The value of an option is taken as it is, even when it looks like an option.
        GoodCase{"UniqTakesAnOptionLikeValue", {"--uniq", "--usbip"}, With([](Options& o) {
                     o.uniq = "--usbip";
                 })},
        GoodCase{"ReplyLengthOfFourDigits", {"--reply-length", "0022"}, With([](Options& o) {
                     // Leading zeros count within four digits: "0022" gives 22, while "00022" is
                     // refused among the refused cases.
                     o.replyLength = 22;
                 })},
        GoodCase{"ShortReplyOfZero", {"--short-reply", "0"}, With([](Options& o) {
                     // Zero is accepted, while -1 is refused as not a number.
                     o.faults.shortReply = 0;
                 })},
        GoodCase{"IdInEitherCase", {"--id", "aBcD:00fF"}, With([](Options& o) {
                     // Hexadecimal in either case: aBcD gives 0xABCD and 00fF gives 0x00FF.
                     o.vendor = 0xABCD;
                     o.product = 0x00FF;
                 })},
        GoodCase{
            "UsbipWithAStallAndAStateFile", {"--usbip", "t.state", "--stall"}, With([](Options& o) {
                // The state file may come between options, and --stall still applies after it.
                o.usbip = true;
                o.faults.stall = true;
                o.stateFile = "t.state";
            })},
        GoodCase{"ListenOnTheDefaultPort",
                 {"--listen", "127.0.0.1", "--no-answer"},
                 With([](Options& o) {
                     // With no port after the address, the port is kUsbipPort.
                     o.listen = ListenAddress{"127.0.0.1", kUsbipPort};
                     o.faults.noAnswer = true;
                 })},
        GoodCase{"ListenOnIpv6WithAPort", {"--listen", "[::1]:4000"}, With([](Options& o) {
                     // Brackets are stripped from an IPv6 host: [::1]:4000 gives host ::1 and port
                     // 4000, whereas a bare ::1 is refused.
                     o.listen = ListenAddress{"::1", 4000};
                 })}),
    CaseName());

struct RefusedCase {
    const char* name;
    Args args;
    int code;
    std::string err;  // the whole of stderr; stdout stays empty
};

class RefusedCommandLineTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCommandLineTest, SaysWhyAndExitsWithItsCode) {
    const RefusedCase& c = GetParam();
    const auto parsed = ParseCommandLine(c.args);
    // A refused parse comes back as an Exit holding the code and both texts the program would
    // print.
    ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
    const Exit& exit = std::get<Exit>(parsed);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_EQ(exit.err, c.err);
    EXPECT_EQ(exit.out, "");
}

// Built once from kUsage so expected texts can be joined with +: an unknown option or a second
// state file ends with the usage after its message, while a bad or missing value prints only its
// one line.
const std::string kUsageText(kUsage);

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLineTest,
    ::testing::Values(
        RefusedCase{"UnknownOption",
                    {"--bogus"},
                    2,
                    "token-emulator: unknown option --bogus\n" + kUsageText},
        RefusedCase{
            "SingleDashOption", {"-x"}, 2, "token-emulator: unknown option -x\n" + kUsageText},
        RefusedCase{"TwoStateFiles",
                    {"a.state", "b.state"},
                    2,
                    "token-emulator: more than one state file\n" + kUsageText},
        RefusedCase{"UniqWithoutValue", {"--uniq"}, 2, "token-emulator: --uniq needs a value\n"},
        RefusedCase{
            "ListenWithoutValue", {"--listen"}, 2, "token-emulator: --listen needs a value\n"},
        RefusedCase{"ReplyLengthNotANumber",
                    {"--reply-length", "1x"},
                    2,
                    "token-emulator: --reply-length needs a number, not 1x\n"},
        RefusedCase{"ReplyLengthOfFiveDigits",
                    {"--reply-length", "00022"},
                    2,
                    "token-emulator: --reply-length needs a number, not 00022\n"},
        RefusedCase{"ShortReplyNegative",
                    {"--short-reply", "-1"},
                    2,
                    "token-emulator: --short-reply needs a number, not -1\n"},
        RefusedCase{"IdWithoutProduct",
                    {"--id", "3689"},
                    2,
                    "token-emulator: --id needs VVVV:PPPP in hexadecimal, not 3689\n"},
        RefusedCase{"IdNotHexadecimal",
                    {"--id", "36g9:8763"},
                    2,
                    "token-emulator: --id needs VVVV:PPPP in hexadecimal, not 36g9:8763\n"},
        RefusedCase{"ListenIpv6WithoutBrackets",
                    {"--listen", "::1"},
                    2,
                    "token-emulator: --listen needs ADDRESS[:PORT] (an IPv6 address in "
                    "brackets), not ::1\n"},
        RefusedCase{"UsbipAndListen",
                    {"--usbip", "--listen", "127.0.0.1"},
                    2,
                    "token-emulator: --usbip and --listen exclude each other\n"},
        RefusedCase{"StallAndNoAnswer",
                    {"--no-answer", "--stall"},
                    2,
                    "token-emulator: --stall and --no-answer exclude each other\n"}),
    CaseName());

// Help ends every parse at once, whatever else the command line holds, even an error after it.
TEST(CommandLineTest, HelpPrintsTheUsageOnStdoutAndSucceeds) {
    // Three placements: alone, before an unknown option that would otherwise be refused, and
    // between two words that would otherwise be two state files.
    for (const Args& args : {Args{"--help"}, Args{"-h", "--bogus"}, Args{"a", "--help", "b"}}) {
        const auto parsed = ParseCommandLine(args);
        ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
        const Exit& exit = std::get<Exit>(parsed);
        EXPECT_EQ(exit.code, 0);
        // Help puts the usage on stdout, while the refusals above put it on stderr.
        EXPECT_EQ(exit.out, kUsageText);
        EXPECT_EQ(exit.err, "");
    }
}

struct LengthCase {
    const char* name;
    Args args;
    // The device's feature report length that the reply must fit; 65 in every case below.
    int reportLength;
    int replyLength;  // 0: refused with err
    // The expected stderr when refused, empty when accepted.
    std::string err;
};

class ReplyLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ReplyLengthTest, FitsTheReportLengthOrIsRefused) {
    const LengthCase& c = GetParam();
    const auto parsed = ParseCommandLine(c.args);
    // The parse itself accepts lengths such as 1 and 66; only ReplyLengthFor, checking against the
    // report length, refuses them.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const auto reply = ReplyLengthFor(std::get<Options>(parsed), c.reportLength);
    if (c.replyLength != 0) {
        ASSERT_TRUE(std::holds_alternative<int>(reply)) << std::get<Exit>(reply).err;
        EXPECT_EQ(std::get<int>(reply), c.replyLength);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<Exit>(reply));
    // Out-of-range lengths are refused with kExitUsage.
    EXPECT_EQ(std::get<Exit>(reply).code, kExitUsage);
    EXPECT_EQ(std::get<Exit>(reply).err, c.err);
}

// Traced bounds: the reply length must lie in 2..reportLength, so with 65 the values 1 and 66
// fail; the short reply must lie in 0..reply length, which is the report length when
// --reply-length is absent, so 66 fails against 65 and 23 against 22.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyLengthTest,
    ::testing::Values(
        LengthCase{"TheReportLengthWithoutTheOption", {}, 65, 65, ""},
        LengthCase{"TheShortestReply", {"--reply-length", "2"}, 65, 2, ""},
        LengthCase{"AReplyAsLongAsTheReport", {"--reply-length", "65"}, 65, 65, ""},
        LengthCase{"AShortReplyOfTheWholeReply",
                   {"--reply-length", "22", "--short-reply", "22"},
                   65,
                   22,
                   ""},
        LengthCase{"AReplyOfOneByte",
                   {"--reply-length", "1"},
                   65,
                   0,
                   "token-emulator: --reply-length 1 is outside 2..65 (the report length)\n"},
        LengthCase{"AReplyLongerThanTheReport",
                   {"--reply-length", "66"},
                   65,
                   0,
                   "token-emulator: --reply-length 66 is outside 2..65 (the report length)\n"},
        LengthCase{"AShortReplyLongerThanTheReply",
                   {"--reply-length", "22", "--short-reply", "23"},
                   65,
                   0,
                   "token-emulator: --short-reply 23 is outside 0..22 (the reply length)\n"},
        LengthCase{"AShortReplyLongerThanTheReport",
                   {"--short-reply", "66"},
                   65,
                   0,
                   "token-emulator: --short-reply 66 is outside 0..65 (the reply length)\n"}),
    CaseName());

}  // namespace
}  // namespace tokendev::emulator
