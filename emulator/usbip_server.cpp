// SPDX-License-Identifier: MIT
#include "usbip_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "usbip_wire.h"

namespace tokendev::emulator {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A client has this long to send its request after connecting; the usbip tools send it at once.
constexpr auto kRequestTimeout = 10s;
// Connections waiting for their request at once; more are closed at once.
constexpr std::size_t kMaxWaiting = 16;
// A client that stops reading its replies for this long is dropped rather than stall the server.
constexpr int kSendTimeoutSeconds = 10;
// A client machine that vanished (no FIN, no RST) is noticed after about idle + count * interval,
// so that the token does not stay busy forever.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 3;

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

std::string AddressText(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = "?";
    char service[NI_MAXSERV] = "?";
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

// A client waiting to be answered: it has sent part of its request or none yet.
struct Waiting {
    UniqueFd fd;
    std::string peer;
    Clock::time_point deadline;
    std::vector<std::uint8_t> received;
};

// The client that has imported the token, and the device it drives.
struct Attached {
    UniqueFd fd;
    std::string peer;
    std::unique_ptr<UsbTokenDevice> device;
    usbip::RequestDecoder decoder;
};

// The bytes still missing from the request that has begun in received.
std::size_t Missing(const std::vector<std::uint8_t>& received) {
    if (received.size() < usbip::kOpHeaderSize)
        return usbip::kOpHeaderSize - received.size();
    const auto header = usbip::DecodeOpHeader(std::span(received).first<usbip::kOpHeaderSize>());
    if (header.code == usbip::kOpReqImport)
        return usbip::kImportRequestSize - received.size();
    return 0;
}

bool SendAll(int fd, std::span<const std::uint8_t> bytes) {
    return usbip::WriteAll(fd, bytes);
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
    ListenAddress address;
    std::string_view portText;
    if (text.starts_with("[")) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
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
    usbip::DeviceRecord record =
        usbip::DescribeDevice(device.DeviceDescriptor(), device.ConfigurationDescriptor())
            .value_or(usbip::DeviceRecord{});
    record.path = std::string("/token-emulator/") + kTokenBusId;
    record.busid = kTokenBusId;
    record.busnum = 1;
    record.devnum = 2;
    record.speed = 2;  // full speed
    // What a configured device reports: the token has one configuration, number 1.
    record.configurationValue = 1;
    return record;
}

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
    std::string lastError = "no address";
    for (const addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
        UniqueFd fd(::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC,
                             candidate->ai_protocol));
        if (fd.get() < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        // A restarted server takes its port back while old connections are in TIME_WAIT.
        SetOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
        if (candidate->ai_family == AF_INET6)
            SetOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
        if (::bind(fd.get(), candidate->ai_addr, candidate->ai_addrlen) != 0 ||
            ::listen(fd.get(), SOMAXCONN) != 0) {
            lastError = std::strerror(errno);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        const std::uint16_t port =
            bound.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        std::string name = AddressText(reinterpret_cast<const sockaddr*>(&bound), length);
        freeaddrinfo(found);
        return UsbipServer(fd.release(), port, std::move(name));
    }
    freeaddrinfo(found);
    error = "cannot listen on " + address.host + ":" + service + ": " + lastError;
    return std::nullopt;
}

UsbipServer::UsbipServer(UsbipServer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), name_(std::move(other.name_)) {}

UsbipServer::~UsbipServer() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool UsbipServer::Serve(const DeviceFactory& makeDevice, int stopFd, std::string& error,
                        const std::function<void(const std::string&)>& log) {
    const auto note = [&](const std::string& text) {
        if (log)
            log(text);
    };
    const usbip::DeviceRecord record = TokenRecord(*makeDevice());
    std::vector<Waiting> waiting;
    std::optional<Attached> attached;

    const auto release = [&](const std::string& why) {
        note(attached->peer + " " + why);
        attached.reset();
    };

    // Answers a waiting client whose request is complete; true when the connection goes on as
    // the attached one.
    const auto answer = [&](Waiting& client) -> bool {
        const auto header =
            usbip::DecodeOpHeader(std::span(client.received).first<usbip::kOpHeaderSize>());
        if (header.code == usbip::kOpReqDevlist) {
            // The device is listed only while nobody holds it, as usbipd lists only devices
            // that can be imported.
            std::vector<usbip::DeviceRecord> devices;
            if (!attached)
                devices.push_back(record);
            SendAll(client.fd.get(), usbip::EncodeDevlistReply(devices));
            return false;
        }
        const std::string busid = usbip::DecodeBusId(
            std::span(client.received).subspan(usbip::kOpHeaderSize).first<usbip::kBusIdSize>());
        std::uint32_t status = usbip::kStatusOk;
        if (busid != record.busid) {
            status = usbip::kStatusNoDevice;
            note(client.peer + " asked for bus id " + busid + ", which is not here");
        } else if (attached) {
            status = usbip::kStatusDeviceBusy;
            note(client.peer + " was refused: " + attached->peer + " holds the token");
        }
        if (status != usbip::kStatusOk) {
            SendAll(client.fd.get(), usbip::EncodeImportReply(status, record));
            return false;
        }
        const int fd = client.fd.get();
        // One control transfer is a few small segments each way: send each at once.
        SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
        SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
        SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
        SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
        timeval sendTimeout{kSendTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        // Replies are written whole; reads take what has arrived.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (!SendAll(fd, usbip::EncodeImportReply(usbip::kStatusOk, record)))
            return false;
        attached.emplace(Attached{std::move(client.fd), client.peer, makeDevice(), {}});
        note(attached->peer + " imported the token");
        return true;
    };

    for (;;) {
        std::vector<pollfd> fds = {{stopFd, POLLIN, 0}, {fd_, POLLIN, 0}};
        if (attached)
            fds.push_back({attached->fd.get(), POLLIN, 0});
        const std::size_t firstWaiting = fds.size();
        auto timeout = -1;
        const auto now = Clock::now();
        for (const Waiting& client : waiting) {
            fds.push_back({client.fd.get(), POLLIN, 0});
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(client.deadline - now);
            const int ms = static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (fds[0].revents & POLLIN)
            return true;  // the attached client, if any, loses the device as the socket closes

        if (attached && (fds[2].revents & (POLLIN | POLLERR | POLLHUP))) {
            std::array<std::uint8_t, 4096> buffer;
            const ssize_t got =
                ::recv(attached->fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got == 0) {
                release("released the token");
            } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
                release(std::string("lost the token: ") + std::strerror(errno));
            } else if (got > 0) {
                attached->decoder.Feed(std::span(buffer.data(), static_cast<std::size_t>(got)));
                for (;;) {
                    usbip::Request request;
                    const auto result = attached->decoder.Next(request);
                    if (result == usbip::RequestDecoder::Result::kNeedMore)
                        break;
                    if (result == usbip::RequestDecoder::Result::kMalformed) {
                        release("sent a request this device does not understand; dropped");
                        break;
                    }
                    const auto reply = attached->device->Handle(request);
                    if (!reply.empty() && !SendAll(attached->fd.get(), reply)) {
                        release(std::string("lost the token: ") + std::strerror(errno));
                        break;
                    }
                }
            }
        }

        // Waiting clients, newest last; one that is answered or fails leaves the list.
        std::vector<Waiting> still;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Waiting& client = waiting[i];
            const short events = fds[firstWaiting + i].revents;
            bool done = false;
            if (events & (POLLIN | POLLERR | POLLHUP)) {
                std::array<std::uint8_t, usbip::kImportRequestSize> buffer;
                const std::size_t want = Missing(client.received);
                const ssize_t got = ::recv(client.fd.get(), buffer.data(), want, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    done = true;
                } else if (got > 0) {
                    client.received.insert(client.received.end(), buffer.begin(),
                                           buffer.begin() + got);
                    if (client.received.size() >= usbip::kOpHeaderSize) {
                        const auto header = usbip::DecodeOpHeader(
                            std::span(client.received).first<usbip::kOpHeaderSize>());
                        const bool known = header.code == usbip::kOpReqDevlist ||
                                           header.code == usbip::kOpReqImport;
                        // usbipd closes the connection on another version or request.
                        if (header.version != usbip::kProtocolVersion || !known) {
                            note(client.peer + " sent no request of this protocol version");
                            done = true;
                        } else if (Missing(client.received) == 0) {
                            answer(client);
                            done = true;
                        }
                    }
                }
            } else if (Clock::now() >= client.deadline) {
                done = true;
            }
            if (!done)
                still.push_back(std::move(client));
        }
        waiting = std::move(still);

        if (fds[1].revents & POLLIN) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            UniqueFd fd(::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                                  SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (fd.get() >= 0 && waiting.size() < kMaxWaiting) {
                waiting.push_back({std::move(fd),
                                   AddressText(reinterpret_cast<sockaddr*>(&peer), length),
                                   Clock::now() + kRequestTimeout,
                                   {}});
            }
        }
    }
}

}  // namespace tokendev::emulator
