// SPDX-License-Identifier: MIT
// Every error tokenctl reports: its exit code, its message (naming the library status where one
// caused it), the JSON error shape, and that refused input never reaches the token.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "tokenctl_fixture.h"

namespace tokenctl::test {
namespace {

using tokendev::soft_token::TokenState;

// Well formed, so it passes the argument checks and reaches the token, which refuses it in the
// cases that use it.
constexpr char kWrongPassword[] = "01234567 89ABCDEF";

// Each case runs twice against a freshly made token: once for the human message on standard error,
// once with --json for the error's shape.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;  // "@DIR@" stands for the test's folder
    Env env;
    int exitCode;
    const char* message;  // expected in standard error
    // Applied to the TokenState before the token is made, to switch on a fault or change a
    // password.
    std::function<void(TokenState&)> tweak = nullptr;
    // Called after the token is made, with the test's folder, to lay down the files a case names
    // through @DIR@.
    std::function<void(const std::string& dir)> prepare = nullptr;
    // Only the human run is checked for this; the JSON run is not.
    bool untouched = false;  // no command but the queries may reach the token
    // The token file is still made, so Load works, but the tool is given no token.
    bool noTokens = false;
};

// kWrong is well formed but the token refuses it; kBoth adds a new password for passwd.
const Env kPassword = {{"TOKENCTL_PASSWORD", kResetPassword}};
const Env kWrong = {{"TOKENCTL_PASSWORD", kWrongPassword}};
const Env kBoth = {{"TOKENCTL_PASSWORD", kResetPassword},
                   {"TOKENCTL_NEW_PASSWORD", "11223344 55667788"}};

// The mkdir result is ignored, so an existing folder is fine. chmod runs after the file is
// written, so the mode does not depend on the umask; 0644 leaves the file readable by others.
void WriteSettings(const std::string& dir, const std::string& text, mode_t mode) {
    ::mkdir((dir + "/config/tokendev").c_str(), 0700);
    const std::string path = dir + "/config/tokendev/settings";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ::chmod(path.c_str(), mode);
}

// Writes the reset password in its text form, so only the mode, or the way the file is reached,
// can make the tool refuse it.
void WritePasswordFile(const std::string& dir, mode_t mode) {
    const std::string path = dir + "/pw";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(kResetPassword, f);
    std::fclose(f);
    ::chmod(path.c_str(), mode);
}

// Each message is matched as a substring of standard error, so it may be the whole line or only a
// distinctive part of it.
const ErrorCase kCases[] = {
    // The library's bounds, named by operation and status.
    // Byte by byte the library would read up to 495 before it refuses 496; the whole run is
    // refused before anything is sent, naming the last address that can be read.
    {"ByteReadPastUserArea",
     {"read", "490", "10"},
     kPassword,
     6,
     "10 bytes at 490 (0x1ea) reach past the user area's last readable address 495; nothing was "
     "read",
     nullptr,
     nullptr,
     true},
    {"WholeAreaAndMoreByBytes",
     {"read", "0", "500"},
     kPassword,
     6,
     "500 bytes at 0 (0x0) reach past the user area's last readable address 495",
     nullptr,
     nullptr,
     true},
    {"OneByteReadPastUserArea",
     {"read", "496", "1"},
     kPassword,
     6,
     "1 byte at 496 (0x1f0) reaches past the user area's last readable address 495",
     nullptr,
     nullptr,
     true},
    {"BlockReadPastUserArea",
     {"read", "480", "17", "--block"},
     kPassword,
     6,
     "ReadBlock: StatusBadAddress (-81)",
     nullptr,
     nullptr,
     true},
    {"RangeReachingAddress495",
     {"read", "480", "16", "--range"},
     kPassword,
     6,
     "ReadRange: StatusOutsideUserArea (-47)",
     nullptr,
     nullptr,
     true},
    {"NegativeAddress",
     {"read", "-1", "2"},
     kPassword,
     6,
     "ReadBytes: StatusBadAddress (-81)",
     nullptr,
     nullptr,
     true},
    // Byte by byte the library would write 494 and 495 before it refuses 496; the whole run is
    // refused before anything is sent.
    {"ByteWritePastUserArea",
     {"write", "-y", "494", "01", "02", "03"},
     kPassword,
     6,
     "3 bytes at 494 (0x1ee) reach past the user area's last address 495; nothing was written",
     nullptr,
     nullptr,
     true},
    {"OneByteWritePastUserArea",
     {"write", "-y", "496", "01"},
     kPassword,
     6,
     "1 byte at 496 (0x1f0) reaches past the user area's last address 495; nothing was written",
     nullptr,
     nullptr,
     true},
    {"TextReachingAddress495",
     {"write", "-y", "490", "--text", "414243444546"},
     kPassword,
     6,
     "WriteText: StatusOutsideUserArea (-47)",
     nullptr,
     nullptr,
     true},
    {"DataLongerThanTheLibraryTakes",
     {"write", "-y", "0", "--in", "@DIR@/big"},
     kPassword,
     6,
     "do not fit the user area",
     nullptr,
     [](const std::string& dir) {
         // 40000 bytes, far more than the 496-byte user area, read from a file so that the size is
         // not bounded by the command line.
         FILE* f = std::fopen((dir + "/big").c_str(), "w");
         for (int i = 0; i < 40000; ++i) {
             std::fputc('a', f);
         }
         std::fclose(f);
     },
     true},
    // The token's refusals.
    {"ReadWithWrongPassword", {"read", "0", "1"}, kWrong, 4, "ReadBytes: StatusReadRefused (-83)"},
    {"WriteWithWrongPassword",
     {"write", "-y", "0", "aa"},
     kWrong,
     4,
     "WriteBytes: StatusWriteRefused (-82)"},
    {"BlockCommandsRefused",
     {"read", "0", "4", "--block"},
     kPassword,
     4,
     "ReadBlock: StatusReadRefused (-83)",
     [](TokenState& s) { s.faults.refuseBlock = true; }},
    {"ResetRefused",
     {"reset", "--yes"},
     {},
     4,
     "ResetDevice: StatusWriteRefused (-82)",
     [](TokenState& s) { s.faults.refuseReset = true; }},
    {"PasswdWithWrongOldPassword",
     {"passwd", "write", "--yes"},
     {{"TOKENCTL_PASSWORD", kWrongPassword}, {"TOKENCTL_NEW_PASSWORD", "11223344 55667788"}},
     4,
     "SetWritePassword: StatusWriteRefused (-82): the token refused the write, password change or "
     "reset; the password may be wrong; if the token refused the first byte (a wrong password) "
     "nothing changed"},
    // Lost replies are I/O failures.
    {"QueryReplyLost",
     {"info"},
     {},
     5,
     "StatusSendFailed (-93)",
     [](TokenState& s) { s.faults.loseReplyAt = 1; }},
    {"WriteReplyLost",
     {"write", "-y", "0", "aa"},
     kPassword,
     5,
     "WriteBytes: StatusReceiveFailed (-94)",
     [](TokenState& s) { s.faults.loseReplyAt = 1; }},
    // No token.
    {"NoTokenAtIndex", {"info", "--index", "2"}, {}, 3, "no token at index 2"},
    {"NoTokenAtAll", {"info"}, {}, 3, "no token found", nullptr, nullptr, false, true},
    {"PathThatDoesNotOpen",
     {"info", "--path", "@DIR@/absent.state"},
     {},
     3,
     "absent.state is not an attached 3689:8762 token",
     nullptr,
     nullptr,
     true},
    {"InitAllWithoutTokens",
     {"init", "--all", "--yes"},
     {},
     3,
     "no token found",
     nullptr,
     nullptr,
     false,
     true},
    // Password sources.
    {"NoPasswordSource",
     {"read", "0", "1"},
     {},
     2,
     "no password: set TOKENCTL_PASSWORD, give a password file, or run on a terminal",
     nullptr,
     nullptr,
     true},
    {"MalformedPassword",
     {"read", "0", "1"},
     {{"TOKENCTL_PASSWORD", "5B3E9C2 5B3E9C21F"}},
     2,
     "TOKENCTL_PASSWORD: a password must be two groups of 8 hex digits",
     nullptr,
     nullptr,
     true},
    {"PasswordFileOpenToOthers",
     {"read", "0", "1", "--password-file", "@DIR@/pw"},
     {},
     2,
     "is accessible by group or others; run: chmod 600",
     nullptr,
     [](const std::string& dir) { WritePasswordFile(dir, 0640); },
     true},
    {"PasswordFileMissing",
     {"read", "0", "1", "--password-file", "@DIR@/none"},
     {},
     2,
     "No such file or directory",
     nullptr,
     nullptr,
     true},
    {"NoNewPassword",
     {"passwd", "read", "--yes"},
     kPassword,
     2,
     "no new read password: set "
     "TOKENCTL_NEW_PASSWORD",
     nullptr,
     nullptr,
     true},
    // Destructive commands without confirmation and without a terminal.
    {"WriteNotConfirmed",
     {"write", "0", "aa"},
     kPassword,
     8,
     "pass --yes to proceed",
     nullptr,
     nullptr,
     true},
    {"ResetNotConfirmed", {"reset"}, {}, 8, "pass --yes to proceed", nullptr, nullptr, true},
    {"InitNotConfirmed", {"init"}, {}, 8, "pass --yes to proceed", nullptr, nullptr, true},
    {"InitAllNotConfirmed",
     {"init", "--all"},
     {},
     8,
     "pass --yes to proceed",
     nullptr,
     nullptr,
     true},
    {"PasswdNotConfirmed",
     {"passwd", "write"},
     kBoth,
     8,
     "pass --yes to proceed",
     nullptr,
     nullptr,
     true},
    {"DestructiveCheckNotConfirmed",
     {"check", "--destructive"},
     kPassword,
     8,
     "pass --yes to proceed",
     nullptr,
     nullptr,
     true},
    // Bad command lines and data.
    {"UnknownCommand", {"frobnicate"}, {}, 2, "frobnicate", nullptr, nullptr, true},
    // The program alone: its usage, then the error.
    {"NoCommand",
     {},
     {},
     2,
     "tokenctl: a command is required: list, info, read,",
     nullptr,
     nullptr,
     true},
    {"PasswdWithoutItsCommand",
     {"passwd"},
     {},
     2,
     "tokenctl: passwd: a command is required: write or read (run 'tokenctl passwd --help')",
     nullptr,
     nullptr,
     true},
    {"VirtualWithoutItsCommand",
     {"virtual"},
     {},
     2,
     "virtual: a command is required: create or show (run 'tokenctl virtual --help')",
     nullptr,
     nullptr,
     true},
    {"BadHexDigit",
     {"write", "-y", "0", "zz"},
     kPassword,
     2,
     "'z' is not a hex digit",
     nullptr,
     nullptr,
     true},
    {"OddHexDigits",
     {"write", "-y", "0", "abc"},
     kPassword,
     2,
     "a byte needs two hex digits",
     nullptr,
     nullptr,
     true},
    {"NoData", {"write", "-y", "0"}, kPassword, 2, "no data", nullptr, nullptr, true},
    {"HexAndFile",
     {"write", "-y", "0", "aa", "--in", "-"},
     kPassword,
     2,
     "not both",
     nullptr,
     nullptr,
     true},
    {"TextWithZeroByte",
     {"write", "-y", "0", "--text", "41", "00", "42"},
     kPassword,
     2,
     "--text data must not contain a zero byte",
     nullptr,
     nullptr,
     true},
    {"AddressNotANumber",
     {"read", "abc", "1"},
     kPassword,
     2,
     "address 'abc' is not a decimal or 0x hexadecimal number",
     nullptr,
     nullptr,
     true},
    {"AddressOutOfRange",
     {"read", "40000", "1"},
     kPassword,
     2,
     "address '40000' must be within -32768..32767",
     nullptr,
     nullptr,
     true},
    {"NegativeLength",
     {"read", "0", "-1"},
     kPassword,
     2,
     "length '-1' must be within 0..32767",
     nullptr,
     nullptr,
     true},
    {"IndexAndPath",
     {"info", "--index", "0", "--path", "x"},
     {},
     2,
     "excludes",
     nullptr,
     nullptr,
     true},
    {"InitAllWithIndex",
     {"init", "--all", "--index", "0", "--yes"},
     {},
     2,
     "--all initialises every token",
     nullptr,
     nullptr,
     true},
    {"RawOutAndJson",
     {"read", "0", "1", "-o", "-", "--json"},
     kPassword,
     2,
     "--out - and --json both want standard output",
     nullptr,
     nullptr,
     true},
    // Refused before any password is asked for or sent.
    {"PathOfAnotherDevice",
     {"read", "0", "1", "--path", "/dev/null"},
     kPassword,
     3,
     "--path /dev/null is not an attached 3689:8762 token",
     nullptr,
     nullptr,
     true},
#if defined(__linux__)
    // hold keeps hidraw nodes of tokens only: a virtual token's state file is none.
    {"HoldOfAStateFile",
     {"hold", "--path", "@DIR@/token.state"},
     {},
     3,
     "token.state is no hidraw device node",
     nullptr,
     nullptr,
     true},
    {"HoldWithNoToken", {"hold"}, {}, 3, "no token found", nullptr, nullptr, true, true},
#endif
    {"IdOfNoAttachedToken",
     {"read", "0", "1", "--id", "01020304 05060708"},
     kPassword,
     3,
     "no attached token has the identity 01020304 05060708",
     nullptr,
     nullptr,
     true},
    {"IdMalformed",
     {"info", "--id", "1234"},
     {},
     2,
     "--id must be 8 bytes",
     nullptr,
     nullptr,
     true},
    {"IdAndIndex",
     {"info", "--id", "544B0001 00000001", "--index", "0"},
     {},
     2,
     "excludes",
     nullptr,
     nullptr,
     true},
    {"IndexNotANumber",
     {"info", "--index", "abc"},
     {},
     2,
     "--index takes a whole number from 0 to 1000000, not 'abc'",
     nullptr,
     nullptr,
     true},
    // Password files and state files: a FIFO must not hang, a symlink is not followed.
    {"PasswordFileIsAFifo",
     {"read", "0", "1", "--password-file", "@DIR@/pw.fifo"},
     {},
     2,
     "pw.fifo' is not a regular file",
     nullptr,
     [](const std::string& dir) { ::mkfifo((dir + "/pw.fifo").c_str(), 0600); },
     true},
    {"PasswordFileIsASymlink",
     {"read", "0", "1", "--password-file", "@DIR@/pw.link"},
     {},
     2,
     "pw.link' is a symbolic link",
     nullptr,
     [](const std::string& dir) {
         // The link points at a 0600 file holding a valid password, so being a symbolic link is
         // the only thing wrong.
         WritePasswordFile(dir, 0600);
         ::symlink((dir + "/pw").c_str(), (dir + "/pw.link").c_str());
     },
     true},
    {"StateFileIsAFifo",
     {"virtual", "show", "@DIR@/state.fifo"},
     {},
     2,
     "state.fifo is not a regular file",
     nullptr,
     [](const std::string& dir) { ::mkfifo((dir + "/state.fifo").c_str(), 0600); }},
    {"ReadOutputIsASymlink",
     {"read", "0", "1", "-o", "@DIR@/out.link"},
     kPassword,
     5,
     "out.link is a symbolic link",
     nullptr,
     [](const std::string& dir) {
         ::symlink((dir + "/elsewhere").c_str(), (dir + "/out.link").c_str());
     }},
    // Password settings of init.
    {"SettingsFileOpenToOthers",
     {"init", "--yes"},
     {},
     7,
     "password settings:",
     nullptr,
     [](const std::string& dir) { WriteSettings(dir, "# none\n", 0644); },
     true},
    {"SettingsReadDiffersFromWrite",
     {"init", "--yes"},
     {},
     7,
     "password settings:",
     nullptr,
     [](const std::string& dir) {
         // Mode 0600, so the permissions are not what the tool refuses; the file's content is.
         WriteSettings(dir, "FactoryReadPassword = 11111111 11111111\n", 0600);
     },
     true},
};

// Lets gtest print a failing case by its name rather than as a dump of the struct's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class Errors : public TokenctlTest, public ::testing::WithParamInterface<ErrorCase> {
  protected:
    // Only the first @DIR@ in each argument is replaced; 5 is the length of "@DIR@". The argument
    // is taken by value, so the table stays unchanged for the second run.
    std::vector<std::string> Args(const ErrorCase& c) const {
        std::vector<std::string> args;
        for (std::string arg : c.args) {
            if (const auto at = arg.find("@DIR@"); at != std::string::npos) {
                arg.replace(at, 5, dir());
            }
            args.push_back(arg);
        }
        return args;
    }
};

