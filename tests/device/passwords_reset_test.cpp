// SPDX-License-Identifier: MIT
#include "passwords_reset.h"
#include "block_area.h"
#include "bus_fixture.h"
#include "byte_area.h"
#include "queries.h"

namespace tokendev::testing {
namespace {

const soft_token::Password kFactory{0x7D, 0x2A, 0x6E, 0x4C, 0x7D, 0x2A, 0x6E, 0x4C};

soft_token::Password FramePassword(const std::vector<std::uint8_t>& frame) {
    soft_token::Password p{};
    std::copy_n(frame.begin() + 4, 8, p.begin());
    return p;
}

class PasswordsTest : public BusTest {};

TEST_F(PasswordsTest, SetWritePasswordRollsTheAuthorisationByteByByte) {
    auto model = bus.AddToken("/dev/t");
    ASSERT_EQ(SetWritePassword(bus, kResetHalf, kResetHalf, "7d2a6e4c", "7d2a6e4c", "/dev/t"),
              StatusOk);
    EXPECT_EQ(model->state().WritePassword(), kFactory);

    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 8u);
    for (int k = 0; k < 8; ++k) {
        const auto& f = frames[static_cast<std::size_t>(k)];
        EXPECT_EQ(f[0], 0x11);
        EXPECT_EQ(256 + f[2], 504 + k) << "addresses 504..511 in order";
        EXPECT_EQ(f[1], 0x60);
        EXPECT_EQ(f[3], kFactory[static_cast<std::size_t>(k)]);
        soft_token::Password expected = soft_token::kResetWritePassword;
        std::copy_n(kFactory.begin(), k, expected.begin());
        EXPECT_EQ(FramePassword(f), expected) << "write " << k;
    }
    EXPECT_EQ(bus.LockAcquisitions(), 1);
}

// The same eight writes with the old password unchanged throughout: the token refuses the second
// one, because its field already changed. This is what the rolling authorisation prevents.
TEST_F(PasswordsTest, AFixedAuthorisationWouldBeRefusedPartWay) {
    auto model = bus.AddToken("/dev/t");
    const AccessPassword old = PasswordFromStrings(kResetHalf, kResetHalf);
    const AccessPassword replacement = PasswordFromStrings("7d2a6e4c", "7d2a6e4c");
    StatusCode status = StatusOk;
    int k = 0;
    for (; k < 8 && status == StatusOk; ++k) {
        status = CmdWriteByte(bus, replacement[static_cast<std::size_t>(k)],
                              static_cast<std::int16_t>(504 + k), old, "/dev/t");
    }
    EXPECT_EQ(status, StatusWriteRefused);
    EXPECT_EQ(k, 2);
}

TEST_F(PasswordsTest, AWrongOldPasswordChangesNothingAndStopsAfterOneWrite) {
    auto model = bus.AddToken("/dev/t");
    EXPECT_EQ(SetWritePassword(bus, "00000000", "00000000", "7d2a6e4c", "7d2a6e4c", "/dev/t"),
              StatusWriteRefused);
    EXPECT_EQ(model->state().WritePassword(), soft_token::kResetWritePassword);
    EXPECT_EQ(bus.SentReports().size(), 1u);
}

TEST_F(PasswordsTest, SamePasswordRewritesEveryByteAndCaseDoesNotMatter) {
    auto model = bus.AddToken("/dev/t");
    EXPECT_EQ(SetWritePassword(bus, "5b3e9c21", "5B3E9C21", kResetHalf, "5b3e9c21", "/dev/t"),
              StatusOk);
    EXPECT_EQ(model->state().WritePassword(), soft_token::kResetWritePassword);
    EXPECT_EQ(bus.SentReports().size(), 8u);
}

TEST_F(PasswordsTest, SetReadPasswordWritesItsFieldUnderAFixedAuthorisation) {
    auto model = bus.AddToken("/dev/t");
    ASSERT_EQ(SetReadPassword(bus, kResetHalf, kResetHalf, "01234567", "89abcdef", "/dev/t"),
              StatusOk);
    EXPECT_EQ(model->state().ReadPassword(),
              (soft_token::Password{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(model->state().WritePassword(), soft_token::kResetWritePassword);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 8u);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(256 + frames[static_cast<std::size_t>(k)][2], 496 + k);
        EXPECT_EQ(FramePassword(frames[static_cast<std::size_t>(k)]),
                  soft_token::kResetWritePassword);
    }
}

TEST_F(PasswordsTest, ResetRefusalIsAWriteRefusalWhateverReplyByteOneHolds) {
    for (int byte1 : {0, 1, 0xFF}) {
        VirtualBus local;
        BusInterface iface{.path = "/dev/t"};
        iface.responder.onGet = [byte1](std::span<std::uint8_t> r) {
            std::fill(r.begin(), r.end(), 0);
            r[0] = 0x02;
            r[1] = static_cast<std::uint8_t>(byte1);
            return true;
        };
        local.AddInterface(std::move(iface));
        EXPECT_EQ(ResetDevice(local, "/dev/t"), StatusWriteRefused) << byte1;
    }
}

TEST_F(PasswordsTest, WithAnEmptyPathEveryWriteFindsTheFirstTokenAgain) {
    bus.AddInterface({.path = "/dev/mouse", .vendor = 0x046D, .product = 0xC077});
    bus.AddToken("/dev/t");
    ASSERT_EQ(SetWritePassword(bus, kResetHalf, kResetHalf, kResetHalf, kResetHalf, ""), StatusOk);
    EXPECT_EQ(bus.OpenedForCommands(), std::vector<std::string>(8, "/dev/t"));
    EXPECT_EQ(bus.LockAcquisitions(), 1);
}

// The whole initialisation as the tool runs it, at library level.
TEST_F(PasswordsTest, InitialisationSequenceTakesEighteenCommands) {
    soft_token::TokenState state;
    // Whatever an earlier initialisation left, the reset gives the reset write password back.
    std::copy(kFactory.begin(), kFactory.end(), state.byteArea.begin() + 504);
    auto model = bus.AddToken("/dev/t", state);
    for (int run = 0; run < 2; ++run) {
        std::int32_t version = 0;
        ASSERT_EQ(QueryVersion(bus, &version, "/dev/t"), StatusOk);
        ASSERT_GE(version, 9);
        ASSERT_EQ(ResetDevice(bus, "/dev/t"), StatusOk);
        ASSERT_EQ(SetWritePassword(bus, "5B3E9C21", "5B3E9C21", "7d2a6e4c", "7d2a6e4c", "/dev/t"),
                  StatusOk);
        ASSERT_EQ(SetReadPassword(bus, "7D2A6E4C", "7D2A6E4C", "7D2A6E4C", "7D2A6E4C", "/dev/t"),
                  StatusOk);
        EXPECT_EQ(model->state().WritePassword(), kFactory);
        EXPECT_EQ(model->state().ReadPassword(), kFactory);
        EXPECT_EQ(model->state().commandCount, 18u * static_cast<unsigned>(run + 1));
    }
    EXPECT_EQ(bus.SentReports().size(), 36u);
}

// Reads accept the read password as well as the write password; writes need the write password.
TEST_F(PasswordsTest, TheVirtualTokensPasswordRuleAsTheLibrarySeesIt) {
    auto model = bus.AddToken("/dev/t");
    ASSERT_EQ(SetReadPassword(bus, kResetHalf, kResetHalf, "11111111", "22222222", "/dev/t"),
              StatusOk);
    std::uint8_t value = 0;
    EXPECT_EQ(WriteByte(bus, 0x42, 7, kResetHalf, kResetHalf, "/dev/t"), StatusOk);
    EXPECT_EQ(ReadByte(bus, &value, 7, "11111111", "22222222", "/dev/t"), StatusOk);
    EXPECT_EQ(value, 0x42);
    EXPECT_EQ(ReadByte(bus, &value, 7, kResetHalf, kResetHalf, "/dev/t"), StatusOk);
    EXPECT_EQ(WriteByte(bus, 0x43, 7, "11111111", "22222222", "/dev/t"), StatusWriteRefused);
    EXPECT_EQ(ReadByte(bus, &value, 7, "00000000", "00000000", "/dev/t"), StatusReadRefused);
    // Byte and block commands reach the same user bytes.
    std::uint8_t block[4] = {};
    EXPECT_EQ(ReadBlock(bus, block, 6, 3, "11111111", "22222222", "/dev/t"), StatusOk);
    EXPECT_EQ(block[1], 0x42);
}

}  // namespace
}  // namespace tokendev::testing
