// SPDX-License-Identifier: MIT
// The Windows backend's read of one interface list member, over a fake of the SetupAPI and heap
// calls it makes: what each way a member can fail means to the walk, the size variable that
// lives as long as the list, the cbSize the detail query insists on, and every record freed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows_interface_list.h"

namespace tokendev::testing {
namespace {

struct FakeMember {
    std::string bytes;  // what the detail record holds after cbSize; its NUL, if any, included
    // The size the size query reports; nullopt: none (the variable keeps its value).
    std::optional<std::uint32_t> reportedSize;
    bool enumFails = false;
    bool detailFails = false;
};

FakeMember PathMember(const std::string& path) {
    return {path + '\0', static_cast<std::uint32_t>(kDetailPathOffset + path.size() + 1)};
}

// SetupAPI as it answers: the detail query refuses a cbSize other than the fixed part and a
// record too small for the whole path. Heap memory is not zeroed.
class FakeSetupApi final : public SetupApiCalls {
  public:
    struct Counts {
        int allocations = 0;
        int liveRecords = 0;
        int detailQueries = 0;
    };

    FakeSetupApi(std::vector<FakeMember> members, bool allocationFails, Counts& counts)
        : members_(std::move(members)), allocationFails_(allocationFails), counts_(counts) {}

    bool EnumInterface(std::uint32_t member) override {
        current_ = member;
        return member < members_.size() && !members_[member].enumFails;
    }
    void QueryDetailSize(std::uint32_t& requiredSize) override {
        if (const auto size = members_.at(current_).reportedSize)
            requiredSize = *size;
    }
    bool ReadDetail(std::span<std::byte> record) override {
        ++counts_.detailQueries;
        const FakeMember& member = members_.at(current_);
        std::uint32_t cbSize = 0;
        std::memcpy(&cbSize, record.data(), sizeof cbSize);
        if (member.detailFails || cbSize != kDetailFixedPart ||
            record.size() < kDetailPathOffset + member.bytes.size())
            return false;
        std::memcpy(record.data() + kDetailPathOffset, member.bytes.data(), member.bytes.size());
        return true;
    }
    void* Allocate(std::size_t bytes) override {
        if (allocationFails_)
            return nullptr;
        ++counts_.allocations;
        ++counts_.liveRecords;
        records_.push_back(std::make_unique<std::byte[]>(bytes));
        std::memset(records_.back().get(), 0xCD, bytes);
        return records_.back().get();
    }
    void Free(void* memory) override {
        --counts_.liveRecords;
        std::erase_if(records_, [memory](const auto& record) { return record.get() == memory; });
    }

  private:
    std::vector<FakeMember> members_;
    bool allocationFails_;
    Counts& counts_;
    std::uint32_t current_ = 0;
    std::vector<std::unique_ptr<std::byte[]>> records_;
};

struct MemberCase {
    const char* name;
    std::vector<FakeMember> members;
    bool allocationFails;
    // What the list answers for members 0, 1, ..., and the path of each kPath.
    std::vector<Listed> expected;
    std::vector<std::string> paths;
};

class WindowsMemberTest : public ::testing::TestWithParam<MemberCase> {};

TEST_P(WindowsMemberTest, ReadsEachMemberAsTheWalkNeedsIt) {
    const MemberCase& c = GetParam();
    FakeSetupApi::Counts counts;
    {
        SetupApiInterfaceList list(
            std::make_unique<FakeSetupApi>(c.members, c.allocationFails, counts));
        std::vector<std::string> paths;
        for (std::uint32_t index = 0; index < c.expected.size(); ++index) {
            std::string path = "untouched";
            const Listed listed = list.Member(index, path);
            EXPECT_EQ(listed, c.expected[index]) << "member " << index;
            if (listed == Listed::kPath)
                paths.push_back(path);
            EXPECT_EQ(counts.liveRecords, 0) << "the record of member " << index << " was kept";
        }
        EXPECT_EQ(paths, c.paths);
    }
    EXPECT_EQ(counts.liveRecords, 0);
}

const std::string kLong(40, 'p');

INSTANTIATE_TEST_SUITE_P(
    Members, WindowsMemberTest,
    ::testing::Values(
        MemberCase{"PathsInOrderThenTheEnd",
                   {PathMember("\\\\?\\hid#a"), PathMember("\\\\?\\hid#b")},
                   false,
                   {Listed::kPath, Listed::kPath, Listed::kEnd},
                   {"\\\\?\\hid#a", "\\\\?\\hid#b"}},
        MemberCase{"AFailedEnumerationEnds",
                   {PathMember("a"), {.bytes = "b", .enumFails = true}},
                   false,
                   {Listed::kPath, Listed::kEnd},
                   {"a"}},
        // A record too small for its own cbSize is never allocated, let alone read.
        MemberCase{"ASizeBelowTheFixedPartEnds",
                   {{.bytes = std::string("x\0", 2), .reportedSize = kDetailFixedPart - 1}},
                   false,
                   {Listed::kEnd},
                   {}},
        MemberCase{"AFailedAllocationEnds", {PathMember("a")}, true, {Listed::kEnd}, {}},
        MemberCase{"AFailedDetailQueryEnds",
                   {{.bytes = std::string("a\0", 2), .reportedSize = 6, .detailFails = true},
                    PathMember("b")},
                   false,
                   {Listed::kEnd},
                   {}},
        // The detail fills the record it was given, with no NUL inside: no usable path, but
        // the next member is still read.
        MemberCase{"ARecordWithoutItsNulIsUnreadable",
                   {{.bytes = "abcd", .reportedSize = kDetailPathOffset + 4}, PathMember("next")},
                   false,
                   {Listed::kUnreadable, Listed::kPath},
                   {"next"}},
        // The size variable starts at 0 with each list: a first member whose size query says
        // nothing has a size below the fixed part.
        MemberCase{"NoReportedSizeForTheFirstMemberEnds",
                   {{.bytes = std::string("a\0", 2)}},
                   false,
                   {Listed::kEnd},
                   {}},
        // A later member's silent size query keeps the size the member before reported: enough
        // for a shorter path, too little for a longer one (whose detail query then fails).
        MemberCase{"ASilentSizeQueryKeepsThePreviousSize",
                   {PathMember(kLong),
                    {.bytes = std::string("short\0", 6)},
                    {.bytes = kLong + "-longer" + '\0'}},
                   false,
                   {Listed::kPath, Listed::kPath, Listed::kEnd},
                   {kLong, "short"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsMemberReadTest, EveryRecordIsAllocatedOnceAndFreedWhateverTheOutcome) {
    FakeSetupApi::Counts counts;
    {
        SetupApiInterfaceList list(std::make_unique<FakeSetupApi>(
            std::vector<FakeMember>{
                PathMember("a"),
                {.bytes = "zz", .reportedSize = kDetailPathOffset + 2},
                {.bytes = std::string("c\0", 2), .reportedSize = 6, .detailFails = true}},
            false, counts));
        std::string path;
        EXPECT_EQ(list.Member(0, path), Listed::kPath);
        EXPECT_EQ(list.Member(1, path), Listed::kUnreadable);
        EXPECT_EQ(list.Member(2, path), Listed::kEnd);
    }
    EXPECT_EQ(counts.allocations, 3);
    EXPECT_EQ(counts.detailQueries, 3);
    EXPECT_EQ(counts.liveRecords, 0);
}

}  // namespace
}  // namespace tokendev::testing
