// SPDX-License-Identifier: MIT
#include "report_descriptor.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <vector>

namespace tokendev::hid {
namespace {

constexpr std::uint8_t kLongItemPrefix = 0xFE;

enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2, kReserved = 3 };

// Main item tags.
constexpr std::uint8_t kInput = 0x8;
constexpr std::uint8_t kOutput = 0x9;
constexpr std::uint8_t kCollection = 0xA;
constexpr std::uint8_t kFeature = 0xB;
constexpr std::uint8_t kEndCollection = 0xC;

// Global item tags; those above kPop are reserved.
constexpr std::uint8_t kReportSize = 0x7;
constexpr std::uint8_t kReportId = 0x8;
constexpr std::uint8_t kReportCount = 0x9;
constexpr std::uint8_t kPush = 0xA;
constexpr std::uint8_t kPop = 0xB;

// A report's length must fit HIDP_CAPS' 16-bit field with its report number byte.
constexpr std::uint64_t kMaxReportBits = (0xFFFFull - 1) * 8;

// The part of the global state that report lengths depend on.
struct Globals {
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint32_t reportId = 0;
};

enum Kind : std::size_t { kInputKind = 0, kOutputKind = 1, kFeatureKind = 2, kKinds = 3 };

// Bits per report number and kind. Only the entries of report numbers that occur are written
// and read: clearing all 3 x 256 of them for every parse would cost more than the parse itself,
// which runs at every exchange.
struct Reports {
    std::array<std::array<std::uint64_t, 256>, kKinds> bits;
    std::array<std::bitset<256>, kKinds> present;
    std::array<std::uint64_t, kKinds> longest{};
    bool withoutId = false;
    bool withId = false;

    // Adds one data main item's bits to its report; false when the report grows too long.
    bool Add(Kind kind, const Globals& g) {
        const std::uint64_t itemBits = std::uint64_t{g.reportSize} * g.reportCount;
        if (itemBits > kMaxReportBits)
            return false;
        if (!present[kind].test(g.reportId)) {
            present[kind].set(g.reportId);
            bits[kind][g.reportId] = 0;
        }
        std::uint64_t& total = bits[kind][g.reportId];
        total += itemBits;
        if (total > kMaxReportBits)
            return false;
        longest[kind] = std::max(longest[kind], total);
        (g.reportId == 0 ? withoutId : withId) = true;
        return true;
    }

    std::uint16_t LongestBytes(Kind kind) const {
        if (present[kind].none())
            return 0;
        return static_cast<std::uint16_t>((longest[kind] + 7) / 8 + 1);
    }
};

std::uint32_t LittleEndian(std::span<const std::uint8_t> data) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < data.size(); ++k)
        value |= std::uint32_t{data[k]} << (8 * k);
    return value;
}

}  // namespace

std::optional<ReportLengths> ParseReportLengths(std::span<const std::uint8_t> descriptor) {
    Reports reports;
    Globals globals;
    std::vector<Globals> globalStack;
    std::size_t openCollections = 0;

    std::size_t at = 0;
    while (at < descriptor.size()) {
        const std::uint8_t prefix = descriptor[at];
        const std::size_t left = descriptor.size() - at - 1;

        if (prefix == kLongItemPrefix) {
            // bDataSize, bLongItemTag, then the data; no long item tags are defined, so skip it.
            if (left < 2)
                return std::nullopt;
            const std::size_t dataSize = descriptor[at + 1];
            if (left - 2 < dataSize)
                return std::nullopt;
            at += 3 + dataSize;
            continue;
        }

        static constexpr std::array<std::size_t, 4> kSizes = {0, 1, 2, 4};
        const std::size_t dataSize = kSizes[prefix & 0x3];
        if (left < dataSize)
            return std::nullopt;
        const auto type = static_cast<ItemType>((prefix >> 2) & 0x3);
        const std::uint8_t tag = prefix >> 4;
        const std::uint32_t value = LittleEndian(descriptor.subspan(at + 1, dataSize));
        at += 1 + dataSize;

        switch (type) {
            case kMain:
                switch (tag) {
                    case kInput:
                        if (!reports.Add(kInputKind, globals))
                            return std::nullopt;
                        break;
                    case kOutput:
                        if (!reports.Add(kOutputKind, globals))
                            return std::nullopt;
                        break;
                    case kFeature:
                        if (!reports.Add(kFeatureKind, globals))
                            return std::nullopt;
                        break;
                    case kCollection:
                        ++openCollections;
                        break;
                    case kEndCollection:
                        if (openCollections == 0)
                            return std::nullopt;
                        --openCollections;
                        break;
                    default:  // reserved main tags carry nothing a length depends on
                        break;
                }
                break;
            case kGlobal:
                switch (tag) {
                    case kReportSize:
                        globals.reportSize = value;
                        break;
                    case kReportId:
                        if (value == 0 || value > 255)
                            return std::nullopt;
                        globals.reportId = value;
                        break;
                    case kReportCount:
                        globals.reportCount = value;
                        break;
                    case kPush:
                        globalStack.push_back(globals);
                        break;
                    case kPop:
                        if (globalStack.empty())
                            return std::nullopt;
                        globals = globalStack.back();
                        globalStack.pop_back();
                        break;
                    default:
                        if (tag > kPop)
                            return std::nullopt;
                        break;  // usage page, logical/physical extents, unit: no effect on lengths
                }
                break;
            case kLocal:     // usages, designators, strings, delimiters: no effect on lengths
            case kReserved:  // reserved short items are skipped, as the Linux HID core does
                break;
        }
    }

    if (openCollections != 0)
        return std::nullopt;
    if (reports.withId && reports.withoutId)
        return std::nullopt;
    return ReportLengths{reports.LongestBytes(kInputKind), reports.LongestBytes(kOutputKind),
                         reports.LongestBytes(kFeatureKind)};
}

}  // namespace tokendev::hid
