// SPDX-License-Identifier: MIT
// Report lengths of a HID report descriptor, as Windows' HidP_GetCaps gives them.
//
// Linux hands out the raw report descriptor only, so the hidraw backend works out the feature
// report length itself: a small parser of the descriptor's items (short and long items, global
// state with push/pop, report IDs, report size x count per main item) that never reads past the
// descriptor and rejects malformed input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tokendev::hid {

// Byte lengths of the longest report of each kind, its report number byte included (HIDP_CAPS'
// InputReportByteLength, OutputReportByteLength, FeatureReportByteLength); 0 when the descriptor
// declares no report of that kind.
struct ReportLengths {
    std::uint16_t input = 0;
    std::uint16_t output = 0;
    std::uint16_t feature = 0;

    bool operator==(const ReportLengths&) const = default;
};

// Parses a report descriptor. nullopt when it is malformed: an item runs past the end, a reserved
// global tag, a pop without a push, an end collection without a collection or a collection left
// open, a report ID of 0 or above 255, data items both with and without a report ID, or a report
// longer than a 16-bit length can state.
std::optional<ReportLengths> ParseReportLengths(std::span<const std::uint8_t> descriptor);

}  // namespace tokendev::hid
