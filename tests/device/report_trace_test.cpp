// SPDX-License-Identifier: MIT
#include <algorithm>
#include <string>

#include "bus_fixture.h"
#include "byte_area.h"
#include "passwords_reset.h"
#include "queries.h"
#include "tokendev/trace.h"

namespace tokendev::testing {
namespace {

struct Seen {
    std::int32_t direction;
    std::vector<std::uint8_t> bytes;
    std::int32_t maskedFirst;
    std::int32_t maskedCount;
};

void Record(void* context, std::int32_t direction, const std::uint8_t* report, std::int32_t length,
            std::int32_t maskedFirst, std::int32_t maskedCount) {
    static_cast<std::vector<Seen>*>(context)->push_back(
        {direction, std::vector<std::uint8_t>(report, report + length), maskedFirst, maskedCount});
}

class ReportTraceTest : public BusTest {
  protected:
    void TearDown() override {
        SetReportTrace(nullptr, nullptr);
        BusTest::TearDown();
    }
};

TEST_F(ReportTraceTest, ObserverSeesEveryReportButNeverAPassword) {
    bus.AddToken("/dev/t");
    std::vector<Seen> seen;
    SetReportTrace(&Record, &seen);
    ASSERT_EQ(WriteByte(bus, 0x42, 7, kResetHalf, kResetHalf, "/dev/t"), StatusOk);
    std::int32_t version = 0;
    ASSERT_EQ(QueryVersion(bus, &version, "/dev/t"), StatusOk);
    SetReportTrace(nullptr, nullptr);
    ASSERT_EQ(QueryVersion(bus, &version, "/dev/t"), StatusOk);

    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].direction, TraceOutgoing);
    EXPECT_EQ(seen[0].bytes.size(), static_cast<std::size_t>(token::kDefaultReportLength));
    EXPECT_EQ(std::vector<std::uint8_t>(seen[0].bytes.begin(), seen[0].bytes.begin() + 14),
              Bytes({2, 0x11, 0x40, 7, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(seen[0].maskedFirst, 5);
    EXPECT_EQ(seen[0].maskedCount, 8);
    EXPECT_EQ(seen[1].direction, TraceIncoming);
    EXPECT_EQ(seen[1].bytes[1], 1);
    EXPECT_EQ(seen[2].maskedCount, 0);
    EXPECT_EQ(seen[3].bytes[0], 9);
    // What went on the wire did carry the password.
    EXPECT_EQ(bus.SentReports()[0][5], 0x5B);
}

TEST_F(ReportTraceTest, ValueBytesOfAPasswordChangeAreMaskedToo) {
    bus.AddToken("/dev/t");
    std::vector<Seen> seen;
    SetReportTrace(&Record, &seen);
    ASSERT_EQ(SetWritePassword(bus, kResetHalf, kResetHalf, "7d2a6e4c", "7d2a6e4c", "/dev/t"),
              StatusOk);
    ASSERT_EQ(SetReadPassword(bus, "7D2A6E4C", "7D2A6E4C", "11223344", "55667788", "/dev/t"),
              StatusOk);
    SetReportTrace(nullptr, nullptr);

    int fieldWrites = 0;
    for (const Seen& report : seen) {
        if (report.direction != TraceOutgoing)
            continue;
        ASSERT_EQ(report.bytes[1], 0x11);
        ++fieldWrites;
        EXPECT_EQ(report.maskedFirst, 4);
        EXPECT_EQ(report.maskedCount, 9);
        EXPECT_TRUE(std::all_of(report.bytes.begin() + 4, report.bytes.begin() + 13,
                                [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(fieldWrites, 16);
    // The wire carried the new bytes in the value byte.
    EXPECT_EQ(bus.SentReports()[0][4], 0x7D);
    EXPECT_EQ(bus.SentReports()[15][4], 0x88);
}

// An observer runs while its thread holds the lock; a library call from inside it is refused at
// once, before the lock is opened, instead of waiting for ever for its own thread. The outer
// operation is unharmed, and the lock can be taken again afterwards.
struct Reentry {
    VirtualBus* bus;
    std::vector<StatusCode> inner;
    int sendsSeen = -1;
};

void CallBack(void* context, std::int32_t direction, const std::uint8_t*, std::int32_t,
              std::int32_t, std::int32_t) {
    auto* r = static_cast<Reentry*>(context);
    if (direction != TraceOutgoing)
        return;
    std::int32_t value = -1;
    r->inner.push_back(QueryAuxByte(*r->bus, &value, "/dev/t"));
    std::uint8_t byte = 0;
    r->inner.push_back(ReadByte(*r->bus, &byte, 0, kResetHalf, kResetHalf, "/dev/t"));
    r->sendsSeen = r->bus->Sends();
}

TEST_F(ReportTraceTest, CallFromInsideTheObserverIsRefusedAtOnceAndSendsNothing) {
    token::TokenState state;
    state.version = 12;
    bus.AddToken("/dev/t", state);
    Reentry reentry{&bus, {}};
    SetReportTrace(&CallBack, &reentry);
    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(bus, &version, "/dev/t"), StatusOk);
    SetReportTrace(nullptr, nullptr);
    EXPECT_EQ(version, 12);
    EXPECT_EQ(reentry.inner,
              (std::vector<StatusCode>{StatusLockUnavailable, StatusLockUnavailable}));
    EXPECT_EQ(reentry.sendsSeen, 1) << "only the outer command went out";
    EXPECT_EQ(bus.Sends(), 1);
    EXPECT_EQ(bus.LockAcquisitions(), 1) << "the inner calls never waited for the lock";
    EXPECT_EQ(QueryVersion(bus, &version, "/dev/t"), StatusOk) << "the lock is free again";
}

}  // namespace
}  // namespace tokendev::testing
