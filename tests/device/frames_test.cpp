// SPDX-License-Identifier: MIT
// The exact bytes every command puts on the wire.
#include <functional>

#include "block_area.h"
#include "bus_fixture.h"
#include "byte_area.h"
#include "passwords_reset.h"
#include "queries.h"

namespace tokendev::testing {
namespace {

// Eight distinct bytes, so a shifted or truncated password shows up in the expected frame.
const AccessPassword kPassword{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
constexpr std::uint8_t kData[8] = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8};

struct FrameCase {
    const char* name;
    std::function<StatusCode(Platform&)> command;
    std::vector<std::uint8_t> frame;  // report bytes 1..L; the rest of the report must be zero
};

// Builds head, then the eight password bytes, then tail. With the default tail, read byte 255
// becomes {0x10, 0x80, 0xFF, 0x00, 0xA1..0xA8, 0x00}.
std::vector<std::uint8_t> WithPassword(std::vector<std::uint8_t> head,
                                       std::vector<std::uint8_t> tail = {0}) {
    head.insert(head.end(), kPassword.begin(), kPassword.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The outputs are locals captured by copy into mutable lambdas, so each closure holds its own
// storage that stays valid after Cases returns. In the expected block frames the address's low
// byte follows its high part doubled: 421 is 0x1A5 and gives 0x02, 0xA5; 2032 is 0x7F0 and gives
// 0x0E, 0xF0.
std::vector<FrameCase> Cases() {
    std::uint8_t value = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::uint8_t out[16] = {};
    return {
        {"query version",
         [=](Platform& p) mutable { return CmdQueryVersion(p, &i32, "/dev/t"); },
         {0x01}},
        {"query identity",
         [=](Platform& p) mutable { return CmdQueryDeviceId(p, &u32, &u32, "/dev/t"); },
         {0x02}},
        {"query aux byte",
         [=](Platform& p) mutable { return CmdQueryAuxByte(p, &i32, "/dev/t"); },
         {0x05}},
        {"read byte 255",
         [=](Platform& p) mutable { return CmdReadByte(p, &value, 255, kPassword, "/dev/t"); },
         WithPassword({0x10, 0x80, 0xFF, 0x00})},
        {"read byte 256",
         [=](Platform& p) mutable { return CmdReadByte(p, &value, 256, kPassword, "/dev/t"); },
         WithPassword({0x10, 0xA0, 0x00, 0x00})},
        {"read byte 511",
         [=](Platform& p) mutable { return CmdReadByte(p, &value, 511, kPassword, "/dev/t"); },
         WithPassword({0x10, 0xA0, 0xFF, 0x00})},
        {"write byte 255",
         [](Platform& p) { return CmdWriteByte(p, 0x5A, 255, kPassword, "/dev/t"); },
         WithPassword({0x11, 0x40, 0xFF, 0x5A})},
        {"write byte 256",
         [](Platform& p) { return CmdWriteByte(p, 0x5A, 256, kPassword, "/dev/t"); },
         WithPassword({0x11, 0x60, 0x00, 0x5A})},
        {"write byte 511",
         [](Platform& p) { return CmdWriteByte(p, 0xC3, 511, kPassword, "/dev/t"); },
         WithPassword({0x11, 0x60, 0xFF, 0xC3})},
        {"read block 421",
         [=](Platform& p) mutable { return CmdReadBlock(p, out, 421, 16, kPassword, "/dev/t"); },
         WithPassword({0x12, 0x02, 0xA5, 16})},
        {"read block 2032",
         [=](Platform& p) mutable { return CmdReadBlock(p, out, 2032, 8, kPassword, "/dev/t"); },
         WithPassword({0x12, 0x0E, 0xF0, 8})},
        {"write block 421",
         [](Platform& p) { return CmdWriteBlock(p, kData, 421, 8, kPassword, "/dev/t"); },
         WithPassword({0x13, 0x02, 0xA5, 8}, {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0})},
        {"write block 2047",
         [](Platform& p) { return CmdWriteBlock(p, kData, 2047, 1, kPassword, "/dev/t"); },
         WithPassword({0x13, 0x0E, 0xFF, 1}, {0xD1, 0})},
        {"reset", [](Platform& p) { return CmdReset(p, "/dev/t"); }, {0x20, 0x00}},
    };
}

// The fixture's own bus goes unused; each case builds its own local bus.
class FramesTest : public BusTest {};

TEST_F(FramesTest, EveryCommandSendsItsFieldsAndZerosUpToTheReportLength) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        // A fresh bus per case keeps SentReports holding only this command's report.
        VirtualBus local;
        // A report length of 40 is longer than every frame, so the zero padding after the fields
        // is checked too.
        BusInterface iface{.path = "/dev/t", .reportLength = 40};
        local.AddInterface(std::move(iface));
        c.command(local);
        const auto sent = local.SentReports();
        // Each Cmd function is expected to send exactly one report.
        ASSERT_EQ(sent.size(), 1u);
        std::vector<std::uint8_t> expected(40, 0);
        // Byte 0 of every sent report is expected to be 2; the case's frame fills bytes 1 onward
        // and the rest stay zero up to byte 39.
        expected[0] = 2;
        std::copy(c.frame.begin(), c.frame.end(), expected.begin() + 1);
        EXPECT_EQ(sent[0], expected);
        // The command must close every handle it opened, whatever its status.
        EXPECT_EQ(local.open(), OpenCounts{});
    }
}

}  // namespace
}  // namespace tokendev::testing
