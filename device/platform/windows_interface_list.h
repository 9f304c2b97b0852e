// SPDX-License-Identifier: MIT
// The Windows backend's interface list: SetupAPI's device interfaces, each member read as
// SetupAPI wants it read. Written over the few SetupAPI and heap calls it makes, so that the same
// code runs on the real SetupAPI and, in tests, on a fake of those calls.
//
// One member is read so: enumerate it; ask the detail size (no buffer; the size variable is set
// to 0 once per list, and a query that reports nothing leaves it as it was); allocate a record of
// that size from the heap, not zeroed; set its cbSize to the fixed part; read the detail into it;
// take the path up to its NUL. A size below the fixed part (the record could not even hold its
// cbSize), a failed allocation or a failed detail query ends the walk; a record with no NUL
// inside is a member without a usable path. The record is freed on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform.h"

namespace tokendev {

// The detail record is a 32-bit cbSize followed by the NUL-terminated path, as in SetupAPI's
// SP_DEVICE_INTERFACE_DETAIL_DATA_A. Its fixed part is 5 bytes in a 32-bit build (8 in a 64-bit
// Windows build); the path always starts right after cbSize.
#if defined(_WIN64)
inline constexpr std::size_t kDetailFixedPart = 8;
#else
inline constexpr std::size_t kDetailFixedPart = 5;
#endif
inline constexpr std::size_t kDetailPathOffset = 4;

// The calls one list makes on its device information set and the process heap. Destroying it
// destroys the set.
class SetupApiCalls {
  public:
    virtual ~SetupApiCalls() = default;
    // SetupDiEnumDeviceInterfaces: makes member the current interface; false past the last member
    // or on failure.
    virtual bool EnumInterface(std::uint32_t member) = 0;
    // SetupDiGetDeviceInterfaceDetailA without a buffer for the current interface: writes the
    // size its record needs into requiredSize when SetupAPI reports one. Its success is not
    // reported: it fails by design.
    virtual void QueryDetailSize(std::uint32_t& requiredSize) = 0;
    // SetupDiGetDeviceInterfaceDetailA into record (whose cbSize is set); false on failure.
    virtual bool ReadDetail(std::span<std::byte> record) = 0;
    // HeapAlloc (memory not zeroed; nullptr on failure) and HeapFree.
    virtual void* Allocate(std::size_t bytes) = 0;
    virtual void Free(void* memory) = 0;
};

class SetupApiInterfaceList final : public InterfaceList {
  public:
    explicit SetupApiInterfaceList(std::unique_ptr<SetupApiCalls> calls)
        : calls_(std::move(calls)) {}

    Listed Member(std::uint32_t index, std::string& path) override;

  private:
    std::unique_ptr<SetupApiCalls> calls_;
    std::uint32_t requiredSize_ = 0;  // SetupAPI's size variable, kept across members
};

}  // namespace tokendev
