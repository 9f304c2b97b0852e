// SPDX-License-Identifier: MIT
// The dongle server against clients that misbehave, each case counted: a holder that sends and
// never reads, idle and half-open connections renewed as they are dropped, hundreds of
// connections at once, a flood of pending transfers, and peer text made to forge log lines. In
// every case the well-behaved clients beside them are all answered.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"
#include "model_target.h"
#include "token_descriptor.h"
#include "usbip_client.h"
#include "usbip_server.h"

namespace tokendev::emulator {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where the well-behaved clients connect from; the hostile ones use other loopback addresses.
constexpr const char* kGoodPeer = "127.0.0.2";

// A server on a free loopback port with the limits a case gives, serving in a thread and keeping
// every line it logs.
class HostileClientTest : public ::testing::Test {
  protected:
    void Start(ServerLimits limits = {}) {
        limits_ = limits;
        ASSERT_EQ(::pipe(stop_), 0);
        std::string error;
        auto server = UsbipServer::Listen({"127.0.0.1", 0}, error);
        ASSERT_TRUE(server.has_value()) << error;
        port_ = server->port();
        thread_ = std::thread([this, server = std::move(*server)]() mutable {
            const auto make = [this] {
                return std::make_unique<UsbTokenDevice>(target_, DeviceIdentity{},
                                                        TokenReportDescriptor(65, 65), 65);
            };
            const auto log = [this](const std::string& line) {
                const std::lock_guard lock(mutex_);
                log_.push_back(line);
            };
            served_ = server.Serve(make, stop_[0], error_, log, limits_);
        });
    }
    void TearDown() override {
        if (thread_.joinable()) {
            ::write(stop_[1], "x", 1);
            thread_.join();
            ::close(stop_[0]);
            ::close(stop_[1]);
        }
    }

