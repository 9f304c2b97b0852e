// SPDX-License-Identifier: MIT
// Systems without device events reachable here (Windows): the caller searches once a second.
#include <chrono>
#include <thread>

#include "device_watch.h"
#include "interruption.h"

namespace tokenctl {

struct DeviceWatch::Monitor {};

DeviceWatch::DeviceWatch() = default;
DeviceWatch::~DeviceWatch() = default;

const char* DeviceWatch::source() const {
    return "poll";
}

DeviceWatch::Change DeviceWatch::Wait() {
    // Short naps, so a signal ends the wait within a tenth of a second.
    for (int slept = 0; slept < 10 && PendingSignal() == 0; ++slept) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {true, {}};
}

}  // namespace tokenctl
