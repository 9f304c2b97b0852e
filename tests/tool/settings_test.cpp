// SPDX-License-Identifier: MIT
// The password settings: build defaults, the settings file's format, its checks and its
// permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "password_settings.h"
#include "private_file.h"
#include "temp_dir.h"

namespace tokendev::settings {
namespace {

using Kind = SettingsError::Kind;
using tool::testing::TempDir;

const PasswordSettings kDefaults{
    .resetWrite = {"5B3E9C21", "5B3E9C21"},
    .factoryWrite = {"7d2a6e4c", "7d2a6e4c"},
    .factoryRead = {"7D2A6E4C", "7D2A6E4C"},
};

// Both the built-in values and their validation are checked. If the defaults failed
// ValidatePasswordSettings, every run without a settings file would refuse the tool's own values.
TEST(PasswordSettings, BuiltInDefaultsAreTheFactoryValues) {
    EXPECT_EQ(BuiltInPasswordSettings(), kDefaults);
    EXPECT_FALSE(ValidatePasswordSettings(kDefaults).has_value());
}

// One row for ParsePasswordSettings. For the read-write check, line stays 0 because that check
// judges the merged result and not any one line. In every error row, result stays empty.
struct ParseCase {
    const char* name;
    std::string text;
    std::optional<Kind> error;  // nullopt: parses
    int line;                   // line the error names
    PasswordSettings result;    // when it parses
};

// gtest then prints a failing row by its name, instead of a byte dump of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

// Builds the expected result for rows that set both factory pairs. The write pair keeps the given
// case and the read pair gets uppercased copies. WithFactory("abcdef01", "23456789") gives write
// {"abcdef01", "23456789"} and read {"ABCDEF01", "23456789"}. The strings are taken by value, so
// uppercasing them after the write pair is stored leaves that pair as given.
PasswordSettings WithFactory(std::string first, std::string second) {
    PasswordSettings s = kDefaults;
    s.factoryWrite = {first, second};
    for (char& c : first)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : second)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    s.factoryRead = {first, second};
    return s;
}

// A row that sets nothing gives kDefaults, and each name set replaces only its own pair.
// "OnlyOneFactorySetBreaksTheirEquality" shows the merge comes before the read-write check:
// FactoryWritePassword becomes 11111111 while FactoryReadPassword keeps 7D2A6E4C. Error lines
// count from 1, and blank and comment lines count too. The CrLf row opens with a UTF-8 byte-order
// mark. "HexPrefix" has eight characters, but the x is no hex digit, so the right length alone
// does not pass.
const ParseCase kParseCases[] = {
    {"Empty", "", std::nullopt, 0, kDefaults},
    {"CommentsAndBlanks", "# nothing set\n\n   \n\t# more\n", std::nullopt, 0, kDefaults},
    {"ResetOnly", "ResetWritePassword = 01234567 89ABCDEF\n", std::nullopt, 0,
     [] {
         // Starting from kDefaults mirrors the parser, which fills in only the names the text
         // sets.
         PasswordSettings s = kDefaults;
         s.resetWrite = {"01234567", "89ABCDEF"};
         return s;
     }()},
    {"BothFactoryWithCrLfAndTabs",
     "\xEF\xBB\xBF"
     "FactoryWritePassword\t=\tabcdef01   23456789\r\nFactoryReadPassword=ABCDEF01 23456789\r\n",
     std::nullopt, 0, WithFactory("abcdef01", "23456789")},
    {"NoFinalNewline", "FactoryWritePassword = 7D2A6E4C 7D2A6E4C", std::nullopt, 0,
     [] {
         // The last line counts even without a newline. An uppercase write value is kept as
         // written, not case-folded, and it still equals the default read pair.
         PasswordSettings s = kDefaults;
         s.factoryWrite = {"7D2A6E4C", "7D2A6E4C"};
         return s;
     }()},
    {"OnlyOneFactorySetBreaksTheirEquality",
     "FactoryWritePassword = 11111111 11111111\n",
     Kind::ReadWriteDiffer,
     0,
     {}},
    {"SevenDigits", "\nResetWritePassword = 5B3E9C2 5B3E9C21\n", Kind::BadValue, 2, {}},
    {"NineDigits", "ResetWritePassword = 5B3E9C211 5B3E9C21\n", Kind::BadValue, 1, {}},
    {"NotHex", "ResetWritePassword = 5B3E9C2G 5B3E9C21\n", Kind::BadValue, 1, {}},
    {"HexPrefix", "ResetWritePassword = 0x5B3E9C 5B3E9C21\n", Kind::BadValue, 1, {}},
    {"OneString", "ResetWritePassword = 5B3E9C21\n", Kind::BadValue, 1, {}},
    {"ThreeStrings", "ResetWritePassword = 5B3E9C21 5B3E9C21 5B3E9C21\n", Kind::BadValue, 1, {}},
    {"Empty value", "ResetWritePassword =\n", Kind::BadValue, 1, {}},
    {"NoEquals", "ResetWritePassword 5B3E9C21 5B3E9C21\n", Kind::BadLine, 1, {}},
    {"UnknownName", "# c\nResetReadPassword = 5B3E9C21 5B3E9C21\n", Kind::UnknownName, 2, {}},
    {"NameCaseMatters", "resetwritepassword = 5B3E9C21 5B3E9C21\n", Kind::UnknownName, 1, {}},
    {"PasswordBeforeEquals",
     "\nFactoryWritePassword AB12CD34 AB12CD34 =\n",
     Kind::UnknownName,
     2,
     {}},
    {"OnlyAPasswordBeforeEquals",
     "7D2A6E4D 7D2A6E4D = 7D2A6E4C 7D2A6E4C\n",
     Kind::UnknownName,
     1,
     {}},
    {"Repeated",
     "ResetWritePassword = 5B3E9C21 5B3E9C21\nResetWritePassword = 5B3E9C21 5B3E9C21\n",
     Kind::RepeatedName,
     2,
     {}},
    {"FactoryDifferBeyondCase",
     "FactoryWritePassword = 7d2a6e4c 7d2a6e4c\nFactoryReadPassword = 7D2A6E4C 7D2A6E4D\n",
     Kind::ReadWriteDiffer,
     0,
     {}},
    {"FactoryHalvesSwapped",
     "FactoryWritePassword = 11111111 22222222\nFactoryReadPassword = 22222222 11111111\n",
     Kind::ReadWriteDiffer,
     0,
     {}},
};

// The fixture is empty; each run takes all its data from the row.
class ParseSettings : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSettings, AcceptsOrNamesTheFault) {
    const ParseCase& c = GetParam();
    // The path is used only to be carried into the error, so the expected path can be compared.
    // kDefaults is the base that every unset name falls back to.
    const auto result = ParsePasswordSettings(c.text, kDefaults, "/home/u/.config/x");
    if (!c.error) {
        // On an unexpected error, the streamed Describe() text says which check fired.
        ASSERT_TRUE(std::holds_alternative<PasswordSettings>(result))
            << std::get<SettingsError>(result).Describe();
        EXPECT_EQ(std::get<PasswordSettings>(result), c.result);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<SettingsError>(result));
    const auto& error = std::get<SettingsError>(result);
    EXPECT_EQ(error.kind, *c.error);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.path, "/home/u/.config/x");
    // Neither the offending value nor any other text of the line is repeated back.
    for (const char* secret :
         {"5B3E9C2", "7D2A6E4D", "11111111", "22222222", "AB12CD34", "ResetReadPassword"}) {
        // "5B3E9C2" also matches the default reset value 5B3E9C21 as a substring, so echoing
        // either value fails. "ResetReadPassword" covers the name part of an unknown line.
        EXPECT_EQ(error.Describe().find(secret), std::string::npos) << error.Describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseSettings, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // gtest parameter names may hold only letters, digits and
                             // underscores, so spaces are dropped: "Empty value" becomes
                             // "Emptyvalue".
                             std::erase(name, ' ');
                             return name;
                         });

