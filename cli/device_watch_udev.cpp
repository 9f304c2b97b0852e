// SPDX-License-Identifier: MIT
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "device_watch.h"
#include "interruption.h"

namespace tokenctl {
namespace {

// How long one wait sleeps before it looks for a signal again; a signal normally ends the wait
// at once (poll returns EINTR), this only closes the gap of one that came just before it.
constexpr int kWakeMilliseconds = 1000;
// The search interval where no device events can be had.
constexpr int kPollMilliseconds = 2000;

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

}  // namespace

struct DeviceWatch::Monitor {
    std::unique_ptr<udev, UdevDeleter> context;
    std::unique_ptr<udev_monitor, UdevDeleter> monitor;
    const char* source = "poll";
};

DeviceWatch::DeviceWatch() : monitor_(std::make_unique<Monitor>()) {
    monitor_->context.reset(udev_new());
    if (!monitor_->context) {
        return;
    }
    // Without udevd nothing is ever sent on the "udev" source; the kernel's own events still come.
    const bool udevd = ::access("/run/udev/control", F_OK) == 0;
    const char* source = udevd ? "udev" : "kernel";
    monitor_->monitor.reset(udev_monitor_new_from_netlink(monitor_->context.get(), source));
    if (!monitor_->monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_->monitor.get(), "hidraw",
                                                        nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_->monitor.get()) < 0) {
        monitor_->monitor.reset();
        return;
    }
    monitor_->source = source;
}

DeviceWatch::~DeviceWatch() = default;

const char* DeviceWatch::source() const {
    return monitor_->source;
}

DeviceWatch::Change DeviceWatch::Wait() {
    Change change;
    if (!monitor_->monitor) {
        for (int slept = 0; slept < kPollMilliseconds && PendingSignal() == 0; slept += 100) {
            ::usleep(100 * 1000);
        }
        change.any = true;
        return change;
    }
    const int fd = udev_monitor_get_fd(monitor_->monitor.get());
    while (PendingSignal() == 0) {
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, kWakeMilliseconds);
        if (n <= 0) {
            continue;  // a signal (EINTR) or the wake-up: the loop condition looks at it
        }
        // Take every event that is queued, so a burst costs one search.
        while (true) {
            std::unique_ptr<udev_device, UdevDeleter> device(
                udev_monitor_receive_device(monitor_->monitor.get()));
            if (!device) {
                break;
            }
            change.any = true;
            const char* action = udev_device_get_action(device.get());
            const char* node = udev_device_get_devnode(device.get());
            if (action != nullptr && node != nullptr && std::strcmp(action, "remove") == 0) {
                change.detached.emplace_back(node);
            }
            pollfd more{fd, POLLIN, 0};
            if (::poll(&more, 1, 0) <= 0) {
                break;
            }
        }
        if (change.any) {
            break;
        }
    }
    return change;
}

}  // namespace tokenctl
