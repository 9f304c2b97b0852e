// SPDX-License-Identifier: MIT
// Systems without device events reachable here (Windows): the caller searches once a second.
#include <algorithm>
#include <chrono>
#include <thread>

#include "device_watch.h"
#include "interruption.h"

namespace tokenctl {

using Clock = std::chrono::steady_clock;

struct DeviceWatch::Monitor {
    Clock::time_point nextSearch = Clock::now();
};

DeviceWatch::DeviceWatch() : monitor_(std::make_unique<Monitor>()) {}
DeviceWatch::~DeviceWatch() = default;

const char* DeviceWatch::source() const {
    return "poll";
}

DeviceWatch::Change DeviceWatch::Wait(std::chrono::milliseconds limit) {
    const auto now = Clock::now();
    if (monitor_->nextSearch <= now) {
        monitor_->nextSearch = now + std::chrono::seconds(1);
    }
    const auto until = limit < std::chrono::milliseconds(0)
                           ? monitor_->nextSearch
                           : std::min(monitor_->nextSearch, now + limit);
    // Short naps, so a signal ends the wait within a tenth of a second.
    while (Clock::now() < until && PendingSignal() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {Clock::now() >= monitor_->nextSearch, {}};
}

}  // namespace tokenctl