// These check structs built without the parser. Each case starts again from kDefaults, so only one
// setting is wrong at a time. 7D2A6E4C against 7D2A6E4B differs in a digit, not in letter case, so
// it is ReadWriteDiffer.
TEST(PasswordSettings, ValidationRejectsEveryBadSetting) {
    PasswordSettings s = kDefaults;
    s.resetWrite.second = "5B3E9C2";
    EXPECT_EQ(ValidatePasswordSettings(s)->kind, Kind::BadValue);
    s = kDefaults;
    s.factoryRead.first = "";
    EXPECT_EQ(ValidatePasswordSettings(s)->kind, Kind::BadValue);
    s = kDefaults;
    s.factoryRead = {"7D2A6E4C", "7D2A6E4B"};
    EXPECT_EQ(ValidatePasswordSettings(s)->kind, Kind::ReadWriteDiffer);
}

class SettingsFile : public ::testing::Test {
  protected:
    // The file is written first and chmod then sets the exact mode, whatever the umask made at
    // creation. This is how the tests get modes like 0644 and 0666.
    std::string Write(const std::string& text, mode_t mode = 0600) {
        std::ofstream(path_) << text;
        ::chmod(path_.c_str(), mode);
        return path_;
    }
    TempDir dir_;
    // path_ uses dir_, so dir_ must stay declared first; members are built in declaration order.
    std::string path_ = (dir_.path() / "settings").string();
};

