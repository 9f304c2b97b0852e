// SPDX-License-Identifier: MIT
// The SetupAPI/HID backend among HID devices that are not tokens: wine's own virtual mouse and
// keyboard (vendor 845E), which appear once its HID bus driver runs. Run by
// with_wine_hid_devices.sh in a wine prefix of its own with that driver enabled.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "backends.h"
#include "discovery.h"
#include "discovery_observer.h"
#include "queries.h"
#include "tokendev/tokendev.h"

namespace tokendev::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kWineVendor = 0x845E;
// The bus driver adds its devices shortly after the prefix starts.
constexpr auto kAppearLimit = 30s;

struct Search {
    bool found = false;
    std::int32_t counter = 0;
    std::array<char, kDevicePathSize> path{};
};

Search RunSearch(DiscoveryObserver& platform, std::int32_t n) {
    Search search;
    search.found = FindDevicePath(platform, n, search.counter, search.path);
    return search;
}

int WineDevicesSeen(const DiscoveryObserver& platform) {
    int seen = 0;
    for (const auto& entry : platform.listed()) {
        if (entry.attributes && entry.attributes->first == kWineVendor)
            ++seen;
    }
    return seen;
}

class WineHidDevicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(_putenv("TOKENDEV_VIRTUAL="), 0);
        const auto deadline = std::chrono::steady_clock::now() + kAppearLimit;
        for (;;) {
            RunSearch(platform_, 0);
            if (WineDevicesSeen(platform_) > 0)
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "wine's HID devices never appeared; is winebus.sys enabled in this prefix?";
            std::this_thread::sleep_for(200ms);
        }
    }

    DiscoveryObserver platform_{MakeNativePlatform()};
};

TEST_F(WineHidDevicesTest, AreListedProbedAndNotCounted) {
    const Search search = RunSearch(platform_, 0);
    EXPECT_FALSE(search.found);
    EXPECT_EQ(search.counter, 0);
    EXPECT_GT(WineDevicesSeen(platform_), 0);
    for (const auto& entry : platform_.listed()) {
        EXPECT_EQ(entry.path.rfind(R"(\\?\)", 0), 0u) << "not an interface path: " << entry.path;
        EXPECT_TRUE(entry.probed) << entry.path;
        ASSERT_TRUE(entry.attributes.has_value()) << entry.path;
        EXPECT_NE(*entry.attributes, std::make_pair(kTokenVendorId, kTokenProductId)) << entry.path;
    }

    char path[TOKENDEV_PATH_SIZE];
    std::memset(path, 'x', sizeof path);
    EXPECT_EQ(::LocateDevice(0, path), StatusNoDevice);
    EXPECT_EQ(path[0], '\0');
}

// One of wine's devices made to claim the token's numbers: the real walk counts it and copies its
// real interface path; interfaces after it take the following numbers.
TEST_F(WineHidDevicesTest, AClaimedDeviceIsFoundUnderItsInterfacePath) {
    const std::string claimed = platform_.listed().front().path;
    platform_.PretendTokenAt(claimed);

    const Search first = RunSearch(platform_, 0);
    ASSERT_TRUE(first.found);
    EXPECT_EQ(first.counter, 0);
    EXPECT_EQ(std::string(first.path.data()), claimed);

    const Search second = RunSearch(platform_, 1);
    EXPECT_FALSE(second.found);
    EXPECT_EQ(second.counter, 1) << "the claimed device was passed over once";
}

// A device without the token's feature reports takes no command: the real report calls fail and
// the transaction says the command could not be sent.
TEST_F(WineHidDevicesTest, ACommandToADeviceWithoutFeatureReportsIsNotSent) {
    const std::string claimed = platform_.listed().front().path;
    platform_.PretendTokenAt(claimed);
    std::int32_t version = -7;
    EXPECT_EQ(CmdQueryVersion(platform_, &version, claimed.c_str()), StatusSendFailed);
    EXPECT_EQ(version, -7);
    EXPECT_EQ(CmdQueryVersion(platform_, &version, nullptr), StatusSendFailed)
        << "an empty path resolves to the claimed device";
}

}  // namespace
}  // namespace tokendev::testing
