// SPDX-License-Identifier: MIT
// The token as a USB device, driven the way vhci_hcd drives it: requests written to one end of a
// socketpair, the device serving the other end, and its RET_SUBMIT / RET_UNLINK read back. No
// kernel is needed.
#include "usbip_device.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model_target.h"
#include "token_descriptor.h"
#include "usbip_host.h"
#include "usbip_loop.h"
#include "usbip_vhci.h"

namespace tokendev::emulator {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The token model, keeping a copy of every command it was handed.
class RecordingModelTarget final : public ModelTarget {
  public:
    bool SetFeature(std::span<const std::uint8_t> report) override {
        sets.emplace_back(report.begin(), report.end());
        return ModelTarget::SetFeature(report);
    }
    std::vector<Bytes> sets;
};

struct Returned {
    usbip::Return header;
    Bytes data;
};

// A host on one end of a socketpair, the device behind the other.
class UsbDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
        identity_.uniq = "serial-7";
    }
    void TearDown() override {
        ::close(ends_[0]);
        ::close(ends_[1]);
    }

    UsbTokenDevice& Device(ReplyFaults faults = {}, int replyLength = 65) {
        device_.emplace(target_, identity_, TokenReportDescriptor(65, replyLength), replyLength,
                        faults);
        return *device_;
    }

    // Sends one request, lets the device serve it, and reads what came back (nullopt: nothing).
    std::optional<Returned> Exchange(const usbip::Submit& submit) {
        if (!usbip::WriteAll(ends_[0], usbip::EncodeCmdSubmit(submit)) ||
            !usbip::WriteAll(ends_[0], submit.data))
            return std::nullopt;
        return Serve();
    }
    std::optional<Returned> Unlink(std::uint32_t seqnum, std::uint32_t victim) {
        if (!usbip::WriteAll(ends_[0],
                             usbip::EncodeCmdUnlink({.seqnum = seqnum, .victim = victim})))
            return std::nullopt;
        return Serve();
    }

    std::optional<Returned> Control(std::uint8_t requestType, std::uint8_t request,
                                    std::uint16_t value, std::uint16_t length, Bytes out = {}) {
        usbip::Submit submit;
        submit.seqnum = ++seqnum_;
        submit.direction = (requestType & 0x80) ? usbip::kDirIn : usbip::kDirOut;
        submit.transferLength = length;
        submit.setup = {
            .requestType = requestType, .request = request, .value = value, .length = length};
        submit.data = std::move(out);
        return Exchange(submit);
    }
    std::optional<Returned> GetDescriptor(std::uint8_t type, std::uint8_t index,
                                          std::uint16_t length, std::uint8_t recipient = 0x80) {
        return Control(recipient, 0x06, static_cast<std::uint16_t>(type << 8 | index), length);
    }
    std::optional<Returned> SetFeature(const Bytes& report) {
        return Control(0x21, 0x09, 0x0302, static_cast<std::uint16_t>(report.size()), report);
    }
    std::optional<Returned> GetFeature(std::uint16_t length) {
        return Control(0xA1, 0x01, 0x0301, length);
    }
    static Bytes Command(std::uint8_t code) {
        Bytes report(65, 0);
        report[0] = 2;
        report[1] = code;
        return report;
    }

    std::size_t PendingCount() const { return device_->pendingCount(); }

    RecordingModelTarget target_;
    DeviceIdentity identity_;
    std::uint32_t seqnum_ = 0;
    int ends_[2] = {-1, -1};  // the host's end, the device's end

  private:
    std::optional<Returned> Serve() {
        const auto request = usbip::ReadRequest(ends_[1], decoder_);
        if (!request)
            return std::nullopt;
        const Bytes reply = device_->Handle(*request);
        if (reply.empty())
            return std::nullopt;
        const auto header = usbip::DecodeReturn(
            std::span<const std::uint8_t, usbip::kHeaderSize>(reply.data(), usbip::kHeaderSize));
        if (!header)
            return std::nullopt;
        return Returned{*header, Bytes(reply.begin() + usbip::kHeaderSize, reply.end())};
    }

    std::optional<UsbTokenDevice> device_;
    usbip::RequestDecoder decoder_;
};