// Both runs must give the same exit code. The first must also name the message, and the second
// must print JSON with ok false and that code.
TEST_P(Errors, ExitCodeMessageAndJsonShape) {
    const ErrorCase& c = GetParam();
    TokenState state;
    if (c.tweak) {
        c.tweak(state);
    }
    const std::string token = MakeToken("token", state);
    // With noTokens the token file is still made, only not handed to the tool, so the untouched
    // check can still load it.
    UseTokens(c.noTokens ? std::vector<std::string>{} : std::vector<std::string>{token});
    // Runs after MakeToken, so files that the case creates sit in the same folder as the token's
    // state.
    if (c.prepare) {
        c.prepare(dir());
    }

    const auto human = Run(Args(c), c.env);
    EXPECT_EQ(human.exitCode, c.exitCode) << human.err;
    EXPECT_NE(human.err.find(c.message), std::string::npos) << human.err;
    // Checks the token after the human run only, before it is made fresh for the JSON run.
    if (c.untouched) {
        const TokenState after = Load(token);
        // commandCount counts every command and commandsByCode counts each code, so the sum of
        // codes 0x01, 0x02 and 0x05 equals the total only if no other code arrived. The refusals
        // must therefore happen before anything but those queries is sent.
        EXPECT_EQ(after.commandCount, after.commandsByCode[0x01] + after.commandsByCode[0x02] +
                                          after.commandsByCode[0x05])
            << "a command other than a query reached the token";
    }

    // A fresh token again: a fault may have been used up by the first run.
    MakeToken("token", state);
    // --json goes last, after the command's own arguments, which the tool must accept as well as
    // before the command.
    auto args = Args(c);
    args.push_back("--json");
    const auto json = Run(args, c.env);
    EXPECT_EQ(json.exitCode, c.exitCode) << json.err;
    // Parsing without exceptions yields a discarded value on bad text, so output that is not JSON
    // fails the assertion and is shown, rather than aborting the test.
    const auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    // A document without "ok" reads as true here and fails, so the field must be present and
    // false.
    EXPECT_EQ(doc.value("ok", true), false);
    // Commands with a result of their own (init) carry the exit code in it.
    const auto exitField =
        doc.contains("error") ? doc["error"].value("exitCode", -1) : doc.value("exitCode", -1);
    // -1 when neither place holds exitCode, which never equals a case's code, so a missing field
    // fails.
    EXPECT_EQ(exitField, c.exitCode) << json.out;
}

