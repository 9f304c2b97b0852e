// SPDX-License-Identifier: MIT
// Names and plain-language meanings of the library's status codes, for messages.
#pragma once

#include <string>

#include <tokendev/tokendev.h>

namespace tokenctl {

// The library's StatusName ("StatusNoDevice" etc.); "Status(<n>)" for a code it does not define.
std::string StatusName(StatusCode status);

// What the status means to the user: the library's DescribeStatus.
std::string StatusMeaning(StatusCode status);

// "StatusNoDevice (-92)".
std::string StatusLabel(StatusCode status);

}  // namespace tokenctl
