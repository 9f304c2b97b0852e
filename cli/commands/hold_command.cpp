// SPDX-License-Identifier: MIT
// `hold` (Linux): keeps a token's hidraw node open, so that no other open of it is the first.
//
// usbhid starts a device (and sleeps 50 ms in doing so) whenever its first descriptor is opened,
// and the library opens the node for every command, so without a holder every command of a real
// USB token pays that sleep. While one descriptor stays open here, every other open is cheap.
// The holder only opens: it sends nothing, takes no lock (other programs' operations go on
// exactly as before) and knows no password. What arrives (the token sends no input reports, but
// another device with its identity might) is read and thrown away, so nothing queues up.
//
// The node's identity is checked on the descriptor that is then kept, not on a name looked up
// before: a node number that was reused by another device between the search and the open is
// never held.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "common/token_identity.h"
#include "common/unique_fd.h"

#include "../exit_codes.h"
#include "../interruption.h"
#include "../token_selection.h"
#include "commands.h"

namespace tokenctl {
namespace {

using tokendev::UniqueFd;

// True when path names a character device that sysfs shows as the hidraw node of a 3689:8762
// token. Asked only after an open was refused, so it looks at the node without opening it.
bool IsTokenNode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    const std::string device = "/sys/dev/char/" + std::to_string(major(info.st_rdev)) + ":" +
                               std::to_string(minor(info.st_rdev));
    std::array<char, 512> subsystem{};
    const ssize_t length =
        ::readlink((device + "/subsystem").c_str(), subsystem.data(), subsystem.size() - 1);
    if (length <= 0 || !std::string_view(subsystem.data(), static_cast<std::size_t>(length))
                            .ends_with("/hidraw")) {
        return false;
    }
    std::ifstream uevent(device + "/device/uevent");
    for (std::string line; std::getline(uevent, line);) {
        unsigned bus = 0;
        unsigned vendor = 0;
        unsigned product = 0;
        if (std::sscanf(line.c_str(), "HID_ID=%x:%x:%x", &bus, &vendor, &product) == 3) {
            return vendor <= 0xFFFF && product <= 0xFFFF &&
                   tokendev::IsTokenIdentity(static_cast<std::uint16_t>(vendor),
                                             static_cast<std::uint16_t>(product));
        }
    }
    return false;
}

// Opens path read-only and keeps it only if it is the hidraw node of a 3689:8762 token.
UniqueFd OpenToken(const std::string& path) {
    UniqueFd node(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (node.get() < 0) {
        const int error = errno;
        std::string message = "hold: cannot open " + path + ": " + std::strerror(error);
        // The udev rule grants access to tokens only: for any other node it is no remedy.
        if ((error == EACCES || error == EPERM) && IsTokenNode(path)) {
            message += std::string("; ") + kUdevHint;
        }
        throw CliError(ExitCode::kNoToken, message, StatusNoDevice);
    }
    struct stat info {};
    hidraw_devinfo device{};
    if (::fstat(node.get(), &info) != 0 || !S_ISCHR(info.st_mode) ||
        ::ioctl(node.get(), HIDIOCGRAWINFO, &device) != 0) {
        throw CliError(ExitCode::kNoToken, "hold: " + path + " is no hidraw device node",
                       StatusNoDevice);
    }
    const auto vendor = static_cast<std::uint16_t>(device.vendor);
    const auto product = static_cast<std::uint16_t>(device.product);
    if (!tokendev::IsTokenIdentity(vendor, product)) {
        char identity[16];
        std::snprintf(identity, sizeof identity, "%04x:%04x", vendor, product);
        throw CliError(ExitCode::kNoToken,
                       "hold: " + path + " is a " + identity + " device, not a 3689:8762 token",
                       StatusNoDevice);
    }
    return node;
}

// Why the hold ended.
enum class End { kSignal, kGone };

// Waits on the node until it reports hang-up or an error, or a signal comes. The signals are
// held (blocked) outside ppoll, so one that comes between two waits is taken by the next one.
End HoldOpen(const UniqueFd& node) {
    // What came outside ppoll is raised again at the end, and tokenctl's handler notes it then.
    tokendev::process::SignalHold hold(tokendev::process::HeldSignal::kRaise);
    std::array<unsigned char, 4096> discard{};
    End end = End::kSignal;
    while (PendingSignal() == 0) {
        pollfd ready{node.get(), POLLIN, 0};
        const int n = ::ppoll(&ready, 1, nullptr, &hold.MaskBefore());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            end = End::kGone;
            break;
        }
        if ((ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            end = End::kGone;
            break;
        }
        if ((ready.revents & POLLIN) != 0) {
            const ssize_t got = ::read(node.get(), discard.data(), discard.size());
            if (got < 0 && errno != EAGAIN && errno != EINTR) {
                end = End::kGone;
                break;
            }
        }
    }
    return end;
}

int RunHold(const Context& context) {
    // A signal is the hold's normal end, also one that comes while it looks for its token.
    const StopPoints stops;
    std::string path;
    if (context.options.path) {
        path = *context.options.path;
        if (path.empty() || path.size() >= TOKENDEV_PATH_SIZE) {
            throw CliError(ExitCode::kUsage, "--path must hold 1 to " +
                                                 std::to_string(TOKENDEV_PATH_SIZE - 1) + " bytes");
        }
    } else {
        path = SelectDevice(context.options).path;
    }
    const UniqueFd node = OpenToken(path);
    std::cerr << "tokenctl: holding " << path
              << " open until the token goes away or a signal comes\n";
    const End end = HoldOpen(node);
    const int signal = TakePendingSignal();
    const std::string endedBy = end == End::kGone ? "the token went away" : SignalName(signal);
    context.Emit({{"ok", true}, {"path", path}, {"endedBy", endedBy}},
                 "held " + path + " until " + endedBy + "\n");
    return 0;
}

}  // namespace

void AddHoldCommand(CLI::App& app, Context& context, CommandTable& table) {
    auto* hold = app.add_subcommand(
        "hold",
        "Linux: keep the token's node open, sending nothing, until it goes or SIGTERM/SIGINT: "
        "spares other programs usbhid's 50 ms per open");
    table.Add(hold, [&context] { return RunHold(context); });
}

}  // namespace tokenctl
