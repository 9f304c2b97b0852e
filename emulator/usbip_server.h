// SPDX-License-Identifier: MIT
// The token as a USB/IP server over TCP, as usbipd exports a real device: a client lists it
// (usbip list -r HOST), imports it (usbip attach -r HOST -b 1-1) and its kernel's vhci_hcd then
// drives the device through the connection. One client at a time: while a client holds the
// token, the list leaves it out and a second import is refused as busy, as usbipd does. How it
// keeps one client from holding up another is in usbip_loop.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "usbip_device.h"
#include "usbip_export.h"
#include "usbip_loop.h"

namespace tokendev::emulator {

inline constexpr std::uint16_t kUsbipPort = 3240;
// The bus id the token is exported under.
inline constexpr const char* kTokenBusId = "1-1";

struct ListenAddress {
    std::string host;  // a numeric address or a host name; IPv6 without the brackets
    std::uint16_t port = kUsbipPort;
};
// "ADDRESS[:PORT]", with an IPv6 address in brackets ("[::1]:3240"); nullopt for anything else.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// The record a client sees for device: its descriptors' identity under kTokenBusId.
usbip::DeviceRecord TokenRecord(const UsbTokenDevice& device);

class UsbipServer {
  public:
    // A new device for each import, in the state of a freshly plugged-in one.
    using DeviceFactory = UsbipLoop::DeviceFactory;

    // Binds and listens; nullopt with a message in error.
    static std::optional<UsbipServer> Listen(const ListenAddress& address, std::string& error);
    UsbipServer(UsbipServer&& other) noexcept = default;
    UsbipServer& operator=(UsbipServer&&) = delete;

    // The port it listens on (the one chosen by the system when asked for port 0) and
    // "ADDRESS:PORT" for messages.
    std::uint16_t port() const { return port_; }
    const std::string& name() const { return name_; }

    // Serves clients until stopFd becomes readable (true) or the listening socket fails (false,
    // with a message in error). A client that is attached when it stops loses the device, as if
    // the token had been pulled. Events (imports, releases, refusals, dropped clients) go to log
    // when it is set.
    bool Serve(const DeviceFactory& makeDevice, int stopFd, std::string& error,
               const std::function<void(const std::string&)>& log = {},
               const ServerLimits& limits = {});

  private:
    UsbipServer(UniqueFd fd, std::uint16_t port, std::string name)
        : fd_(std::move(fd)), port_(port), name_(std::move(name)) {}

    UniqueFd fd_;
    std::uint16_t port_;
    std::string name_;
};

}  // namespace tokendev::emulator
