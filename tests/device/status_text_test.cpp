// SPDX-License-Identifier: MIT
// StatusName, DescribeStatus and LibraryVersion: texts for messages, answered without any token or
// lock.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "tokendev/tokendev.h"

namespace tokendev::testing {
namespace {

constexpr StatusCode kTable[] = {
    StatusOk,          StatusOutsideUserArea, StatusBadAddress,     StatusWriteRefused,
    StatusReadRefused, StatusTooLong,         StatusPastEnd,        StatusNoDevice,
    StatusSendFailed,  StatusReceiveFailed,   StatusLockUnavailable};

// A code's text must be non-null, non-empty, differ from the text for 1 (a value outside the
// table) and differ from every other code's text.
TEST(DescribeStatus, EveryCodeOfTheTableHasASentenceOfItsOwn) {
    // Copied into a std::string, so the comparisons below compare sentence contents rather than
    // pointers.
    const std::string unknown = DescribeStatus(1);
    std::set<std::string> seen;
    for (const StatusCode code : kTable) {
        const char* text = DescribeStatus(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_FALSE(std::string(text).empty()) << code;
        EXPECT_NE(text, unknown) << code << " reads like an undefined code";
        // The set's insert reports false when an equal text is already present, so two codes
        // sharing a sentence fail here.
        EXPECT_TRUE(seen.insert(text).second) << code << " shares its text: " << text;
    }
}

// None of these values is in kTable; the range runs to both 32-bit extremes. Both tests of
// undefined values use this list.
constexpr StatusCode kUndefined[] = {1, -1, -46, -48, -80, -84, -91, -96, INT32_MIN, INT32_MAX};

TEST(DescribeStatus, AnyOtherValueGivesOneFixedText) {
    // Every undefined value must give the very sentence that 1 gives, compared by content.
    const std::string unknown = DescribeStatus(1);
    for (const StatusCode code : kUndefined)
        EXPECT_EQ(DescribeStatus(code), unknown) << code;
}

// Each code's name is its identifier in the header, spelled by the preprocessor from the code
// itself, not copied from the library's table.
#define TOKENDEV_NAMED(code) std::pair<StatusCode, std::string>(code, #code)

TEST(StatusName, IsTheHeadersIdentifierOfEveryCode) {
    const std::pair<StatusCode, std::string> named[] = {TOKENDEV_NAMED(StatusOk),
                                                        TOKENDEV_NAMED(StatusOutsideUserArea),
                                                        TOKENDEV_NAMED(StatusBadAddress),
                                                        TOKENDEV_NAMED(StatusWriteRefused),
                                                        TOKENDEV_NAMED(StatusReadRefused),
                                                        TOKENDEV_NAMED(StatusTooLong),
                                                        TOKENDEV_NAMED(StatusPastEnd),
                                                        TOKENDEV_NAMED(StatusNoDevice),
                                                        TOKENDEV_NAMED(StatusSendFailed),
                                                        TOKENDEV_NAMED(StatusReceiveFailed),
                                                        TOKENDEV_NAMED(StatusLockUnavailable)};
    // Only the sizes are compared, so a code added to kTable without a matching entry here shows
    // up as a count mismatch.
    ASSERT_EQ(std::size(named), std::size(kTable)) << "a code of the table is not named here";
    for (const auto& [code, identifier] : named) {
        const char* name = StatusName(code);
        ASSERT_NE(name, nullptr) << identifier;
        // Comparing a const char* with a std::string compares the characters, so the name must
        // spell the identifier exactly.
        EXPECT_EQ(name, identifier);
    }
}

// StatusName gives null, not a placeholder text, for a value outside the table.
TEST(StatusName, IsNullForAnyOtherValue) {
    for (const StatusCode code : kUndefined)
        EXPECT_EQ(StatusName(code), nullptr) << code;
}

TEST(DescribeStatus, ARefusalDoesNotClaimThePasswordWasWrong) {
    // Both refusal texts must say "refused" and "may be wrong" but never "wrong password".
    for (const StatusCode code : {StatusWriteRefused, StatusReadRefused}) {
        const std::string text = DescribeStatus(code);
        EXPECT_NE(text.find("refused"), std::string::npos) << text;
        EXPECT_EQ(text.find("wrong password"), std::string::npos) << text;
        EXPECT_NE(text.find("may be wrong"), std::string::npos) << text;
    }
}

TEST(LibraryVersion, IsTheProjectVersion) {
    const std::string version = LibraryVersion();
    // The version must be exactly three dot-separated numbers and equal the project version the
    // build defines.
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
    EXPECT_EQ(version, TOKENDEV_PROJECT_VERSION);
}

}  // namespace
}  // namespace tokendev::testing
