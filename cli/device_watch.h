// SPDX-License-Identifier: MIT
// Learning that tokens were attached or detached, for `init --watch`.
//
// On Linux the kernel's device events arrive through libudev's netlink monitor: from udevd once it
// has applied its rules (so the node's permissions are final), or straight from the kernel where
// no udevd runs (a container, a minimal guest). A library that serves virtual tokens sees only the
// state files TOKENDEV_VIRTUAL names, so then their folders are watched instead (inotify). Where
// none of these can be had, and on Windows, the watcher falls back to a slow poll.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tokenctl {

class DeviceWatch {
  public:
    DeviceWatch();
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // "udev", "kernel", "state file" or "poll": where the news comes from.
    const char* source() const;

    struct Change {
        bool any = false;                   // search again: something may have changed
        std::vector<std::string> detached;  // device nodes known to be gone
    };

    // Wait's limit when only news (or a signal) should end the wait.
    static constexpr std::chrono::milliseconds kUntilNews{-1};

    // Sleeps until hidraw devices come or go, a signal arrives, limit passed (an empty Change),
    // or (polling) the search interval is over.
    Change Wait(std::chrono::milliseconds limit = kUntilNews);

  private:
    struct Monitor;
    std::unique_ptr<Monitor> monitor_;
};

}  // namespace tokenctl