INSTANTIATE_TEST_SUITE_P(EveryError, Errors, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Messages that must not say something false, or repeat what could be a password.
struct MessageCase {
    // Each case runs once, as plain text with the password supplied by RunWithPassword.
    const char* name;
    std::vector<std::string> args;
    std::function<void(TokenState&)> tweak;
    int exitCode;
    // Must appear in standard error.
    const char* says;
    // Must not appear in standard error; for most cases this is a password-like text placed where
    // another value belongs.
    const char* neverSays;
};

// Several cases put the same eight hex digits where an option, address, length, index, identity or
// command belongs, and the message must not repeat them. A short typo such as "1O" is shown, since
// it cannot be taken for a password.
const MessageCase kMessages[] = {
    {"RefusedReset",
     {"reset", "--yes"},
     [](TokenState& s) { s.faults.refuseReset = true; },
     4,
     "the token refused the reset",
     "password"},
    {"RefusedResetOfInit",
     {"init", "--yes"},
     [](TokenState& s) { s.faults.refuseReset = true; },
     4,
     "ResetDevice: StatusWriteRefused (-82): the token refused the reset",
     "password"},
    {"LostQueryReply",
     {"info"},
     [](TokenState& s) { s.faults.loseReplyAt = 1; },
     5,
     "no reply came",
     "could not be sent"},
    {"ArgumentOfACommandWithoutArguments",
     {"list", "extra"},
     nullptr,
     2,
     "unexpected argument 2 'extra'",
     "password"},
    {"GluedShortPasswordOption", {"read", "0", "4", "-p7D2A6E4C"}, nullptr, 2, "-p:", "7D2A6E4C"},
    {"GluedLongPasswordOption",
     {"read", "0", "4", "--pw7D2A6E4C"},
     nullptr,
     2,
     "--pw:",
     "7D2A6E4C"},
    {"PasswordForAnAddress", {"read", "7D2A6E4C", "4"}, nullptr, 2, "address", "7D2A6E4C"},
    {"PasswordForAnIndex", {"info", "--index", "7D2A6E4C"}, nullptr, 2, "--index", "7D2A6E4C"},
    {"PasswordForALength",
     {"read", "0", "7D2A6E4C"},
     nullptr,
     2,
     "length is not a decimal or 0x hexadecimal number (the value is not shown)",
     "7D2A6E4C"},
    {"ShortTypoInANumberIsShown",
     {"read", "0", "1O"},
     nullptr,
     2,
     "length '1O' is not",
     "(the value"},
    {"PasswordForAnIdentity", {"info", "--id", "7D2A6E4C7D2A6E4"}, nullptr, 2, "--id", "7D2A6E4C"},
    {"PasswordForACommand", {"7D2A6E4C"}, nullptr, 2, "argument 1 is no command", "7D2A6E4C"},
    {"PasswordAsAnUnknownOption",
     {"list", "--7D2A6E4C"},
     nullptr,
     2,
     "argument 2 (an option, not shown)",
     "7D2A6E4C"},
};

// Names each case in gtest output.
void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.name;
}

