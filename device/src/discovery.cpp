// SPDX-License-Identifier: MIT
#include "discovery.h"

#include <algorithm>
#include <cstring>

#include "scoped_handle.h"

namespace tokendev {
namespace {

class DetailRecord {
  public:
    DetailRecord(Platform& platform, std::size_t size)
        : platform_(platform), memory_(platform.AllocateRecord(size)), size_(size) {}
    ~DetailRecord() {
        if (memory_ != nullptr)
            platform_.FreeRecord(memory_);
    }
    DetailRecord(const DetailRecord&) = delete;
    DetailRecord& operator=(const DetailRecord&) = delete;
    bool valid() const { return memory_ != nullptr; }
    std::span<std::byte> bytes() const { return {static_cast<std::byte*>(memory_), size_}; }

  private:
    Platform& platform_;
    void* memory_;
    std::size_t size_;
};

// The path in a filled detail record, or nullptr when it has no NUL inside the record or does
// not fit a device path buffer.
const char* PathIn(std::span<const std::byte> record) {
    const auto text = record.subspan(kDetailPathOffset);
    const auto* begin = reinterpret_cast<const char*>(text.data());
    const auto length =
        static_cast<std::size_t>(std::find(begin, begin + text.size(), '\0') - begin);
    if (length == text.size() || length >= kDevicePathSize)
        return nullptr;
    return begin;
}

bool IsToken(Platform& platform, Handle probe) {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    if (!platform.GetAttributes(probe, vendor, product))
        return false;
    return IsTokenIdentity(vendor, product);
}

}  // namespace

bool WalkTokens(Platform& platform, TokenVisitor visit, void* context) {
    ScopedInterfaceList list(platform, platform.OpenInterfaceList());
    if (!list.valid())
        return false;

    std::uint32_t requiredSize = 0;
    for (std::uint32_t member = 0;; ++member) {
        if (!platform.EnumInterface(list.get(), member))
            return false;

        platform.QueryDetailSize(list.get(), member, requiredSize);
        // A record too small for its own fixed part could not even take its cbSize.
        if (requiredSize < kDetailFixedPart)
            return false;
        DetailRecord record(platform, requiredSize);
        if (!record.valid())
            return false;
        const auto cbSize = static_cast<std::uint32_t>(kDetailFixedPart);
        std::memcpy(record.bytes().data(), &cbSize, sizeof cbSize);
        if (!platform.ReadDetail(list.get(), member, record.bytes()))
            return false;

        const char* interfacePath = PathIn(record.bytes());
        if (interfacePath == nullptr)
            continue;

        ScopedDevice probe(platform, platform.OpenProbe(interfacePath));
        if (!probe.valid())
            continue;
        if (!IsToken(platform, probe.get()))
            continue;
        if (visit(context, interfacePath))
            return true;
    }
}

bool FindDevicePath(Platform& platform, std::int32_t n, std::int32_t& counter,
                    std::span<char, kDevicePathSize> path) {
    return WalkTokens(platform, [&](const char* interfacePath) {
        if (counter != n) {
            ++counter;
            return false;
        }
        const std::size_t length = std::strlen(interfacePath);
        std::copy_n(interfacePath, length + 1, path.begin());
        return true;
    });
}

}  // namespace tokendev
