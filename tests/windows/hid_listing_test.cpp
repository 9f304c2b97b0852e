// SPDX-License-Identifier: MIT
// The SetupAPI/HID backend on a machine without a token (wine with its own HID bus disabled).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "backends.h"
#include "discovery.h"
#include "discovery_observer.h"
#include "tokendev/tokendev.h"

namespace tokendev::testing {
namespace {

// The C entry points must use the machine's HID interfaces, not virtual tokens.
class NativeBackendTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(_putenv("TOKENDEV_VIRTUAL="), 0); }
};

TEST_F(NativeBackendTest, ListingSucceedsAndCountsNoToken) {
    DiscoveryObserver platform(MakeNativePlatform());
    std::array<char, kDevicePathSize> path;
    path.fill('x');
    const auto before = path;
    std::int32_t counter = 0;

    EXPECT_FALSE(FindDevicePath(platform, 0, counter, path));
    EXPECT_EQ(platform.listsOpened(), 1) << "SetupDiGetClassDevsA must succeed";
    EXPECT_EQ(platform.listsFailed(), 0);
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(path, before) << "a failed search leaves the path alone";
    for (const auto& entry : platform.listed()) {
        if (entry.attributes) {
            EXPECT_NE(*entry.attributes, std::make_pair(kTokenVendorId, kTokenProductId))
                << entry.path;
        }
    }
}

TEST_F(NativeBackendTest, LocateDeviceFindsNoTokenAndEmptiesThePath) {
    for (const std::int32_t n : {0, 1}) {
        char path[TOKENDEV_PATH_SIZE];
        std::memset(path, 'x', sizeof path);
        EXPECT_EQ(::LocateDevice(n, path), StatusNoDevice) << "n = " << n;
        EXPECT_EQ(path[0], '\0') << "n = " << n;
    }
}

// Every command needs a device; none is there, whatever the path.
TEST_F(NativeBackendTest, CommandsReportNoDeviceAndKeepTheirOutputs) {
    const char* const paths[] = {
        nullptr,
        "",
        R"(\\?\hid#vid_3689&pid_8762#0&0000&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030})",
    };
    for (const char* path : paths) {
        const std::string name = path == nullptr ? "null path" : "path '" + std::string(path) + "'";
        std::int32_t version = -7;
        EXPECT_EQ(::QueryVersion(&version, path), StatusNoDevice) << name;
        EXPECT_EQ(version, -7) << name;
        std::uint32_t first = 1;
        std::uint32_t second = 2;
        EXPECT_EQ(::QueryDeviceId(&first, &second, path), StatusNoDevice) << name;
        EXPECT_EQ(first, 1u) << name;
        EXPECT_EQ(second, 2u) << name;
        std::uint8_t value = 0x5A;
        EXPECT_EQ(::ReadByte(&value, 0, "0", "0", path), StatusNoDevice) << name;
        EXPECT_EQ(value, 0x5A) << name;
        EXPECT_EQ(::ResetDevice(path), StatusNoDevice) << name;
    }
}

}  // namespace
}  // namespace tokendev::testing
