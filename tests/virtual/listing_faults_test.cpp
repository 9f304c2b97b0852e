// SPDX-License-Identifier: MIT
// The walk's listing rules over the real virtual backend, its list broken by a decorator: which
// tokens are numbered and listed, and which token an empty path's operation locks and reaches.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "backends.h"
#include "discovery.h"
#include "listing_faults.h"
#include "queries.h"
#include "virtual_fixture.h"

namespace tokendev::testing {
namespace {

struct ListingCase {
    const char* name;
    // The fault the decorator puts into the backend's list; {} leaves it whole.
    ListingFault fault;
    // The indices (into a, b, c) of the tokens the walk numbers, in order.
    std::vector<int> numbered;
};

class ListingFaultsTest : public VirtualTokenFixture,
                          public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingFaultsTest, NumbersListsAndReachesOnlyTheTokensTheWalkSees) {
    const ListingCase& c = GetParam();
    const std::array<fs::path, 3> tokens = {MakeToken("a.state", StateWith(1)),
                                            MakeToken("b.state", StateWith(2)),
                                            MakeToken("c.state", StateWith(3))};
    // One backend over three state files joined by colons in the order a, b, c; their versions 1,
    // 2 and 3 tell them apart.
    const auto backend = MakeVirtualPlatform(tokens[0].string() + ":" + tokens[1].string() + ":" +
                                             tokens[2].string());
    ListingFaults platform(*backend, c.fault);

    // Runs one past the last numbered token, so n equal to the count must give StatusNoDevice.
    for (std::int32_t n = 0; n <= static_cast<std::int32_t>(c.numbered.size()); ++n) {
        char path[kDevicePathSize];
        // Filled with 'x' so the checks prove that LocateDevice writes a terminated path, or an
        // empty string when it fails, rather than leaving old bytes.
        std::memset(path, 'x', sizeof path);
        const bool expected = n < static_cast<std::int32_t>(c.numbered.size());
        ASSERT_EQ(LocateDevice(platform, n, path), expected ? StatusOk : StatusNoDevice) << n;
        EXPECT_EQ(std::string(path), expected ? tokens[c.numbered[n]].string() : "") << n;
    }
    char paths[3][kDevicePathSize] = {};
    std::int32_t count = -1;
    // Room for all three paths; the count must still equal only the numbered tokens.
    ASSERT_EQ(ListDevices(platform, paths, 3, &count), StatusOk);
    EXPECT_EQ(count, static_cast<std::int32_t>(c.numbered.size()));

    std::int32_t version = -1;
    const StatusCode status = QueryVersion(platform, &version, "");
    if (c.numbered.empty()) {
        EXPECT_EQ(status, StatusNoDevice);
        EXPECT_EQ(version, -1);
    } else {
        EXPECT_EQ(status, StatusOk);
        // The version is the index plus one: for FirstWithoutAPath the walk numbers {1, 2}, so the
        // empty path reaches b and gets 2.
        EXPECT_EQ(version, c.numbered.front() + 1) << "the empty path is the first token numbered";
    }
}

// A list that ends at a token hides that token and all after it; a token without a path is
// skipped, and later ones are still numbered.
INSTANTIATE_TEST_SUITE_P(
    Faults, ListingFaultsTest,
    ::testing::Values(ListingCase{"NoFault", {}, {0, 1, 2}},
                      ListingCase{"NoList", {.noList = true}, {}},
                      ListingCase{"EndsAtTheFirst", {.endsAt = 0}, {}},
                      ListingCase{"EndsAtTheSecond", {.endsAt = 1}, {0}},
                      ListingCase{"FirstWithoutAPath", {.pathlessAt = 0}, {1, 2}},
                      ListingCase{"SecondWithoutAPath", {.pathlessAt = 1}, {0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::testing
