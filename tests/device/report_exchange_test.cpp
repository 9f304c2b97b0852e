// SPDX-License-Identifier: MIT
#include <array>
#include <optional>
#include <string>

#include "bus_fixture.h"
#include "report_exchange.h"

namespace tokendev::testing {
namespace {

// One interface whose replies a test scripts, opened for commands.
class ExchangeTest : public BusTest {
  protected:
    void Use(int reportLength, std::vector<std::uint8_t> replyBytes = {}) {
        BusInterface iface{.path = "/dev/t", .reportLength = reportLength};
        iface.responder.onGet = [replyBytes](std::span<std::uint8_t> report) {
            std::fill(report.begin(), report.end(), 0);
            std::copy_n(replyBytes.begin(), std::min(replyBytes.size(), report.size()),
                        report.begin());
            return true;
        };
        bus.AddInterface(std::move(iface));
    }

    std::array<std::uint8_t, kReportBufferSize> frame{};
};

struct LengthCase {
    int reportLength;
    std::int32_t frameLength;
};

class ReportLengthTest : public ExchangeTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReportLengthTest, ReportIsExactlyTheReportLengthWithTheFrameCut) {
    const auto [reportLength, frameLength] = GetParam();
    Use(reportLength);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(0xA0 + i);
    {
        const auto device = bus.OpenForCommands("/dev/t");
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(SendCommandReport(*device, frame, frameLength, 0));
    }
    const auto sent = bus.SentReports();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), static_cast<std::size_t>(reportLength));
    EXPECT_EQ(sent[0][0], 2);
    for (int i = 1; i < reportLength; ++i) {
        const std::uint8_t expected = i <= frameLength ? frame[static_cast<std::size_t>(i)] : 0;
        EXPECT_EQ(sent[0][static_cast<std::size_t>(i)], expected) << "report byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReportLengthTest,
                         ::testing::Values(LengthCase{65, 13}, LengthCase{22, 21},
                                           LengthCase{14, 21}, LengthCase{2, 13}, LengthCase{1, 13},
                                           LengthCase{512, 511}, LengthCase{512, 0}));

TEST_F(ExchangeTest, ReportLengthsTheBufferCannotHoldFailBeforeAnyTransfer) {
    for (int length : {0, 513, 4096}) {
        bus.faults = {};
        Use(length);
        const auto device = bus.OpenForCommands("/dev/t");
        ASSERT_NE(device, nullptr);
        EXPECT_FALSE(SendCommandReport(*device, frame, 13, 0)) << length;
        std::array<std::uint8_t, 4> reply{9, 9, 9, 9};
        EXPECT_FALSE(ReceiveReplyReport(*device, reply, 4)) << length;
        EXPECT_EQ(reply, (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
        bus.RemoveInterface("/dev/t");
    }
    EXPECT_TRUE(bus.Wire().empty());
}

TEST_F(ExchangeTest, ReplyStartsAtBufferByteZero) {
    Use(4, Bytes({0x53, 0x11, 0x22, 0x33}));
    const auto device = bus.OpenForCommands("/dev/t");
    ASSERT_NE(device, nullptr);
    std::array<std::uint8_t, 8> reply{};
    reply.fill(0xEE);
    ASSERT_TRUE(ReceiveReplyReport(*device, reply, 4));
    EXPECT_EQ(reply, (std::array<std::uint8_t, 8>{0x53, 0x11, 0x22, 0x33, 0xEE, 0xEE, 0xEE, 0xEE}));
    const auto wire = bus.Wire();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].bytes.size(), 4u);
}

// A reply is good for as many bytes as the device delivered, whether the report length or the
// token's answer cut it: asking for one byte more fails and leaves the caller's buffer alone.
struct DeliveredCase {
    const char* name;
    int reportLength;
    std::optional<std::size_t> delivered;
    std::int32_t usable;
};

class DeliveredTest : public ExchangeTest, public ::testing::WithParamInterface<DeliveredCase> {};

