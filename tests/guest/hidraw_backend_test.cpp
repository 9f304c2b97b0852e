// SPDX-License-Identifier: MIT
// The hidraw backend on real hidraw nodes: the feature report length from the kernel's report
// descriptor, exact-length transfers, a short reply counted as short,
// refused transfers as failures, and no file descriptor left open by the library.
#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "backends.h"
#include "emulator_fixture.h"
#include "seam_contract.h"
#include "tokendev/tokendev.h"

namespace tokendev::guest {
namespace {

class HidrawBackendTest : public EmulatorTest, public ::testing::WithParamInterface<int> {};

TEST_P(HidrawBackendTest, TransfersExactlyTheFeatureReportLength) {
    const int reportLength = GetParam();
    soft_token::TokenState state;
    state.reportLength = reportLength;
    state.version = 0x2A;
    const Emulator* token = StartEmulator(state);
    ASSERT_NE(token, nullptr);

    auto platform = MakeNativePlatform();
    const auto identity = platform->Probe(token->node().c_str());
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->vendor, 0x3689);
    EXPECT_EQ(identity->product, 0x8762);
    // A command's handle is a duplicate of the lock's descriptor of the node.
    const LockOpening lock = platform->OpenLock(token->node().c_str());
    ASSERT_EQ(lock.result, LockOpening::Result::kOpened);
    const auto device = platform->OpenForCommands(token->node().c_str());
    ASSERT_NE(device, nullptr);

    const auto featureLength = device->FeatureReportLength();
    ASSERT_TRUE(featureLength.has_value());
    const std::size_t length = *featureLength;
    ASSERT_EQ(length, static_cast<std::size_t>(reportLength));

    std::vector<std::uint8_t> command(length, 0);
    command[0] = 2;
    command[1] = 0x01;  // version query
    ASSERT_TRUE(device->SetFeature(command));
    std::vector<std::uint8_t> reply(length, 0);
    reply[0] = 1;
    std::size_t received = 0;
    ASSERT_TRUE(device->GetFeature(reply, received));
    EXPECT_EQ(reply[0], 0x2A) << "the reply starts at byte 0, where the report number was";
    EXPECT_EQ(received, length);

    // The token answers reportLength bytes: asking for more gives a short reply, and the backend
    // says how short.
    std::vector<std::uint8_t> longer(length + 1, 0xEE);
    longer[0] = 1;
    EXPECT_TRUE(device->GetFeature(longer, received));
    EXPECT_EQ(longer[0], 0x2A);
    EXPECT_EQ(received, length) << "the byte not delivered was counted";
    // Report numbers the token does not serve fail in the kernel with EIO.
    std::vector<std::uint8_t> other(length, 0);
    other[0] = 3;
    EXPECT_FALSE(device->GetFeature(other, received));
    EXPECT_FALSE(device->SetFeature(other));

    // Every transfer above went through; the failed fetches left the command count as it was.
    EXPECT_EQ(token->State().commandCount, 1u);
}

INSTANTIATE_TEST_SUITE_P(ReportLengths, HidrawBackendTest, ::testing::Values(22, 65, 512));

// The seam's contract (seam_contract.h), which the virtual backend and the test bus hold too, over
// the hidraw backend and two kernel tokens of different versions and report lengths.
class HidrawSeamContractTest : public EmulatorTest {};

TEST_F(HidrawSeamContractTest, HoldsForTheHidrawBackend) {
    std::vector<testing::ContractToken> tokens;
    for (const auto& [version, length] : {std::pair{7, 65}, std::pair{9, 33}}) {
        soft_token::TokenState state;
        state.version = version;
        state.reportLength = length;
        const Emulator* token = StartEmulator(state);
        ASSERT_NE(token, nullptr);
        tokens.push_back({token->node(), version, static_cast<std::size_t>(length)});
    }
    // The backend lists nodes by number, whichever came up first.
    std::sort(tokens.begin(), tokens.end(),
              [](const auto& a, const auto& b) { return NodeNumber(a.path) < NodeNumber(b.path); });
    testing::MadePlatform made;
    made.tokens = std::move(tokens);
    made.absentPath = "/dev/hidraw-absent";
    made.platform = MakeNativePlatform();
    testing::ExpectSeamContract(made);
}

using ReportLengthTest = EmulatorTest;

// One backend object serves tokens whose descriptors differ, asked in any order: each device's
// length is read from its own descriptor at every call, nothing is kept from another's.
TEST_F(ReportLengthTest, EachDeviceGivesItsOwnLength) {
    const Emulator* first = StartEmulator({.reportLength = 22});
    const Emulator* second = StartEmulator({.reportLength = 512});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    auto platform = MakeNativePlatform();
    const LockOpening firstLock = platform->OpenLock(first->node().c_str());
    const LockOpening secondLock = platform->OpenLock(second->node().c_str());
    ASSERT_EQ(firstLock.result, LockOpening::Result::kOpened);
    ASSERT_EQ(secondLock.result, LockOpening::Result::kOpened);
    const std::array<std::unique_ptr<Device>, 2> devices = {
        platform->OpenForCommands(first->node().c_str()),
        platform->OpenForCommands(second->node().c_str())};
    ASSERT_NE(devices[0], nullptr);
    ASSERT_NE(devices[1], nullptr);
    constexpr std::array<std::size_t, 2> kLengths = {22, 512};

    for (int k = 0; k < 9; ++k) {
        const std::size_t which = (k % 3 == 0) ? 0 : 1;  // first, second, second, first, ...
        EXPECT_EQ(devices[which]->FeatureReportLength(), kLengths[which]) << "call " << k;
    }
}

using LibraryHandlesTest = EmulatorTest;

TEST_F(LibraryHandlesTest, NoOperationLeavesADescriptorOpen) {
    Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    const std::size_t before = OpenFdCount();
    std::array<char, TOKENDEV_PATH_SIZE> path{};
    ASSERT_EQ(LocateDevice(0, path.data()), StatusOk);
    std::int32_t version = 0;
    ASSERT_EQ(QueryVersion(&version, nullptr), StatusOk);
    std::array<std::uint8_t, 16> block{};
    ASSERT_EQ(ReadBlock(block.data(), 0, 16, "5B3E9C21", "5B3E9C21", path.data()), StatusOk);
    EXPECT_EQ(ReadBlock(block.data(), 0, 16, "00000000", "00000000", path.data()),
              StatusReadRefused);
    EXPECT_EQ(OpenFdCount(), before);

    ASSERT_TRUE(token->Stop());
    EXPECT_EQ(QueryVersion(&version, path.data()), StatusNoDevice);
    EXPECT_EQ(LocateDevice(0, path.data()), StatusNoDevice);
    EXPECT_EQ(OpenFdCount(), before);
}

}  // namespace
}  // namespace tokendev::guest