// The token is made fresh for each case, and the case's tweak is applied first.
class Messages : public TokenctlTest, public ::testing::WithParamInterface<MessageCase> {};

// Checks the exit code, then that says appears in standard error and neverSays does not.
TEST_P(Messages, SayWhatHappenedAndRepeatNoSecret) {
    const MessageCase& c = GetParam();
    TokenState state;
    if (c.tweak) {
        c.tweak(state);
    }
    UseTokens({MakeToken("token", state)});
    const auto result = RunWithPassword(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(c.neverSays), std::string::npos) << result.err;
}

// Fixture for the tests of how an error reads, whatever its cause.
class ErrorShape : public TokenctlTest {};

// The cases are named by their name field, so a failure names the message it concerns.
INSTANTIATE_TEST_SUITE_P(Misleading, Messages, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.name); });

// Where --json stands must not change the error: standard error is compared whole between the two
// orders.
TEST_F(ErrorShape, UnknownCommandIsNamedWhereverJsonStands) {
    const auto before = Run({"--json", "frobnicate"});
    const auto after = Run({"frobnicate", "--json"});
    EXPECT_EQ(before.exitCode, 2);
    EXPECT_EQ(after.exitCode, 2);
    EXPECT_NE(before.err.find("unknown command 'frobnicate'"), std::string::npos) << before.err;
    EXPECT_EQ(before.err, after.err);
}