TEST_F(SettingsFile, MissingFileGivesTheDefaults) {
    // A missing file is not an error: loading gives the built-in values.
    const auto result = LoadPasswordSettingsFrom(path_);
    ASSERT_TRUE(std::holds_alternative<PasswordSettings>(result));
    EXPECT_EQ(std::get<PasswordSettings>(result), kDefaults);
}

TEST_F(SettingsFile, OwnerOnlyFileOverridesTheDefaults) {
    // Lowercase hex is accepted and kept as written, not folded to uppercase.
    Write("ResetWritePassword = 01234567 89abcdef\n", 0600);
    const auto result = LoadPasswordSettingsFrom(path_);
    ASSERT_TRUE(std::holds_alternative<PasswordSettings>(result));
    EXPECT_EQ(std::get<PasswordSettings>(result).resetWrite,
              (PasswordPair{"01234567", "89abcdef"}));
}

TEST_F(SettingsFile, IsRefusedWhenOthersCanReadOrWriteIt) {
    // Each of these modes gives group or others read or write. Any one of them refuses the file
    // with UnsafeFile, even though its content would parse.
    for (const mode_t mode : {0640, 0620, 0604, 0602, 0666, 0644}) {
        Write("ResetWritePassword = 01234567 89abcdef\n", mode);
        const auto result = LoadPasswordSettingsFrom(path_);
        ASSERT_TRUE(std::holds_alternative<SettingsError>(result)) << std::oct << mode;
        EXPECT_EQ(std::get<SettingsError>(result).kind, Kind::UnsafeFile) << std::oct << mode;
    }
    // Owner-only modes pass, read-only included.
    for (const mode_t mode : {0600, 0400, 0700}) {
        // Empty text is enough here, since an empty file parses to the defaults.
        Write("", mode);
        EXPECT_TRUE(std::holds_alternative<PasswordSettings>(LoadPasswordSettingsFrom(path_)))
            << std::oct << mode;
    }
}

TEST_F(SettingsFile, IsRefusedAsASymlinkEvenToAGoodFile) {
    const std::string target = (dir_.path() / "real").string();
    std::ofstream(target) << "ResetWritePassword = 01234567 89abcdef\n";
    ::chmod(target.c_str(), 0600);
    // The link itself is judged: its target is 0600 and holds valid text, yet loading refuses it.
    std::filesystem::create_symlink(target, path_);
    const auto result = LoadPasswordSettingsFrom(path_);
    ASSERT_TRUE(std::holds_alternative<SettingsError>(result));
    EXPECT_EQ(std::get<SettingsError>(result).kind, Kind::UnsafeFile);
}

TEST_F(SettingsFile, IsRefusedWhenNotARegularFile) {
    std::filesystem::create_directory(path_);
    ::chmod(path_.c_str(), 0700);
    auto result = LoadPasswordSettingsFrom(path_);
    ASSERT_TRUE(std::holds_alternative<SettingsError>(result));
    EXPECT_EQ(std::get<SettingsError>(result).kind, Kind::UnsafeFile);

    // The directory must be removed before mkfifo can use the same path.
    std::filesystem::remove(path_);
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    result = LoadPasswordSettingsFrom(path_);  // must not block on the FIFO
    ASSERT_TRUE(std::holds_alternative<SettingsError>(result));
    EXPECT_EQ(std::get<SettingsError>(result).kind, Kind::UnsafeFile);
}

