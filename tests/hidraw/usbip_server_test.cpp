// SPDX-License-Identifier: MIT
// The token as a USB/IP server, driven over loopback TCP the way the usbip tools and a client's
// vhci_hcd drive usbipd: the device list, the import, then URBs on the same connection. No
// kernel USB/IP is needed.
#include "usbip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model_target.h"
#include "run_command.h"
#include "state_file.h"
#include "token_descriptor.h"
#include "token_model.h"
#include "usbip_wire.h"

extern char** environ;

namespace tokendev::emulator {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// One TCP connection of a client.
class Client {
  public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

    bool Send(std::span<const std::uint8_t> bytes) { return usbip::WriteAll(fd_, bytes); }
    // Exactly count bytes, or nullopt when the server closes first or nothing comes in 5 s.
    std::optional<Bytes> Receive(std::size_t count) {
        Bytes bytes(count);
        std::size_t got = 0;
        while (got < count) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 5000) <= 0)
                return std::nullopt;
            const ssize_t n = ::recv(fd_, bytes.data() + got, count - got, 0);
            if (n <= 0)
                return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }
    // True when the server has closed the connection (within 5 s) with nothing more to read.
    bool ClosedByServer() {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, 5000) <= 0)
            return false;
        std::uint8_t byte = 0;
        // A close with our request unread arrives as a reset.
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // The device list: nullopt when the reply is not a whole one.
    std::optional<std::vector<usbip::DeviceRecord>> List() {
        if (!Send(usbip::EncodeDevlistRequest()))
            return std::nullopt;
        Bytes reply;
        std::uint8_t chunk[512];
        for (;;) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 5000) <= 0)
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
                std::this_thread::sleep_for(1ms);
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
    int fd_ = -1;
    bool connected_ = false;
    std::uint32_t seqnum_ = 0;
};

// A server on a free loopback port, serving in a thread until the test ends.
class UsbipServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(stop_), 0);
        std::string error;
        auto server = UsbipServer::Listen({"127.0.0.1", 0}, error);
        ASSERT_TRUE(server.has_value()) << error;
        port_ = server->port();
        identity_.uniq = "remote-1";
        thread_ = std::thread([this, server = std::move(*server)]() mutable {
            const auto make = [this] {
                ++devicesMade_;
                return std::make_unique<UsbTokenDevice>(target_, identity_,
                                                        TokenReportDescriptor(65, 65), 65);
            };
            served_ = server.Serve(make, stop_[0], error_);
        });
    }
    void TearDown() override { Stop(); }
    void Stop() {
        if (thread_.joinable()) {
            ::write(stop_[1], "x", 1);
            thread_.join();
            ::close(stop_[0]);
            ::close(stop_[1]);
        }
    }

    ModelTarget target_;
    DeviceIdentity identity_;
    std::uint16_t port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<int> devicesMade_ = 0;
    bool served_ = false;
    std::string error_;
};

TEST_F(UsbipServerTest, TheListShowsTheTokenAsUsbipListReadsIt) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    const auto devices = client.List();
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 1u);
    const usbip::DeviceRecord& token = devices->front();
    EXPECT_EQ(token.busid, kTokenBusId);
    EXPECT_EQ(token.vendor, 0x3689);
    EXPECT_EQ(token.product, 0x8762);
    EXPECT_EQ(token.speed, 2u) << "full speed";
    EXPECT_EQ(token.numConfigurations, 1);
    EXPECT_EQ(token.configurationValue, 1);
    ASSERT_EQ(token.interfaces.size(), 1u);
    EXPECT_EQ(token.interfaces[0], (usbip::InterfaceRecord{0x03, 0x00, 0x00})) << "HID";
    EXPECT_FALSE(token.path.empty());
}

// Every way an import request can end before a device changes hands.
struct RefusedCase {
    const char* name;
    Bytes request;
    std::optional<std::uint32_t> status;  // nullopt: closed without a reply, as usbipd does
};

Bytes WithHeader(std::uint16_t version, std::uint16_t code) {
    Bytes request = usbip::EncodeImportRequest(kTokenBusId);
    const auto header = usbip::EncodeOpHeader({.version = version, .code = code, .status = 0});
    std::copy(header.begin(), header.end(), request.begin());
    return request;
}

