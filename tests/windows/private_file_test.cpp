// SPDX-License-Identifier: MIT
// Files that hold passwords must be private on Windows too: their access lists are read and any
// account other than the owner, SYSTEM and Administrators that may read or write them refuses
// the file. Each case sets an access list on a fresh file, reads it back (a platform that does
// not keep access lists skips the case rather than pass it), then asks whether it is private.
#include <gtest/gtest.h>
#include <windows.h>
#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "access_list.h"
#include "private_file_windows.h"
#include "settings_file.h"
#include "win_handle.h"

namespace tokendev::testing {
namespace {

struct Case {
    const char* name;
    bool nullDacl;
    std::vector<AccessEntry> entries;
    const char* refusal;  // nullptr when the file counts as private
};

class PrivateFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t folder[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
        path_ = std::wstring(folder) + L"tokendev-private-" +
                std::to_wstring(GetCurrentProcessId()) + L".txt";
        const HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(file, "password", 8, &written, nullptr);
        CloseHandle(file);
    }
    void TearDown() override {
        // Whatever the case left the file's access list at, its owner may reset it.
        SetNamedSecurityInfoW(path_.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr);
        DeleteFileW(path_.c_str());
    }

    AccessListSet Apply(const Case& c) { return SetAccessList(path_, c.entries, c.nullDacl); }

    std::wstring path_;
};

class PrivateFileAccessListTest : public PrivateFileTest,
                                  public ::testing::WithParamInterface<Case> {};

TEST_P(PrivateFileAccessListTest, RefusesEveryoneButTheOwnerSystemAndAdministrators) {
    const Case& c = GetParam();
    const AccessListSet set = Apply(c);
    ASSERT_NE(set, AccessListSet::Failed);
    if (set != AccessListSet::Exactly)
        GTEST_SKIP() << "this system does not keep the access list set on the file";
    const auto why = WhyNotPrivateAt(path_);
    if (c.refusal == nullptr) {
        EXPECT_FALSE(why.has_value()) << *why;
    } else {
        ASSERT_TRUE(why.has_value());
        EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
    }
}

constexpr ACCESS_MASK kFull = FILE_ALL_ACCESS;

const Case kCases[] = {
    {"owner_only", false, {{Who::User, kFull}}, nullptr},
    {"owner_system_administrators",
     false,
     {{Who::User, kFull}, {Who::System, kFull}, {Who::Administrators, kFull}},
     nullptr},
    {"everyone_reads",
     false,
     {{Who::User, kFull}, {Who::Everyone, FILE_GENERIC_READ}},
     "may read or write it"},
    {"users_write",
     false,
     {{Who::User, kFull}, {Who::Users, FILE_WRITE_DATA}},
     "may read or write it"},
    {"authenticated_users_change_the_list",
     false,
     {{Who::User, kFull}, {Who::AuthenticatedUsers, WRITE_DAC}},
     "may read or write it"},
    {"everyone_generic_all",
     false,
     {{Who::User, kFull}, {Who::Everyone, GENERIC_ALL}},
     "may read or write it"},
    // Seeing a file's attributes reveals nothing of what it holds.
    {"everyone_reads_attributes_only",
     false,
     {{Who::User, kFull}, {Who::Everyone, FILE_READ_ATTRIBUTES | SYNCHRONIZE}},
     nullptr},
    // Only for files created inside: it does not apply to the file itself.
    {"everyone_inherit_only",
     false,
     {{Who::User, kFull},
      {Who::Everyone, FILE_GENERIC_READ, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE}},
     nullptr},
    {"everyone_denied", false, {{Who::Everyone, kFull, 0, true}, {Who::User, kFull}}, nullptr},
    {"no_access_list", true, {}, "no access list"},
    {"empty_access_list", false, {}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(AccessLists, PrivateFileAccessListTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// The settings file reader applies the check and says how to mend the file. The refusal holds
// wherever access lists are kept at all: wine maps them to the Unix mode and reads back a list of
// its own (SYSTEM, the owner, and Everyone for any "other" bit), which says the same.
TEST_F(PrivateFileTest, SettingsFileOpenToEveryoneIsRefusedWithTheMend) {
    ASSERT_NE(SetAccessList(path_, {{Who::User, kFull}, {Who::Everyone, FILE_GENERIC_READ}}),
              AccessListSet::Failed);
    std::string path(path_.begin(), path_.end());  // the temporary folder's name is ASCII here
    const auto result = settings::detail::ReadSettingsFile(path);
    const auto* error = std::get_if<settings::SettingsError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, settings::SettingsError::Kind::UnsafeFile);
    EXPECT_NE(error->detail.find("not private"), std::string::npos) << error->detail;
    EXPECT_NE(error->detail.find("icacls"), std::string::npos) << error->detail;

    if (!MakePrivate(path_))
        GTEST_SKIP() << "refused as it should be; but this system cannot make a file private "
                        "through its access list (wine keeps only the Unix mode)";
    const auto accepted = settings::detail::ReadSettingsFile(path);
    const auto* text = std::get_if<std::optional<std::string>>(&accepted);
    ASSERT_NE(text, nullptr) << std::get<settings::SettingsError>(accepted).detail;
    ASSERT_TRUE(text->has_value());
    EXPECT_EQ(**text, "password");
}

}  // namespace
}  // namespace tokendev::testing
