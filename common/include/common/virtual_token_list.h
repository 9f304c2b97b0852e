// SPDX-License-Identifier: MIT
// TOKENDEV_VIRTUAL: the list of virtual token state files that builds with virtual tokens use in
// place of the machine's HID interfaces. The library reads it; the programs read it to tell the
// user what the library will do. One name, one separator, one split and one way of reading it,
// so that no program can read another list than the library does.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tokendev {

inline constexpr char kVirtualTokensVariable[] = "TOKENDEV_VIRTUAL";

// Between two state files: the system's PATH separator, since state file paths may hold the other.
#if defined(_WIN32)
inline constexpr char kVirtualTokenListSeparator = ';';
#else
inline constexpr char kVirtualTokenListSeparator = ':';
#endif

// The variable's value (possibly empty), or nullptr when it is unset. A program running with more
// rights than its caller (setuid, setgid, file capabilities) never sees it, so such a program can
// never be pointed at files its caller chose; a program and the library it loads see the same.
inline const char* VirtualTokenList() {
#if defined(_WIN32)
    return std::getenv(kVirtualTokensVariable);
#else
    return ::secure_getenv(kVirtualTokensVariable);
#endif
}

// The state files of a list, in its order. Empty entries name nothing ("a::b:" is a and b).
inline std::vector<std::string> SplitVirtualTokenList(std::string_view list) {
    std::vector<std::string> files;
    while (!list.empty()) {
        const std::size_t end = std::min(list.find(kVirtualTokenListSeparator), list.size());
        if (end > 0)
            files.emplace_back(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return files;
}

// The file beside a virtual token's state file that carries its lock ("<state file>.lock"): the
// state file is replaced by a rename at every change, so it cannot carry a lock itself.
inline std::string VirtualTokenLockPath(std::string_view statePath) {
    return std::string(statePath) + ".lock";
}

}  // namespace tokendev
