// SPDX-License-Identifier: MIT
// What outputs and the token hold when a run stops part-way.
#include <array>

#include "block_area.h"
#include "bus_fixture.h"
#include "byte_area.h"
#include "passwords_reset.h"

namespace tokendev::testing {
namespace {

soft_token::TokenState Patterned() {
    soft_token::TokenState state;
    for (int a = 0; a < 496; ++a)
        state.byteArea[static_cast<std::size_t>(a)] = static_cast<std::uint8_t>(0x40 + a % 64);
    return state;
}

class PartialFailureTest : public BusTest {};

TEST_F(PartialFailureTest, ReadBytesKeepsTheBytesBeforeTheRefusalAndStops) {
    AddRefusingToken(bus, "/dev/t", {2}, Patterned());
    std::array<std::uint8_t, 3> out{0xEE, 0xEE, 0xEE};
    EXPECT_EQ(ReadBytes(bus, out.data(), 10, 3, kResetHalf, kResetHalf, "/dev/t"),
              StatusReadRefused);
    EXPECT_EQ(out, (std::array<std::uint8_t, 3>{0x40 + 10, 0xEE, 0xEE}));
    EXPECT_EQ(bus.SentReports().size(), 2u);
    EXPECT_EQ(bus.LockAcquisitions(), 2);
}

TEST_F(PartialFailureTest, WriteBytesStopsAtTheFirstRefusedWrite) {
    soft_token::TokenState state;
    state.faults.refuseWriteAt = 2;
    auto model = bus.AddToken("/dev/t", state);
    const std::array<std::uint8_t, 3> data{1, 2, 3};
    EXPECT_EQ(WriteBytes(bus, data.data(), 100, 3, kResetHalf, kResetHalf, "/dev/t"),
              StatusWriteRefused);
    EXPECT_EQ(model->state().byteArea[100], 1);
    EXPECT_EQ(model->state().byteArea[101], 0);
    EXPECT_EQ(model->state().byteArea[102], 0);
    EXPECT_EQ(bus.SentReports().size(), 2u);
}

TEST_F(PartialFailureTest, WriteBytesAcrossTheUserAreaEndStopsBeforeOpeningForTheThirdByte) {
    auto model = bus.AddToken("/dev/t");
    const std::array<std::uint8_t, 3> data{7, 8, 9};
    EXPECT_EQ(WriteBytes(bus, data.data(), 494, 3, kResetHalf, kResetHalf, "/dev/t"),
              StatusBadAddress);
    EXPECT_EQ(model->state().byteArea[494], 7);
    EXPECT_EQ(model->state().byteArea[495], 8);
    EXPECT_EQ(bus.OpenedForCommands().size(), 2u);
}

TEST_F(PartialFailureTest, ZeroCountsSendNothing) {
    bus.AddToken("/dev/t");
    std::uint8_t out = 0;
    EXPECT_EQ(ReadBytes(bus, &out, 0, 0, kResetHalf, kResetHalf, "/dev/t"), StatusOk);
    EXPECT_EQ(WriteBytes(bus, &out, 0, -5, kResetHalf, kResetHalf, "/dev/t"), StatusOk);
    EXPECT_TRUE(bus.Wire().empty());
}

// The write-password field after write k (0..7) of a change fails in each way.
struct StopCase {
    const char* kind;
    void (*arrange)(VirtualBus&, soft_token::TokenState&, int k);
    StatusCode status;
    bool byteKWritten;  // the token carried out write k before the failure showed
};

const StopCase kStops[] = {
    {"refused",
     [](VirtualBus&, soft_token::TokenState& s, int k) {
         s.faults.refuseWriteAt = static_cast<std::uint32_t>(k + 1);
     },
     StatusWriteRefused, false},
    {"no device",
     [](VirtualBus& b, soft_token::TokenState&, int k) { b.faults.commandOpenFailsAt = k + 1; },
     StatusNoDevice, false},
    {"send failed",
     [](VirtualBus& b, soft_token::TokenState&, int k) { b.faults.sendFailsAt = k + 1; },
     StatusSendFailed, false},
    {"reply lost",
     [](VirtualBus& b, soft_token::TokenState&, int k) { b.faults.fetchFailsAt = k + 1; },
     StatusReceiveFailed, true},
};

TEST_F(PartialFailureTest, SetWritePasswordLeavesTheDocumentedMixedField) {
    const soft_token::Password oldPassword = soft_token::kResetWritePassword;
    const soft_token::Password newPassword{0x7D, 0x2A, 0x6E, 0x4C, 0x7D, 0x2A, 0x6E, 0x4C};
    for (const auto& stop : kStops) {
        for (int k = 0; k < 8; ++k) {
            SCOPED_TRACE(std::string(stop.kind) + " at write " + std::to_string(k));
            VirtualBus local;
            soft_token::TokenState state;
            stop.arrange(local, state, k);
            auto model = local.AddToken("/dev/t", state);
            EXPECT_EQ(
                SetWritePassword(local, kResetHalf, kResetHalf, "7d2a6e4c", "7d2a6e4c", "/dev/t"),
                stop.status);
            soft_token::Password expected = oldPassword;
            const int written = stop.byteKWritten ? k + 1 : k;
            std::copy_n(newPassword.begin(), written, expected.begin());
            EXPECT_EQ(model->state().WritePassword(), expected);
            EXPECT_EQ(model->state().ReadPassword(), oldPassword);
            EXPECT_EQ(local.open(), OpenCounts{});
            EXPECT_EQ(local.LockAcquisitions(), 1);

            // To finish the change, the caller gives the mixed password now in force.
            const auto mixed = model->state().WritePassword();
            char first[9];
            char second[9];
            std::snprintf(first, sizeof first, "%02X%02X%02X%02X", mixed[0], mixed[1], mixed[2],
                          mixed[3]);
            std::snprintf(second, sizeof second, "%02X%02X%02X%02X", mixed[4], mixed[5], mixed[6],
                          mixed[7]);
            local.faults = {};
            model->state().faults = {};
            EXPECT_EQ(SetWritePassword(local, first, second, "7d2a6e4c", "7d2a6e4c", "/dev/t"),
                      StatusOk);
            EXPECT_EQ(model->state().WritePassword(), newPassword);
        }
    }
}

TEST_F(PartialFailureTest, ReadRangeFallbackThatFailsLeavesTheDocumentedMix) {
    struct Case {
        const char* name;
        std::vector<int> refuse;       // command numbers
        std::array<int, 20> expected;  // -1 = token byte, -2 = previous contents, else literal
    };
    // 20 bytes at 0: block reads (0,16) and (16,4), then byte-wise from byte 0.
    const Case cases[] = {
        // Second chunk refused (command 2), fallback refused at byte 2 (command 5).
        {"second chunk", {2, 5}, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                  -1, -1, -1, -1, -1, -1, -2, -2, -2, -2}},
        // First chunk refused (command 1), fallback refused at byte 2 (command 4).
        {"first chunk", {1, 4}, {-1, -1, 0,  0,  -2, -2, -2, -2, -2, -2,
                                 -2, -2, -2, -2, -2, -2, -2, -2, -2, -2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBus local;
        const auto state = Patterned();
        AddRefusingToken(local, "/dev/t", c.refuse, state);
        std::array<std::uint8_t, 20> out;
        out.fill(0xEE);
        EXPECT_EQ(ReadRange(local, out.data(), 0, 20, kResetHalf, kResetHalf, "/dev/t"),
                  StatusReadRefused);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const int e = c.expected[i];
            const int want = e == -1 ? state.byteArea[i] : e == -2 ? 0xEE : e;
            EXPECT_EQ(out[i], want) << "byte " << i;
        }
        EXPECT_FALSE(local.ReentryDetected());
    }
}

TEST_F(PartialFailureTest, FallbacksRetryTheWholeRunByteByByteAfterReleasingTheLock) {
    soft_token::TokenState state = Patterned();
    state.faults.refuseBlock = true;
    auto model = bus.AddToken("/dev/t", state);
    std::array<std::uint8_t, 20> out{};
    ASSERT_EQ(ReadRange(bus, out.data(), 3, 20, kResetHalf, kResetHalf, "/dev/t"), StatusOk);
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], state.byteArea[3 + i]);
    EXPECT_EQ(bus.LockAcquisitions(), 1 + 20);

    bus.ClearWire();
    ASSERT_EQ(WriteText(bus, "hello, token", 40, kResetHalf, kResetHalf, "/dev/t"), StatusOk);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&model->state().byteArea[40]), 12),
              "hello, token");
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u + 12u);  // one refused block write, then every byte
    EXPECT_EQ(frames[0][0], 0x13);
    EXPECT_EQ(frames[1][0], 0x11);
    EXPECT_EQ(frames[1][2], 40);
}

}  // namespace
}  // namespace tokendev::testing
