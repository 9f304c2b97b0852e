// SPDX-License-Identifier: MIT
#include "usbip_export.h"

#include <algorithm>

#include "common/byte_order.h"

namespace tokendev::emulator::usbip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Put16 and Put32 grow the buffer first and then store big-endian into the new tail, so each call
// appends exactly 2 or 4 bytes.
void Put16(Bytes& out, std::uint16_t value) {
    out.resize(out.size() + 2);
    StoreBigEndian16(out, out.size() - 2, value);
}
void Put32(Bytes& out, std::uint32_t value) {
    out.resize(out.size() + 4);
    StoreBigEndian32(out, out.size() - 4, value);
}
// A fixed-size, NUL-padded text field; the text is cut to leave room for one NUL.
void PutText(Bytes& out, const std::string& text, std::size_t size) {
    // For a 32-byte field, a 40-byte text keeps 31 bytes plus one NUL, and a 5-byte text gets 27
    // NULs. The field is always exactly size bytes long, so size must be at least 1.
    const std::size_t length = std::min(text.size(), size - 1);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
    out.insert(out.end(), size - length, 0);
}
// A field with no NUL is read whole.
std::string GetText(std::span<const std::uint8_t> field) {
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return std::string(field.begin(), end);
}

// The field order must match the offsets DecodeDeviceRecord reads. Only the interface count goes
// here; EncodeDevlistReply appends the interface records after it, and the import reply omits
// them.
void PutDevice(Bytes& out, const DeviceRecord& device) {
    PutText(out, device.path, kPathSize);
    PutText(out, device.busid, kBusIdSize);
    Put32(out, device.busnum);
    Put32(out, device.devnum);
    Put32(out, device.speed);
    Put16(out, device.vendor);
    Put16(out, device.product);
    Put16(out, device.bcdDevice);
    out.push_back(device.deviceClass);
    out.push_back(device.deviceSubClass);
    out.push_back(device.deviceProtocol);
    out.push_back(device.configurationValue);
    out.push_back(device.numConfigurations);
    out.push_back(static_cast<std::uint8_t>(device.interfaces.size()));
}

void PutHeader(Bytes& out, std::uint16_t code, std::uint32_t status) {
    const auto header =
        EncodeOpHeader({.version = kProtocolVersion, .code = code, .status = status});
    out.insert(out.end(), header.begin(), header.end());
}

constexpr std::uint8_t kInterfaceType = 0x04;

}  // namespace

std::optional<DeviceRecord> DescribeDevice(std::span<const std::uint8_t> deviceDescriptor,
                                           std::span<const std::uint8_t> configurationDescriptor) {
    // 18 and 9 are the lengths of a standard USB device descriptor and configuration descriptor.
    if (deviceDescriptor.size() < 18 || configurationDescriptor.size() < 9)
        return std::nullopt;
    DeviceRecord record;
    // USB descriptors are little-endian, unlike the big-endian USB/IP messages.
    const auto le16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(deviceDescriptor[at] | deviceDescriptor[at + 1] << 8);
    };
    record.deviceClass = deviceDescriptor[4];
    record.deviceSubClass = deviceDescriptor[5];
    record.deviceProtocol = deviceDescriptor[6];
    record.vendor = le16(8);
    record.product = le16(10);
    record.bcdDevice = le16(12);
    record.numConfigurations = deviceDescriptor[17];
    record.configurationValue = configurationDescriptor[5];
    // The interface descriptors of alternate setting 0, in the order the configuration lists them.
    for (std::size_t at = 0; at + 1 < configurationDescriptor.size();) {
        const std::size_t length = configurationDescriptor[at];
        // A length below 2 would never move past its own header, and a length that runs off the
        // end would read outside the buffer. Either makes the whole configuration unusable.
        if (length < 2 || at + length > configurationDescriptor.size())
            return std::nullopt;
        // Byte 3 of an interface descriptor is its alternate setting. Bytes 5 to 7 are class,
        // subclass and protocol.
        if (configurationDescriptor[at + 1] == kInterfaceType && length >= 9 &&
            configurationDescriptor[at + 3] == 0)
            record.interfaces.push_back({configurationDescriptor[at + 5],
                                         configurationDescriptor[at + 6],
                                         configurationDescriptor[at + 7]});
        at += length;
    }
    return record;
}

// Version 0x0111, code 0x8005 and status 0 encode as 01 11 80 05 00 00 00 00.
std::array<std::uint8_t, kOpHeaderSize> EncodeOpHeader(const OpHeader& header) {
    Bytes out;
    Put16(out, header.version);
    Put16(out, header.code);
    Put32(out, header.status);
    std::array<std::uint8_t, kOpHeaderSize> bytes{};
    std::copy(out.begin(), out.end(), bytes.begin());
    return bytes;
}

