// SPDX-License-Identifier: MIT
#include <thread>

#include "bus_fixture.h"
#include "byte_area.h"
#include "queries.h"

namespace tokendev::testing {
namespace {

class DeviceLockTest : public BusTest {};

// Two threads hammer one token; with the lock, every command's reply is fetched by the thread
// that sent it before anyone else sends.
TEST_F(DeviceLockTest, ConcurrentOperationsNeverInterleaveTheirExchanges) {
    soft_token::TokenState state;
    state.version = 33;
    state.aux = 0x77;
    bus.AddToken("/dev/t", state);
    auto worker = [&](bool versions) {
        for (int i = 0; i < 200; ++i) {
            std::int32_t value = 0;
            if (versions) {
                ASSERT_EQ(QueryVersion(bus, &value, "/dev/t"), StatusOk);
                ASSERT_EQ(value, 33);
            } else {
                ASSERT_EQ(QueryAuxByte(bus, &value, "/dev/t"), StatusOk);
                ASSERT_EQ(value, 0x77);
            }
        }
    };
    std::thread a(worker, true);
    std::thread b(worker, false);
    a.join();
    b.join();
    const auto wire = bus.Wire();
    ASSERT_EQ(wire.size(), 800u);
    for (std::size_t i = 0; i < wire.size(); i += 2) {
        EXPECT_EQ(wire[i].direction, WireRecord::Direction::Set);
        EXPECT_EQ(wire[i + 1].direction, WireRecord::Direction::Get);
        EXPECT_EQ(wire[i].thread, wire[i + 1].thread);
    }
}

// Without the lock, another caller's command between send and fetch steals the reply: the
// interleaving the lock exists to prevent (and the test above would catch).
TEST_F(DeviceLockTest, RawCommandsWithoutTheLockCanBeAnsweredWithEachOthersReplies) {
    soft_token::TokenState state;
    state.version = 33;
    state.aux = 0x77;
    bus.AddToken("/dev/t", state);
    bool injected = false;
    std::int32_t auxSeen = 0;
    bus.afterSend = [&] {
        if (injected)
            return;
        injected = true;
        std::thread([&] { CmdQueryAuxByte(bus, &auxSeen, "/dev/t"); }).join();
    };
    std::int32_t version = 0;
    ASSERT_EQ(CmdQueryVersion(bus, &version, "/dev/t"), StatusOk);
    EXPECT_EQ(version, 0x77) << "the first caller got the second caller's reply";
    EXPECT_EQ(auxSeen, 0x77);
}

TEST_F(DeviceLockTest, EachOperationTakesTheLockOnceAndRunsAreNotAtomic) {
    bus.AddToken("/dev/t");
    std::uint8_t buffer[4] = {};
    ASSERT_EQ(ReadBytes(bus, buffer, 0, 4, kResetHalf, kResetHalf, "/dev/t"), StatusOk);
    EXPECT_EQ(bus.LockAcquisitions(), 4);
}

}  // namespace
}  // namespace tokendev::testing