TEST_F(SettingsFile, IsRefusedWhenOwnedBySomeoneElse) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    Write("", 0600);
    // Only a root run gets here. 65534 is used just as an id other than root's, so the file's
    // owner differs from the user loading it.
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    const auto result = LoadPasswordSettingsFrom(path_);
    ASSERT_TRUE(std::holds_alternative<SettingsError>(result));
    EXPECT_EQ(std::get<SettingsError>(result).kind, Kind::UnsafeFile);
}

// The one rule for files that hold passwords (the settings file, tokenctl's password files), as
// a table of what may stand at the path.
struct PrivateFileCase {
    const char* name;
    // Puts the thing at path; dir is the test's folder.
    std::function<void(const std::string& path, const std::string& dir)> make;
    // The refusal is compared by Problem alone, so each row names exactly which check must fire.
    std::optional<PrivateFileRefusal::Problem> refused;  // nullopt: read whole
    bool needsRoot = false;
    // Must equal what make wrote. The default matches PrivateText's default text.
    std::string text = "secret\n";  // what a file read holds
};

void PrintTo(const PrivateFileCase& c, std::ostream* os) {
    *os << c.name;
}

// A small limit keeps the over-limit file short: kOverLimit's 39 bytes are 7 over. AtTheLimit's 32
// bytes show the limit itself is still accepted.
constexpr std::size_t kLimit = 32;
const std::string kOverLimit = "ResetWritePassword = 01234567 89abcdef\n";  // 39 bytes

