// SPDX-License-Identifier: MIT
// The hidraw backend on real hidraw nodes: the feature report length from the kernel's report
// descriptor, exact-length transfers, a short reply counted as short,
// refused transfers as failures, and no file descriptor left open by the library.
#include <array>
#include <vector>

#include "backends.h"
#include "emulator_fixture.h"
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
    // A command's handle is a duplicate of the lock's descriptor of the node.
    ASSERT_GE(platform->OpenTokenLock(token->node().c_str()), 0);
    const Handle device = platform->OpenForCommands(token->node().c_str());
    ASSERT_NE(device, kInvalidHandle);
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    ASSERT_TRUE(platform->GetAttributes(device, vendor, product));
    EXPECT_EQ(vendor, 0x3689);
    EXPECT_EQ(product, 0x8762);

    const Handle preparsed = platform->GetPreparsedData(device);
    ASSERT_NE(preparsed, kInvalidHandle);
    std::uint16_t length = 0;
    ASSERT_EQ(platform->GetCaps(preparsed, length), kHidpStatusSuccess);
    platform->FreePreparsedData(preparsed);
    ASSERT_EQ(length, reportLength);

    std::vector<std::uint8_t> command(length, 0);
    command[0] = 2;
    command[1] = 0x01;  // version query
    ASSERT_TRUE(platform->SetFeature(device, command));
    std::vector<std::uint8_t> reply(length, 0);
    reply[0] = 1;
    std::size_t received = 0;
    ASSERT_TRUE(platform->GetFeature(device, reply, received));
    EXPECT_EQ(reply[0], 0x2A) << "the reply starts at byte 0, where the report number was";
    EXPECT_EQ(received, length);

    // The token answers reportLength bytes: asking for more gives a short reply, and the backend
    // says how short.
    std::vector<std::uint8_t> longer(length + 1u, 0xEE);
    longer[0] = 1;
    EXPECT_TRUE(platform->GetFeature(device, longer, received));
    EXPECT_EQ(longer[0], 0x2A);
    EXPECT_EQ(received, length) << "the byte not delivered was counted";
    // Report numbers the token does not serve fail in the kernel with EIO.
    std::vector<std::uint8_t> other(length, 0);
    other[0] = 3;
    EXPECT_FALSE(platform->GetFeature(device, other, received));
    EXPECT_FALSE(platform->SetFeature(device, other));
    platform->CloseDevice(device);

    // Every transfer above went through; the failed fetches left the command count as it was.
    EXPECT_EQ(token->State().commandCount, 1u);
}

INSTANTIATE_TEST_SUITE_P(ReportLengths, HidrawBackendTest, ::testing::Values(22, 65, 512));

using PreparsedDataTest = EmulatorTest;

// One backend object serves tokens whose descriptors differ, in any order, and any number of
// preparsed records held at once; freeing some leaves the others as they were. (The record
// carries its length by value, so a freed one is no longer told apart: nothing is kept for it.)
TEST_F(PreparsedDataTest, EachRecordGivesItsOwnDevicesLength) {
    const Emulator* first = StartEmulator({.reportLength = 22});
    const Emulator* second = StartEmulator({.reportLength = 512});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    auto platform = MakeNativePlatform();
    ASSERT_GE(platform->OpenTokenLock(first->node().c_str()), 0);
    ASSERT_GE(platform->OpenTokenLock(second->node().c_str()), 0);
    const std::array<Handle, 2> devices = {platform->OpenForCommands(first->node().c_str()),
                                           platform->OpenForCommands(second->node().c_str())};
    ASSERT_NE(devices[0], kInvalidHandle);
    ASSERT_NE(devices[1], kInvalidHandle);
    constexpr std::array<std::uint16_t, 2> kLengths = {22, 512};

    std::vector<std::pair<Handle, std::uint16_t>> held;
    for (int k = 0; k < 9; ++k) {
        const std::size_t which = (k % 3 == 0) ? 0 : 1;  // first, second, second, first, ...
        const Handle preparsed = platform->GetPreparsedData(devices[which]);
        ASSERT_NE(preparsed, kInvalidHandle);
        held.emplace_back(preparsed, kLengths[which]);
    }
    for (const auto& [preparsed, expected] : held) {
        std::uint16_t length = 0;
        ASSERT_EQ(platform->GetCaps(preparsed, length), kHidpStatusSuccess);
        EXPECT_EQ(length, expected);
    }
    // Freed out of order: the others still answer with their own device's length.
    for (std::size_t k = 0; k < held.size(); k += 2)
        platform->FreePreparsedData(held[k].first);
    for (std::size_t k = 1; k < held.size(); k += 2) {
        std::uint16_t length = 0;
        ASSERT_EQ(platform->GetCaps(held[k].first, length), kHidpStatusSuccess) << "record " << k;
        EXPECT_EQ(length, held[k].second);
    }
    for (std::size_t k = 1; k < held.size(); k += 2)
        platform->FreePreparsedData(held[k].first);
    for (const Handle device : devices)
        platform->CloseDevice(device);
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
