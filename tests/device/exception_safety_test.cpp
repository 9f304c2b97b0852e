// SPDX-License-Identifier: MIT
// A failure inside the platform that surfaces as an exception is reported by the step it came
// from: "no device" (nothing was sent) only before a command went out, the command's send or
// receive failure once it may have reached the token. Nothing stays open, the lock is free.
#include <memory>
#include <stdexcept>

#include "bus_fixture.h"
#include "byte_area.h"
#include "passwords_reset.h"
#include "queries.h"

namespace tokendev::testing {
namespace {

enum class Throws { OnSend, OnFetch };

struct Case {
    const char* name;
    Throws where;
    int at;  // the transfer of that kind that throws, counted from 1
    StatusCode (*run)(VirtualBus& bus);
    StatusCode expected;
    int sent;  // commands that reached the wire
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

StatusCode Reset(VirtualBus& bus) {
    return ResetDevice(bus, "/dev/t");
}

StatusCode Write(VirtualBus& bus) {
    return WriteByte(bus, 0x42, 3, kResetHalf, kResetHalf, "/dev/t");
}

StatusCode NewWritePassword(VirtualBus& bus) {
    return SetWritePassword(bus, kResetHalf, kResetHalf, "11223344", "55667788", "/dev/t");
}

StatusCode Version(VirtualBus& bus) {
    std::int32_t version = -1;
    const StatusCode status = QueryVersion(bus, &version, "/dev/t");
    EXPECT_TRUE(status == StatusOk || version == -1) << "out-parameter written on failure";
    return status;
}

class ExceptionSafetyTest : public BusTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ExceptionSafetyTest, ReportsTheFailingStepsOwnCode) {
    bus.AddToken("/dev/t");
    Responder& responder = bus.Interface(0).responder;
    auto count = std::make_shared<int>(0);
    const int at = GetParam().at;
    if (GetParam().where == Throws::OnSend) {
        responder.onSet = [count, at, inner = responder.onSet](std::span<const std::uint8_t> r) {
            if (++*count == at)
                throw std::runtime_error("transfer broke");
            return inner(r);
        };
    } else {
        responder.onGet = [count, at, inner = responder.onGet](std::span<std::uint8_t> r) {
            if (++*count == at)
                throw std::bad_alloc();
            return inner(r);
        };
    }
    EXPECT_EQ(GetParam().run(bus), GetParam().expected);
    EXPECT_EQ(static_cast<int>(bus.SentReports().size()), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ExceptionSafetyTest,
    ::testing::Values(Case{"ResetFetchThrows", Throws::OnFetch, 1, Reset, StatusReceiveFailed, 1},
                      Case{"WriteFetchThrows", Throws::OnFetch, 1, Write, StatusReceiveFailed, 1},
                      Case{"QueryFetchThrows", Throws::OnFetch, 1, Version, StatusSendFailed, 1},
                      Case{"PasswordChangeThirdFetchThrows", Throws::OnFetch, 3, NewWritePassword,
                           StatusReceiveFailed, 3},
                      Case{"ResetSendThrows", Throws::OnSend, 1, Reset, StatusSendFailed, 1},
                      Case{"PasswordChangeSecondSendThrows", Throws::OnSend, 2, NewWritePassword,
                           StatusSendFailed, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::testing
