// SPDX-License-Identifier: MIT
// Every public operation with each seam operation failing in turn: the status, the outputs, the
// token, and that every counted resource is released and the lock free.
#include <array>
#include <functional>
#include <string>

#include "block_area.h"
#include "bus_fixture.h"
#include "byte_area.h"
#include "passwords_reset.h"
#include "queries.h"

namespace tokendev::testing {
namespace {

// Groups the operations by how Expected maps a failing stage to a status: a Locate search expects
// success once discovery is past, and a Query expects a lost reply to be reported as a send
// failure.
enum class Kind { Query, Memory, Locate };

struct Operation {
    const char* name;
    Kind kind;
    // Runs the operation with an empty path; outputs go to out (prefilled with 0xEE).
    std::function<StatusCode(Platform&, std::array<std::uint8_t, 64>& out)> run;
    bool zeroesFirstFour = false;  // ReadRange clears output bytes 0..3 before any test
};

// Every non-Locate operation gets an empty path, and every output is written into the shared
// 64-byte buffer, so the sweep can later check which bytes an operation touched. QueryDeviceId
// uses bytes 0..3 and 4..7 for its two values.
std::vector<Operation> Operations() {
    using Out = std::array<std::uint8_t, 64>;
    // The same half is passed for both password halves of every memory operation.
    const char* h = kResetHalf;
    return {
        {"LocateDevice", Kind::Locate,
         [](Platform& p, Out& out) {
             // Index 0 asks for the first token; the path is written into out as characters, so a
             // failed search is checked by out[0] being 0.
             return LocateDevice(p, 0, reinterpret_cast<char*>(out.data()));
         }},
        {"QueryVersion", Kind::Query,
         [](Platform& p, Out& out) {
             return QueryVersion(p, reinterpret_cast<std::int32_t*>(out.data()), "");
         }},
        {"QueryDeviceId", Kind::Query,
         [](Platform& p, Out& out) {
             return QueryDeviceId(p, reinterpret_cast<std::uint32_t*>(out.data()),
                                  reinterpret_cast<std::uint32_t*>(out.data() + 4), "");
         }},
        {"QueryAuxByte", Kind::Query,
         [](Platform& p, Out& out) {
             return QueryAuxByte(p, reinterpret_cast<std::int32_t*>(out.data()), "");
         }},
        {"ReadByte", Kind::Memory,
         [h](Platform& p, Out& out) { return ReadByte(p, out.data(), 3, h, h, ""); }},
        {"WriteByte", Kind::Memory,
         [h](Platform& p, Out&) { return WriteByte(p, 9, 3, h, h, ""); }},
        {"ReadBytes", Kind::Memory,
         [h](Platform& p, Out& out) { return ReadBytes(p, out.data(), 3, 5, h, h, ""); }},
        {"WriteBytes", Kind::Memory,
         [h](Platform& p, Out&) {
             const std::uint8_t data[5] = {1, 2, 3, 4, 5};
             return WriteBytes(p, data, 3, 5, h, h, "");
         }},
        {"SetWritePassword", Kind::Memory,
         [h](Platform& p, Out&) { return SetWritePassword(p, h, h, "7d2a6e4c", "7d2a6e4c", ""); }},
        {"SetReadPassword", Kind::Memory,
         [h](Platform& p, Out&) { return SetReadPassword(p, h, h, "7d2a6e4c", "7d2a6e4c", ""); }},
        {"ResetDevice", Kind::Memory, [](Platform& p, Out&) { return ResetDevice(p, ""); }},
        {"ReadBlock", Kind::Memory,
         [h](Platform& p, Out& out) { return ReadBlock(p, out.data(), 3, 20, h, h, ""); }},
        {"WriteBlock", Kind::Memory,
         [h](Platform& p, Out&) {
             // Only the first three bytes are set; the other seventeen are zero-initialized,
             // giving the full 20 bytes WriteBlock is told to send.
             const std::uint8_t data[20] = {1, 2, 3};
             return WriteBlock(p, data, 3, 20, h, h, "");
         }},
        {"ReadRange", Kind::Memory,
         [h](Platform& p, Out& out) { return ReadRange(p, out.data(), 3, 20, h, h, ""); }, true},
        {"WriteText", Kind::Memory,
         [h](Platform& p, Out&) { return WriteText(p, "some text", 3, h, h, ""); }},
    };
}

// The seam steps in the order an operation reaches them; the stage decides the expected status in
// Expected and whether the token may have seen a command.
enum class Stage { Lock, Discovery, Open, Send, Fetch };

struct Fault {
    const char* name;
    Stage stage;
    std::function<void(VirtualBus&)> arrange;  // interface 0 is a mouse, interface 1 the token
};

// Each entry breaks exactly one seam step on an otherwise working bus. The discovery faults are
// set on interface 1, the token, or on interface 0 so the listing stops before the token is
// reached.
std::vector<Fault> Faults() {
    return {
        {"lock cannot be created", Stage::Lock,
         [](VirtualBus& b) { b.faults.lockCreateFails = true; }},
        {"lock cannot be taken", Stage::Lock, [](VirtualBus& b) { b.faults.lockWaitFails = true; }},
        {"listing fails", Stage::Discovery, [](VirtualBus& b) { b.faults.listFails = true; }},
        {"listing ends at once", Stage::Discovery,
         [](VirtualBus& b) { b.Interface(0).listed = Listed::kEnd; }},
        {"listing ends at the token", Stage::Discovery,
         [](VirtualBus& b) { b.Interface(1).listed = Listed::kEnd; }},
        {"the token has no usable path", Stage::Discovery,
         [](VirtualBus& b) { b.Interface(1).listed = Listed::kUnreadable; }},
        {"probe open fails", Stage::Discovery,
         [](VirtualBus& b) { b.Interface(1).probeOpens = false; }},
        {"attributes fail", Stage::Discovery,
         [](VirtualBus& b) { b.Interface(1).attributesReadable = false; }},
        {"command open fails", Stage::Open,
         [](VirtualBus& b) { b.faults.commandOpenFailsAt = -1; }},
        {"report length cannot be had", Stage::Send,
         [](VirtualBus& b) { b.faults.reportLengthFails = true; }},
        {"report length over 512", Stage::Send,
         [](VirtualBus& b) { b.Interface(1).reportLength = 600; }},
        {"send fails", Stage::Send, [](VirtualBus& b) { b.faults.sendFailsAt = -1; }},
        {"fetch fails", Stage::Fetch, [](VirtualBus& b) { b.faults.fetchFailsAt = -1; }},
    };
}

// Worked cases: a Memory operation with a Fetch fault expects StatusReceiveFailed, a Query with
// the same fault expects StatusSendFailed, and LocateDevice expects StatusOk for Open, Send and
// Fetch faults because it only searches.
StatusCode Expected(Kind kind, Stage stage) {
    switch (stage) {
        case Stage::Lock:
            return StatusLockUnavailable;
        case Stage::Discovery:
            return StatusNoDevice;
        case Stage::Open:
            return kind == Kind::Locate ? StatusOk : StatusNoDevice;
        case Stage::Send:
            return kind == Kind::Locate ? StatusOk : StatusSendFailed;
        case Stage::Fetch:
            if (kind == Kind::Locate)
                return StatusOk;
            return kind == Kind::Query ? StatusSendFailed : StatusReceiveFailed;
    }
    // Reached only if stage holds a value outside the enumerators.
    return StatusOk;
}

// 15 operations against 13 faults gives 195 combinations, each on a fresh bus, so no fault or open
// handle carries over from one combination to the next.
TEST(FaultSweep, EveryOperationFailsCleanlyAtEverySeamCall) {
    for (const auto& op : Operations()) {
        for (const auto& fault : Faults()) {
            SCOPED_TRACE(std::string(op.name) + " / " + fault.name);
            VirtualBus bus;
            // The mouse is listed first, so discovery must pass over a non-token interface before
            // it reaches the token at interface 1.
            bus.AddInterface({.path = "/dev/mouse", .vendor = 0x046D, .product = 0xC077});
            auto model = bus.AddToken("/dev/token");
            // Taken before the fault is arranged, so the command count and byte area can be
            // compared after a failure.
            const soft_token::TokenState before = model->state();
            fault.arrange(bus);

            // 0xEE marks untouched bytes; any byte that differs afterwards was written by the
            // operation.
            std::array<std::uint8_t, 64> out;
            out.fill(0xEE);
            const StatusCode status = op.run(bus, out);
            EXPECT_EQ(status, Expected(op.kind, fault.stage));

            // Outputs and token state are checked only on failure; Locate expects success for
            // Open, Send and Fetch faults and then fills out with a path.
            if (status != StatusOk) {
                if (op.kind == Kind::Locate) {
                    EXPECT_EQ(out[0], 0) << "a failed search leaves an empty path";
                } else {
                    // For ReadRange the first four bytes must be zero even on failure, so the
                    // sentinel check starts at byte 4; for every other operation it starts at 0.
                    const std::size_t from = op.zeroesFirstFour ? 4 : 0;
                    for (std::size_t i = 0; i < from; ++i)
                        EXPECT_EQ(out[i], 0);
                    for (std::size_t i = from; i < out.size(); ++i) {
                        // ASSERT returns from the whole test body, so the first changed byte ends
                        // the sweep and the remaining combinations do not run.
                        ASSERT_EQ(out[i], 0xEE) << "output byte " << i << " changed";
                    }
                }
                // Nothing reached the token unless only its reply was lost.
                if (fault.stage != Stage::Fetch) {
                    EXPECT_EQ(model->state().commandCount, before.commandCount);
                    EXPECT_EQ(model->state().byteArea, before.byteArea);
                }
            }
            // Checked after every combination, success or failure: no handle left open, lock
            // released, and no nested lock taking seen.
            EXPECT_EQ(bus.open(), OpenCounts{});
            EXPECT_FALSE(bus.LockHeld());
            EXPECT_FALSE(bus.ReentryDetected());
        }
    }
}

}  // namespace
}  // namespace tokendev::testing
