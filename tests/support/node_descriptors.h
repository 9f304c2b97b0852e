// SPDX-License-Identifier: MIT
// The descriptors processes hold of a device node, as /proc shows them: what a program keeps open
// of a token (tokenctl's kept tokens, a holder), and whether anything still holds it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tokendev::testing {

// The access modes (O_RDONLY, O_WRONLY or O_RDWR) of the descriptors of node that a process holds;
// process is a PID or "self". None for a process that is gone or not ours to look at.
inline std::vector<int> NodeDescriptorModes(const std::string& process, const std::string& node) {
    std::vector<int> modes;
    const std::filesystem::path proc = std::filesystem::path("/proc") / process;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", error)) {
        std::error_code gone;  // a descriptor closed meanwhile
        if (std::filesystem::read_symlink(entry.path(), gone) != node)
            continue;
        std::ifstream info(proc / "fdinfo" / entry.path().filename());
        for (std::string key; info >> key;) {
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                modes.push_back(static_cast<int>(std::stol(octal, nullptr, 8) & O_ACCMODE));
            }
        }
    }
    return modes;
}

inline std::vector<int> NodeDescriptorModes(pid_t pid, const std::string& node) {
    return NodeDescriptorModes(std::to_string(pid), node);
}

// Every process that holds a descriptor of node now.
inline std::vector<pid_t> ProcessesHolding(const std::string& node) {
    std::vector<pid_t> holders;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        if (!NodeDescriptorModes(name, node).empty())
            holders.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return holders;
}

}  // namespace tokendev::testing
