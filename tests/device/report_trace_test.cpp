#include <string>

#include "bus_fixture.h"
#include "byte_area.h"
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

}  // namespace
}  // namespace tokendev::testing
