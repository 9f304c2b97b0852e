// SPDX-License-Identifier: MIT
#include "usbip_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tokendev::emulator {
namespace {

// "ADDRESS:PORT" of a bound address, for messages.
std::string AddressText(const sockaddr* address, socklen_t length) {
    // Both buffers start as "?" so the message still reads "?:?" for any part getnameinfo does not
    // fill in.
    char host[NI_MAXHOST] = "?";
    char service[NI_MAXSERV] = "?";
    // NI_NUMERICHOST and NI_NUMERICSERV ask for digits only, so building a message never waits on
    // a name lookup.
    getnameinfo(address, length, host, sizeof host, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
    std::string text;
    if (address->sa_family == AF_INET6)
        text.append("[").append(host).append("]");
    else
        text.append(host);
    return text.append(":").append(service);
}

void SetOption(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

// Worked cases: "[::1]:3240" gives host "::1" and port 3240, "localhost" keeps port kUsbipPort,
// and "::1" or "host:" give nullopt.
std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
    ListenAddress address;
    std::string_view portText;
    // In the bracketed form the host is what lies between the brackets; "[::1]" alone keeps the
    // default port, while "[::1]x" and "[::1]:" are refused.
    if (text.starts_with("[")) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // For "[]" this gives an empty host, which is refused below.
        address.host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(":"))
                return std::nullopt;
            portText = rest.substr(1);
            if (portText.empty())
                return std::nullopt;
        }
    } else {
        // rfind takes the last colon; when the first colon is a different one there are several,
        // as in a bare IPv6 address, and the text is refused.
        const auto colon = text.rfind(':');
        if (colon != std::string_view::npos) {
            if (text.find(':') != colon)  // an IPv6 address needs its brackets
                return std::nullopt;
            portText = text.substr(colon + 1);
            if (portText.empty())
                return std::nullopt;
            text = text.substr(0, colon);
        }
        address.host = std::string(text);
    }
    if (address.host.empty())
        return std::nullopt;
    if (!portText.empty()) {
        // Five digits at most keeps stoi from overflowing and refuses signs and spaces; "99999"
        // gets past this check and is refused by the next one, while "0" is accepted and lets the
        // system choose the port.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const int port = std::stoi(std::string(portText));
        if (port > 65535)
            return std::nullopt;
        address.port = static_cast<std::uint16_t>(port);
    }
    return address;
}

usbip::DeviceRecord TokenRecord(const UsbTokenDevice& device) {
    // When DescribeDevice gives nullopt, a default record is used and only the fields set below
    // are filled in.
    usbip::DeviceRecord record =
        usbip::DescribeDevice(device.DeviceDescriptor(), device.ConfigurationDescriptor())
            .value_or(usbip::DeviceRecord{});
    // With kTokenBusId "1-1" the path is "/token-emulator/1-1".
    record.path = std::string("/token-emulator/") + kTokenBusId;
    record.busid = kTokenBusId;
    record.busnum = 1;
    record.devnum = 2;
    record.speed = 2;  // full speed
    // What a configured device reports: the token has one configuration, number 1.
    record.configurationValue = 1;
    return record;
}

// Tries each address getaddrinfo returns, in its order, and keeps the first one that both binds
// and listens. AI_NUMERICSERV fits because the service is the port written as digits.
std::optional<UsbipServer> UsbipServer::Listen(const ListenAddress& address, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(address.port);
    if (const int failure = getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found)) {
        error = "cannot listen on " + address.host + ": " + gai_strerror(failure);
        return std::nullopt;
    }
    // Only the last candidate's failure is kept for the message.
    std::string lastError = "no address";
    for (const addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
        // SOCK_NONBLOCK is required here because UsbipLoop::Listen takes a non-blocking listening
        // socket.
        UniqueFd fd(::socket(candidate->ai_family,
                             candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             candidate->ai_protocol));
        if (fd.get() < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        // A restarted server takes its port back while old connections are in TIME_WAIT.
        SetOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
        // With IPV6_V6ONLY an IPv6 socket takes only IPv6 clients and does not also claim the IPv4
        // side of the port.
        if (candidate->ai_family == AF_INET6)
            SetOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
        if (::bind(fd.get(), candidate->ai_addr, candidate->ai_addrlen) != 0 ||
            ::listen(fd.get(), SOMAXCONN) != 0) {
            lastError = std::strerror(errno);
            continue;
        }
        // The bound address is read back so that a request for port 0 reports the port the system
        // chose, in both port() and name.
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        const std::uint16_t port =
            bound.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        std::string name = AddressText(reinterpret_cast<const sockaddr*>(&bound), length);
        // found is freed both here, on success, and after the loop, when every candidate has
        // failed.
        freeaddrinfo(found);
        return UsbipServer(std::move(fd), port, std::move(name));
    }
    freeaddrinfo(found);
    error = "cannot listen on " + address.host + ":" + service + ": " + lastError;
    return std::nullopt;
}

bool UsbipServer::Serve(const DeviceFactory& makeDevice, int stopFd, std::string& error,
                        const std::function<void(const std::string&)>& log,
                        const ServerLimits& limits) {
    UsbipLoop loop(stopFd, limits, log);
    // The device made here serves only to describe the record; it is destroyed at the end of this
    // statement, and every import later gets a fresh device from makeDevice.
    loop.Listen(fd_.get(), makeDevice, TokenRecord(*makeDevice()));
    // A client that is attached when it stops loses the device as its socket closes.
    return loop.Run(error) == UsbipLoop::Outcome::kStopped;
}

}  // namespace tokendev::emulator