TEST_F(UsbDeviceTest, EnumerationFindsAFullSpeedHidTokenWithItsSerial) {
    Device();
    const auto device = GetDescriptor(1, 0, 64);
    ASSERT_TRUE(device.has_value());
    ASSERT_EQ(device->header.status, 0);
    ASSERT_EQ(device->data.size(), 18u) << "a descriptor is never padded to wLength";
    EXPECT_EQ(device->header.actualLength, 18u);
    EXPECT_EQ(device->header.seqnum, seqnum_);
    EXPECT_EQ(device->data[8] | device->data[9] << 8, 0x3689);
    EXPECT_EQ(device->data[10] | device->data[11] << 8, 0x8762);

    // The first read of the configuration takes its 9-byte head; the whole follows.
    const auto head = GetDescriptor(2, 0, 9);
    ASSERT_EQ(head->data.size(), 9u);
    const int total = head->data[2] | head->data[3] << 8;
    const auto config = GetDescriptor(2, 0, static_cast<std::uint16_t>(total));
    ASSERT_EQ(config->data.size(), static_cast<std::size_t>(total));
    EXPECT_EQ(config->data[9 + 5], 0x03) << "a HID interface";
    const std::size_t hid = 18;
    EXPECT_EQ(config->data[hid + 1], 0x21);
    const std::size_t reportLength = config->data[hid + 7] | config->data[hid + 8] << 8;
    EXPECT_EQ(config->data[hid + 9 + 2], kInterruptInEndpoint);

    // The report descriptor is the one uhid is given, as long as the HID descriptor says.
    const auto report = GetDescriptor(0x22, 0, 256, 0x81);
    EXPECT_EQ(report->data, TokenReportDescriptor(65, 65));
    EXPECT_EQ(report->data.size(), reportLength);

    const auto serial = GetDescriptor(3, device->data[16], 255);
    ASSERT_EQ(serial->header.status, 0);
    EXPECT_EQ(serial->data,
              (Bytes{18, 3, 's', 0, 'e', 0, 'r', 0, 'i', 0, 'a', 0, 'l', 0, '-', 0, '7', 0}));
    // A full-speed-only device has no qualifier; usbcore asks and takes the STALL.
    EXPECT_EQ(GetDescriptor(6, 0, 10)->header.status, kStalled);
    EXPECT_EQ(Control(0x00, 0x09, 1, 0)->header.status, 0) << "SET_CONFIGURATION";
    EXPECT_EQ(Control(0x21, 0x0A, 0, 0)->header.status, 0) << "SET_IDLE";
}

// Both ways of making the token, USB/IP and uhid, report HID 1.11 (bcdHID 0x0111): in the HID
// descriptor of the configuration and on its own, and in what uhid hands the kernel (shown as
// "HID v1.11" either way).
TEST_F(UsbDeviceTest, BothTransportsReportHidVersionOnePointEleven) {
    Device();
    const auto config = GetDescriptor(2, 0, 255);
    ASSERT_TRUE(config.has_value());
    const std::size_t hid = 18;
    ASSERT_GT(config->data.size(), hid + 3);
    EXPECT_EQ(config->data[hid + 1], 0x21);
    EXPECT_EQ(config->data[hid + 2] | config->data[hid + 3] << 8, 0x0111);
    const auto alone = GetDescriptor(0x21, 0, 9, 0x81);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->data, Bytes(config->data.begin() + hid, config->data.begin() + hid + 9));

    const uhid_event create = CreateRequest(identity_, TokenReportDescriptor(65, 65));
    EXPECT_EQ(create.u.create2.version, 0x0111u);
    EXPECT_EQ(create.u.create2.country, 0u) << "no country code, as the HID descriptor says";
}

TEST_F(UsbDeviceTest, WithoutAUniqThereIsNoSerialString) {
    identity_.uniq.clear();
    Device();
    EXPECT_EQ(GetDescriptor(1, 0, 18)->data[16], 0);
    EXPECT_EQ(GetDescriptor(3, 3, 255)->header.status, kStalled);
}

