// SPDX-License-Identifier: MIT
// A library call from inside a report trace observer, through the C API on the token's real
// lock: the thread already holds the flock, and a second open and wait of the file would block
// it for ever. It is refused at once, and the calls that take no lock still answer.
#include <cstring>
#include <string>

#include "tokendev/trace.h"
#include "virtual_fixture.h"

namespace tokendev::testing {
namespace {

struct Inside {
    std::string path;
    StatusCode inner = StatusOk;
    int calls = 0;
    std::string version;
    std::string described;
};

void CallLibrary(void* context, std::int32_t direction, const std::uint8_t*, std::int32_t,
                 std::int32_t, std::int32_t) {
    auto* inside = static_cast<Inside*>(context);
    if (direction != TraceOutgoing || inside->calls++ > 0)
        return;
    std::int32_t aux = -1;
    inside->inner = QueryAuxByte(&aux, inside->path.c_str());
    inside->version = LibraryVersion();
    inside->described = DescribeStatus(inside->inner);
}

using LockReentryTest = VirtualTokenFixture;

TEST_F(LockReentryTest, CallFromInsideTheObserverReturnsAtOnceWithoutSending) {
    const fs::path t = MakeToken("t.state", StateWith(14, 0x544B0001, 1, 0x33));
    UseTokens({t});
    // In a child, so that a regression hangs only the child and fails the test on its timeout.
    const pid_t child = Spawn([&] {
        Inside inside{t.string()};
        SetReportTrace(&CallLibrary, &inside);
        std::int32_t version = -1;
        const StatusCode outer = QueryVersion(&version, t.c_str());
        SetReportTrace(nullptr, nullptr);
        if (outer != StatusOk || version != 14)
            return 10;
        if (inside.inner != StatusLockUnavailable)
            return 11;
        if (inside.version != LibraryVersion() ||
            inside.described.find("device lock") == std::string::npos)
            return 12;
        std::int32_t aux = -1;
        if (QueryAuxByte(&aux, t.c_str()) != StatusOk || aux != 0x33)
            return 13;  // the lock is free again after the outer call
        return 0;
    });
    EXPECT_TRUE(ExitsCleanly(child, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tokendev::testing