class RefusedImportTest : public UsbipServerTest,
                          public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedImportTest, EndsTheConnectionAndLeavesTheTokenFree) {
    {
        Client client(port_);
        ASSERT_TRUE(client.Send(GetParam().request));
        if (GetParam().status) {
            const auto reply = client.Receive(usbip::kOpHeaderSize);
            ASSERT_TRUE(reply.has_value());
            const auto header =
                usbip::DecodeOpHeader(std::span(*reply).first<usbip::kOpHeaderSize>());
            EXPECT_EQ(header.code, usbip::kOpRepImport);
            EXPECT_EQ(header.status, *GetParam().status);
        }
        EXPECT_TRUE(client.ClosedByServer());
    }
    Client next(port_);
    const auto imported = next.Import(kTokenBusId);
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(imported->first, usbip::kStatusOk);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedImportTest,
    ::testing::Values(
        RefusedCase{"UnknownBusId", usbip::EncodeImportRequest("2-1"), usbip::kStatusNoDevice},
        RefusedCase{"BusIdThatOnlyBeginsLikeTheToken", usbip::EncodeImportRequest("1-10"),
                    usbip::kStatusNoDevice},
        RefusedCase{"OtherProtocolVersion", WithHeader(0x0106, usbip::kOpReqImport), {}},
        RefusedCase{"UnknownRequest", WithHeader(usbip::kProtocolVersion, 0x8004), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// After the import the same connection carries URBs: enumeration and the token's commands, also
// when the requests arrive in small pieces.
TEST_F(UsbipServerTest, AnImportedTokenAnswersEnumerationAndCommands) {
    target_.model().state().version = 0x0B;
    Client client(port_);
    const auto imported = client.Import(kTokenBusId);
    ASSERT_TRUE(imported.has_value());
    ASSERT_EQ(imported->first, usbip::kStatusOk);
    EXPECT_EQ(imported->second.busid, kTokenBusId);
    EXPECT_EQ(imported->second.vendor, 0x3689);
    // bNumInterfaces is 1, but no interface records follow: the next bytes are a RET_SUBMIT.
    EXPECT_EQ(imported->second.interfaces.size(), 1u);

    const auto device = client.Control(0x80, 0x06, 0x0100, 18);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->first, 0);
    ASSERT_EQ(device->second.size(), 18u);
    EXPECT_EQ(device->second[8] | device->second[9] << 8, 0x3689);

    EXPECT_EQ(client.Version(), 0x0B);
    EXPECT_EQ(client.Version(7), 0x0B) << "requests in 7-byte pieces";
    EXPECT_EQ(client.Version(1), 0x0B) << "requests byte by byte";
}

// While one client holds the token, the list leaves it out and a second import is refused as
// busy; once it lets go, the next client gets a freshly plugged-in device with the same memory.
TEST_F(UsbipServerTest, OneClientAtATime) {
    auto first = std::make_unique<Client>(port_);
    ASSERT_EQ(first->Import(kTokenBusId)->first, usbip::kStatusOk);
    ASSERT_EQ(first->Control(0x00, 0x09, 1, 0)->first, 0) << "SET_CONFIGURATION 1";
    ASSERT_TRUE(
        first->Token(Client::WriteByte7(0x5A, target_.model().state().WritePassword())).has_value())
        << "write byte 7";

    {
        Client second(port_);
        const auto refused = second.Import(kTokenBusId);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->first, usbip::kStatusDeviceBusy);
        EXPECT_TRUE(second.ClosedByServer());
    }
    {
        Client lister(port_);
        const auto devices = lister.List();
        ASSERT_TRUE(devices.has_value());
        EXPECT_TRUE(devices->empty()) << "a held token is not offered";
    }
    EXPECT_TRUE(first->Version().has_value()) << "the holder goes on";

    first.reset();  // the client detaches: its connection closes
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::optional<std::pair<std::uint32_t, usbip::DeviceRecord>> again;
    while (std::chrono::steady_clock::now() < deadline) {
        Client next(port_);
        again = next.Import(kTokenBusId);
        if (again && again->first == usbip::kStatusOk) {
            EXPECT_EQ(next.Control(0x80, 0x08, 0, 1)->second, Bytes{0})
                << "a new device is not configured yet";
            const auto read = next.Token(Client::ReadByte7(target_.model().state().ReadPassword()));
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ((*read)[1], 0x5A) << "byte 7 as the first client wrote it";
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->first, usbip::kStatusOk);
}

// A client that connects and says nothing holds up neither the holder nor other clients.
TEST_F(UsbipServerTest, ASilentConnectionBlocksNobody) {
    Client silent(port_);
    Client holder(port_);
    ASSERT_EQ(holder.Import(kTokenBusId)->first, usbip::kStatusOk);
    Client half(port_);
    const Bytes request = usbip::EncodeImportRequest(kTokenBusId);
    ASSERT_TRUE(half.Send(std::span(request).first(12)));
    EXPECT_TRUE(holder.Version().has_value());
    Client lister(port_);
    EXPECT_TRUE(lister.List().has_value());
}

// A stream that is not USB/IP costs the sender its device, not the server its life.
TEST_F(UsbipServerTest, AMalformedRequestDropsOnlyThatClient) {
    {
        Client client(port_);
        ASSERT_EQ(client.Import(kTokenBusId)->first, usbip::kStatusOk);
        Bytes garbage(usbip::kHeaderSize, 0xEE);
        ASSERT_TRUE(client.Send(garbage));
        EXPECT_TRUE(client.ClosedByServer());
    }
    Client next(port_);
    const auto imported = next.Import(kTokenBusId);
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(imported->first, usbip::kStatusOk);
}

// Stopping the server takes the device from its client, as pulling the token would.
TEST_F(UsbipServerTest, StoppingClosesTheHoldersConnection) {
    Client client(port_);
    ASSERT_EQ(client.Import(kTokenBusId)->first, usbip::kStatusOk);
    Stop();
    EXPECT_TRUE(served_) << error_;
    EXPECT_TRUE(client.ClosedByServer());
}

struct AddressCase {
    const char* text;
    std::optional<ListenAddress> expected;
};

class ListenAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddressTest, Parses) {
    const auto parsed = ParseListenAddress(GetParam().text);
    ASSERT_EQ(parsed.has_value(), GetParam().expected.has_value()) << GetParam().text;
    if (parsed) {
        EXPECT_EQ(parsed->host, GetParam().expected->host);
        EXPECT_EQ(parsed->port, GetParam().expected->port);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ListenAddressTest,
    ::testing::Values(AddressCase{"127.0.0.1", ListenAddress{"127.0.0.1", 3240}},
                      AddressCase{"127.0.0.1:4000", ListenAddress{"127.0.0.1", 4000}},
                      AddressCase{"localhost:0", ListenAddress{"localhost", 0}},
                      AddressCase{"[::1]", ListenAddress{"::1", 3240}},
                      AddressCase{"[::1]:65535", ListenAddress{"::1", 65535}},
                      AddressCase{"", std::nullopt}, AddressCase{":3240", std::nullopt},
                      AddressCase{"::1", std::nullopt}, AddressCase{"[::1", std::nullopt},
                      AddressCase{"[::1]3240", std::nullopt}, AddressCase{"[::1]:", std::nullopt},
                      AddressCase{"127.0.0.1:", std::nullopt},
                      AddressCase{"127.0.0.1:65536", std::nullopt},
                      AddressCase{"127.0.0.1:32a", std::nullopt},
                      AddressCase{"127.0.0.1:-1", std::nullopt}));

// Where it cannot listen it says so and ends with status 1; an IPv6 address works as IPv4 does.
TEST(EmulatorListenTest, AnAddressInUseEndsItWithStatusOne) {
    std::string error;
    auto taken = UsbipServer::Listen({"127.0.0.1", 0}, error);
    ASSERT_TRUE(taken.has_value()) << error;
    const auto run = tokendev::testing::RunCommand(
        std::string(TOKEN_EMULATOR_PATH) + " --listen 127.0.0.1:" + std::to_string(taken->port()) +
        " 2>&1");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("cannot listen on 127.0.0.1:"), std::string::npos) << run.output;
}

TEST(EmulatorListenTest, ListensOnIpv6InBrackets) {
    std::string error;
    auto server = UsbipServer::Listen({"::1", 0}, error);
    if (!server && error.find("Cannot assign requested address") != std::string::npos)
        GTEST_SKIP() << "no IPv6 loopback here: " << error;
    ASSERT_TRUE(server.has_value()) << error;
    EXPECT_EQ(server->name(), "[::1]:" + std::to_string(server->port()));
}

// The program itself: it listens, serves, keeps its state file and ends cleanly on SIGTERM.
TEST(EmulatorListenTest, ServesItsStateFileOverTcpUntilSigterm) {
    namespace fs = std::filesystem;
    const fs::path state =
        fs::temp_directory_path() / ("emulator-listen-" + std::to_string(getpid()) + ".state");
    soft_token::TokenState initial;
    initial.version = 0x0C;
    ASSERT_TRUE(soft_token::StateFileToken(state.string()).Store(initial));
    // Port 0: the system picks a free one, and the emulator's first message names it.
    std::string program = TOKEN_EMULATOR_PATH;
    std::string listen = "--listen";
    std::string address = "127.0.0.1:0";
    std::string file = state.string();
    std::vector<char*> argv = {program.data(), listen.data(), address.data(), file.data(), nullptr};
    int messages[2];
    ASSERT_EQ(::pipe(messages), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, messages[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, messages[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(messages[1]);
    ASSERT_EQ(spawned, 0);
    std::string first;
    char c = 0;
    while (::read(messages[0], &c, 1) == 1 && c != '\n')
        first += c;
    ::close(messages[0]);
    const std::string prefix = "token-emulator: listening on 127.0.0.1:";
    ASSERT_TRUE(first.starts_with(prefix)) << first;
    EXPECT_NE(first.find("(bus id 1-1)"), std::string::npos) << first;
    const int port = std::atoi(first.c_str() + prefix.size());
    ASSERT_GT(port, 0) << first;

    std::optional<std::uint8_t> version;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!version && std::chrono::steady_clock::now() < deadline) {
        Client client(static_cast<std::uint16_t>(port));
        if (client.connected() && client.Import(kTokenBusId)) {
            version = client.Version();
            EXPECT_TRUE(client.Token(Client::WriteByte7(0x77, initial.WritePassword())));
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_EQ(version, 0x0C);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto saved = soft_token::StateFileToken(state.string()).Load();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->byteArea[7], 0x77);
    fs::remove(state);
}

}  // namespace
}  // namespace tokendev::emulator