class HelpAndVersion : public TokenctlTest {};

// The empty entry is the program alone, and the rest are every command and subcommand whose help
// must show Usage, value kinds and the shared options.
TEST_F(HelpAndVersion, EveryCommandHasHelp) {
    const std::vector<std::vector<std::string>> commands = {{},
                                                            {"list"},
                                                            {"info"},
                                                            {"read"},
                                                            {"write"},
                                                            {"passwd"},
                                                            {"passwd", "write"},
                                                            {"passwd", "read"},
                                                            {"reset"},
                                                            {"init"},
                                                            {"virtual"},
                                                            {"virtual", "create"},
                                                            {"virtual", "show"},
                                                            {"check"}};
    // args is a copy, so appending --help does not alter the table.
    for (auto args : commands) {
        // The name of the last word is used only to label failures.
        const std::string name = args.empty() ? "tokenctl" : args.back();
        const bool command = !args.empty();
        args.push_back("--help");
        const auto result = Run(args);
        EXPECT_EQ(result.exitCode, 0) << name;
        EXPECT_NE(result.out.find("Usage:"), std::string::npos) << name << result.out;
        // Every value has its kind: a number, a file, a path, never CLI11's "TEXT".
        EXPECT_EQ(result.out.find("TEXT"), std::string::npos) << name << result.out;
        // The top-level help is not required to list the options that every command takes.
        if (command) {
            // The options that every command takes, also after it, are in its own help.
            for (const char* shared :
                 {"--index UINT", "--path PATH", "--id ID", "--json", "--yes"}) {
                EXPECT_NE(result.out.find(shared), std::string::npos)
                    << name << ": " << shared << "\n"
                    << result.out;
            }
        }
    }
    // Checks the value kinds of read's positional arguments and of its password file option.
    const auto read = Run({"read", "--help"});
    EXPECT_NE(read.out.find("address INT"), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("length UINT"), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("--password-file FILE"), std::string::npos) << read.out;

    // The program alone shows what it takes, where a person sees it, and fails as a usage error.
    const auto bare = Run({});
    // With no arguments at all, the usage goes to standard error and the exit is a usage error, 2.
    EXPECT_EQ(bare.exitCode, 2);
    EXPECT_NE(bare.err.find("Usage: tokenctl [OPTIONS] SUBCOMMAND"), std::string::npos) << bare.err;
    EXPECT_NE(bare.err.find("check"), std::string::npos) << bare.err;

#if defined(__linux__)
    // hold exists only on Linux, so its help is checked there only.
    const auto hold = Run({"hold", "--help"});
    EXPECT_EQ(hold.exitCode, 0);
    EXPECT_NE(hold.out.find("Usage:"), std::string::npos) << hold.out;
#endif
    // The plain version line must begin with the program's name.
    const auto version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.starts_with("tokenctl ")) << version.out;
    // For a script: the version, and whether this build has virtual tokens (the test build does).
    const auto jsonVersion = Run({"--json", "--version"});
    // The JSON version string, rebuilt into the text line, must equal the plain --version output
    // exactly.
    EXPECT_EQ(jsonVersion.exitCode, 0);
    const auto doc = nlohmann::json::parse(jsonVersion.out);
    EXPECT_EQ("tokenctl " + doc["version"].get<std::string>() + "\n", version.out);
    // The test build reports that it has virtual tokens.
    EXPECT_EQ(doc["virtualTokens"], true);
}

