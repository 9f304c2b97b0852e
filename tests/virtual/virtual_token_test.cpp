// SPDX-License-Identifier: MIT
// Virtual tokens selected through TOKENDEV_VIRTUAL, seen through the library's public functions.
#include <cstring>

#include "tokendev/tokendev.h"
#include "virtual_fixture.h"

namespace tokendev::testing {
namespace {

using VirtualTokenTest = VirtualTokenFixture;

// The buffer is filled with 'x' first, so an expected "" proves LocateDevice wrote an empty string
// itself when it had no device.
std::string Located(std::int32_t n, StatusCode expected = StatusOk) {
    char path[TOKENDEV_PATH_SIZE];
    std::memset(path, 'x', sizeof path);
    EXPECT_EQ(LocateDevice(n, path), expected) << "n = " << n;
    return path;
}

// Starts at -1 so a failed call that writes nothing returns -1 to the test.
std::int32_t VersionAt(const std::string& path) {
    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(&version, path.c_str()), StatusOk) << path;
    return version;
}

TEST_F(VirtualTokenTest, TokensAreListedInTheOrderOfTheVariable) {
    const fs::path a = MakeToken("a.state", StateWith(3));
    const fs::path b = MakeToken("b.state", StateWith(7));

    // Index n follows the variable's order; with two tokens, n = 2 is past the end and gives
    // StatusNoDevice.
    UseTokens({a, b});
    EXPECT_EQ(Located(0), a.string());
    EXPECT_EQ(Located(1), b.string());
    EXPECT_EQ(Located(2, StatusNoDevice), "");
    EXPECT_EQ(VersionAt(a), 3);
    EXPECT_EQ(VersionAt(b), 7);
    EXPECT_EQ(VersionAt(""), 3) << "an empty path is the first token listed";

    // Only the variable changed: the first token and the empty-path default both move to b.
    UseTokens({b, a});
    EXPECT_EQ(Located(0), b.string());
    EXPECT_EQ(VersionAt(""), 7);
}

// The C entry point over a real backend: the paths LocateDevice gives, in its order; a missing
// state file is a token that is not there.
TEST_F(VirtualTokenTest, ListDevicesGivesEveryTokenInOneCall) {
    const fs::path a = MakeToken("a.state");
    const fs::path b = MakeToken("b.state");
    // The middle entry names no file, so only two of the three entries count.
    UseTokens({a, (dir_ / "absent.state"), b});
    char paths[3][TOKENDEV_PATH_SIZE] = {};
    std::int32_t count = -1;
    ASSERT_EQ(ListDevices(paths, 3, &count), StatusOk);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(paths[0], Located(0));
    EXPECT_EQ(paths[1], Located(1));
    // Left as zeroed by the initializer, since only two paths were written.
    EXPECT_EQ(paths[2][0], '\0');

    // A null buffer with capacity 0 just counts the tokens.
    EXPECT_EQ(ListDevices(nullptr, 0, &count), StatusOk);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ListDevices(paths, 3, nullptr), StatusBadAddress);
    count = -1;
    // A null buffer with room claimed for 2 is refused, and count is reset from -1 to 0.
    EXPECT_EQ(ListDevices(nullptr, 2, &count), StatusBadAddress);
    EXPECT_EQ(count, 0) << "a failure lists no token";
}

TEST_F(VirtualTokenTest, EmptyListEntriesAreIgnored) {
    const fs::path a = MakeToken("a.state");
    const fs::path b = MakeToken("b.state");
    // "::a:::b:" has empty entries at the start, between and at the end; all are skipped, leaving
    // a then b.
    virtual_.Set("::" + a.string() + ":::" + b.string() + ":");
    EXPECT_EQ(Located(0), a.string());
    EXPECT_EQ(Located(1), b.string());
    EXPECT_EQ(Located(2, StatusNoDevice), "");
}

