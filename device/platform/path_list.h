// SPDX-License-Identifier: MIT
// The interface list of every platform whose HID interfaces are a list of paths: all but the
// Windows backend, which has SetupAPI itself. A snapshot of the paths taken when the list is
// made, as SetupAPI's device information set is.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace tokendev {

class PathList final : public InterfaceList {
  public:
    explicit PathList(std::vector<std::string> paths) : paths_(std::move(paths)) {}

    Listed Member(std::uint32_t index, std::string& path) override {
        if (index >= paths_.size())
            return Listed::kEnd;
        path = paths_[index];
        return Listed::kPath;
    }

  private:
    std::vector<std::string> paths_;
};

}  // namespace tokendev