OpHeader DecodeOpHeader(std::span<const std::uint8_t, kOpHeaderSize> bytes) {
    return {.version = LoadBigEndian16(bytes, 0),
            .code = LoadBigEndian16(bytes, 2),
            .status = LoadBigEndian32(bytes, 4)};
}

// A reply for one device with one interface is 8 + 4 + 312 + 4 = 328 bytes.
std::vector<std::uint8_t> EncodeDevlistReply(std::span<const DeviceRecord> devices) {
    Bytes out;
    PutHeader(out, kOpRepDevlist, kStatusOk);
    Put32(out, static_cast<std::uint32_t>(devices.size()));
    for (const DeviceRecord& device : devices) {
        PutDevice(out, device);
        for (const InterfaceRecord& interface : device.interfaces) {
            out.push_back(interface.interfaceClass);
            out.push_back(interface.subClass);
            out.push_back(interface.protocol);
            // The fourth byte of each kInterfaceRecordSize record is padding.
            out.push_back(0);
        }
    }
    return out;
}

std::vector<std::uint8_t> EncodeImportReply(std::uint32_t status, const DeviceRecord& device) {
    Bytes out;
    PutHeader(out, kOpRepImport, status);
    // A refusal is the 8-byte header alone.
    if (status == kStatusOk)
        PutDevice(out, device);
    return out;
}

std::string DecodeBusId(std::span<const std::uint8_t, kBusIdSize> field) {
    return GetText(field);
}

std::vector<std::uint8_t> EncodeDevlistRequest() {
    Bytes out;
    PutHeader(out, kOpReqDevlist, kStatusOk);
    return out;
}

std::vector<std::uint8_t> EncodeImportRequest(const std::string& busid) {
    Bytes out;
    PutHeader(out, kOpReqImport, kStatusOk);
    PutText(out, busid, kBusIdSize);
    return out;
}

// The path takes bytes 0 to 255 and the bus id 256 to 287. The three 32-bit numbers start at 288,
// the three ids at 300, and the six bytes at 306, for 312 in all.
DeviceRecord DecodeDeviceRecord(std::span<const std::uint8_t, kDeviceRecordSize> bytes) {
    DeviceRecord record;
    std::size_t at = 0;
    record.path = GetText(bytes.subspan(at, kPathSize));
    at += kPathSize;
    record.busid = GetText(bytes.subspan(at, kBusIdSize));
    at += kBusIdSize;
    record.busnum = LoadBigEndian32(bytes, at);
    record.devnum = LoadBigEndian32(bytes, at + 4);
    record.speed = LoadBigEndian32(bytes, at + 8);
    at += 12;
    record.vendor = LoadBigEndian16(bytes, at);
    record.product = LoadBigEndian16(bytes, at + 2);
    record.bcdDevice = LoadBigEndian16(bytes, at + 4);
    at += 6;
    record.deviceClass = bytes[at];
    record.deviceSubClass = bytes[at + 1];
    record.deviceProtocol = bytes[at + 2];
    record.configurationValue = bytes[at + 3];
    record.numConfigurations = bytes[at + 4];
    // Only the count is known here, so the interfaces are left default-valued until a caller fills
    // them in.
    record.interfaces.resize(bytes[at + 5]);
    return record;
}

std::optional<std::vector<DeviceRecord>> DecodeDevlistReply(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kOpHeaderSize + 4)
        return std::nullopt;
    const OpHeader header = DecodeOpHeader(bytes.first<kOpHeaderSize>());
    if (header.version != kProtocolVersion || header.code != kOpRepDevlist ||
        header.status != kStatusOk)
        return std::nullopt;
    // The count is untrusted. Each device is checked against the bytes left before it is read, so
    // a huge count fails at the first short record instead of reserving memory.
    const std::uint32_t count = LoadBigEndian32(bytes, kOpHeaderSize);
    std::size_t at = kOpHeaderSize + 4;
    std::vector<DeviceRecord> devices;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Subtracting from the size avoids overflow, since at never passes bytes.size() here.
        if (bytes.size() - at < kDeviceRecordSize)
            return std::nullopt;
        DeviceRecord record = DecodeDeviceRecord(bytes.subspan(at).first<kDeviceRecordSize>());
        at += kDeviceRecordSize;
        if (bytes.size() - at < record.interfaces.size() * kInterfaceRecordSize)
            return std::nullopt;
        for (InterfaceRecord& interface : record.interfaces) {
            interface = {bytes[at], bytes[at + 1], bytes[at + 2]};
            at += kInterfaceRecordSize;
        }
        devices.push_back(std::move(record));
    }
    // Trailing bytes after the last record make the reply invalid, just as missing ones do.
    if (at != bytes.size())
        return std::nullopt;
    return devices;
}

}  // namespace tokendev::emulator::usbip
