// SPDX-License-Identifier: MIT
#include <algorithm>
#include <ostream>
#include <string>
#include <thread>

#include "bus_fixture.h"
#include "byte_area.h"
#include "passwords_reset.h"
#include "queries.h"
#include "tokendev/trace.h"
#include "trace_masking.h"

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
    EXPECT_EQ(seen[0].bytes.size(), static_cast<std::size_t>(soft_token::kDefaultReportLength));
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

// A token that echoes the value byte of each command in reply byte 0 (the library never reads
// that byte of a write's reply), as a token may.
std::shared_ptr<soft_token::TokenModel> AddEchoingToken(VirtualBus& bus, const std::string& path) {
    struct Script {
        soft_token::TokenModel model;
        std::uint8_t value = 0;
    };
    auto script = std::make_shared<Script>();
    BusInterface iface{.path = path};
    iface.responder.onSet = [script](std::span<const std::uint8_t> report) {
        script->value = report.size() > 4 ? report[4] : 0;
        return script->model.SetFeature(report);
    };
    iface.responder.onGet = [script](std::span<std::uint8_t> report) {
        if (!script->model.GetFeature(report))
            return false;
        report[0] = script->value;
        return true;
    };
    bus.AddInterface(std::move(iface));
    return std::shared_ptr<soft_token::TokenModel>(script, &script->model);
}

TEST_F(ReportTraceTest, AReplyEchoingANewPasswordByteIsMasked) {
    AddEchoingToken(bus, "/dev/t");
    std::vector<Seen> seen;
    SetReportTrace(&Record, &seen);
    ASSERT_EQ(SetWritePassword(bus, kResetHalf, kResetHalf, "A1B2C3D4", "E5F60718", "/dev/t"),
              StatusOk);
    ASSERT_EQ(WriteByte(bus, 0x42, 7, "A1B2C3D4", "E5F60718", "/dev/t"), StatusOk);
    SetReportTrace(nullptr, nullptr);

    ASSERT_EQ(seen.size(), 18u);
    // The wire did carry the echoes.
    EXPECT_EQ(bus.Wire()[1].bytes[0], 0xA1);
    for (std::size_t i = 1; i < 16; i += 2) {
        EXPECT_EQ(seen[i].direction, TraceIncoming);
        EXPECT_EQ(seen[i].maskedFirst, 0) << i;
        EXPECT_EQ(seen[i].maskedCount, 1) << i;
        EXPECT_EQ(seen[i].bytes[0], 0) << i;
        EXPECT_EQ(seen[i].bytes[1], 1) << "the write's success byte stays visible";
    }
    // A user-area write's value is data: its echo is shown.
    EXPECT_EQ(seen[17].maskedCount, 0);
    EXPECT_EQ(seen[17].bytes[0], 0x42);
}

// The masking rule over single reports: which bytes of a command, and of the reply that answers
// it, carry a password. Reports as the exchange moves them (report number or reply byte 0 first).
struct MaskCase {
    const char* name;
    std::vector<std::uint8_t> command;
    MaskedRange commandMask;
    MaskedRange replyMask;  // for a 22-byte reply
};

void PrintTo(const MaskCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::uint8_t> Report(std::initializer_list<int> head, std::size_t length = 22) {
    std::vector<std::uint8_t> report = Bytes(head);
    report.resize(length, 0);
    return report;
}

class MaskingRuleTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskingRuleTest, MasksExactlyThePasswordBytes) {
    const MaskCase& c = GetParam();
    EXPECT_EQ(PasswordBytesOfCommand(c.command), c.commandMask);
    EXPECT_EQ(PasswordBytesOfReply(c.command, Report({0x53, 0x01})), c.replyMask);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, MaskingRuleTest,
    ::testing::Values(
        MaskCase{"QueryCarriesNone", Report({2, 0x01}), {}, {}},
        MaskCase{"ResetCarriesNone", Report({2, 0x20}), {}, {}},
        MaskCase{"ByteReadOfTheUserArea", Report({2, 0x10, 0xA0, 0xEF}), {5, 8}, {}},
        MaskCase{"ByteReadOfAPasswordField", Report({2, 0x10, 0xA0, 0xF0}), {5, 8}, {1, 1}},
        MaskCase{"ByteWriteAt495", Report({2, 0x11, 0x60, 0xEF, 0x42}), {5, 8}, {}},
        MaskCase{"ByteWriteAt496", Report({2, 0x11, 0x60, 0xF0, 0x42}), {4, 9}, {0, 1}},
        MaskCase{"ByteWriteAt511", Report({2, 0x11, 0x60, 0xFF, 0x42}), {4, 9}, {0, 1}},
        // Lower half 0xF0..0xFF is user memory, 240..255.
        MaskCase{"ByteWriteAt248", Report({2, 0x11, 0x40, 0xF8, 0x42}), {5, 8}, {}},
        // Block address 0x1F8 = 504 is the block area's own, not the password field.
        MaskCase{"BlockReadAt504", Report({2, 0x12, 0x02, 0xF8, 16}), {5, 8}, {}},
        MaskCase{"BlockWrite", Report({2, 0x13, 0x00, 0x10, 8}), {5, 8}, {}},
        // A report too short for the whole password: what it holds of it.
        MaskCase{"ShortReport", Report({2, 0x11, 0x60, 0xF8, 0x42}, 10), {4, 6}, {0, 1}},
        MaskCase{"TooShortForAPassword", Report({2, 0x10, 0x80, 0x00}, 5), {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two tokens are traced side by side (on Linux each has a lock of its own): a reply is masked by
// the command its own thread sent, whatever another thread sent meanwhile.
TEST(MaskForTrace, AReplyIsJudgedByTheCommandOfItsOwnThread) {
    const auto passwordWrite = Report({2, 0x11, 0x60, 0xF8, 0xA1});
    const auto userRead = Report({2, 0x10, 0x80, 0x07});
    const auto echo = Report({0xA1, 0x01});

    const TracedReport sent = MaskForTrace(TraceOutgoing, passwordWrite);
    EXPECT_EQ(sent.bytes[4], 0) << "the new password byte";
    // Meanwhile another thread reads a user byte; its reply is judged by its read.
    TracedReport otherReply;
    std::thread([&] {
        MaskForTrace(TraceOutgoing, userRead);
        otherReply = MaskForTrace(TraceIncoming, echo);
    }).join();
    EXPECT_EQ(otherReply.maskedCount, 0);
    EXPECT_EQ(otherReply.bytes[0], 0xA1);

    const TracedReport reply = MaskForTrace(TraceIncoming, echo);
    EXPECT_EQ(reply.maskedFirst, 0);
    EXPECT_EQ(reply.maskedCount, 1);
    EXPECT_EQ(reply.bytes[0], 0);
    EXPECT_EQ(reply.bytes[1], 1);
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
    soft_token::TokenState state;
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