// `tokenctl help [COMMAND...]` says what `tokenctl [COMMAND...] --help` says.
TEST_F(HelpAndVersion, HelpCommandShowsTheCommandsHelp) {
    // The empty command stands for the program's own help.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{}, {"read"}, {"passwd"}, {"passwd", "write"}, {"check"}}) {
        // Builds "help X Y" and "X Y --help" from the same words, and their standard outputs must
        // be identical.
        auto asked = command;
        asked.insert(asked.begin(), "help");
        auto flag = command;
        flag.push_back("--help");
        const auto help = Run(asked);
        EXPECT_EQ(help.exitCode, 0) << help.err;
        EXPECT_EQ(help.out, Run(flag).out) << asked.back();
    }
    // An unknown word after help is a usage error that names the command it was looked up under.
    const auto unknown = Run({"help", "passwd", "frobnicate"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("tokenctl passwd has no command 'frobnicate'"), std::string::npos)
        << unknown.err;
}

// --help ends with every exit code and its JSON kind, so a script writer need not look further.
TEST_F(HelpAndVersion, HelpListsEveryExitCode) {
    // Rows are matched with their exact padding, so a change in the column layout fails the test.
    const auto help = Run({"--help"});
    for (const char* row :
         {"  0     ok ", "  2     usage ", "  3     no-token ", "  9     check-failed ",
          "  10    several-tokens ", "  11    no-virtual-tokens ", "  128+N interrupted "}) {
        // Each row is reported with the whole help text when it is missing.
        EXPECT_NE(help.out.find(row), std::string::npos) << row << "\n" << help.out;
    }
}