// An ASSERT in a void helper returns only from the helper. Callers wrap make in
// ASSERT_NO_FATAL_FAILURE so the test stops too.
void PrivateText(const std::string& path, mode_t mode, const std::string& text = "secret\n") {
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class PrivateFileTest : public ::testing::TestWithParam<PrivateFileCase> {
  protected:
    TempDir dir_;
};

TEST_P(PrivateFileTest, ReadsOnlyAPrivateRegularFileOfTheUser) {
    const PrivateFileCase& c = GetParam();
    // Rows that change a file's owner need root; elsewhere they are skipped, not failed.
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    const std::string path = (dir_.path() / "file").string();
    ASSERT_NO_FATAL_FAILURE(c.make(path, dir_.path().string()));
    // A FIFO must be refused without blocking: a reader that waited would hang here.
    const auto read = ReadPrivateFile(path, kLimit);
    if (!c.refused) {
        ASSERT_TRUE(std::holds_alternative<std::string>(read))
            << static_cast<int>(std::get<PrivateFileRefusal>(read).problem);
        EXPECT_EQ(std::get<std::string>(read), c.text);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<PrivateFileRefusal>(read)) << std::get<std::string>(read);
    EXPECT_EQ(std::get<PrivateFileRefusal>(read).problem, *c.refused);
}

using Problem = PrivateFileRefusal::Problem;

// HardLinkOfAPrivateFile is read in full, because a hard link is the same regular file under a
// second name, unlike a symlink. DanglingSymlink gives kLink rather than kMissing, so the link is
// judged before anything at its target. OverTheLimit gives kTooLarge, so the size is checked as
// well as the owner and mode.
INSTANTIATE_TEST_SUITE_P(
    Paths, PrivateFileTest,
    ::testing::Values(
        PrivateFileCase{"Mode0600", [](auto& p, auto&) { PrivateText(p, 0600); }, std::nullopt},
        PrivateFileCase{"Mode0400", [](auto& p, auto&) { PrivateText(p, 0400); }, std::nullopt},
        PrivateFileCase{"Mode0700", [](auto& p, auto&) { PrivateText(p, 0700); }, std::nullopt},
        // Any bit for group or others, execute included: the two readers once differed here.
        PrivateFileCase{"Mode0610GroupExecute", [](auto& p, auto&) { PrivateText(p, 0610); },
                        Problem::kOpenToOthers},
        PrivateFileCase{"Mode0601OthersExecute", [](auto& p, auto&) { PrivateText(p, 0601); },
                        Problem::kOpenToOthers},
        PrivateFileCase{"Mode0640GroupRead", [](auto& p, auto&) { PrivateText(p, 0640); },
                        Problem::kOpenToOthers},
        PrivateFileCase{"Mode0602OthersWrite", [](auto& p, auto&) { PrivateText(p, 0602); },
                        Problem::kOpenToOthers},
        PrivateFileCase{"OwnedByAnotherUser",
                        [](auto& p, auto&) {
                            PrivateText(p, 0600);
                            // Gives the file an owner other than the root user running this row.
                            ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                        },
                        Problem::kOtherOwner, true},
        PrivateFileCase{"Missing", [](auto&, auto&) {}, Problem::kMissing},
        PrivateFileCase{"SymlinkToAPrivateFile",
                        [](auto& p, auto& dir) {
                            // The real file sits beside the tested path in the same test folder.
                            PrivateText(dir + "/real", 0600);
                            std::filesystem::create_symlink(dir + "/real", p);
                        },
                        Problem::kLink},
        PrivateFileCase{
            "DanglingSymlink",
            [](auto& p, auto& dir) { std::filesystem::create_symlink(dir + "/none", p); },
            Problem::kLink},
        PrivateFileCase{"HardLinkOfAPrivateFile",
                        [](auto& p, auto& dir) {
                            PrivateText(dir + "/real", 0600);
                            std::filesystem::create_hard_link(dir + "/real", p);
                        },
                        std::nullopt},
        PrivateFileCase{"Fifo", [](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                        Problem::kNotRegularFile},
        PrivateFileCase{"Directory", [](auto& p, auto&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
                        Problem::kNotRegularFile},
        PrivateFileCase{"AtTheLimit",
                        [](auto& p, auto&) { PrivateText(p, 0600, std::string(kLimit, 'x')); },
                        std::nullopt, false, std::string(kLimit, 'x')},
        PrivateFileCase{"OverTheLimit", [](auto& p, auto&) { PrivateText(p, 0600, kOverLimit); },
                        Problem::kTooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, BadContentNamesTheFileAndLine) {
    Write("# mine\nFactoryWritePassword = 7d2a6e4c\n");
    const auto result = LoadPasswordSettingsFrom(path_);
    ASSERT_TRUE(std::holds_alternative<SettingsError>(result));
    // Describe joins path, line and message with colons. The value 7d2a6e4c does not appear in it.
    EXPECT_EQ(
        std::get<SettingsError>(result).Describe(),
        path_ + ":2: FactoryWritePassword must be two strings of exactly 8 hexadecimal digits");
}

// Where the file is looked for.
class SettingsLocation : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saves both variables, with absent ones as nullopt. TearDown then puts back the
        // environment that main set up, including its private XDG_CONFIG_HOME that later tests
        // rely on.
        for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            // A variable that was absent before is unset again, not set to an empty string.
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SettingsLocation, FollowsXdgConfigHomeElseHome) {
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    // An absolute XDG_CONFIG_HOME wins over HOME, and the file sits in its tokendev folder.
    EXPECT_EQ(SettingsFilePath(), "/cfg/tokendev/settings");
    ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
    EXPECT_EQ(SettingsFilePath(), "/home/someone/.config/tokendev/settings");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SettingsFilePath(), "/home/someone/.config/tokendev/settings");
}

TEST_F(SettingsLocation, LoadReadsTheFileInTheConfigurationDirectory) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "tokendev");
    const std::string file = (dir.path() / "tokendev" / "settings").string();
    // The file must be 0600 or owner-only, or loading refuses it as UnsafeFile.
    std::ofstream(file) << "ResetWritePassword = 0000000A 0000000B\n";
    ::chmod(file.c_str(), 0600);
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    // LoadPasswordSettings finds the file through SettingsFilePath, here under the temporary
    // folder.
    const auto result = LoadPasswordSettings();
    ASSERT_TRUE(std::holds_alternative<PasswordSettings>(result));
    EXPECT_EQ(std::get<PasswordSettings>(result).resetWrite,
              (PasswordPair{"0000000A", "0000000B"}));
}

}  // namespace
}  // namespace tokendev::settings