// A command goes in through SET_REPORT with its report number first; the reply comes back
// through GET_REPORT from byte 0, as long as the host asks (wLength), never longer.
TEST_F(UsbDeviceTest, FeatureReportsCarryACommandAndItsReply) {
    Device();
    target_.model().state().version = 0x0B;
    const auto set = SetFeature(Command(0x01));
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->header.status, 0);
    EXPECT_EQ(set->header.actualLength, 65u);
    EXPECT_TRUE(set->data.empty());
    ASSERT_EQ(target_.sets.size(), 1u);
    EXPECT_EQ(target_.sets[0], Command(0x01));

    for (const std::uint16_t length : {65, 9, 1}) {
        const auto get = GetFeature(length);
        ASSERT_TRUE(get.has_value());
        EXPECT_EQ(get->header.status, 0);
        ASSERT_EQ(get->data.size(), length);
        EXPECT_EQ(get->data[0], 0x0B);
    }
}

TEST_F(UsbDeviceTest, RefusedTransfersStall) {
    Device();
    Bytes wrongNumber = Command(0x01);
    wrongNumber[0] = 3;
    EXPECT_EQ(Control(0x21, 0x09, 0x0303, 65, wrongNumber)->header.status, kStalled)
        << "the token takes no report 3";
    EXPECT_EQ(Control(0xA1, 0x01, 0x0101, 65)->header.status, kStalled) << "an input report";
    EXPECT_EQ(Control(0x21, 0x09, 0x0202, 65, Command(0x01))->header.status, kStalled)
        << "an output report";
    EXPECT_EQ(Control(0xC0, 0x01, 0, 8)->header.status, kStalled) << "a vendor request";
}

// The fault options act on the fetch of a reply; the command itself is still carried out.
TEST_F(UsbDeviceTest, ReplyFaultsShortenStallOrWithholdTheFetch) {
    struct Case {
        const char* name;
        ReplyFaults faults;
        std::optional<std::int32_t> status;  // nullopt: no answer
        std::size_t length;
    };
    for (const Case& c :
         {Case{"short", {.shortReply = 9}, 0, 9}, Case{"empty", {.shortReply = 0}, 0, 0},
          Case{"stall", {.stall = true}, kStalled, 0},
          Case{"no answer", {.noAnswer = true}, std::nullopt, 0}}) {
        target_.sets.clear();
        Device(c.faults);
        ASSERT_EQ(SetFeature(Command(0x01))->header.status, 0) << c.name;
        EXPECT_EQ(target_.sets.size(), 1u) << c.name;
        const auto get = GetFeature(65);
        ASSERT_EQ(get.has_value(), c.status.has_value()) << c.name;
        if (get) {
            EXPECT_EQ(get->header.status, *c.status) << c.name;
            EXPECT_EQ(get->data.size(), c.length) << c.name;
        }
    }
}

// The interrupt-IN transfer of every hidraw open, and a fetch the token never answers, stay
// pending until the host unlinks them; an unlink that comes after the answer finds nothing.
TEST_F(UsbDeviceTest, PendingTransfersEndOnlyByUnlink) {
    Device({.noAnswer = true});
    usbip::Submit interrupt{
        .seqnum = 100, .direction = usbip::kDirIn, .endpoint = 1, .transferLength = 64};
    EXPECT_FALSE(Exchange(interrupt).has_value());
    SetFeature(Command(0x01));
    const std::uint32_t fetch = seqnum_ + 1;
    EXPECT_FALSE(GetFeature(65).has_value());
    EXPECT_EQ(PendingCount(), 2u);

    const auto cancelled = Unlink(200, fetch);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(cancelled->header.command, usbip::kRetUnlink);
    EXPECT_EQ(cancelled->header.seqnum, 200u);
    EXPECT_EQ(cancelled->header.status, kUnlinked);
    EXPECT_EQ(Unlink(201, 100)->header.status, kUnlinked);
    EXPECT_EQ(Unlink(202, 100)->header.status, 0) << "already gone";
    EXPECT_EQ(Unlink(203, 1)->header.status, 0) << "answered long ago";
    EXPECT_EQ(PendingCount(), 0u);

    usbip::Submit bulkOut{
        .seqnum = 101, .direction = usbip::kDirOut, .endpoint = 2, .transferLength = 0};
    EXPECT_EQ(Exchange(bulkOut)->header.status, kStalled) << "an endpoint the device lacks";
}

