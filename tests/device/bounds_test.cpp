// SPDX-License-Identifier: MIT
// Every address and length boundary: the status, and whether the token was reached at all.
#include <functional>
#include <string>

#include "block_area.h"
#include "bus_fixture.h"
#include "byte_area.h"

namespace tokendev::testing {
namespace {

// The whole eight-byte password that the Cmd* calls take as one AccessPassword; the public calls
// take it as two kResetHalf strings instead.
const AccessPassword kReset{0x5B, 0x3E, 0x9C, 0x21, 0x5B, 0x3E, 0x9C, 0x21};

// One boundary case: the call to make on a fresh bus, the status it must return, whether any
// command reached the token, and whether the device lock was taken even once.
struct BoundCase {
    const char* name;
    std::function<StatusCode(Platform&)> call;
    StatusCode status;
    bool reachesToken;
    bool takesLock;
};

// Each factory below binds an address and a length into a closure, so the table can hold calls as
// data. The buffers are static so the closures capture nothing that dies with this function, and
// 600 bytes is more than any read or write here uses.
std::vector<BoundCase> Cases() {
    static std::uint8_t buffer[600];
    static std::uint8_t byte;
    auto readByte = [](std::int16_t a) {
        return [a](Platform& p) { return ReadByte(p, &byte, a, kResetHalf, kResetHalf, "/dev/t"); };
    };
    auto writeByte = [](std::int16_t a) {
        return [a](Platform& p) { return WriteByte(p, 1, a, kResetHalf, kResetHalf, "/dev/t"); };
    };
    auto cmdRead = [](std::int16_t a) {
        return [a](Platform& p) { return CmdReadByte(p, &byte, a, kReset, "/dev/t"); };
    };
    auto readBlock = [](std::int16_t a, std::int16_t n) {
        return [a, n](Platform& p) { return CmdReadBlock(p, buffer, a, n, kReset, "/dev/t"); };
    };
    auto writeBlock = [](std::int16_t a, std::int16_t n) {
        return [a, n](Platform& p) { return CmdWriteBlock(p, buffer, a, n, kReset, "/dev/t"); };
    };
    auto publicReadBlock = [](std::int16_t a, std::int16_t n) {
        return [a, n](Platform& p) {
            return ReadBlock(p, buffer, a, n, kResetHalf, kResetHalf, "/dev/t");
        };
    };
    auto publicWriteBlock = [](std::int16_t a, std::int16_t n) {
        return [a, n](Platform& p) {
            return WriteBlock(p, buffer, a, n, kResetHalf, kResetHalf, "/dev/t");
        };
    };
    auto readRange = [](std::int16_t a, std::int32_t n) {
        return [a, n](Platform& p) {
            return ReadRange(p, buffer, a, n, kResetHalf, kResetHalf, "/dev/t");
        };
    };
    // The text is n copies of 'x', so WriteText finds its length n from the terminating zero of
    // c_str.
    auto writeText = [](std::int16_t a, std::size_t n) {
        return [a, n](Platform& p) {
            const std::string text(n, 'x');
            return WriteText(p, text.c_str(), a, kResetHalf, kResetHalf, "/dev/t");
        };
    };
    // The table fixes the order of the checks. Byte address 496 is refused before the lock and -1
    // after it. CmdReadBlock checks the address before its 16-byte limit (2048+17 gives
    // BadAddress), while CmdWriteBlock checks its 8-byte limit first (5000+9 gives TooLong).
    // ReadRange and WriteText refuse a run reaching byte 495 (480+16, 490+6) that ReadBlock
    // accepts. No Cmd* call here takes the lock.
    return {
        {"ReadByte 495", readByte(495), StatusOk, true, true},
        {"ReadByte 496", readByte(496), StatusBadAddress, false, false},
        {"ReadByte -1", readByte(-1), StatusBadAddress, false, true},
        {"WriteByte 495", writeByte(495), StatusOk, true, true},
        {"WriteByte 496", writeByte(496), StatusBadAddress, false, false},
        {"WriteByte -1", writeByte(-1), StatusBadAddress, false, true},
        {"CmdReadByte 512", cmdRead(512), StatusBadAddress, false, false},
        {"CmdReadByte -1", cmdRead(-1), StatusBadAddress, false, false},
        {"CmdReadBlock 2032+8", readBlock(2032, 8), StatusOk, true, false},
        {"CmdReadBlock 2033+8", readBlock(2033, 8), StatusPastEnd, false, false},
        {"CmdReadBlock 2048+8", readBlock(2048, 8), StatusBadAddress, false, false},
        {"CmdReadBlock 2048+17", readBlock(2048, 17), StatusBadAddress, false, false},
        {"CmdReadBlock 0+17", readBlock(0, 17), StatusTooLong, false, false},
        {"CmdReadBlock -1+1", readBlock(-1, 1), StatusBadAddress, false, false},
        {"CmdWriteBlock 2040+8", writeBlock(2040, 8), StatusOk, true, false},
        {"CmdWriteBlock 2041+8", writeBlock(2041, 8), StatusBadAddress, false, false},
        {"CmdWriteBlock 5000+9", writeBlock(5000, 9), StatusTooLong, false, false},
        {"CmdWriteBlock -1+1", writeBlock(-1, 1), StatusBadAddress, false, false},
        {"ReadBlock 480+16", publicReadBlock(480, 16), StatusOk, true, true},
        {"ReadBlock 480+17", publicReadBlock(480, 17), StatusBadAddress, false, false},
        {"ReadBlock -1+4", publicReadBlock(-1, 4), StatusBadAddress, false, false},
        {"ReadBlock 0+0", publicReadBlock(0, 0), StatusOk, false, false},
        {"WriteBlock 480+16", publicWriteBlock(480, 16), StatusOk, true, true},
        {"WriteBlock 480+17", publicWriteBlock(480, 17), StatusBadAddress, false, false},
        {"ReadRange 480+15", readRange(480, 15), StatusOk, true, true},
        {"ReadRange 480+16", readRange(480, 16), StatusOutsideUserArea, false, false},
        {"ReadRange 0+0", readRange(0, 0), StatusOk, false, true},
        {"WriteText 490+5", writeText(490, 5), StatusOk, true, true},
        {"WriteText 490+6", writeText(490, 6), StatusOutsideUserArea, false, false},
        {"WriteText 0+0", writeText(0, 0), StatusOk, false, true},
        // A negative address passes the -47 bound; block and byte phases refuse it in turn.
        {"WriteText -1+3", writeText(-1, 3), StatusBadAddress, false, true},
        {"ReadRange -1+3", readRange(-1, 3), StatusBadAddress, false, true},
    };
}

class BoundsTest : public BusTest {};

TEST_F(BoundsTest, EachBoundaryGivesItsStatusAndTouchesTheTokenOnlyWhenInside) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bus, so open handles, lock counts and opened paths cannot carry
        // over between cases. The fixture's TearDown checks only its own bus, hence the explicit
        // open check below.
        VirtualBus local;
        local.AddToken("/dev/t");
        EXPECT_EQ(c.call(local), c.status);
        // Reaching the token means some path was opened for commands, so a zero-length run may
        // return StatusOk without ever reaching it.
        EXPECT_EQ(!local.OpenedForCommands().empty(), c.reachesToken);
        EXPECT_EQ(local.LockAcquisitions() > 0, c.takesLock);
        EXPECT_EQ(local.open(), OpenCounts{});
    }
}

// Lengths that do not fit 16 bits must not wrap into a run that "succeeds" without reading.
TEST_F(BoundsTest, HugeRunsFromVeryNegativeAddressesFailInsteadOfWrapping) {
    bus.AddToken("/dev/t");
    std::vector<std::uint8_t> out(40000, 0xEE);
    // A 33000-byte run from -32768 would stop short of 232, inside the area, so only a refusal of
    // the negative start or of the length gives StatusBadAddress. The 40000-byte buffer holds the
    // whole run, so a read could not overflow it.
    EXPECT_EQ(ReadRange(bus, out.data(), -32768, 33000, kResetHalf, kResetHalf, "/dev/t"),
              StatusBadAddress);
    const std::string text(33000, 'x');
    EXPECT_EQ(WriteText(bus, text.c_str(), -32768, kResetHalf, kResetHalf, "/dev/t"),
              StatusBadAddress);
    // This test uses the fixture's own bus, so TearDown also checks that the lock was released and
    // nothing was left open.
    EXPECT_TRUE(bus.OpenedForCommands().empty());
}

}  // namespace
}  // namespace tokendev::testing