TEST_F(VirtualTokenTest, EmptyVariableMeansNoTokens) {
    virtual_.Set("");
    EXPECT_EQ(Located(0, StatusNoDevice), "");
    std::int32_t version = -1;
    // The null path picks the first token, but there is none, and version stays at -1.
    EXPECT_EQ(QueryVersion(&version, nullptr), StatusNoDevice);
    EXPECT_EQ(version, -1);
}

TEST_F(VirtualTokenTest, QueriesAnswerFromTheStateFile) {
    // Every field has a distinct value, so a swapped or cut-short field would show; version 0xFF
    // reads back as 255.
    const fs::path t = MakeToken("t.state", StateWith(0xFF, 0x89ABCDEF, 0x01234567, 0xA5));
    UseTokens({t});
    EXPECT_EQ(VersionAt(t), 255);
    std::uint32_t first = 0, second = 0;
    ASSERT_EQ(QueryDeviceId(&first, &second, t.c_str()), StatusOk);
    EXPECT_EQ(first, 0x89ABCDEFu);
    EXPECT_EQ(second, 0x01234567u);
    std::int32_t aux = -1;
    ASSERT_EQ(QueryAuxByte(&aux, t.c_str()), StatusOk);
    EXPECT_EQ(aux, 0xA5);
}

// A missing state file is a token that is not plugged in: deleting the file pulls the token,
// and only making the file again (tokenctl virtual create) plugs one in.
TEST_F(VirtualTokenTest, AMissingStateFileIsAnAbsentTokenAndIsNeverCreated) {
    const fs::path missing = dir_ / "typo.state";
    const fs::path t = MakeToken("t.state", StateWith(4));
    UseTokens({missing, t});
    EXPECT_EQ(Located(0), t.string());
    EXPECT_EQ(Located(1, StatusNoDevice), "");
    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(&version, missing.c_str()), StatusNoDevice);
    EXPECT_EQ(ResetDevice(missing.c_str()), StatusNoDevice);
    // Neither the query nor the reset makes the missing file.
    EXPECT_FALSE(fs::exists(missing));

    // The file goes after the variable was set; the list is unchanged but t no longer counts.
    fs::remove(t);
    EXPECT_EQ(Located(0, StatusNoDevice), "");
    EXPECT_EQ(QueryVersion(&version, t.c_str()), StatusNoDevice);
    EXPECT_EQ(QueryVersion(&version, nullptr), StatusNoDevice);
    EXPECT_FALSE(fs::exists(t)) << "a pulled token does not come back by itself";

    // Making the file again under the same name plugs t in as the first token, with the variable
    // untouched.
    MakeToken("t.state", StateWith(4));
    EXPECT_EQ(VersionAt(""), 4);
}

TEST_F(VirtualTokenTest, CorruptStateFileIsAnAbsentTokenAndStaysAsItWas) {
    const fs::path bad = dir_ / "bad.state";
    // A valid-looking header that stops early, so the file fails to load rather than being
    // unreadable.
    const std::string garbage = "tokendev-virtual-token 1\nversion 9\n";  // cut short
    WriteFile(bad, garbage);
    const fs::path good = MakeToken("good.state", StateWith(5));
    UseTokens({bad, good});

    EXPECT_EQ(Located(0), good.string());
    EXPECT_EQ(Located(1, StatusNoDevice), "");
    EXPECT_EQ(VersionAt(""), 5);
    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(&version, bad.c_str()), StatusNoDevice);
    EXPECT_EQ(ResetDevice(bad.c_str()), StatusNoDevice);
    // Byte for byte as written, even after the refused reset.
    EXPECT_EQ(ReadFile(bad), garbage);
}

TEST_F(VirtualTokenTest, InterfacePathIsTheListEntryAsGiven) {
    const fs::path cwd = fs::current_path();
    // The relative entry resolves against the working directory, so it is switched to the scratch
    // directory for these calls and put back before the checks.
    fs::current_path(dir_);
    MakeToken("rel.state", StateWith(6));
    virtual_.Set("./rel.state");
    const std::string located = Located(0);
    std::int32_t version = -1;
    const StatusCode status = QueryVersion(&version, "./rel.state");
    fs::current_path(cwd);
    EXPECT_EQ(located, "./rel.state");
    EXPECT_EQ(status, StatusOk);
    EXPECT_EQ(version, 6);
}

