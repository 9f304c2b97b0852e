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
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include "../exit_codes.h"
#include "../interruption.h"
#include "../token_selection.h"
#include "commands.h"

namespace tokenctl {
namespace {

constexpr std::uint16_t kTokenVendor = 0x3689;
constexpr std::uint16_t kTokenProduct = 0x8762;

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Opens path read-only and keeps it only if it is the hidraw node of a 3689:8762 token.
Descriptor OpenToken(const std::string& path) {
    Descriptor node(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (node.get() < 0) {
        const int error = errno;
        std::string message = "hold: cannot open " + path + ": " + std::strerror(error);
        if ((error == EACCES || error == EPERM) && path.rfind("/dev/", 0) == 0) {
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
    if (vendor != kTokenVendor || product != kTokenProduct) {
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
// blocked outside ppoll, so one that comes between two waits is taken by the next one.
End HoldOpen(const Descriptor& node) {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    sigset_t waiting = before;
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGHUP);
    std::array<unsigned char, 4096> discard{};
    End end = End::kSignal;
    while (PendingSignal() == 0) {
        pollfd ready{node.get(), POLLIN, 0};
        const int n = ::ppoll(&ready, 1, nullptr, &waiting);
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
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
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
    const Descriptor node = OpenToken(path);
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
    table.Add(hold, [&context] { return RunHold(context); }, {.awaitsAnswers = false});
}

}  // namespace tokenctl
