// SPDX-License-Identifier: MIT
#include "usbip_vhci.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace tokendev::emulator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFullSpeed = 2;              // enum usb_device_speed's USB_SPEED_FULL
constexpr const char* kFreeState = "004";  // VDEV_ST_NULL
// Removal takes about 0.6 s; this only bounds a controller that never finishes.
constexpr auto kDetachTimeout = 10s;
constexpr auto kPollInterval = 10ms;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes text to a sysfs attribute in one write; 0 or the errno of the failure.
int WriteAttribute(const fs::path& path, const std::string& text) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno;
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    return written == static_cast<ssize_t>(text.size()) ? 0 : (written < 0 ? errno : EIO);
}

// The usbN folder of the controller's USB 2 root hub, where its devices appear as N-(port+1).
fs::path HighSpeedHub(const fs::path& directory) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("usb") && ReadText(entry.path() / "speed").starts_with("480"))
            return entry.path();
    }
    return {};
}

bool PortFree(const fs::path& directory, int port) {
    for (const int free : FreeHighSpeedPorts(ReadText(directory / "status"))) {
        if (free == port)
            return true;
    }
    return false;
}

}  // namespace

std::vector<int> FreeHighSpeedPorts(std::string_view status) {
    std::vector<int> ports;
    std::istringstream lines{std::string(status)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string first, second, third;
        if (!(fields >> first >> second))
            continue;
        std::string port, state;
        if (first == "hs") {
            if (!(fields >> third))
                continue;
            port = second;
            state = third;
        } else if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos) {
            port = first;  // before the hub column: "prt sta spd ..."
            state = second;
        } else {
            continue;  // the heading, or a USB 3 port
        }
        if (state == kFreeState && port.find_first_not_of("0123456789") == std::string::npos &&
            port.size() <= 5)
            ports.push_back(std::stoi(port));
    }
    return ports;
}

std::optional<VhciAttachment> VhciAttachment::Attach(const std::string& vhciDirectory,
                                                     std::string& error) {
    const fs::path directory = vhciDirectory;
    std::error_code missing;
    if (!fs::exists(directory / "attach", missing)) {
        error = "no USB/IP host controller here (" + vhciDirectory +
                " is missing): load the vhci-hcd module (modprobe vhci-hcd)";
        return std::nullopt;
    }
    // Another program may take a port between reading the status and attaching (the kernel then
    // says EBUSY): read again and take the next one.
    for (int round = 0; round < 16; ++round) {
        const auto ports = FreeHighSpeedPorts(ReadText(directory / "status"));
        if (ports.empty()) {
            error = "every USB 2 port of " + vhciDirectory + " is in use";
            return std::nullopt;
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            error = std::string("socketpair: ") + std::strerror(errno);
            return std::nullopt;
        }
        UniqueFd ours(pair[0]);
        UniqueFd kernels(pair[1]);
        const int port = ports.front();
        // devid (bus << 16 | device number) only names the device in the status file.
        const unsigned devid = (1u << 16) | static_cast<unsigned>(port + 2);
        const std::string request = std::to_string(port) + " " + std::to_string(kernels.get()) +
                                    " " + std::to_string(devid) + " " + std::to_string(kFullSpeed);
        const int failure = WriteAttribute(directory / "attach", request);
        kernels = UniqueFd(-1);  // the kernel holds its own reference now
        if (failure == 0)
            return VhciAttachment(vhciDirectory, port, std::move(ours));
        if (failure == EBUSY)
            continue;
        if (failure == EACCES || failure == EPERM) {
            error = "attaching a USB/IP device needs root: cannot write " + vhciDirectory +
                    "/attach: " + std::strerror(failure);
        } else {
            error = "cannot attach to port " + std::to_string(port) + " of " + vhciDirectory +
                    ": " + std::strerror(failure);
        }
        return std::nullopt;
    }
    error = "no port of " + vhciDirectory + " stayed free long enough to attach";
    return std::nullopt;
}

VhciAttachment::~VhciAttachment() {
    // The descriptor closes after the detach has finished.
    if (fd_.get() >= 0)
        Detach();
}

void VhciAttachment::Detach() {
    const fs::path directory = directory_;
    const fs::path hub = HighSpeedHub(directory);
    // The kernel may have dropped the port already (detached from outside); then this fails.
    WriteAttribute(directory / "detach", std::to_string(port_));
    const fs::path device =
        hub.empty() ? fs::path{}
                    : hub / (hub.filename().string().substr(3) + "-" + std::to_string(port_ + 1));
    const auto deadline = std::chrono::steady_clock::now() + kDetachTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        if (PortFree(directory, port_) && (device.empty() || !fs::exists(device, error)))
            return;
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace tokendev::emulator
