// SPDX-License-Identifier: MIT
// What every platform under the seam must do alike, written once and run by each suite over the
// platforms it can make (the virtual-token backend and the test bus on any machine, the hidraw
// backend in the kernel guest), so that a fake answers as a backend does: the listing names each
// token once, in listing order, and then ends; the probe gives a token's identity and nothing
// for an absent path; a device reaches the token its path names, with that token's report length
// asked afresh at each call; the lock is of the kind the platform says it has. (How locks exclude
// each other is the lock suites' subject.)
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/token_identity.h"
#include "common/token_protocol.h"
#include "platform.h"

namespace tokendev::testing {

struct ContractToken {
    std::string path;
    int version = 0;
    std::size_t reportLength = 0;
};

// A platform and the tokens it was made with, in listing order; give them different versions and
// report lengths, so that a device reaching another token, or its length, shows.
struct MadePlatform {
    std::unique_ptr<Platform> platform;
    std::vector<ContractToken> tokens;
    std::string absentPath;  // names no interface of the platform
};

// The version a device answers to one query; nullopt when any step fails.
inline std::optional<int> AskVersion(Device& device) {
    const auto length = device.FeatureReportLength();
    if (!length || *length < 2)
        return std::nullopt;
    std::vector<std::uint8_t> report(*length, 0);
    report[0] = protocol::kCommandReport;
    report[protocol::kCodeAt] = protocol::kQueryVersion;
    if (!device.SetFeature(report))
        return std::nullopt;
    std::fill(report.begin(), report.end(), std::uint8_t{0});
    report[0] = protocol::kReplyReport;
    std::size_t received = 0;
    if (!device.GetFeature(report, received) || received < 1 || received > report.size())
        return std::nullopt;
    return report[0];
}

inline void ExpectListingNamesEachTokenInOrderThenEnds(MadePlatform& made) {
    const auto list = made.platform->ListInterfaces();
    ASSERT_NE(list, nullptr);
    // Other interfaces may stand between the tokens (a real machine's), never a token twice.
    std::vector<std::string> listed;
    std::string path;
    std::uint32_t member = 0;
    for (; member < 4096 && list->Member(member, path) != Listed::kEnd; ++member) {
        if (std::any_of(made.tokens.begin(), made.tokens.end(),
                        [&](const ContractToken& t) { return t.path == path; }))
            listed.push_back(path);
    }
    ASSERT_LT(member, 4096u) << "the list never ends";
    EXPECT_EQ(list->Member(member + 1, path), Listed::kEnd) << "the end stays the end";
    std::vector<std::string> expected;
    for (const ContractToken& token : made.tokens)
        expected.push_back(token.path);
    EXPECT_EQ(listed, expected);
}

inline void ExpectProbesOnlyTokens(MadePlatform& made) {
    for (const ContractToken& token : made.tokens) {
        const auto identity = made.platform->Probe(token.path.c_str());
        ASSERT_TRUE(identity.has_value()) << token.path;
        EXPECT_TRUE(IsTokenIdentity(identity->vendor, identity->product)) << token.path;
    }
    EXPECT_FALSE(made.platform->Probe(made.absentPath.c_str()).has_value());
    EXPECT_FALSE(made.platform->Probe(nullptr).has_value());
}

inline void ExpectEachDeviceReachesItsOwnToken(MadePlatform& made) {
    for (const ContractToken& token : made.tokens) {
        const char* path = token.path.c_str();
        const LockOpening opening = made.platform->OpenLock(path);
        ASSERT_EQ(opening.result, LockOpening::Result::kOpened) << path;
        ASSERT_NE(opening.lock, nullptr);
        ASSERT_TRUE(opening.lock->Take()) << path;

        const auto device = made.platform->OpenForCommands(path);
        ASSERT_NE(device, nullptr) << path;
        EXPECT_EQ(device->FeatureReportLength(), token.reportLength) << path;
        EXPECT_EQ(device->FeatureReportLength(), token.reportLength) << "asked again: " << path;
        EXPECT_EQ(AskVersion(*device), token.version) << path;
    }
}

inline void ExpectAbsentPathsOpenNothingAndLockByKind(MadePlatform& made) {
    EXPECT_EQ(made.platform->OpenForCommands(made.absentPath.c_str()), nullptr);
    EXPECT_EQ(made.platform->OpenForCommands(nullptr), nullptr);
    const LockOpening opening = made.platform->OpenLock(made.absentPath.c_str());
    if (made.platform->LocksEachToken()) {
        // A lock per token: no token there, nothing to lock.
        EXPECT_EQ(opening.result, LockOpening::Result::kNoToken);
        EXPECT_EQ(opening.lock, nullptr);
    } else {
        // The one named lock guards every token, whatever the path.
        EXPECT_EQ(opening.result, LockOpening::Result::kOpened);
        EXPECT_NE(opening.lock, nullptr);
    }
}

// The whole contract, each part under its own name in a failure's trace.
inline void ExpectSeamContract(MadePlatform& made) {
    ASSERT_NE(made.platform, nullptr);
    {
        SCOPED_TRACE("listing");
        ExpectListingNamesEachTokenInOrderThenEnds(made);
    }
    {
        SCOPED_TRACE("probe");
        ExpectProbesOnlyTokens(made);
    }
    {
        SCOPED_TRACE("devices");
        ExpectEachDeviceReachesItsOwnToken(made);
    }
    {
        SCOPED_TRACE("absent path");
        ExpectAbsentPathsOpenNothingAndLockByKind(made);
    }
}

}  // namespace tokendev::testing
