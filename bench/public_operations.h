// SPDX-License-Identifier: MIT
// Every public operation of the library, as one call each with typical arguments, for the
// benchmarks that run them all over one bus.
#pragma once

#include <array>
#include <cstdint>

#include "block_area.h"
#include "byte_area.h"
#include "passwords_reset.h"
#include "platform.h"
#include "queries.h"

namespace tokendev::bench {

// The token's passwords as a fresh token (and every reset) leaves them; every operation below
// keeps them so, so a benchmark can repeat it for ever.
inline constexpr char kPasswordHalf[] = "5B3E9C21";

// Byte runs and blocks move this many bytes: one block read, two block writes.
inline constexpr std::int16_t kRunLength = 16;

struct PublicOperation {
    const char* name;
    // scratch holds at least kRunLength bytes: what reads fill and writes send.
    StatusCode (*run)(Platform& platform, const char* path, std::uint8_t* scratch);
};

namespace operations {

inline constexpr char kText[] = "0123456789abcdef";
static_assert(sizeof kText - 1 == kRunLength);

inline StatusCode Locate(Platform& p, const char*, std::uint8_t*) {
    char path[260];
    return LocateDevice(p, 0, path);
}
inline StatusCode Version(Platform& p, const char* path, std::uint8_t*) {
    std::int32_t version = 0;
    return QueryVersion(p, &version, path);
}
inline StatusCode DeviceId(Platform& p, const char* path, std::uint8_t*) {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    return QueryDeviceId(p, &first, &second, path);
}
inline StatusCode AuxByte(Platform& p, const char* path, std::uint8_t*) {
    std::int32_t value = 0;
    return QueryAuxByte(p, &value, path);
}
inline StatusCode ReadOne(Platform& p, const char* path, std::uint8_t* scratch) {
    return ReadByte(p, scratch, 7, kPasswordHalf, kPasswordHalf, path);
}
inline StatusCode WriteOne(Platform& p, const char* path, std::uint8_t*) {
    return WriteByte(p, 0xA5, 7, kPasswordHalf, kPasswordHalf, path);
}
inline StatusCode ReadRun(Platform& p, const char* path, std::uint8_t* scratch) {
    return ReadBytes(p, scratch, 0, kRunLength, kPasswordHalf, kPasswordHalf, path);
}
inline StatusCode WriteRun(Platform& p, const char* path, std::uint8_t* scratch) {
    return WriteBytes(p, scratch, 0, kRunLength, kPasswordHalf, kPasswordHalf, path);
}
inline StatusCode WritePassword(Platform& p, const char* path, std::uint8_t*) {
    return SetWritePassword(p, kPasswordHalf, kPasswordHalf, kPasswordHalf, kPasswordHalf, path);
}
inline StatusCode ReadPassword(Platform& p, const char* path, std::uint8_t*) {
    return SetReadPassword(p, kPasswordHalf, kPasswordHalf, kPasswordHalf, kPasswordHalf, path);
}
inline StatusCode Reset(Platform& p, const char* path, std::uint8_t*) {
    return ResetDevice(p, path);
}
inline StatusCode ReadBlocks(Platform& p, const char* path, std::uint8_t* scratch) {
    return ReadBlock(p, scratch, 0, kRunLength, kPasswordHalf, kPasswordHalf, path);
}
inline StatusCode WriteBlocks(Platform& p, const char* path, std::uint8_t* scratch) {
    return WriteBlock(p, scratch, 0, kRunLength, kPasswordHalf, kPasswordHalf, path);
}
inline StatusCode Range(Platform& p, const char* path, std::uint8_t* scratch) {
    return ReadRange(p, scratch, 0, kRunLength, kPasswordHalf, kPasswordHalf, path);
}
inline StatusCode Text(Platform& p, const char* path, std::uint8_t*) {
    return WriteText(p, kText, 0, kPasswordHalf, kPasswordHalf, path);
}

}  // namespace operations

inline constexpr std::array<PublicOperation, 15> kPublicOperations = {{
    {"LocateDevice", operations::Locate},
    {"QueryVersion", operations::Version},
    {"QueryDeviceId", operations::DeviceId},
    {"QueryAuxByte", operations::AuxByte},
    {"ReadByte", operations::ReadOne},
    {"WriteByte", operations::WriteOne},
    {"ReadBytes16", operations::ReadRun},
    {"WriteBytes16", operations::WriteRun},
    {"SetWritePassword", operations::WritePassword},
    {"SetReadPassword", operations::ReadPassword},
    {"ResetDevice", operations::Reset},
    {"ReadBlock16", operations::ReadBlocks},
    {"WriteBlock16", operations::WriteBlocks},
    {"ReadRange16", operations::Range},
    {"WriteText16", operations::Text},
}};

}  // namespace tokendev::bench
