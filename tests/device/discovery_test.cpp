// SPDX-License-Identifier: MIT
#include <array>
#include <string>

#include "bus_fixture.h"
#include "discovery.h"
#include "queries.h"

namespace tokendev::testing {
namespace {

using Path = std::array<char, kDevicePathSize>;

class DiscoveryTest : public BusTest {
  protected:
    // Finds the n-th token into a path prefilled with a marker; returns the result.
    bool Find(std::int32_t n) {
        path.fill('#');
        path.back() = '\0';
        counter = 0;
        return FindDevicePath(bus, n, counter, path);
    }
    bool PathUntouched() const {
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            if (path[i] != '#')
                return false;
        }
        return true;
    }

    Path path{};
    std::int32_t counter = 0;
};

TEST_F(DiscoveryTest, CountsTokensInListingOrder) {
    bus.AddToken("/dev/t0");
    bus.AddToken("/dev/t1");

    ASSERT_TRUE(Find(0));
    EXPECT_STREQ(path.data(), "/dev/t0");
    EXPECT_EQ(counter, 0);
    ASSERT_TRUE(Find(1));
    EXPECT_STREQ(path.data(), "/dev/t1");
    EXPECT_EQ(counter, 1);
    EXPECT_FALSE(Find(2));
    EXPECT_EQ(counter, 2);
    EXPECT_TRUE(PathUntouched());
}

TEST_F(DiscoveryTest, OnlyOpenableInterfacesWithBothNumbersCount) {
    bus.AddInterface({.path = "/dev/other-product", .product = 0x8763});
    bus.AddInterface({.path = "/dev/other-vendor", .vendor = 0x3688});
    bus.AddInterface({.path = "/dev/unopenable", .probeOpens = false});
    bus.AddInterface({.path = "/dev/no-attributes", .attributesReadable = false});
    bus.AddToken("/dev/first-token");

    ASSERT_TRUE(Find(0));
    EXPECT_STREQ(path.data(), "/dev/first-token");
    EXPECT_FALSE(Find(1));
    EXPECT_EQ(counter, 1);
}

TEST_F(DiscoveryTest, FailingDetailQueryEndsTheSearch) {
    bus.AddToken("/dev/t0");
    bus.AddInterface({.path = "/dev/broken", .detailFails = true});
    bus.AddToken("/dev/t1");

    EXPECT_TRUE(Find(0));
    EXPECT_FALSE(Find(1));
    EXPECT_EQ(counter, 1);
    EXPECT_TRUE(PathUntouched());
}

TEST_F(DiscoveryTest, DetailSizeBelowTheFixedPartEndsTheSearchWithoutWriting) {
    bus.AddInterface({.path = "/dev/tiny", .detailSize = 2});
    bus.AddToken("/dev/t0");
    EXPECT_FALSE(Find(0));
    EXPECT_TRUE(PathUntouched());
}

TEST_F(DiscoveryTest, PathsThatDoNotFitThe260ByteBufferAreSkipped) {
    bus.AddToken(std::string(260, 'L'));
    bus.AddToken(std::string(259, 'M'));

    ASSERT_TRUE(Find(0));
    EXPECT_EQ(std::string(path.data()), std::string(259, 'M'));
    EXPECT_FALSE(Find(1));
}

TEST_F(DiscoveryTest, ListingOrEnumerationFailureFindsNothing) {
    bus.AddToken("/dev/t0");
    bus.faults.listFails = true;
    EXPECT_FALSE(Find(0));
    bus.faults = {};
    bus.faults.enumFails = true;
    EXPECT_FALSE(Find(0));
    bus.faults = {};
    bus.faults.allocationFails = true;
    EXPECT_FALSE(Find(0));
    EXPECT_TRUE(PathUntouched());
}

TEST_F(DiscoveryTest, LocateDeviceClearsThePathWhenNothingIsFound) {
    bus.AddToken("/dev/t0");
    bus.AddToken("/dev/t1");
    char located[kDevicePathSize];
    std::fill(std::begin(located), std::end(located), 'x');

    EXPECT_EQ(LocateDevice(bus, 1, located), StatusOk);
    EXPECT_STREQ(located, "/dev/t1");
    EXPECT_EQ(LocateDevice(bus, 2, located), StatusNoDevice);
    EXPECT_EQ(located[0], '\0');
    EXPECT_EQ(bus.LockAcquisitions(), 2);
    EXPECT_TRUE(bus.SentReports().empty());
}

}  // namespace
}  // namespace tokendev::testing
