// SPDX-License-Identifier: MIT
#include <libudev.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <common/unique_fd.h>

#include "device_watch.h"
#include "interruption.h"
#include "virtual_tokens.h"

namespace tokenctl {
namespace {

// How long one wait sleeps before it looks for a signal again; a signal normally ends the wait
// at once (poll returns EINTR), this only closes the gap of one that came just before it.
constexpr int kWakeMilliseconds = 1000;
// The search interval where no device events can be had.
constexpr int kPollMilliseconds = 2000;

// After a state file appears, how long the folder must stay quiet before the search: a file
// copied into place is complete by then.
constexpr int kSettleMilliseconds = 100;

// What makes a virtual token come or go: its state file appearing (made, linked, renamed or
// copied into place) or leaving (removed, renamed away).
constexpr std::uint32_t kStateFileEvents =
    IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t kGoneEvents = IN_DELETE | IN_MOVED_FROM;

using Clock = std::chrono::steady_clock;

// When a wait ends at the latest; nullopt for no limit.
using Deadline = std::optional<Clock::time_point>;

// How long the next poll may sleep: up to the wake-up, never past the deadline.
int PollMilliseconds(const Deadline& deadline, int wake) {
    if (!deadline) {
        return wake;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, wake));
}

bool Passed(const Deadline& deadline) {
    return deadline && Clock::now() >= *deadline;
}

struct StateFileWatch {
    int folder = -1;     // the inotify watch of the file's folder
    std::string name;    // the file's name in it
    std::string listed;  // the path as the variable gives it: the token's device path
};

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

}  // namespace

struct DeviceWatch::Monitor {
    std::unique_ptr<udev, UdevDeleter> context;
    std::unique_ptr<udev_monitor, UdevDeleter> monitor;
    // Virtual tokens: the library serves only the state files the variable names, so their
    // folders are watched instead of the kernel's devices.
    std::unique_ptr<tokendev::UniqueFd> inotify;
    std::vector<StateFileWatch> files;
    const char* source = "poll";
    Clock::time_point nextSearch = Clock::now();  // the slow search, where there is no monitor

    bool WatchStateFiles(const std::vector<std::string>& paths);
    Change WaitForStateFiles(Deadline deadline);
    // Reads the queued events into change; false when none could be read.
    bool TakeStateFileEvents(Change& change);
};

bool DeviceWatch::Monitor::WatchStateFiles(const std::vector<std::string>& paths) {
    inotify = std::make_unique<tokendev::UniqueFd>(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (inotify->get() < 0) {
        return false;
    }
    for (const auto& path : paths) {
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const int watch = ::inotify_add_watch(inotify->get(), folder.c_str(), kStateFileEvents);
        if (watch < 0) {
            return false;  // a folder that is not there yet: the slow search finds it
        }
        files.push_back({watch, name, path});
    }
    return true;
}

bool DeviceWatch::Monitor::TakeStateFileEvents(Change& change) {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(inotify->get(), buffer.data(), buffer.size());
        if (n <= 0) {
            return any;
        }
        any = true;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const char* name = event->len > 0 ? event->name : "";
            for (const auto& file : files) {
                if (file.folder != event->wd || file.name != name) {
                    continue;
                }
                change.any = true;
                if ((event->mask & kGoneEvents) != 0) {
                    change.detached.push_back(file.listed);
                }
            }
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                change.any = true;  // events were lost: search again
            }
        }
    }
}

DeviceWatch::Change DeviceWatch::Monitor::WaitForStateFiles(Deadline deadline) {
    Change change;
    const int fd = inotify->get();
    while (PendingSignal() == 0 && !change.any) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, PollMilliseconds(deadline, kWakeMilliseconds)) <= 0) {
            if (Passed(deadline)) {
                break;
            }
            continue;
        }
        TakeStateFileEvents(change);
    }
    // A burst (a copy, several files at once) costs one search once it is over.
    while (change.any && PendingSignal() == 0) {
        pollfd more{fd, POLLIN, 0};
        if (::poll(&more, 1, kSettleMilliseconds) <= 0 || !TakeStateFileEvents(change)) {
            break;
        }
    }
    return change;
}

DeviceWatch::DeviceWatch() : monitor_(std::make_unique<Monitor>()) {
    if (const auto files = VirtualTokenFiles(); !files.empty()) {
        if (monitor_->WatchStateFiles(files)) {
            monitor_->source = "state file";
        } else {
            monitor_->inotify.reset();
            monitor_->files.clear();
        }
        return;
    }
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

DeviceWatch::Change DeviceWatch::Wait(std::chrono::milliseconds limit) {
    const Deadline deadline =
        limit < std::chrono::milliseconds(0) ? Deadline() : Deadline(Clock::now() + limit);
    if (monitor_->inotify) {
        return monitor_->WaitForStateFiles(deadline);
    }
    Change change;
    if (!monitor_->monitor) {
        // The slow search: due every interval, whatever the waits in between.
        const auto now = Clock::now();
        if (monitor_->nextSearch <= now) {
            monitor_->nextSearch = now + std::chrono::milliseconds(kPollMilliseconds);
        }
        while (Clock::now() < monitor_->nextSearch && !Passed(deadline) && PendingSignal() == 0) {
            ::usleep(static_cast<useconds_t>(PollMilliseconds(deadline, 100)) * 1000);
        }
        change.any = Clock::now() >= monitor_->nextSearch;
        return change;
    }
    const int fd = udev_monitor_get_fd(monitor_->monitor.get());
    while (PendingSignal() == 0) {
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, PollMilliseconds(deadline, kWakeMilliseconds));
        if (n <= 0) {
            if (Passed(deadline)) {
                break;
            }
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
