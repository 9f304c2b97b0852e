// SPDX-License-Identifier: MIT
#include <array>
#include <string>

#include "bus_fixture.h"
#include "discovery.h"
#include "forwarding_platform.h"
#include "queries.h"

namespace tokendev::testing {
namespace {

using Path = std::array<char, kDevicePathSize>;

// Wraps FindDevicePath so each call starts from a known path and counter, and a test can see both
// the result and what was written.
class DiscoveryTest : public BusTest {
  protected:
    // Finds the n-th token into a path prefilled with a marker; returns the result.
    bool Find(std::int32_t n) {
        // Every byte but the terminator gets the marker, so PathUntouched can tell a failed search
        // that wrote nothing from one that wrote something.
        path.fill('#');
        path.back() = '\0';
        // Reset because FindDevicePath leaves the counter holding the tokens it counted.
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
    // Asking for index 2 of two tokens fails with the counter at 2, the number of tokens counted,
    // and leaves the path unwritten. On success the counter holds the found token's index.
    EXPECT_FALSE(Find(2));
    EXPECT_EQ(counter, 2);
    EXPECT_TRUE(PathUntouched());
}

TEST_F(DiscoveryTest, OnlyOpenableInterfacesWithBothNumbersCount) {
    // Only one of vendor and product matches for the first two interfaces. The third cannot be
    // opened for probing, and the fourth has no readable attributes. None of them counts, so the
    // token is index 0 and the counter ends at 1.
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

TEST_F(DiscoveryTest, AMemberThatCannotBeReadEndsTheSearch) {
    bus.AddToken("/dev/t0");
    // A kEnd member stops the walk, so /dev/t1 behind it is never reached and the counter stops at
    // 1.
    bus.AddInterface({.path = "/dev/broken", .listed = Listed::kEnd});
    bus.AddToken("/dev/t1");

    EXPECT_TRUE(Find(0));
    EXPECT_FALSE(Find(1));
    EXPECT_EQ(counter, 1);
    EXPECT_TRUE(PathUntouched());
}

TEST_F(DiscoveryTest, AMemberWithoutAUsablePathIsSkippedAndNotCounted) {
    // A kUnreadable member is passed over without a number, so the token after it is still index
    // 0.
    bus.AddInterface({.path = "/dev/unreadable", .listed = Listed::kUnreadable});
    bus.AddToken("/dev/t0");

    ASSERT_TRUE(Find(0));
    EXPECT_STREQ(path.data(), "/dev/t0");
    EXPECT_EQ(bus.Probes(), 1) << "the member without a path is not probed";
    EXPECT_FALSE(Find(1));
    EXPECT_EQ(counter, 1);
}

TEST_F(DiscoveryTest, PathsThatDoNotFitThe260ByteBufferAreSkipped) {
    // 260 characters need 261 bytes with the terminator, so this token is skipped without a
    // number. 259 characters fit exactly, so the second token becomes index 0.
    bus.AddToken(std::string(260, 'L'));
    bus.AddToken(std::string(259, 'M'));

    ASSERT_TRUE(Find(0));
    EXPECT_EQ(std::string(path.data()), std::string(259, 'M'));
    EXPECT_FALSE(Find(1));
}

TEST_F(DiscoveryTest, NoListOrAListThatEndsAtOnceFindsNothing) {
    bus.AddToken("/dev/t0");
    bus.faults.listFails = true;
    EXPECT_FALSE(Find(0));
    bus.faults = {};
    // With the faults cleared, the first member now ends the walk at once; that must also find
    // nothing and write nothing.
    bus.Interface(0).listed = Listed::kEnd;
    EXPECT_FALSE(Find(0));
    EXPECT_TRUE(PathUntouched());
}

TEST_F(DiscoveryTest, LocateDeviceClearsThePathWhenNothingIsFound) {
    bus.AddToken("/dev/t0");
    bus.AddToken("/dev/t1");
    char located[kDevicePathSize];
    std::fill(std::begin(located), std::end(located), 'x');

    // LocateDevice numbers tokens the same way FindDevicePath does. On failure it leaves an empty
    // string, and each call takes the lock once and sends no commands.
    EXPECT_EQ(LocateDevice(bus, 1, located), StatusOk);
    EXPECT_STREQ(located, "/dev/t1");
    EXPECT_EQ(LocateDevice(bus, 2, located), StatusNoDevice);
    EXPECT_EQ(located[0], '\0');
    EXPECT_EQ(bus.LockAcquisitions(), 2);
    EXPECT_TRUE(bus.SentReports().empty());
}

// The listing in one walk: paths prefilled with a marker, so that a path written where none was
// due shows.
class ListDevicesTest : public BusTest {
  protected:
    // Room for four paths; the capacity passed may be smaller, to show that nothing past it is
    // written.
    static constexpr std::int32_t kRoom = 4;
    ListDevicesTest() {
        for (auto& path : paths)
            std::fill(std::begin(path), std::end(path), '#');
    }
    StatusCode List(Platform& platform, std::int32_t capacity) {
        return ListDevices(platform, paths, capacity, &count);
    }
    // A slot counts as untouched while the marker survives both at its first byte and at byte 258,
    // near its end.
    bool Untouched(std::size_t k) const { return paths[k][0] == '#' && paths[k][258] == '#'; }

    char paths[kRoom][kDevicePathSize];
    // Starts at -1 so that a count of 0 written by ListDevices shows.
    std::int32_t count = -1;
};

struct ListCase {
    const char* name;
    int tokens;
    std::int32_t capacity;
};

class ListDevicesCapacityTest : public ListDevicesTest,
                                public ::testing::WithParamInterface<ListCase> {};

// Every token is counted, the first capacity are written in listing order and in LocateDevice's
// numbering, nothing past them is, and one walk did it all.
TEST_P(ListDevicesCapacityTest, WritesTheFirstCapacityPathsAndCountsAll) {
    const ListCase& c = GetParam();
    // A non-token interface comes first, so the listing must skip it and still number tokens as
    // LocateDevice does.
    bus.AddInterface({.path = "/dev/not-a-token", .product = 0x8763});
    for (int k = 0; k < c.tokens; ++k)
        bus.AddToken("/dev/t" + std::to_string(k));

    // Forwards every call to the bus but counts ListInterfaces calls, to show the whole listing
    // comes from one walk.
    struct Lists : ForwardingPlatform {
        using ForwardingPlatform::ForwardingPlatform;
        std::unique_ptr<InterfaceList> ListInterfaces() override {
            ++opened;
            return ForwardingPlatform::ListInterfaces();
        }
        int opened = 0;
    } watched(bus);

    ASSERT_EQ(List(watched, c.capacity), StatusOk);
    EXPECT_EQ(count, c.tokens);
    EXPECT_EQ(watched.opened, 1) << "one walk of the interfaces";
    // The number of slots written is the capacity clamped to 0..tokens. For example, 4 tokens with
    // capacity 2 gives 2, and capacity -5 gives 0.
    const std::int32_t written = std::min(std::max(c.capacity, 0), c.tokens);
    for (std::int32_t k = 0; k < kRoom; ++k) {
        if (k < written) {
            char located[kDevicePathSize];
            // LocateDevice goes to the bus directly, not through watched, so these walks do not
            // add to opened.
            ASSERT_EQ(LocateDevice(bus, k, located), StatusOk);
            EXPECT_STREQ(paths[k], located) << "path " << k;
            EXPECT_EQ(std::string(paths[k]), "/dev/t" + std::to_string(k));
        } else {
            EXPECT_TRUE(Untouched(static_cast<std::size_t>(k))) << "path " << k << " written";
        }
    }
    EXPECT_TRUE(bus.SentReports().empty());
}

INSTANTIATE_TEST_SUITE_P(Capacities, ListDevicesCapacityTest,
                         ::testing::Values(ListCase{"ZeroTokens", 0, 4},
                                           ListCase{"RoomForAll", 3, 4},
                                           ListCase{"ExactlyFull", 4, 4},
                                           ListCase{"ArrayTooSmall", 4, 2},
                                           ListCase{"CapacityZeroOnlyCounts", 3, 0},
                                           ListCase{"NegativeCapacityCountsAsZero", 2, -5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListDevicesTest, ATokenThatGoesMidWalkIsNotListed) {
    bus.AddToken("/dev/t0");
    bus.AddToken("/dev/t1");
    bus.AddToken("/dev/t2");
    // /dev/t1 is unplugged after the list was taken, just before the walk reaches it.
    struct Unplug : ForwardingPlatform {
        Unplug(VirtualBus& bus) : ForwardingPlatform(bus), bus_(bus) {}
        // Removing /dev/t1 inside its own probe models an unplug after the list was taken. The
        // probe then fails, so that token is neither counted nor written, and /dev/t2 moves up to
        // slot 1.
        std::optional<DeviceIdentity> Probe(const char* path) override {
            if (std::string(path) == "/dev/t1")
                bus_.RemoveInterface(path);
            return ForwardingPlatform::Probe(path);
        }
        VirtualBus& bus_;
    } unplug(bus);

    ASSERT_EQ(List(unplug, kRoom), StatusOk);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(paths[0], "/dev/t0");
    EXPECT_STREQ(paths[1], "/dev/t2");
    EXPECT_TRUE(Untouched(2));
}

TEST_F(ListDevicesTest, AWalkThatEndsEarlyListsTheTokensBeforeItsEnd) {
    bus.AddToken("/dev/t0");
    bus.AddInterface({.path = "/dev/broken", .listed = Listed::kEnd});
    bus.AddToken("/dev/t1");
    // As with FindDevicePath, a kEnd member ends the listing with StatusOk and only the tokens
    // before it.
    ASSERT_EQ(List(bus, kRoom), StatusOk);
    EXPECT_EQ(count, 1) << "the same tokens LocateDevice numbers";
    EXPECT_STREQ(paths[0], "/dev/t0");

    bus.faults.listFails = true;
    // A failed list is not an error either: the result is StatusOk with a count of 0.
    ASSERT_EQ(List(bus, kRoom), StatusOk);
    EXPECT_EQ(count, 0);
}

TEST_F(ListDevicesTest, NullArgumentsAreRefusedBeforeTheLock) {
    bus.AddToken("/dev/t0");
    // A null count, or a null array with room, is refused with StatusBadAddress before the lock is
    // taken and before any slot is written.
    EXPECT_EQ(ListDevices(bus, paths, kRoom, nullptr), StatusBadAddress);
    EXPECT_EQ(ListDevices(bus, nullptr, 1, &count), StatusBadAddress);
    EXPECT_EQ(bus.LockAcquisitions(), 0);
    EXPECT_TRUE(Untouched(0));

    // With no room, a null array is a request to count.
    EXPECT_EQ(ListDevices(bus, nullptr, 0, &count), StatusOk);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ListDevices(bus, nullptr, -1, &count), StatusOk);
    EXPECT_EQ(count, 1);
}

TEST_F(ListDevicesTest, ALockThatCannotBeHadListsNothing) {
    bus.AddToken("/dev/t0");
    // When waiting for the lock fails, the call returns StatusLockUnavailable, still sets the
    // count to 0, and writes no path.
    bus.faults.lockWaitFails = true;
    EXPECT_EQ(List(bus, kRoom), StatusLockUnavailable);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(Untouched(0));
}

}  // namespace
}  // namespace tokendev::testing