TEST_P(DeliveredTest, AReplyServesOnlyTheBytesThatCame) {
    const auto [name, reportLength, delivered, usable] = GetParam();
    BusInterface iface{.path = "/dev/t", .reportLength = reportLength, .replyLength = delivered};
    iface.responder.onGet = [](std::span<std::uint8_t> report) {
        for (std::size_t i = 0; i < report.size(); ++i)
            report[i] = static_cast<std::uint8_t>(0x10 + i);
        return true;
    };
    bus.AddInterface(std::move(iface));
    const auto device = bus.OpenForCommands("/dev/t");
    ASSERT_NE(device, nullptr);
    std::array<std::uint8_t, 24> reply{};
    reply.fill(0xEE);
    EXPECT_FALSE(ReceiveReplyReport(*device, reply, usable + 1));
    EXPECT_EQ(reply[0], 0xEE) << "a failed fetch wrote into the reply";
    ASSERT_TRUE(ReceiveReplyReport(*device, reply, usable));
    for (std::int32_t i = 0; i < usable; ++i)
        EXPECT_EQ(reply[static_cast<std::size_t>(i)], 0x10 + i);
    EXPECT_EQ(reply[static_cast<std::size_t>(usable)], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Replies, DeliveredTest,
                         ::testing::Values(DeliveredCase{"ReportLength", 4, std::nullopt, 4},
                                           DeliveredCase{"ShortAnswer", 22, 2, 2},
                                           DeliveredCase{"EmptyAnswer", 22, 0, 0},
                                           DeliveredCase{"AnswerLongerThanTheReport", 6, 40, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bytes that make up the command must all fit; padding after them may be cut.
TEST_F(ExchangeTest, AReportThatWouldCutANeededFrameByteIsNotSent) {
    Use(13);
    const auto device = bus.OpenForCommands("/dev/t");
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(SendCommandReport(*device, frame, 13, 13));
    EXPECT_TRUE(bus.SentReports().empty());
    EXPECT_TRUE(SendCommandReport(*device, frame, 13, 12));
    ASSERT_EQ(bus.SentReports().size(), 1u);
    EXPECT_EQ(bus.SentReports()[0].size(), 13u);
}

TEST_F(ExchangeTest, FetchAsksForReportOneInAnOtherwiseZeroBuffer) {
    std::vector<std::uint8_t> asked;
    BusInterface iface{.path = "/dev/t", .reportLength = 6};
    iface.responder.onGet = [&asked](std::span<std::uint8_t> report) {
        asked.assign(report.begin(), report.end());
        return true;
    };
    bus.AddInterface(std::move(iface));
    const auto device = bus.OpenForCommands("/dev/t");
    ASSERT_NE(device, nullptr);
    std::array<std::uint8_t, 1> reply{};
    ASSERT_TRUE(ReceiveReplyReport(*device, reply, 1));
    EXPECT_EQ(asked, Bytes({1, 0, 0, 0, 0, 0}));
}

TEST_F(ExchangeTest, FailedTransfersLeaveTheReplyUntouched) {
    Use(8, Bytes({1, 2, 3}));
    const auto device = bus.OpenForCommands("/dev/t");
    ASSERT_NE(device, nullptr);
    std::array<std::uint8_t, 3> reply{7, 7, 7};
    bus.faults.reportLengthFails = true;
    EXPECT_FALSE(ReceiveReplyReport(*device, reply, 3));
    EXPECT_FALSE(SendCommandReport(*device, frame, 1, 1));
    bus.faults = {};
    bus.faults.fetchFailsAt = -1;
    bus.faults.sendFailsAt = -1;
    EXPECT_FALSE(ReceiveReplyReport(*device, reply, 3));
    EXPECT_FALSE(SendCommandReport(*device, frame, 1, 1));
    EXPECT_EQ(reply, (std::array<std::uint8_t, 3>{7, 7, 7}));
}

}  // namespace
}  // namespace tokendev::testing
