// SPDX-License-Identifier: MIT
// The emulator's side of the uhid protocol: the device it asks the kernel for, and its answers
// to feature-report requests, without a kernel.
#include "uhid_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "model_target.h"
#include "token_descriptor.h"

namespace tokendev::emulator {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A target that records what it was handed and answers as scripted.
class ScriptedTarget final : public FeatureTarget {
  public:
    bool SetFeature(std::span<const std::uint8_t> report) override {
        sets.emplace_back(report.begin(), report.end());
        return accept;
    }
    bool GetFeature(std::span<std::uint8_t> report) override {
        gets.emplace_back(report.begin(), report.end());
        if (!accept)
            return false;
        for (std::size_t k = 0; k < report.size(); ++k) {
            report[k] = static_cast<std::uint8_t>(0xC0 + k);
        }
        return true;
    }
    bool accept = true;
    std::vector<Bytes> sets;
    std::vector<Bytes> gets;
};

uhid_event SetReport(std::uint32_t id, std::uint8_t rtype, const Bytes& data) {
    uhid_event event{};
    event.type = UHID_SET_REPORT;
    event.u.set_report.id = id;
    event.u.set_report.rnum = data.empty() ? 0 : data[0];
    event.u.set_report.rtype = rtype;
    event.u.set_report.size = static_cast<std::uint16_t>(data.size());
    std::copy(data.begin(), data.end(), event.u.set_report.data);
    return event;
}

uhid_event GetReport(std::uint32_t id, std::uint8_t rtype, std::uint8_t rnum) {
    uhid_event event{};
    event.type = UHID_GET_REPORT;
    event.u.get_report.id = id;
    event.u.get_report.rnum = rnum;
    event.u.get_report.rtype = rtype;
    return event;
}

TEST(UhidAnswerTest, SetReportHandsTheBytesOverVerbatimAndConfirms) {
    ScriptedTarget target;
    const Bytes report = {2, 0x01, 0, 0, 7};
    const auto reply = Answer(SetReport(41, UHID_FEATURE_REPORT, report), target, 65);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, UHID_SET_REPORT_REPLY);
    EXPECT_EQ(reply->u.set_report_reply.id, 41u);
    EXPECT_EQ(reply->u.set_report_reply.err, 0);
    ASSERT_EQ(target.sets.size(), 1u);
    EXPECT_EQ(target.sets[0], report);
}

TEST(UhidAnswerTest, GetReportAsksWithTheReportNumberAndRepliesTheWholeReport) {
    ScriptedTarget target;
    const auto reply = Answer(GetReport(42, UHID_FEATURE_REPORT, 1), target, 22);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, UHID_GET_REPORT_REPLY);
    EXPECT_EQ(reply->u.get_report_reply.id, 42u);
    EXPECT_EQ(reply->u.get_report_reply.err, 0);
    ASSERT_EQ(target.gets.size(), 1u);
    Bytes asked(22, 0);
    asked[0] = 1;
    EXPECT_EQ(target.gets[0], asked);
    ASSERT_EQ(reply->u.get_report_reply.size, 22);
    EXPECT_EQ(reply->u.get_report_reply.data[0], 0xC0) << "the reply starts at byte 0";
    EXPECT_EQ(reply->u.get_report_reply.data[21], 0xC0 + 21);
}