// How serving the connection ends: a stop signal, the host shutting its end (the port detached
// from outside) after its last request was answered, or a request the device cannot read.
struct ConnectionCase {
    const char* name;
    bool stop;            // the stop descriptor is readable from the start
    bool sendRequest;     // a GET_DESCRIPTOR(device) arrives first
    Bytes sendRaw;        // then these bytes
    bool hostShutsWrite;  // then the host shuts its sending side
    ConnectionEnd end;
    std::string error;
};

class UsbConnectionTest : public UsbDeviceTest,
                          public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(UsbConnectionTest, EndsAsTheHostOrTheStopSignalSays) {
    const ConnectionCase& c = GetParam();
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    if (c.stop) {
        ASSERT_EQ(::write(stop[1], "x", 1), 1);
    }
    usbip::Submit descriptor;
    descriptor.seqnum = 7;
    descriptor.direction = usbip::kDirIn;
    descriptor.transferLength = 18;
    descriptor.setup = {.requestType = 0x80, .request = 0x06, .value = 0x0100, .length = 18};
    if (c.sendRequest) {
        ASSERT_TRUE(usbip::WriteAll(ends_[0], usbip::EncodeCmdSubmit(descriptor)));
    }
    ASSERT_TRUE(usbip::WriteAll(ends_[0], c.sendRaw));
    if (c.hostShutsWrite) {
        ASSERT_EQ(::shutdown(ends_[0], SHUT_WR), 0);
    }

    std::string error;
    EXPECT_EQ(emulator::Serve(Device(), ends_[1], stop[0], error), c.end);
    EXPECT_EQ(error, c.error);
    if (c.sendRequest) {
        Bytes reply(usbip::kHeaderSize + 18);
        EXPECT_EQ(::recv(ends_[0], reply.data(), reply.size(), MSG_DONTWAIT),
                  static_cast<ssize_t>(reply.size()))
            << "the request before the end was answered";
    }
    ::close(stop[0]);
    ::close(stop[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UsbConnectionTest,
    ::testing::Values(
        ConnectionCase{"StopSignal", true, false, {}, false, ConnectionEnd::kStopped, ""},
        ConnectionCase{"HostShutsItsEnd", false, true, {}, true, ConnectionEnd::kClosed, ""},
        ConnectionCase{"UnknownCommand", false, true, Bytes(usbip::kHeaderSize, 0xFF), false,
                       ConnectionEnd::kFailed, "usbip: a request this device does not understand"},
        // The errno left from earlier calls must not name the failure.
        ConnectionCase{"HostEndsInsideARequest", false, false, Bytes(usbip::kHeaderSize / 2, 0),
                       true, ConnectionEnd::kFailed,
                       "usbip: the connection ended in the middle of a request"}),
    [](const ::testing::TestParamInfo<ConnectionCase>& info) { return info.param.name; });

// vhci_hcd's status file: a USB 2 device takes a free port of the high-speed hub only.
TEST(VhciStatusTest, FreePortsAreTheHighSpeedOnesInStateFour) {
    const std::string linux61 =
        "hub port sta spd dev      sockfd local_busid\n"
        "hs  0000 006 002 00010002 000003 0-0\n"
        "hs  0001 004 000 00000000 000000 0-0\n"
        "hs  0002 004 000 00000000 000000 0-0\n"
        "ss  0003 004 000 00000000 000000 0-0\n";
    EXPECT_EQ(FreeHighSpeedPorts(linux61), (std::vector<int>{1, 2}));
    const std::string older =
        "prt sta spd bus dev socket           local_busid\n"
        "000 004 000 000 000 0000000000000000 0-0\n"
        "001 006 002 001 002 ffff8800aa7c0000 1-1\n";
    EXPECT_EQ(FreeHighSpeedPorts(older), (std::vector<int>{0}));
    EXPECT_TRUE(FreeHighSpeedPorts("hub port sta spd dev sockfd local_busid\n"
                                   "ss  0000 004 000 00000000 000000 0-0\n")
                    .empty());
    EXPECT_TRUE(FreeHighSpeedPorts("").empty());
}

}  // namespace
}  // namespace tokendev::emulator
