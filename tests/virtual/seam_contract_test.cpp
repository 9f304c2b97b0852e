// SPDX-License-Identifier: MIT
// What every platform under the seam must do alike, run over the virtual-token backend and the
// scriptable test bus, so that the fake the device tests stand on answers as a backend does:
// the listing in order and then its end, the probe's identity, a device that reaches the token
// its path names with that token's report length, and the lock of the kind the platform has.
// (How the locks exclude each other is the lock suites' subject.)
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends.h"
#include "common/token_identity.h"
#include "common/token_protocol.h"
#include "platform.h"
#include "virtual_bus.h"
#include "virtual_fixture.h"

namespace tokendev::testing {
namespace {

// The tokens every platform of the table is made with: their versions and report lengths differ,
// so a device that reaches the wrong token, or reports another token's length, shows.
struct TokenSpec {
    const char* name;
    int version;
    int reportLength;
};
constexpr std::array<TokenSpec, 2> kTokens = {{{"first.state", 7, 65}, {"second.state", 9, 33}}};

// A platform over kTokens, and the paths it lists them under.
struct MadePlatform {
    std::unique_ptr<Platform> platform;
    std::vector<std::string> paths;
    std::string absentPath;  // names no token of the platform
};

struct ContractCase {
    const char* name;
    std::function<MadePlatform(VirtualTokenFixture&)> make;
};

class SeamContractTest : public VirtualTokenFixture,
                         public ::testing::WithParamInterface<ContractCase> {
  protected:
    void SetUp() override {
        VirtualTokenFixture::SetUp();
        made_ = GetParam().make(*this);
    }

  public:
    fs::path MakeTokenFor(const TokenSpec& spec) {
        soft_token::TokenState state = StateWith(spec.version);
        state.reportLength = spec.reportLength;
        return MakeToken(spec.name, state);
    }

  protected:
    Platform& platform() { return *made_.platform; }
    MadePlatform made_;
};

// The version a device answers to one query: nullopt when any step fails.
std::optional<int> AskVersion(Device& device) {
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

TEST_P(SeamContractTest, ListsEveryInterfaceInOrderThenEnds) {
    const auto list = platform().ListInterfaces();
    ASSERT_NE(list, nullptr);
    for (std::uint32_t k = 0; k < made_.paths.size(); ++k) {
        std::string path;
        ASSERT_EQ(list->Member(k, path), Listed::kPath) << k;
        EXPECT_EQ(path, made_.paths[k]) << k;
    }
    std::string past;
    EXPECT_EQ(list->Member(static_cast<std::uint32_t>(made_.paths.size()), past), Listed::kEnd);
    EXPECT_EQ(list->Member(static_cast<std::uint32_t>(made_.paths.size()) + 1, past), Listed::kEnd);
}

TEST_P(SeamContractTest, ProbesATokenAsTheTokenAndAnAbsentPathAsNothing) {
    for (const std::string& path : made_.paths) {
        const auto identity = platform().Probe(path.c_str());
        ASSERT_TRUE(identity.has_value()) << path;
        EXPECT_TRUE(IsTokenIdentity(identity->vendor, identity->product)) << path;
    }
    EXPECT_FALSE(platform().Probe(made_.absentPath.c_str()).has_value());
    EXPECT_FALSE(platform().Probe(nullptr).has_value());
}

TEST_P(SeamContractTest, ADeviceReachesTheTokenItsPathNamesWithThatTokensLength) {
    for (std::size_t k = 0; k < made_.paths.size(); ++k) {
        const char* path = made_.paths[k].c_str();
        LockOpening opening = platform().OpenLock(path);
        ASSERT_EQ(opening.result, LockOpening::Result::kOpened) << path;
        ASSERT_NE(opening.lock, nullptr);
        ASSERT_TRUE(opening.lock->Take()) << path;

        const auto device = platform().OpenForCommands(path);
        ASSERT_NE(device, nullptr) << path;
        // Asked afresh at every exchange, and the same each time for one token.
        EXPECT_EQ(device->FeatureReportLength(), static_cast<std::size_t>(kTokens[k].reportLength));
        EXPECT_EQ(device->FeatureReportLength(), static_cast<std::size_t>(kTokens[k].reportLength));
        EXPECT_EQ(AskVersion(*device), kTokens[k].version) << path;
    }
}

TEST_P(SeamContractTest, AnAbsentPathOpensNoDeviceAndLocksByTheKindOfLock) {
    EXPECT_EQ(platform().OpenForCommands(made_.absentPath.c_str()), nullptr);
    EXPECT_EQ(platform().OpenForCommands(nullptr), nullptr);
    const LockOpening opening = platform().OpenLock(made_.absentPath.c_str());
    if (platform().LocksEachToken()) {
        // A lock per token: no token there, nothing to lock.
        EXPECT_EQ(opening.result, LockOpening::Result::kNoToken);
        EXPECT_EQ(opening.lock, nullptr);
    } else {
        // The one named lock guards every token, whatever the path.
        EXPECT_EQ(opening.result, LockOpening::Result::kOpened);
        EXPECT_NE(opening.lock, nullptr);
    }
}

MadePlatform VirtualBackend(VirtualTokenFixture& fixture) {
    auto& test = static_cast<SeamContractTest&>(fixture);
    MadePlatform made;
    std::string list;
    for (const TokenSpec& spec : kTokens) {
        made.paths.push_back(test.MakeTokenFor(spec).string());
        list += (list.empty() ? "" : ":") + made.paths.back();
    }
    made.absentPath = made.paths.front() + ".absent";
    made.platform = MakeVirtualPlatform(list);
    return made;
}

MadePlatform TestBus(VirtualTokenFixture&) {
    auto bus = std::make_unique<VirtualBus>();
    MadePlatform made;
    for (const TokenSpec& spec : kTokens) {
        soft_token::TokenState state = StateWith(spec.version);
        state.reportLength = spec.reportLength;
        made.paths.push_back(std::string("bus/") + spec.name);
        bus->AddToken(made.paths.back(), state);
    }
    made.absentPath = "bus/absent";
    made.platform = std::move(bus);
    return made;
}

INSTANTIATE_TEST_SUITE_P(Platforms, SeamContractTest,
                         ::testing::Values(ContractCase{"virtual_backend", VirtualBackend},
                                           ContractCase{"test_bus", TestBus}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::testing
