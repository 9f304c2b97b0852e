// SPDX-License-Identifier: MIT
#include "queries.h"
#include "bus_fixture.h"
#include "discovery.h"

namespace tokendev::testing {
namespace {

class QueriesTest : public BusTest {};

TEST_F(QueriesTest, VersionAndAuxByteAreUnsigned) {
    for (int version : {0, 9, 255}) {
        VirtualBus local;
        soft_token::TokenState state;
        state.version = version;
        state.aux = static_cast<std::uint8_t>(255 - version);
        local.AddToken("/dev/t", state);
        std::int32_t v = -1;
        std::int32_t aux = -1;
        ASSERT_EQ(QueryVersion(local, &v, "/dev/t"), StatusOk);
        ASSERT_EQ(QueryAuxByte(local, &aux, "/dev/t"), StatusOk);
        EXPECT_EQ(v, version);
        EXPECT_EQ(aux, 255 - version);
    }
}

TEST_F(QueriesTest, IdentityBytesAreMostSignificantFirst) {
    soft_token::TokenState state;
    state.idFirst = 0x01020304;
    state.idSecond = 0xFFFFFFFF;
    bus.AddToken("/dev/t", state);
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(QueryDeviceId(bus, &first, &second, "/dev/t"), StatusOk);
    EXPECT_EQ(first, 0x01020304u);
    EXPECT_EQ(second, 0xFFFFFFFFu);
    // Reply byte 0 leads: the token sent 01 02 03 04 FF FF FF FF.
    const auto wire = bus.Wire();
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(wire[1].bytes.begin(), wire[1].bytes.begin() + 8),
              Bytes({1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(QueriesTest, AQueryWhoseReplyIsLostIsASendFailureAndKeepsItsOutputs) {
    bus.AddToken("/dev/t");
    bus.faults.fetchFailsAt = -1;
    std::int32_t version = 77;
    std::int32_t aux = 78;
    std::uint32_t first = 79;
    std::uint32_t second = 80;
    EXPECT_EQ(QueryVersion(bus, &version, "/dev/t"), StatusSendFailed);
    EXPECT_EQ(QueryAuxByte(bus, &aux, "/dev/t"), StatusSendFailed);
    EXPECT_EQ(QueryDeviceId(bus, &first, &second, "/dev/t"), StatusSendFailed);
    EXPECT_EQ(version, 77);
    EXPECT_EQ(aux, 78);
    EXPECT_EQ(first, 79u);
    EXPECT_EQ(second, 80u);
}

TEST_F(QueriesTest, EmptyPathAddressesTheFirstTokenAtTheTimeOfTheCommand) {
    soft_token::TokenState second;
    second.version = 12;
    bus.AddToken("/dev/a");
    bus.AddToken("/dev/b", second);
    char path[kDevicePathSize] = "";
    std::int32_t version = 0;
    ASSERT_EQ(QueryVersion(bus, &version, path), StatusOk);
    EXPECT_EQ(version, 9);
    EXPECT_EQ(path[0], '\0');
    ASSERT_EQ(QueryVersion(bus, &version, nullptr), StatusOk);

    bus.RemoveInterface("/dev/a");
    ASSERT_EQ(QueryVersion(bus, &version, ""), StatusOk);
    EXPECT_EQ(version, 12);
    EXPECT_EQ(bus.OpenedForCommands(), (std::vector<std::string>{"/dev/a", "/dev/a", "/dev/b"}));
}

TEST_F(QueriesTest, APathThatNoLongerOpensIsNoDeviceAndNoOtherTokenIsTried) {
    bus.AddToken("/dev/a");
    bus.AddToken("/dev/b");
    bus.RemoveInterface("/dev/a");
    std::int32_t version = 5;
    EXPECT_EQ(QueryVersion(bus, &version, "/dev/a"), StatusNoDevice);
    EXPECT_EQ(version, 5);
    EXPECT_TRUE(bus.SentReports().empty());
}

TEST_F(QueriesTest, PathsWithoutANulInTheir260BytesAreNoDevicePaths) {
    bus.AddToken(std::string(300, 'p'));
    const std::string overlong(300, 'p');
    std::int32_t version = 5;
    EXPECT_EQ(QueryVersion(bus, &version, overlong.c_str()), StatusNoDevice);
    EXPECT_TRUE(bus.OpenedForCommands().empty());
}

TEST_F(QueriesTest, NullOutputsAreRefusedWithoutACommand) {
    bus.AddToken("/dev/t");
    std::uint32_t id = 0;
    EXPECT_EQ(QueryVersion(bus, nullptr, "/dev/t"), StatusBadAddress);
    EXPECT_EQ(QueryAuxByte(bus, nullptr, "/dev/t"), StatusBadAddress);
    EXPECT_EQ(QueryDeviceId(bus, &id, nullptr, "/dev/t"), StatusBadAddress);
    EXPECT_EQ(LocateDevice(bus, 0, nullptr), StatusBadAddress);
    EXPECT_TRUE(bus.OpenedForCommands().empty());
}

}  // namespace
}  // namespace tokendev::testing
