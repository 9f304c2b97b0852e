// SPDX-License-Identifier: MIT
// The USB/IP wire codec: header layouts byte for byte, the requests it refuses, and cutting whole
// requests out of a stream that arrives in pieces or ends part-way.
#include "usbip_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace tokendev::emulator::usbip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// GET_DESCRIPTOR(device, 18 bytes) on endpoint 0 as vhci_hcd sends it: big-endian header
// fields, then the SETUP packet in USB's own little-endian order.
constexpr std::array<std::uint8_t, kHeaderSize> kGetDeviceDescriptor = {
    0x00, 0x00, 0x00, 0x01,  // CMD_SUBMIT
    0x00, 0x00, 0x01, 0x02,  // seqnum 258
    0x00, 0x01, 0x00, 0x02,  // devid 1-2
    0x00, 0x00, 0x00, 0x01,  // IN
    0x00, 0x00, 0x00, 0x00,  // ep 0
    0x00, 0x00, 0x02, 0x00,  // transfer flags
    0x00, 0x00, 0x00, 0x12,  // 18 bytes
    0x00, 0x00, 0x00, 0x00,  // start frame
    0x00, 0x00, 0x00, 0x00,  // no isochronous packets
    0x00, 0x00, 0x00, 0x00,  // interval
    0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};

TEST(UsbipWireTest, DecodesASubmitWithBigEndianFieldsAndALittleEndianSetup) {
    const auto request = DecodeRequest(kGetDeviceDescriptor);
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(request->command, kCmdSubmit);
    const Submit& submit = request->submit;
    EXPECT_EQ(submit.seqnum, 258u);
    EXPECT_EQ(submit.devid, 0x00010002u);
    EXPECT_EQ(submit.direction, kDirIn);
    EXPECT_EQ(submit.endpoint, 0u);
    EXPECT_EQ(submit.transferLength, 18u);
    EXPECT_EQ(submit.setup.requestType, 0x80);
    EXPECT_EQ(submit.setup.request, 0x06);
    EXPECT_EQ(submit.setup.value, 0x0100);
    EXPECT_EQ(submit.setup.index, 0);
    EXPECT_EQ(submit.setup.length, 18);
    // What a host encodes is what the device decodes.
    EXPECT_EQ(EncodeCmdSubmit(submit), kGetDeviceDescriptor);
}

TEST(UsbipWireTest, EncodesReturnsWithNegativeStatusAsTwosComplement) {
    const Header stall = EncodeRetSubmit(0x01020304, -32, 0);
    const Bytes expected = {0, 0, 0, 3, 1, 2, 3,    4,    0,    0,    0, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xE0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(stall.begin(), stall.begin() + 28), expected);
    EXPECT_TRUE(std::all_of(stall.begin() + 28, stall.end(), [](auto b) { return b == 0; }));

    const auto sent = DecodeReturn(EncodeRetSubmit(9, 0, 65));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->command, kRetSubmit);
    EXPECT_EQ(sent->actualLength, 65u);
    const auto unlinked = DecodeReturn(EncodeRetUnlink(10, -104));
    ASSERT_TRUE(unlinked.has_value());
    EXPECT_EQ(unlinked->command, kRetUnlink);
    EXPECT_EQ(unlinked->seqnum, 10u);
    EXPECT_EQ(unlinked->status, -104);

    const auto unlink = DecodeRequest(EncodeCmdUnlink({.seqnum = 11, .devid = 5, .victim = 7}));
    ASSERT_TRUE(unlink.has_value());
    EXPECT_EQ(unlink->command, kCmdUnlink);
    EXPECT_EQ(unlink->unlink.seqnum, 11u);
    EXPECT_EQ(unlink->unlink.victim, 7u);
}

TEST(UsbipWireTest, RefusesHeadersNoHostSends) {
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t value;
    };
    for (const Case& c :
         {Case{"a RET_SUBMIT", 3, 0x03}, Case{"command 0", 3, 0x00}, Case{"direction 2", 15, 0x02},
          Case{"endpoint 16", 19, 0x10}, Case{"64 KiB + 1", 25, 0x01}}) {
        Header header = kGetDeviceDescriptor;
        header[c.at] = c.value;
        EXPECT_FALSE(DecodeRequest(header).has_value()) << c.name;
    }
}

// A stream cut into pieces of every size from one byte to the whole: the decoder gives the same
// requests, each OUT submit with its own data and nothing of the next header.
TEST(UsbipDecoderTest, CutsRequestsOutOfAStreamInPiecesOfAnySize) {
    Submit setReport{.seqnum = 5, .direction = kDirOut, .transferLength = 4};
    setReport.setup = {.requestType = 0x21, .request = 0x09, .value = 0x0302, .length = 4};
    Bytes stream;
    const Header header = EncodeCmdSubmit(setReport);
    stream.insert(stream.end(), header.begin(), header.end());
    stream.insert(stream.end(), {2, 0x01, 0, 0});
    const Header unlink = EncodeCmdUnlink({.seqnum = 6, .victim = 5});
    stream.insert(stream.end(), unlink.begin(), unlink.end());
    stream.insert(stream.end(), kGetDeviceDescriptor.begin(), kGetDeviceDescriptor.end());

    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        RequestDecoder decoder;
        std::vector<Request> requests;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            decoder.Feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            Request request;
            RequestDecoder::Result result;
            while ((result = decoder.Next(request)) == RequestDecoder::Result::kRequest)
                requests.push_back(request);
            ASSERT_EQ(result, RequestDecoder::Result::kNeedMore) << "pieces of " << piece;
        }
        ASSERT_EQ(requests.size(), 3u) << "pieces of " << piece;
        EXPECT_EQ(requests[0].submit.data, (Bytes{2, 0x01, 0, 0})) << "pieces of " << piece;
        EXPECT_EQ(requests[1].command, kCmdUnlink) << "the data was not taken for the next header";
        EXPECT_EQ(requests[1].unlink.victim, 5u);
        EXPECT_EQ(requests[2].submit.seqnum, 258u);
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

TEST(UsbipDecoderTest, KeepsWhatEndsInsideARequestAndRefusesAnUnknownHeader) {
    RequestDecoder cut;
    cut.Feed(EncodeCmdSubmit({.seqnum = 5, .direction = kDirOut, .transferLength = 65}));
    cut.Feed(Bytes{2, 0x01});  // 2 of 65 data bytes
    Request request;
    EXPECT_EQ(cut.Next(request), RequestDecoder::Result::kNeedMore);
    EXPECT_EQ(cut.buffered(), kHeaderSize + 2) << "a stream ending now ends inside a request";

    Header header = kGetDeviceDescriptor;
    header[3] = 0x07;
    RequestDecoder unknown;
    unknown.Feed(header);
    EXPECT_EQ(unknown.Next(request), RequestDecoder::Result::kMalformed);
}

}  // namespace
}  // namespace tokendev::emulator::usbip