struct RefusalCase {
    std::string name;
    uhid_event event;
    bool targetAccepts;
    bool targetCalled;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class UhidRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The caller of the ioctl then sees EIO, and the token never sees other report types.
TEST_P(UhidRefusalTest, AnswersEio) {
    const RefusalCase& c = GetParam();
    ScriptedTarget target;
    target.accept = c.targetAccepts;
    const auto reply = Answer(c.event, target, 65);
    ASSERT_TRUE(reply.has_value());
    if (c.event.type == UHID_GET_REPORT) {
        EXPECT_EQ(reply->u.get_report_reply.err, EIO);
        EXPECT_EQ(reply->u.get_report_reply.size, 0);
        EXPECT_EQ(reply->u.get_report_reply.id, c.event.u.get_report.id);
    } else {
        EXPECT_EQ(reply->u.set_report_reply.err, EIO);
        EXPECT_EQ(reply->u.set_report_reply.id, c.event.u.set_report.id);
    }
    EXPECT_EQ(target.sets.size() + target.gets.size(), c.targetCalled ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, UhidRefusalTest,
    ::testing::Values(
        RefusalCase{"RefusedSet", SetReport(7, UHID_FEATURE_REPORT, {3, 1}), false, true},
        RefusalCase{"FailedFetch", GetReport(8, UHID_FEATURE_REPORT, 1), false, true},
        RefusalCase{"OutputReportSet", SetReport(9, UHID_OUTPUT_REPORT, {2, 1}), true, false},
        RefusalCase{"InputReportFetch", GetReport(10, UHID_INPUT_REPORT, 1), true, false}),
    [](const auto& info) { return info.param.name; });

TEST(UhidAnswerTest, EventsWithoutARequestTakeNoAnswer) {
    ScriptedTarget target;
    for (const auto type : {UHID_START, UHID_STOP, UHID_OPEN, UHID_CLOSE, UHID_OUTPUT}) {
        uhid_event event{};
        event.type = type;
        EXPECT_FALSE(Answer(event, target, 65).has_value()) << type;
    }
    EXPECT_TRUE(target.sets.empty());
    EXPECT_TRUE(target.gets.empty());
}

// Through the token model: the version query's reply arrives in byte 0 of the fetched report.
TEST(UhidAnswerTest, TokenModelAnswersACommandAndItsFetch) {
    ModelTarget target;
    target.model().state().version = 0x0B;
    Bytes command(65, 0);
    command[0] = 2;
    command[1] = 0x01;
    const auto set = Answer(SetReport(1, UHID_FEATURE_REPORT, command), target, 65);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->u.set_report_reply.err, 0);
    const auto get = Answer(GetReport(2, UHID_FEATURE_REPORT, 1), target, 65);
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->u.get_report_reply.err, 0);
    EXPECT_EQ(get->u.get_report_reply.size, 65);
    EXPECT_EQ(get->u.get_report_reply.data[0], 0x0B);

    const auto wrongNumber = Answer(GetReport(3, UHID_FEATURE_REPORT, 2), target, 65);
    EXPECT_EQ(wrongNumber->u.get_report_reply.err, EIO);
}

// Through uhid the fault options shorten the reply, fail it with EIO (the kernel turns every
// error reply into EIO), or leave it unanswered (the kernel's timeout ends the fetch).
TEST(UhidAnswerTest, ReplyFaultsShortenFailOrWithholdTheFetch) {
    struct Case {
        const char* name;
        ReplyFaults faults;
        bool answered;
        int err;
        int size;
    };
    for (const Case& c : {Case{"short", {.shortReply = 9}, true, 0, 9},
                          Case{"stall", {.stall = true}, true, EIO, 0},
                          Case{"no answer", {.noAnswer = true}, false, 0, 0}}) {
        ScriptedTarget target;
        const auto set = Answer(SetReport(1, UHID_FEATURE_REPORT, {2, 1}), target, 65, c.faults);
        ASSERT_TRUE(set.has_value()) << c.name;
        EXPECT_EQ(set->u.set_report_reply.err, 0) << c.name << ": commands are still taken";
        const auto get = Answer(GetReport(2, UHID_FEATURE_REPORT, 1), target, 65, c.faults);
        ASSERT_EQ(get.has_value(), c.answered) << c.name;
        if (get) {
            EXPECT_EQ(get->u.get_report_reply.err, c.err) << c.name;
            EXPECT_EQ(get->u.get_report_reply.size, c.size) << c.name;
        }
    }
}

TEST(UhidCreateRequestTest, DescribesAUsbTokenWithItsDescriptor) {
    DeviceIdentity identity;
    identity.uniq = std::string(100, 'u');
    const Bytes descriptor = TokenReportDescriptor(65, 65);
    const uhid_event event = CreateRequest(identity, descriptor);
    const auto& create = event.u.create2;
    EXPECT_EQ(event.type, UHID_CREATE2);
    EXPECT_EQ(create.bus, BUS_USB);
    EXPECT_EQ(create.vendor, 0x3689u);
    EXPECT_EQ(create.product, 0x8762u);
    ASSERT_EQ(create.rd_size, descriptor.size());
    EXPECT_TRUE(std::equal(descriptor.begin(), descriptor.end(), create.rd_data));
    EXPECT_STREQ(reinterpret_cast<const char*>(create.name), "tokendev token-emulator");
    // A text longer than its field is cut and stays NUL-terminated.
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(create.uniq)), sizeof create.uniq - 1);
}

}  // namespace
}  // namespace tokendev::emulator
