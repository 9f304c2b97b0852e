// SPDX-License-Identifier: MIT
#include "status_text.h"

namespace tokenctl {

std::string StatusName(StatusCode status) {
    // The leading :: calls the library's global StatusName, not this overload; a null name means
    // the code is unknown, giving for example "Status(7)".
    if (const char* name = ::StatusName(status)) {
        return name;
    }
    return "Status(" + std::to_string(status) + ")";
}

std::string StatusMeaning(StatusCode status) {
    return DescribeStatus(status);
}

std::string StatusLabel(StatusCode status) {
    return StatusName(status) + " (" + std::to_string(status) + ")";
}

}  // namespace tokenctl
