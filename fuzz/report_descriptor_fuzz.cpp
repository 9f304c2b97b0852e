// SPDX-License-Identifier: MIT
// The HID report descriptor parser on arbitrary bytes: it never reads outside the descriptor (an
// exact-size heap copy) and gives the same answer twice.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "report_descriptor.h"

namespace {
void Require(bool condition) {
    if (!condition)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto copy = std::make_unique<std::uint8_t[]>(size);
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    const std::span<const std::uint8_t> descriptor(copy.get(), size);

    const auto lengths = tokendev::hid::ParseReportLengths(descriptor);
    const auto again = tokendev::hid::ParseReportLengths(descriptor);
    Require(lengths.has_value() == again.has_value());
    if (!lengths)
        return 0;
    Require(*lengths == *again);
    return 0;
}
