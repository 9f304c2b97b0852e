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

#include "emulator_process.h"
#include "model_target.h"
#include "run_command.h"
#include "state_file.h"
#include "token_descriptor.h"
#include "token_model.h"
#include "usbip_client.h"
#include "usbip_host.h"
#include "usbip_wire.h"

namespace tokendev::emulator {
namespace {

using namespace std::chrono_literals;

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
    ListeningEmulator emulator({state.string()});
    const std::string first = emulator.firstLine();
    ASSERT_TRUE(first.starts_with("token-emulator: listening on 127.0.0.1:")) << first;
    EXPECT_NE(first.find("(bus id 1-1)"), std::string::npos) << first;
    const int port = emulator.port();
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
    emulator.Signal(SIGTERM);
    const auto status = emulator.Ended(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const auto saved = soft_token::StateFileToken(state.string()).Load();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->byteArea[7], 0x77);
    fs::remove(state);
}

// The stop signals end it cleanly (exit 0), SIGHUP too, as a terminal that goes away sends it; a
// signal that was ignored when it started (nohup, a shell's background job) stays ignored.
struct StopSignalCase {
    const char* name;
    const char* ignoredAtStart;  // a signal name for sh's trap, or ""
    int signal;
    bool ends;
};

class StopSignalTest : public ::testing::TestWithParam<StopSignalCase> {};

TEST_P(StopSignalTest, EndsItOrIsLeftIgnored) {
    const StopSignalCase& c = GetParam();
    ListeningEmulator emulator({}, c.ignoredAtStart);
    ASSERT_GT(emulator.port(), 0) << emulator.firstLine();
    emulator.Signal(c.signal);
    if (!c.ends) {
        EXPECT_FALSE(emulator.Ended(300ms).has_value()) << "the ignored signal ended it";
        Client client(emulator.port());
        EXPECT_TRUE(client.List().has_value()) << "it serves on";
        emulator.Signal(SIGTERM);
    }
    const auto status = emulator.Ended(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignalTest,
    ::testing::Values(StopSignalCase{"Sigterm", "", SIGTERM, true},
                      StopSignalCase{"Sigint", "", SIGINT, true},
                      StopSignalCase{"Sighup", "", SIGHUP, true},
                      StopSignalCase{"SighupIgnoredAtStart", "HUP", SIGHUP, false},
                      StopSignalCase{"SigintIgnoredAtStart", "INT", SIGINT, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::emulator