    std::vector<std::string> Log() {
        const std::lock_guard lock(mutex_);
        return log_;
    }
    // How many lines of the log contain text.
    int Logged(const std::string& text) {
        int count = 0;
        for (const std::string& line : Log())
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
    // One list from a well-behaved client that waits at most 2 s for each part of the answer.
    bool ListAnswered() {
        Client lister(port_, {.source = kGoodPeer, .timeoutMs = 2000});
        return lister.connected() && lister.List().has_value();
    }
    // The token can be imported (nobody holds it any more).
    bool Importable() {
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            Client client(port_, {.source = kGoodPeer});
            const auto imported = client.Import(kTokenBusId);
            if (imported && imported->first == usbip::kStatusOk)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    ModelTarget target_;
    ServerLimits limits_;
    std::uint16_t port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    bool served_ = false;
    std::string error_;
    std::mutex mutex_;
    std::vector<std::string> log_;
};

Bytes Repeated(const usbip::Header& header, std::size_t times) {
    Bytes bytes;
    for (std::size_t i = 0; i < times; ++i)
        bytes.insert(bytes.end(), header.begin(), header.end());
    return bytes;
}

usbip::Header GetDeviceDescriptor() {
    usbip::Submit submit{.seqnum = 1, .direction = usbip::kDirIn, .transferLength = 18};
    submit.setup = {.requestType = 0x80, .request = 0x06, .value = 0x0100, .length = 18};
    return usbip::EncodeCmdSubmit(submit);
}

// Sends the same batch of requests again and again without reading, keeping the stream whole.
class Flood {
  public:
    Flood(int fd, Bytes batch) : fd_(fd), batch_(std::move(batch)) {}
    // Sends what the socket takes, waiting at most 10 ms for room; false once the server has
    // dropped the connection.
    bool More() {
        if (at_ == batch_.size()) {
            at_ = 0;
            ++batches_;
        }
        const ssize_t n =
            ::send(fd_, batch_.data() + at_, batch_.size() - at_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd writable{fd_, POLLOUT, 0};
            ::poll(&writable, 1, 10);
            return true;
        }
        if (n < 0)
            return false;
        at_ += static_cast<std::size_t>(n);
        return true;
    }
    std::size_t batches() const { return batches_; }

  private:
    int fd_;
    Bytes batch_;
    std::size_t at_ = 0;
    std::size_t batches_ = 0;
};

// A holder that sends requests and never reads a reply: its replies pile up until it is dropped,
// and every list asked for meanwhile is answered.
TEST_F(HostileClientTest, AHolderThatNeverReadsIsDroppedWhileOthersAreAnswered) {
    Start();
    Client holder(port_, {.source = "127.0.0.3", .receiveBuffer = 4096});
    ASSERT_EQ(holder.Import(kTokenBusId)->first, usbip::kStatusOk);
    const Bytes batch = Repeated(GetDeviceDescriptor(), 1024);  // 48 KiB of requests

    Flood flood(holder.fd(), batch);
    int lists = 0;
    int answered = 0;
    bool dropped = false;
    std::size_t listedAt = 0;
    const auto deadline = Clock::now() + 20s;
    while (!dropped && flood.batches() < 4096 && Clock::now() < deadline) {
        dropped = !flood.More();
        if (flood.batches() >= listedAt + 8) {
            listedAt = flood.batches();
            ++lists;
            answered += ListAnswered() ? 1 : 0;
        }
    }
    EXPECT_TRUE(dropped || holder.ClosedByServer()) << "sent " << flood.batches() << " batches";
    EXPECT_GT(lists, 0);
    EXPECT_EQ(answered, lists);
    EXPECT_EQ(Logged("does not read the replies of the token; dropped"), 1);
    EXPECT_TRUE(Importable()) << "the token is free again";
}

// Connections that never finish their request, renewed as soon as the server drops them, from
// one peer or from many: every list from another client is still answered.
struct IdleCase {
    const char* name;
    ServerLimits limits;
    int peers;       // hostile peer addresses
    int perPeer;     // idle connections each keeps open
    bool pushedOut;  // the bounds push some of them out
};

// Bounds small enough to reach in a test; idle from the start.
ServerLimits Small() {
    ServerLimits limits;
    limits.waiting = 16;
    limits.waitingPerPeer = 4;
    limits.waitingAtMost = 64;
    limits.idleAfter = 0ms;
    return limits;
}

// Only the outer bound pushes out: nobody is idle long enough for the others.
ServerLimits SmallWithoutIdle() {
    ServerLimits limits = Small();
    limits.idleAfter = 1h;
    return limits;
}

class IdleConnectionTest : public HostileClientTest,
                           public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleConnectionTest, CannotKeepNewClientsOut) {
    const IdleCase& c = GetParam();
    Start(c.limits);
    std::vector<std::string> sources;
    for (int p = 0; p < c.peers; ++p)
        sources.push_back("127.0.1." + std::to_string(p + 1));
    const Bytes half = usbip::EncodeImportRequest(kTokenBusId);
    std::vector<std::unique_ptr<Client>> idle(static_cast<std::size_t>(c.peers * c.perPeer));
    int renewed = 0;
    int answered = 0;
    constexpr int kLists = 20;
    for (int round = 0; round < kLists; ++round) {
        for (std::size_t i = 0; i < idle.size(); ++i) {
            if (idle[i] && !idle[i]->Gone())
                continue;
            renewed += idle[i] ? 1 : 0;
            idle[i] = std::make_unique<Client>(
                port_, ClientOptions{.source = sources[i % sources.size()].c_str()});
            // Every other one sends part of an import, as a half-open client would.
            if (i % 2 == 1)
                idle[i]->Send(std::span(half).first(12));
        }
        answered += ListAnswered() ? 1 : 0;
    }
    EXPECT_EQ(answered, kLists);
    if (c.pushedOut)
        EXPECT_GT(renewed, 0) << "the bounds pushed out the oldest idle connections";
    else
        EXPECT_EQ(renewed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, IdleConnectionTest,
    ::testing::Values(IdleCase{"SixteenFromOnePeer", ServerLimits{}, 1, 16, false},
                      IdleCase{"PastThePerPeerBound", Small(), 1, 12, true},
                      IdleCase{"PastTheTotalBoundFromEightPeers", Small(), 8, 4, true},
                      IdleCase{"PastTheOuterBound", SmallWithoutIdle(), 2, 40, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection that never finishes its request is closed at its deadline; the holder is not.
TEST_F(HostileClientTest, AnUnfinishedRequestIsClosedAtItsDeadline) {
    ServerLimits limits;
    limits.handshakeDeadline = 200ms;
    Start(limits);
    Client holder(port_, {.source = kGoodPeer});
    ASSERT_EQ(holder.Import(kTokenBusId)->first, usbip::kStatusOk);
    Client silent(port_, {.source = "127.0.0.3"});
    Client half(port_, {.source = "127.0.0.3"});
    const Bytes request = usbip::EncodeImportRequest(kTokenBusId);
    ASSERT_TRUE(half.Send(std::span(request).first(12)));
    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_TRUE(half.ClosedByServer());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(holder.Version().has_value()) << "the holder is past its handshake";
}

// 300 clients connect at once, each sending its request as it connects (as the usbip tools do),
// and only then read: every one is answered.
TEST_F(HostileClientTest, ThreeHundredConnectionsAtOnceAreAllAnswered) {
    Start();
    constexpr int kClients = 300;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(port_, ClientOptions{.source = kGoodPeer}));
        ASSERT_TRUE(clients.back()->Send(usbip::EncodeDevlistRequest()));
    }
    int answered = 0;
    for (const auto& client : clients) {
        const auto devices = client->ListReply();
        answered += devices && devices->size() == 1 ? 1 : 0;
    }
    EXPECT_EQ(answered, kClients);
}

// 300 clients from one address connect first and send their requests only once all are
// connected, past the bounds per peer and in all: none is pushed out before it has had time to
// send, and every one is answered.
TEST_F(HostileClientTest, ThreeHundredThatConnectFirstAndSendLaterAreAllAnswered) {
    Start();
    constexpr int kClients = 300;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<Client>(port_, ClientOptions{.source = kGoodPeer}));
    for (const auto& client : clients)
        ASSERT_TRUE(client->Send(usbip::EncodeDevlistRequest()));
    int answered = 0;
    for (const auto& client : clients) {
        const auto devices = client->ListReply();
        answered += devices && devices->size() == 1 ? 1 : 0;
    }
    EXPECT_EQ(answered, kClients);
}

// A holder may leave as many interrupt-IN transfers pending as the bound allows and goes on; a
// flood past it (a million) drops it, its device goes with it, and the token is free again.
TEST_F(HostileClientTest, PendingTransfersAreBoundedPerConnection) {
    Start();
    const std::size_t bound = ServerLimits{}.connection.pendingTransfers;
    usbip::Submit interrupt{.direction = usbip::kDirIn, .endpoint = 1, .transferLength = 64};
    const auto batchOf = [&](std::size_t count) {
        Bytes bytes;
        for (std::size_t i = 0; i < count; ++i) {
            ++interrupt.seqnum;
            const auto header = usbip::EncodeCmdSubmit(interrupt);
            bytes.insert(bytes.end(), header.begin(), header.end());
        }
        return bytes;
    };
    Client holder(port_, {.source = "127.0.0.3"});
    ASSERT_EQ(holder.Import(kTokenBusId)->first, usbip::kStatusOk);
    ASSERT_TRUE(holder.Send(batchOf(bound)));
    EXPECT_TRUE(holder.Version().has_value()) << bound << " pending transfers are allowed";

    constexpr std::size_t kFlood = 1'000'000;
    constexpr std::size_t kBatch = 4096;
    Flood flood(holder.fd(), batchOf(kBatch));
    bool dropped = false;
    const auto deadline = Clock::now() + 20s;
    while (!dropped && flood.batches() * kBatch < kFlood && Clock::now() < deadline)
        dropped = !flood.More();
    EXPECT_TRUE(dropped || holder.ClosedByServer()) << "sent " << flood.batches() * kBatch;
    EXPECT_EQ(Logged("left more than " + std::to_string(bound) + " transfers pending; dropped"), 1);
    EXPECT_TRUE(Importable()) << "the token is free again";
}

// What a peer sends reaches the log escaped: one line per event, no control byte in it.
struct EscapeCase {
    const char* name;
    std::string busid;
    std::string logged;
};

class LogEscapeTest : public HostileClientTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(LogEscapeTest, PeerTextCannotForgeALineOrReachTheTerminal) {
    Start();
    {
        Client client(port_, {.source = kGoodPeer});
        const auto refused = client.Import(GetParam().busid);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->first, usbip::kStatusNoDevice);
    }
    ASSERT_TRUE(ListAnswered());  // the server has logged the refusal by now
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    const std::string logged = " asked for bus id \"" + GetParam().logged + "\", which is not here";
    EXPECT_TRUE(log[0].starts_with(std::string(kGoodPeer) + ":")) << log[0];
    EXPECT_TRUE(log[0].ends_with(logged)) << log[0];
    for (const char c : log[0])
        EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << static_cast<int>(c);
}

INSTANTIATE_TEST_SUITE_P(
    BusIds, LogEscapeTest,
    ::testing::Values(
        EscapeCase{"Newline", "1-1\n1.2.3.4:5 imported it", "1-1\\x0A1.2.3.4:5 imported it"},
        EscapeCase{"CarriageReturn", "2-1\rfake", "2-1\\x0Dfake"},
        EscapeCase{"EscapeAndBell", "\x1b]0;owned\a\x1b[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
        EscapeCase{"Utf8C1Control",
                   "\xc2\x9b"
                   "31m",
                   "\\xC2\\x9B31m"},
        EscapeCase{"Backslash", "a\\x41", "a\\\\x41"}, EscapeCase{"Delete", "\x7f", "\\x7F"}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGTERM ends the program at once while every kind of hostile client is at work: a holder
// flooding it without reading, idle and half-open connections, and clients that ask for the list
// and never read it.
TEST(HostileLoadTest, SigtermEndsTheServerWithinASecond) {
    ListeningEmulator emulator;
    ASSERT_GT(emulator.port(), 0) << emulator.firstLine();
    const std::uint16_t port = emulator.port();
    Client holder(port, {.source = "127.0.0.3", .receiveBuffer = 4096});
    ASSERT_EQ(holder.Import(kTokenBusId)->first, usbip::kStatusOk);
    Flood flood(holder.fd(), Repeated(GetDeviceDescriptor(), 1024));
    std::vector<std::unique_ptr<Client>> others;
    const Bytes half = usbip::EncodeImportRequest(kTokenBusId);
    for (int i = 0; i < 60; ++i) {
        others.push_back(std::make_unique<Client>(
            port,
            ClientOptions{.source = i % 2 ? "127.0.1.1" : "127.0.1.2", .receiveBuffer = 1024}));
        if (i % 3 == 1)
            others.back()->Send(std::span(half).first(12));
        else if (i % 3 == 2)
            others.back()->Send(usbip::EncodeDevlistRequest());
    }
    const auto flooding = Clock::now() + 200ms;
    while (Clock::now() < flooding && flood.More()) {
    }
    emulator.Signal(SIGTERM);
    const auto signalled = Clock::now();
    std::optional<int> status;
    while (!status && Clock::now() < signalled + 1s) {
        flood.More();
        status = emulator.Ended(0ms);
    }
    ASSERT_TRUE(status.has_value()) << "still running 1 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace tokendev::emulator
