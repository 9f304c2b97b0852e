// SPDX-License-Identifier: MIT
// Report lengths from real-world report descriptors, and rejection of malformed ones.
#include "report_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "token_descriptor.h"

namespace tokendev::hid {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct DescriptorCase {
    std::string name;
    Bytes descriptor;
    ReportLengths expected;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) {
    *os << c.name;
}

// The boot keyboard of the HID specification (appendix B.1): 8 modifier bits, a reserved byte and
// six key codes in; five LED bits and padding out.
const Bytes kBootKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

// The boot mouse (appendix B.2): three buttons, five bits of padding, X and Y, in nested
// collections.
const Bytes kBootMouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
    0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
    0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0,
};

// A wireless receiver's vendor interface: short (ID 0x10, 6 bytes) and long (ID 0x11, 19 bytes)
// vendor messages, each both ways.
const Bytes kVendorReceiverWithIds = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95, 0x06, 0x15,
    0x00, 0x26, 0xFF, 0x00, 0x09, 0x01, 0x81, 0x00, 0x09, 0x01, 0x91, 0x00, 0xC0, 0x06,
    0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x11, 0x75, 0x08, 0x95, 0x13, 0x15, 0x00,
    0x26, 0xFF, 0x00, 0x09, 0x02, 0x81, 0x00, 0x09, 0x02, 0x91, 0x00, 0xC0,
};

// A FIDO U2F authenticator: vendor page 0xF1D0, 64-byte packets both ways, no report IDs.
const Bytes kFidoWithoutIds = {
    0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26,
    0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00,
    0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0,
};

// A vendor configuration interface with feature reports of several sizes: ID 1 is 8 bytes,
// ID 2 is 3 bytes plus 5 bits (4 bytes), ID 3 is 32 bytes declared in two items.
const Bytes kVendorFeaturesWithIds = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x85,
    0x01, 0x95, 0x08, 0x09, 0x01, 0xB1, 0x02, 0x85, 0x02, 0x95, 0x03, 0x09, 0x02, 0xB1, 0x02,
    0x75, 0x01, 0x95, 0x05, 0xB1, 0x03, 0x75, 0x08, 0x85, 0x03, 0x95, 0x10, 0x09, 0x03, 0xB1,
    0x02, 0x09, 0x04, 0xB1, 0x02, 0x85, 0x04, 0x95, 0x02, 0x09, 0x05, 0x81, 0x02, 0xC0,
};

class ReportLengthTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(ReportLengthTest, GivesTheLongestReportOfEachKindWithItsNumberByte) {
    // An exact-size heap copy, so that a read past the end shows under AddressSanitizer.
    const Bytes descriptor = GetParam().descriptor;
    const auto lengths = ParseReportLengths(descriptor);
    ASSERT_TRUE(lengths.has_value());
    EXPECT_EQ(lengths->input, GetParam().expected.input);
    EXPECT_EQ(lengths->output, GetParam().expected.output);
    EXPECT_EQ(lengths->feature, GetParam().expected.feature);
}

INSTANTIATE_TEST_SUITE_P(
    RealWorld, ReportLengthTest,
    ::testing::Values(
        DescriptorCase{"BootKeyboard", kBootKeyboard, {9, 2, 0}},
        DescriptorCase{"BootMouse", kBootMouse, {4, 0, 0}},
        DescriptorCase{"VendorReceiverWithReportIds", kVendorReceiverWithIds, {20, 20, 0}},
        DescriptorCase{"FidoWithoutReportIds", kFidoWithoutIds, {65, 65, 0}},
        DescriptorCase{"VendorFeaturesWithReportIds", kVendorFeaturesWithIds, {3, 0, 33}},
        DescriptorCase{"EmulatedTokenDefault", emulator::TokenReportDescriptor(65, 65), {0, 0, 65}},
        DescriptorCase{
            "EmulatedTokenShortest", emulator::TokenReportDescriptor(22, 22), {0, 0, 22}},
        DescriptorCase{
            "EmulatedTokenLongest", emulator::TokenReportDescriptor(512, 512), {0, 0, 512}},
        // A reply report shorter than the command report: the longer one sets the length.
        DescriptorCase{
            "EmulatedTokenShortReply", emulator::TokenReportDescriptor(65, 17), {0, 0, 65}}),
    [](const auto& info) { return info.param.name; });

