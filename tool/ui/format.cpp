// SPDX-License-Identifier: MIT
#include "format.h"

namespace tokendev::ui {

std::string Format(std::string_view pattern, std::int32_t value) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A '%' that ends the pattern or comes before any other character is copied unchanged;
        // Format("%d%%", -5) gives "-5%".
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 'd') {
                // std::to_string supplies the '-' for negative values.
                out += std::to_string(value);
                ++i;
                continue;
            }
            if (pattern[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

}  // namespace tokendev::ui
