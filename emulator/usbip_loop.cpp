// SPDX-License-Identifier: MIT
#include "usbip_loop.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "log_text.h"

namespace tokendev::emulator {
namespace {

using Clock = std::chrono::steady_clock;
using End = UsbipConnection::End;
using namespace std::chrono_literals;

// URB requests one connection is served per round, and connections taken from the listening
// socket per round: enough to keep up with any real client, few enough that a round stays short
// and a stop signal is seen at once whatever the peers send.
constexpr std::size_t kRequestsPerRound = 64;
constexpr std::size_t kAcceptsPerRound = 64;
// With no descriptor left for a new connection (EMFILE), the listening socket rests this long
// rather than wake the loop again at once.
constexpr auto kAcceptRest = 100ms;
// A client machine that vanished (no FIN, no RST) is noticed after about idle + count * interval,
// so that the token does not stay busy forever.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 3;

// Socket tuning; a failure leaves the defaults, which work, only less well.
void SetOption(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

// The numeric host and port of a peer; a host name would cost a lookup and be the peer's text.
std::pair<std::string, std::string> PeerAddress(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = "?";
    char service[NI_MAXSERV] = "?";
    getnameinfo(address, length, host, sizeof host, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
    if (address->sa_family == AF_INET6)
        return {std::string("[") + host + "]", service};
    return {host, service};
}

bool Waiting(const UsbipConnection& connection) {
    return connection.stage() == UsbipConnection::Stage::kRequest;
}

}  // namespace

UsbipLoop::UsbipLoop(int stopFd, ServerLimits limits, Log log)
    : stopFd_(stopFd), limits_(limits), log_(std::move(log)) {}

void UsbipLoop::Listen(int listenFd, DeviceFactory makeDevice, usbip::DeviceRecord record) {
    listenFd_ = listenFd;
    makeDevice_ = std::move(makeDevice);
    record_ = std::move(record);
}

bool UsbipLoop::Attach(int fd, std::string peer, UsbTokenDevice& device, std::string& error) {
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (own.get() < 0) {
        error = std::string("usbip: ") + std::strerror(errno);
        return false;
    }
    UsbipConnection connection(std::move(own), std::move(peer), limits_.connection, &device);
    if (!connection.ok()) {
        error = std::string("usbip: ") + std::strerror(connection.error());
        return false;
    }
    clients_.push_back({std::move(connection), {}, false, true, false});
    return true;
}

void UsbipLoop::Note(const std::string& text) const {
    if (log_)
        log_(text);
}

UsbipLoop::Outcome UsbipLoop::Run(std::string& error) {
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = Clock::now();
        fds.clear();
        fds.push_back({stopFd_, POLLIN, 0});
        const bool accepting = listenFd_ >= 0 && now >= acceptAgain_;
        fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
        int timeout = -1;
        const auto wakeIn = [&](Clock::time_point at) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
            const int ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        if (listenFd_ >= 0 && !accepting)
            wakeIn(acceptAgain_);
        for (const Client& client : clients_) {
            fds.push_back({client.connection.fd(), client.connection.events(), 0});
            if (client.connection.backlog())
                timeout = 0;
            else if (!client.holder && !client.stream)
                wakeIn(client.connection.opened() + limits_.handshakeDeadline);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("poll: ") + std::strerror(errno);
            return Outcome::kFailed;
        }
        // The stop comes first: whatever the peers have sent waits for no one now.
        if (fds[0].revents & POLLIN)
            return Outcome::kStopped;

        const auto served = Clock::now();
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            Client& client = clients_[i];
            if (client.dropped)
                continue;
            client.connection.Serve(fds[2 + i].revents, kRequestsPerRound);
            if (client.connection.request())
                AnswerRequest(client);
            else if (!client.holder && !client.stream &&
                     served >= client.connection.opened() + limits_.handshakeDeadline)
                client.dropped = true;  // it never finished its request, or never took the reply
        }
        if (!Sweep())
            return Outcome::kStreamEnded;
        if (fds[1].revents & (POLLERR | POLLNVAL)) {
            error = "the listening socket failed";
            return Outcome::kFailed;
        }
        if (fds[1].revents & POLLIN)
            Accept();
    }
}

void UsbipLoop::Accept() {
    for (std::size_t round = 0; round < kAcceptsPerRound; ++round) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        UniqueFd fd(::accept4(listenFd_, reinterpret_cast<sockaddr*>(&address), &length,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.get() < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptAgain_ = Clock::now() + kAcceptRest;
            return;  // EAGAIN: none left; a connection that failed on its way in is gone
        }
        auto [host, port] = PeerAddress(reinterpret_cast<const sockaddr*>(&address), length);
        UsbipConnection connection(std::move(fd), host + ":" + port, limits_.connection);
        if (!connection.ok())
            continue;
        Client client{std::move(connection), std::move(host), false, false, false};
        // Its request may be there already: then it needs no place to wait in.
        client.connection.Serve(POLLIN, kRequestsPerRound);
        if (client.connection.request())
            AnswerRequest(client);
        if (client.connection.end() != End::kOpen && !client.holder)
            continue;
        if (Waiting(client.connection))
            MakeRoom(client.host);
        clients_.push_back(std::move(client));
        // A client that imported and already sent URBs is served in the next round.
    }
}

void UsbipLoop::MakeRoom(const std::string& host) {
    std::size_t waiting = 0;
    std::size_t waitingFromHost = 0;
    Client* oldest = nullptr;
    Client* oldestFromHost = nullptr;
    for (Client& client : clients_) {
        if (client.dropped || !Waiting(client.connection))
            continue;
        ++waiting;
        oldest = oldest ? oldest : &client;
        if (client.host == host) {
            ++waitingFromHost;
            oldestFromHost = oldestFromHost ? oldestFromHost : &client;
        }
    }
    const auto idle = [&](const Client* client) {
        return Clock::now() - client->connection.opened() >= limits_.idleAfter;
    };
    if (waiting >= limits_.waitingAtMost)
        oldest->dropped = true;
    else if (waitingFromHost >= limits_.waitingPerPeer && idle(oldestFromHost))
        oldestFromHost->dropped = true;
    else if (waiting >= limits_.waiting && idle(oldest))
        oldest->dropped = true;
}

void UsbipLoop::AnswerRequest(Client& client) {
    UsbipConnection& connection = client.connection;
    const OpRequest request = *connection.request();
    const std::string& peer = connection.peer();
    if (request.code == usbip::kOpReqDevlist) {
        // The device is listed only while nobody holds it, as usbipd lists only devices that
        // can be imported.
        std::vector<usbip::DeviceRecord> devices;
        if (!held_)
            devices.push_back(record_);
        connection.Answer(usbip::EncodeDevlistReply(devices), nullptr);
        return;
    }
    std::uint32_t status = usbip::kStatusOk;
    if (request.busid != record_.busid) {
        status = usbip::kStatusNoDevice;
        Note(peer + " asked for bus id \"" + EscapedForLog(request.busid) +
             "\", which is not here");
    } else if (held_) {
        status = usbip::kStatusDeviceBusy;
        const auto holder = std::find_if(clients_.begin(), clients_.end(),
                                         [](const Client& other) { return other.holder; });
        Note(peer + " was refused: " +
             (holder != clients_.end() ? holder->connection.peer() : std::string("a client")) +
             " holds the token");
    }
    if (status != usbip::kStatusOk) {
        connection.Answer(usbip::EncodeImportReply(status, record_), nullptr);
        return;
    }
    const int fd = connection.fd();
    // One control transfer is a few small segments each way: send each at once.
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
    held_ = makeDevice_();
    client.holder = true;
    connection.Answer(usbip::EncodeImportReply(usbip::kStatusOk, record_), held_.get());
    if (connection.end() == End::kOpen)
        Note(peer + " imported the token");
}

bool UsbipLoop::Sweep() {
    bool streamGoes = true;
    std::erase_if(clients_, [&](Client& client) {
        const End end = client.connection.end();
        if (end == End::kOpen && !client.dropped)
            return false;
        if (client.stream) {
            streamEnd_ = end;
            streamError_ = client.connection.error();
            streamGoes = false;
        }
        if (!client.holder)
            return true;
        const std::string& peer = client.connection.peer();
        switch (end) {
            case End::kClosed:
                Note(peer + " released the token");
                break;
            case End::kFailed:
                Note(peer + " lost the token: " + std::strerror(client.connection.error()));
                break;
            case End::kTruncated:
                Note(peer + " lost the token: the connection ended in the middle of a request");
                break;
            case End::kMalformed:
                Note(peer + " sent a request this device does not understand; dropped");
                break;
            case End::kQueueFull:
                Note(peer + " does not read the replies of the token; dropped");
                break;
            case End::kTooManyPending:
                Note(peer + " left more than " +
                     std::to_string(limits_.connection.pendingTransfers) +
                     " transfers pending; dropped");
                break;
            default:
                Note(peer + " released the token");
                break;
        }
        // The device goes with its client, and so does the memory of its pending transfers.
        held_.reset();
        return true;
    });
    return streamGoes;
}

ConnectionEnd Serve(UsbTokenDevice& device, int fd, int stopFd, std::string& error) {
    UsbipLoop loop(stopFd, ServerLimits{});
    if (!loop.Attach(fd, "vhci_hcd", device, error))
        return ConnectionEnd::kFailed;
    switch (loop.Run(error)) {
        case UsbipLoop::Outcome::kStopped:
            return ConnectionEnd::kStopped;
        case UsbipLoop::Outcome::kFailed:
            return ConnectionEnd::kFailed;
        case UsbipLoop::Outcome::kStreamEnded:
            break;
    }
    switch (loop.streamEnd()) {
        case End::kFailed:
            // The kernel shuts its end when the port is detached, maybe while a reply is on its
            // way.
            if (loop.streamError() == ECONNRESET || loop.streamError() == EPIPE)
                return ConnectionEnd::kClosed;
            error = std::string("usbip: ") + std::strerror(loop.streamError());
            return ConnectionEnd::kFailed;
        case End::kMalformed:
            error = "usbip: a request this device does not understand";
            return ConnectionEnd::kFailed;
        case End::kTruncated:
            error = "usbip: the connection ended in the middle of a request";
            return ConnectionEnd::kFailed;
        case End::kQueueFull:
            error = "usbip: the host does not read the device's replies";
            return ConnectionEnd::kFailed;
        case End::kTooManyPending:
            error = "usbip: the host left more than " +
                    std::to_string(ServerLimits{}.connection.pendingTransfers) +
                    " transfers pending";
            return ConnectionEnd::kFailed;
        default:
            return ConnectionEnd::kClosed;
    }
}

}  // namespace tokendev::emulator