// The documented shape, once in full.
TEST_F(ErrorShape, JsonErrorNamesKindAndStatus) {
    // A block read of 10 bytes at 490 goes past the block read's bound, as in
    // BlockReadPastUserArea, giving StatusBadAddress.
    UseTokens({MakeToken("t")});
    const auto result = RunWithPassword({"--json", "read", "490", "10", "--block"});
    const auto doc = nlohmann::json::parse(result.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["exitCode"], 6);
    EXPECT_EQ(doc["error"]["kind"], "out-of-bounds");
    EXPECT_EQ(doc["error"]["status"], "StatusBadAddress");
    EXPECT_EQ(doc["error"]["code"], -81);
    // The message is compared whole: the operation, the status and its code, then the status's
    // explanation.
    EXPECT_EQ(doc["error"]["message"],
              "ReadBlock: StatusBadAddress (-81): an address, or the last address of the range, "
              "lies outside what the operation serves, or a buffer it needs is missing");
}

// A token whose lock cannot be had (here its lock file is a folder) is refused with -95 and
// nothing is sent; the message speaks of the lock only, not of any home or folder.
class LockUnavailable : public TokenctlTest {};

// A folder at the lock file's path keeps the lock from being taken; the test expects -95, exit
// code 5, and no command at the token.
TEST_F(LockUnavailable, TokenThatCannotBeLockedIsRefusedAndNothingSent) {
    const std::string token = MakeToken("t");
    UseTokens({token});
    // The lock's path is the token's path plus ".lock".
    ASSERT_EQ(::mkdir((token + ".lock").c_str(), 0700), 0);
    const auto result = Run({"info"});
    EXPECT_EQ(result.exitCode, 5) << result.err;
    EXPECT_NE(result.err.find("StatusLockUnavailable (-95)"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nothing was sent to the token"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("home"), std::string::npos) << result.err;
    // Zero commands means not even the queries went out.
    EXPECT_EQ(Load(token).commandCount, 0u);
}

// nobody, whose home is /nonexistent, uses a token it may open like anyone else.
TEST_F(LockUnavailable, UserWithoutAHomeUsesTheToken) {
    // Only root can change to uid 65534, so other users skip the test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run tokenctl as another user";
    const std::string token = MakeToken("t");
    // The state file is nobody's own: a virtual token's saves keep the file's owner.
    ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
    // The token's state file belongs to uid 65534, and the folder was opened to everyone just
    // before, so that user can save to it and create its lock.
    ASSERT_EQ(::chown(token.c_str(), 65534, 65534), 0);
    // In the child, standard streams go to /dev/null, then groups are dropped before the group id
    // and the group id before the user id, since after setuid these calls are no longer allowed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // 90 marks a failure to change user and 91 a failed execve; the parent skips the test on
        // either rather than failing it.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(90);
        // execve needs writable char arrays, so the literals are copied into local arrays.
        char program[] = TOKENCTL_PATH;
        char command[] = "info";
        char* argv[] = {program, command, nullptr};
        // The environment holds only the virtual token's path and a home that does not exist.
        const std::string variable = "TOKENDEV_VIRTUAL=" + token;
        char home[] = "HOME=/nonexistent";
        // The const_cast is needed only for execve's signature; variable outlives the call.
        char* envp[] = {const_cast<char*>(variable.c_str()), home, nullptr};
        ::execve(program, argv, envp);
        ::_exit(91);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal fails the test here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 90 || WEXITSTATUS(status) == 91)
        GTEST_SKIP() << "cannot run tokenctl as uid 65534 here";
    // info must succeed without a home.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The test expects info to send three commands to the token.
    EXPECT_EQ(Load(token).commandCount, 3u);
}

}  // namespace
}  // namespace tokenctl::test
