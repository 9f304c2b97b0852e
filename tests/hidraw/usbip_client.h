// SPDX-License-Identifier: MIT
// A USB/IP client over loopback TCP, as the usbip tools and a client's vhci_hcd drive usbipd: the
// device list, the import, then URBs on the same connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "token_model.h"
#include "usbip_export.h"
#include "usbip_host.h"
#include "usbip_wire.h"

namespace tokendev::emulator {

using Bytes = std::vector<std::uint8_t>;

struct ClientOptions {
    // The loopback address it connects from (127.0.0.0/8 is all loopback), so that tests can
    // play several peers; nullptr: the system's choice.
    const char* source = nullptr;
    int receiveBuffer = 0;  // SO_RCVBUF, when not 0
    int timeoutMs = 5000;   // how long each wait for the server lasts
};

// One TCP connection of a client to a server on 127.0.0.1.
class Client {
  public:
    explicit Client(std::uint16_t port, ClientOptions options = {})
        : timeoutMs_(options.timeoutMs) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (options.receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                       sizeof options.receiveBuffer);
        if (options.source) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            inet_pton(AF_INET, options.source, &source.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
                return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { Close(); }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool Send(std::span<const std::uint8_t> bytes) { return usbip::WriteAll(fd_, bytes); }
    // Exactly count bytes, or nullopt when the server closes first or nothing comes in time.
    std::optional<Bytes> Receive(std::size_t count) {
        Bytes bytes(count);
        std::size_t got = 0;
        while (got < count) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, timeoutMs_) <= 0)
                return std::nullopt;
            const ssize_t n = ::recv(fd_, bytes.data() + got, count - got, 0);
            if (n <= 0)
                return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }
    // True when the server has closed the connection (in time) with nothing more to read.
    bool ClosedByServer() {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs_) <= 0)
            return false;
        std::uint8_t byte = 0;
        // A close with our request unread arrives as a reset.
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // True when the server has closed the connection by now (without waiting).
    bool Gone() {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, 0) <= 0)
            return false;
        std::uint8_t byte = 0;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN);
    }

    // The device list: nullopt when the reply is not a whole one.
    std::optional<std::vector<usbip::DeviceRecord>> List() {
        if (!Send(usbip::EncodeDevlistRequest()))
            return std::nullopt;
        return ListReply();
    }
    // The reply to a list request sent before.
    std::optional<std::vector<usbip::DeviceRecord>> ListReply() {
        Bytes reply;
        std::uint8_t chunk[512];
        for (;;) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, timeoutMs_) <= 0)
                return std::nullopt;
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0)
                return std::nullopt;
            if (n == 0)
                break;  // the server closes after the list
            reply.insert(reply.end(), chunk, chunk + n);
        }
        return usbip::DecodeDevlistReply(reply);
    }
    // The import's status, and the record when it succeeded.
    std::optional<std::pair<std::uint32_t, usbip::DeviceRecord>> Import(const std::string& busid) {
        if (!Send(usbip::EncodeImportRequest(busid)))
            return std::nullopt;
        const auto header = Receive(usbip::kOpHeaderSize);
        if (!header)
            return std::nullopt;
        const auto op = usbip::DecodeOpHeader(std::span(*header).first<usbip::kOpHeaderSize>());
        if (op.version != usbip::kProtocolVersion || op.code != usbip::kOpRepImport)
            return std::nullopt;
        if (op.status != usbip::kStatusOk)
            return std::pair{op.status, usbip::DeviceRecord{}};
        const auto record = Receive(usbip::kDeviceRecordSize);
        if (!record)
            return std::nullopt;
        return std::pair{op.status, usbip::DecodeDeviceRecord(
                                        std::span(*record).first<usbip::kDeviceRecordSize>())};
    }

    // One control transfer as vhci_hcd submits it; its RET_SUBMIT status and IN data.
    std::optional<std::pair<std::int32_t, Bytes>> Control(std::uint8_t requestType,
                                                          std::uint8_t request, std::uint16_t value,
                                                          std::uint16_t length, Bytes out = {},
                                                          std::size_t piece = 0) {
        usbip::Submit submit;
        submit.seqnum = ++seqnum_;
        submit.devid = 1u << 16 | 2;
        submit.direction = (requestType & 0x80) ? usbip::kDirIn : usbip::kDirOut;
        submit.transferLength = length;
        submit.setup = {
            .requestType = requestType, .request = request, .value = value, .length = length};
        const auto header = usbip::EncodeCmdSubmit(submit);
        Bytes bytes(header.begin(), header.end());
        bytes.insert(bytes.end(), out.begin(), out.end());
        // In pieces of piece bytes, each its own segment, as a slow network may deliver them.
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n =
                piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
            if (!Send(std::span(bytes).subspan(at, n)))
                return std::nullopt;
            at += n;
            if (piece != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto head = Receive(usbip::kHeaderSize);
        if (!head)
            return std::nullopt;
        const auto ret = usbip::DecodeReturn(std::span(*head).first<usbip::kHeaderSize>());
        if (!ret || ret->command != usbip::kRetSubmit || ret->seqnum != submit.seqnum)
            return std::nullopt;
        Bytes data;
        if (submit.direction == usbip::kDirIn && ret->actualLength > 0) {
            const auto in = Receive(ret->actualLength);
            if (!in)
                return std::nullopt;
            data = *in;
        }
        return std::pair{ret->status, data};
    }
    // A command report: code, page selector or high address, low address, value, password.
    static Bytes Command(std::uint8_t code, std::uint8_t high = 0, std::uint8_t low = 0,
                         std::uint8_t value = 0, const soft_token::Password& password = {}) {
        Bytes report(65, 0);
        report[0] = 2;
        report[1] = code;
        report[2] = high;
        report[3] = low;
        report[4] = value;
        std::copy(password.begin(), password.end(), report.begin() + 5);
        return report;
    }
    static Bytes QueryVersion() { return Command(0x01); }
    // Byte 7 of the user area: a write (page selector 0x40) and a read (0x80).
    static Bytes WriteByte7(std::uint8_t value, const soft_token::Password& password) {
        return Command(0x11, 0x40, 7, value, password);
    }
    static Bytes ReadByte7(const soft_token::Password& password) {
        return Command(0x10, 0x80, 7, 0, password);
    }
    // One command of the token through SET_REPORT and GET_REPORT; the reply's first bytes.
    std::optional<Bytes> Token(const Bytes& command, std::size_t piece = 0) {
        const auto set = Control(0x21, 0x09, 0x0302, 65, command, piece);
        if (!set || set->first != 0)
            return std::nullopt;
        const auto get = Control(0xA1, 0x01, 0x0301, 65, {}, piece);
        if (!get || get->first != 0 || get->second.size() < 2)
            return std::nullopt;
        return Bytes(get->second.begin(), get->second.begin() + 2);
    }
    std::optional<std::uint8_t> Version(std::size_t piece = 0) {
        const auto reply = Token(QueryVersion(), piece);
        return reply ? std::optional<std::uint8_t>((*reply)[0]) : std::nullopt;
    }

  private:
    int timeoutMs_;
    int fd_ = -1;
    bool connected_ = false;
    std::uint32_t seqnum_ = 0;
};

}  // namespace tokendev::emulator