TEST_F(VirtualTokenTest, PathNotInTheListDoesNotOpen) {
    const fs::path listed = MakeToken("listed.state");
    const fs::path other = MakeToken("other.state");
    UseTokens({listed});
    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(&version, other.c_str()), StatusNoDevice);
    // A command count still 0 shows the unlisted file was never driven.
    EXPECT_EQ(StateOf(other)->commandCount, 0u);
}

TEST_F(VirtualTokenTest, PathTooLongForADevicePathIsPassedOver) {
    fs::path deep = dir_;
    // Adds 60-character directories until the directory path alone is at least TOKENDEV_PATH_SIZE,
    // so the token path below cannot fit a device path buffer.
    while (deep.string().size() < TOKENDEV_PATH_SIZE) {
        deep /= std::string(60, 'd');
        ASSERT_TRUE(fs::create_directory(deep));
    }
    // MakeToken puts its name under dir_, so the deep path is passed relative to it.
    const fs::path longOne = MakeToken(fs::relative(deep / "long.state", dir_).string());
    const fs::path shortOne = MakeToken("short.state", StateWith(4));
    UseTokens({longOne, shortOne});
    EXPECT_EQ(Located(0), shortOne.string());
    EXPECT_EQ(VersionAt(""), 4);
}

// The state file allows report lengths the library must refuse (its buffer is 512 bytes).
struct LengthCase {
    // Report length put in the state file, and the status QueryVersion must give for it.
    int reportLength;
    StatusCode expected;
};

// Names each case by its length in test output.
void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << "length " << c.reportLength;
}

class ReportLengthTest : public VirtualTokenFixture,
                         public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReportLengthTest, LibraryTakesLengthsUpTo512Only) {
    token::TokenState s;
    s.reportLength = GetParam().reportLength;
    const fs::path t = MakeToken("t.state", s);
    UseTokens({t});
    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(&version, t.c_str()), GetParam().expected);
    // One command reaches the token when the length is taken; a refused length fails before any
    // command is counted.
    EXPECT_EQ(StateOf(t)->commandCount, GetParam().expected == StatusOk ? 1u : 0u);
}

// 512 is the largest taken and 513 the smallest refused.
INSTANTIATE_TEST_SUITE_P(Lengths, ReportLengthTest,
                         ::testing::Values(LengthCase{22, StatusOk}, LengthCase{512, StatusOk},
                                           LengthCase{513, StatusSendFailed},
                                           LengthCase{4096, StatusSendFailed}));

TEST_F(VirtualTokenTest, MemoryAndPasswordsPersistInTheFile) {
    const fs::path t = MakeToken("t.state");
    UseTokens({t});
    const char* reset = "5B3E9C21";
    // Writes 0x42 at address 100 using the `reset` string as both passwords.
    ASSERT_EQ(WriteByte(0x42, 100, reset, reset, t.c_str()), StatusOk);
    // The new write password given as "01020304" and "05060708" is stored as bytes 1 to 8, which
    // the old password then no longer matches.
    ASSERT_EQ(SetWritePassword(reset, reset, "01020304", "05060708", t.c_str()), StatusOk);
    EXPECT_EQ(WriteByte(0x43, 100, reset, reset, t.c_str()), StatusWriteRefused);

    const auto state = StateOf(t);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->byteArea[100], 0x42);
    EXPECT_EQ(state->WritePassword(), (token::Password{1, 2, 3, 4, 5, 6, 7, 8}));

    // The byte written before the reset still reads back after it, from the file.
    ASSERT_EQ(ResetDevice(t.c_str()), StatusOk);
    std::uint8_t value = 0;
    EXPECT_EQ(ReadByte(&value, 100, reset, reset, t.c_str()), StatusOk);
    EXPECT_EQ(value, 0x42);
}

}  // namespace
}  // namespace tokendev::testing
