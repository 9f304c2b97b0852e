// SPDX-License-Identifier: MIT
// The USB/IP requests a client sends over TCP before it takes a device (usbip_protocol.rst of the
// Linux kernel, as usbipd and the usbip tools speak them): the device list (OP_REQ_DEVLIST) and
// the import of one device (OP_REQ_IMPORT). All numbers are big-endian; every message starts with
// an 8-byte header of version, code and status.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tokendev::emulator::usbip {

// The protocol version the usbip tools send and check (1.1.1).
inline constexpr std::uint16_t kProtocolVersion = 0x0111;
inline constexpr std::uint16_t kOpReqDevlist = 0x8005;
inline constexpr std::uint16_t kOpRepDevlist = 0x0005;
inline constexpr std::uint16_t kOpReqImport = 0x8003;
inline constexpr std::uint16_t kOpRepImport = 0x0003;

// The status of a reply, as usbip_common.h numbers them.
enum OpStatus : std::uint32_t {
    kStatusOk = 0x00,
    kStatusNotAvailable = 0x01,
    kStatusDeviceBusy = 0x02,
    kStatusDeviceError = 0x03,
    kStatusNoDevice = 0x04,
    kStatusError = 0x05,
};

inline constexpr std::size_t kOpHeaderSize = 8;
inline constexpr std::size_t kBusIdSize = 32;
inline constexpr std::size_t kPathSize = 256;
// path, busid, busnum, devnum, speed, three 16-bit ids, six 8-bit fields.
inline constexpr std::size_t kDeviceRecordSize = kPathSize + kBusIdSize + 3 * 4 + 3 * 2 + 6;
inline constexpr std::size_t kInterfaceRecordSize = 4;  // class, subclass, protocol, padding
// OP_REQ_IMPORT: the header and the bus id.
inline constexpr std::size_t kImportRequestSize = kOpHeaderSize + kBusIdSize;

struct OpHeader {
    std::uint16_t version = kProtocolVersion;
    std::uint16_t code = 0;
    std::uint32_t status = kStatusOk;
};

struct InterfaceRecord {
    std::uint8_t interfaceClass = 0;
    std::uint8_t subClass = 0;
    std::uint8_t protocol = 0;
    bool operator==(const InterfaceRecord&) const = default;
};

// How a server describes a device it exports (struct usbip_usb_device and its interfaces).
struct DeviceRecord {
    std::string path;   // the device on the server (at most 255 bytes)
    std::string busid;  // the name a client imports it by (at most 31 bytes)
    std::uint32_t busnum = 0;
    std::uint32_t devnum = 0;
    std::uint32_t speed = 0;  // enum usb_device_speed: 2 is full speed
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t deviceClass = 0;
    std::uint8_t deviceSubClass = 0;
    std::uint8_t deviceProtocol = 0;
    std::uint8_t configurationValue = 0;
    std::uint8_t numConfigurations = 0;
    std::vector<InterfaceRecord> interfaces;  // bNumInterfaces on the wire
    bool operator==(const DeviceRecord&) const = default;
};

// The record of a device from its device and configuration descriptors (the interfaces are
// those of its first configuration); nullopt when they are too short to be descriptors.
std::optional<DeviceRecord> DescribeDevice(std::span<const std::uint8_t> deviceDescriptor,
                                           std::span<const std::uint8_t> configurationDescriptor);

std::array<std::uint8_t, kOpHeaderSize> EncodeOpHeader(const OpHeader& header);
OpHeader DecodeOpHeader(std::span<const std::uint8_t, kOpHeaderSize> bytes);

// OP_REP_DEVLIST: the header, the number of devices, then each device's record followed by its
// interfaces' records.
std::vector<std::uint8_t> EncodeDevlistReply(std::span<const DeviceRecord> devices);
// OP_REP_IMPORT: the header with status; the device's record (without interfaces) follows only
// when status is kStatusOk.
std::vector<std::uint8_t> EncodeImportReply(std::uint32_t status, const DeviceRecord& device);

// The bus id of an OP_REQ_IMPORT's 32-byte field (up to its first NUL).
std::string DecodeBusId(std::span<const std::uint8_t, kBusIdSize> field);

// The client's side, for tests and tools.
std::vector<std::uint8_t> EncodeDevlistRequest();
std::vector<std::uint8_t> EncodeImportRequest(const std::string& busid);
// One device record from kDeviceRecordSize bytes (its interfaces are read separately).
DeviceRecord DecodeDeviceRecord(std::span<const std::uint8_t, kDeviceRecordSize> bytes);
// A whole OP_REP_DEVLIST (the header included); nullopt when it is not one or is cut short.
std::optional<std::vector<DeviceRecord>> DecodeDevlistReply(std::span<const std::uint8_t> bytes);

}  // namespace tokendev::emulator::usbip