// Item rules that the real-world table does not reach.
INSTANTIATE_TEST_SUITE_P(
    ItemRules, ReportLengthTest,
    ::testing::Values(
        DescriptorCase{"EmptyDeclaresNothing", {}, {0, 0, 0}},
        // The long item's data looks like three end collections; it must be skipped whole.
        DescriptorCase{"LongItemSkippedWhole",
                       {0xFE, 0x03, 0x00, 0xC0, 0xC0, 0xC0, 0x75, 0x08, 0x95, 0x04, 0xB1, 0x02},
                       {0, 0, 5}},
        // Pop brings back both the report ID and the count pushed with it.
        DescriptorCase{"PopRestoresReportIdAndCount",
                       {0x85, 0x01, 0x75, 0x08, 0x95, 0x14, 0xA4, 0x85, 0x02, 0x95, 0x02, 0xB1,
                        0x02, 0xB4, 0xB1, 0x02},
                       {0, 0, 21}},
        DescriptorCase{"FourByteDataLittleEndian",
                       {0x77, 0x08, 0x00, 0x00, 0x00, 0x97, 0x20, 0x00, 0x00, 0x00, 0xB1, 0x02},
                       {0, 0, 33}},
        DescriptorCase{"BitsRoundUpToBytes", {0x75, 0x01, 0x95, 0x03, 0xB1, 0x02}, {0, 0, 2}},
        DescriptorCase{"KindsCountedApartUnderOneId",
                       {0x85, 0x01, 0x75, 0x08, 0x95, 0x0A, 0x81, 0x02, 0x95, 0x02, 0xB1, 0x02},
                       {11, 0, 3}},
        DescriptorCase{"LocalAndReservedItemsIgnored",
                       {0x09, 0x01, 0x19, 0x01, 0x29, 0x05, 0xA9, 0x01, 0xF0, 0x0D, 0x07, 0x75,
                        0x08, 0x95, 0x02, 0xB1, 0x02},
                       {0, 0, 3}},
        DescriptorCase{"LongestLengthAHidpCapsFieldHolds",
                       {0x75, 0x08, 0x96, 0xFE, 0xFF, 0xB1, 0x02},
                       {0, 0, 0xFFFF}}),
    [](const auto& info) { return info.param.name; });

struct MalformedCase {
    std::string name;
    Bytes descriptor;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class MalformedDescriptorTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedDescriptorTest, IsRejected) {
    const Bytes descriptor = GetParam().descriptor;
    EXPECT_FALSE(ParseReportLengths(descriptor).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, MalformedDescriptorTest,
    ::testing::Values(
        MalformedCase{"TruncatedOneByteItem", {0x05}},
        MalformedCase{"TruncatedTwoByteItem", {0x75, 0x08, 0x96, 0x01}},
        MalformedCase{"TruncatedFourByteItem", {0x97, 0x01, 0x00, 0x00}},
        MalformedCase{"TruncatedLongItemHeader", {0xFE, 0x04}},
        MalformedCase{"TruncatedLongItemData", {0xFE, 0x04, 0x10, 0x01, 0x02, 0x03}},
        MalformedCase{"PopWithoutPush", {0xB4}},
        MalformedCase{"MorePopsThanPushes", {0xA4, 0xB4, 0xB4}},
        MalformedCase{"EndCollectionWithoutCollection", {0xC0}},
        MalformedCase{"CollectionLeftOpen", {0xA1, 0x01, 0xA1, 0x00, 0xC0}},
        MalformedCase{"ReportIdZero", {0x85, 0x00}},
        MalformedCase{"ReportIdAbove255", {0x86, 0x00, 0x01}},
        MalformedCase{"ReservedGlobalTag", {0xC4}},
        MalformedCase{"HighestReservedGlobalTag", {0xF5, 0x00}},
        MalformedCase{"ItemsWithAndWithoutReportId",
                      {0x75, 0x08, 0x95, 0x01, 0xB1, 0x02, 0x85, 0x01, 0xB1, 0x02}},
        MalformedCase{"OneItemOverflowingSizeTimesCount",
                      {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0xB1, 0x02}},
        MalformedCase{"ReportGrowingPastA16BitLength",
                      {0x75, 0x08, 0x96, 0x00, 0x80, 0xB1, 0x02, 0xB1, 0x02}},
        MalformedCase{"ReportOneBytePastA16BitLength", {0x75, 0x08, 0x96, 0xFF, 0xFF, 0xB1, 0x02}}),
    [](const auto& info) { return info.param.name; });

// Cut anywhere after its collection opens, a descriptor of one top-level collection ends inside
// an item or with the collection still open.
TEST(TruncatedDescriptorTest, EveryCutAfterTheCollectionOpensIsRejected) {
    for (const Bytes& whole :
         {kBootKeyboard, kVendorFeaturesWithIds, emulator::TokenReportDescriptor(65, 65)}) {
        const auto collection = std::find(whole.begin(), whole.end(), std::uint8_t{0xA1});
        ASSERT_NE(collection, whole.end());
        const auto first = static_cast<std::size_t>(collection - whole.begin()) + 1;
        for (std::size_t length = first; length < whole.size(); ++length) {
            const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_FALSE(ParseReportLengths(prefix).has_value()) << "prefix of " << length;
        }
    }
}

}  // namespace
}  // namespace tokendev::hid
