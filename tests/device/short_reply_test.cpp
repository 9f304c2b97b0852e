// SPDX-License-Identifier: MIT
// Every command against a token that answers short, and against report lengths too short for
// its frame: a reply that stops before a byte the command reads fails the fetch, and a report
// that would cut off a byte of the command is never sent. Bytes a short reply did not deliver
// are noise on the bus (0xA5), so a command that took them for the token's would show it.
#include <array>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "block_area.h"
#include "bus_fixture.h"
#include "byte_area.h"
#include "passwords_reset.h"
#include "queries.h"

namespace tokendev::testing {
namespace {

constexpr const char* kPath = "/dev/t";

soft_token::TokenState Known() {
    soft_token::TokenState state;
    state.version = 0x0B;
    state.idFirst = 0x544B0001;
    state.idSecond = 0x00000001;
    state.aux = 0x7E;
    for (std::size_t i = 0; i < 16; ++i)
        state.byteArea[i] = static_cast<std::uint8_t>(0xC0 + i);
    return state;
}

// One command as a caller runs it: its status, and whether what it returned (or what it left in
// the token) is what a full reply gives. An out-parameter must be untouched after a failure.
struct Command {
    const char* name;
    int replyBytes;  // reply bytes the command reads
    int frameBytes;  // report bytes 1..frameBytes are the command's fields
    StatusCode fetchFailure;
    std::function<StatusCode(VirtualBus&, bool& outputRight)> run;
};

void PrintTo(const Command& c, std::ostream* os) {
    *os << c.name;
}

const Command kCommands[] = {
    {"QueryVersion", 1, 1, StatusSendFailed,
     [](VirtualBus& bus, bool& right) {
         std::int32_t v = -1;
         const StatusCode s = QueryVersion(bus, &v, kPath);
         right = s == StatusOk ? v == 0x0B : v == -1;
         return s;
     }},
    {"QueryDeviceId", 8, 1, StatusSendFailed,
     [](VirtualBus& bus, bool& right) {
         std::uint32_t first = 7;
         std::uint32_t second = 7;
         const StatusCode s = QueryDeviceId(bus, &first, &second, kPath);
         right = s == StatusOk ? first == 0x544B0001 && second == 1 : first == 7 && second == 7;
         return s;
     }},
    {"QueryAuxByte", 1, 1, StatusSendFailed,
     [](VirtualBus& bus, bool& right) {
         std::int32_t v = -1;
         const StatusCode s = QueryAuxByte(bus, &v, kPath);
         right = s == StatusOk ? v == 0x7E : v == -1;
         return s;
     }},
    {"ReadByte", 2, 12, StatusReceiveFailed,
     [](VirtualBus& bus, bool& right) {
         std::uint8_t v = 0xEE;
         const StatusCode s = ReadByte(bus, &v, 3, kResetHalf, kResetHalf, kPath);
         right = s == StatusOk ? v == 0xC3 : v == 0xEE;
         return s;
     }},
    {"WriteByte", 2, 12, StatusReceiveFailed,
     [](VirtualBus& bus, bool& right) {
         right = true;
         return WriteByte(bus, 0x5A, 3, kResetHalf, kResetHalf, kPath);
     }},
    {"ReadBlockOfOne", 2, 12, StatusReceiveFailed,
     [](VirtualBus& bus, bool& right) {
         std::array<std::uint8_t, 1> out{0xEE};
         const StatusCode s = ReadBlock(bus, out.data(), 5, 1, kResetHalf, kResetHalf, kPath);
         right = out[0] == (s == StatusOk ? 0xC5 : 0xEE);
         return s;
     }},
    {"ReadBlockOfSixteen", 17, 12, StatusReceiveFailed,
     [](VirtualBus& bus, bool& right) {
         std::array<std::uint8_t, 16> out{};
         out.fill(0xEE);
         const StatusCode s = ReadBlock(bus, out.data(), 0, 16, kResetHalf, kResetHalf, kPath);
         right = true;
         for (std::size_t i = 0; i < out.size(); ++i)
             right = right && out[i] == (s == StatusOk ? 0xC0 + i : 0xEE);
         return s;
     }},
    {"WriteBlockOfEight", 1, 20, StatusReceiveFailed,
     [](VirtualBus& bus, bool& right) {
         const std::array<std::uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
         right = true;
         return WriteBlock(bus, data.data(), 0, 8, kResetHalf, kResetHalf, kPath);
     }},
    {"Reset", 1, 1, StatusReceiveFailed,
     [](VirtualBus& bus, bool& right) {
         right = true;
         return ResetDevice(bus, kPath);
     }},
};

// A token of the default report length whose replies deliver only replyLength bytes.
void AddShortToken(VirtualBus& bus, std::optional<std::size_t> replyLength,
                   int reportLength = soft_token::kDefaultReportLength) {
    soft_token::TokenState state = Known();
    state.reportLength = reportLength;
    auto model = std::make_shared<soft_token::TokenModel>(state);
    BusInterface iface{.path = kPath, .reportLength = reportLength, .replyLength = replyLength};
    iface.responder.onSet = [model](std::span<const std::uint8_t> r) {
        return model->SetFeature(r);
    };
    iface.responder.onGet = [model](std::span<std::uint8_t> r) { return model->GetFeature(r); };
    bus.AddInterface(std::move(iface));
}

class ShortReplyTest : public BusTest, public ::testing::WithParamInterface<Command> {};

TEST_P(ShortReplyTest, AReplyShorterThanWhatTheCommandReadsIsAFailedFetch) {
    const Command& command = GetParam();
    const int full = soft_token::kDefaultReportLength;
    for (int length : std::set<int>{0, 1, command.replyBytes - 1, command.replyBytes, full}) {
        if (length < 0)
            continue;
        SCOPED_TRACE("reply of " + std::to_string(length) + " bytes");
        VirtualBus local;
        AddShortToken(local, static_cast<std::size_t>(length));
        bool right = false;
        const StatusCode status = command.run(local, right);
        EXPECT_EQ(status, length < command.replyBytes ? command.fetchFailure : StatusOk);
        EXPECT_TRUE(right) << "output after status " << status;
        EXPECT_EQ(local.open(), OpenCounts{});
    }
}

TEST_P(ShortReplyTest, AReportTooShortForTheFrameIsAFailedSendAndNothingGoesOut) {
    const Command& command = GetParam();
    for (int reportLength : std::set<int>{1, command.frameBytes, command.frameBytes + 1}) {
        SCOPED_TRACE("report length " + std::to_string(reportLength));
        VirtualBus local;
        AddShortToken(local, std::nullopt, reportLength);
        bool right = false;
        const StatusCode status = command.run(local, right);
        const bool fits = reportLength > command.frameBytes;
        if (fits) {
            // The frame went out whole; what came back depends only on the reply's length.
            EXPECT_EQ(status, reportLength < command.replyBytes ? command.fetchFailure : StatusOk);
            EXPECT_FALSE(local.SentReports().empty());
        } else {
            EXPECT_EQ(status, StatusSendFailed);
            EXPECT_TRUE(local.SentReports().empty());
        }
        EXPECT_TRUE(right) << "output after status " << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, ShortReplyTest, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::testing
