// SPDX-License-Identifier: MIT
#include "windows_interface_list.h"

#include <algorithm>
#include <cstring>

namespace tokendev {
namespace {

// A detail record from the heap, freed on every path.
class DetailRecord {
  public:
    DetailRecord(SetupApiCalls& calls, std::size_t size)
        : calls_(calls), memory_(calls.Allocate(size)), size_(size) {}
    // Frees only a record that was really allocated, so a failed Allocate never reaches Free.
    ~DetailRecord() {
        if (memory_ != nullptr)
            calls_.Free(memory_);
    }
    DetailRecord(const DetailRecord&) = delete;
    DetailRecord& operator=(const DetailRecord&) = delete;

    bool valid() const { return memory_ != nullptr; }
    // Spans the whole allocated size, the cbSize field and the room for the path together.
    std::span<std::byte> bytes() const { return {static_cast<std::byte*>(memory_), size_}; }

  private:
    SetupApiCalls& calls_;
    void* memory_;
    std::size_t size_;
};

}  // namespace

Listed SetupApiInterfaceList::Member(std::uint32_t index, std::string& path) {
    if (!calls_->EnumInterface(index))
        return Listed::kEnd;
    calls_->QueryDetailSize(requiredSize_);
    // A record too small for its own fixed part could not even take its cbSize.
    if (requiredSize_ < kDetailFixedPart)
        return Listed::kEnd;
    // Freed by its destructor on each return below, the failed detail read included.
    const DetailRecord record(*calls_, requiredSize_);
    if (!record.valid())
        return Listed::kEnd;
    // cbSize names the fixed part, not the record: a 120-byte record in a 64-bit build still gets
    // 8.
    const auto cbSize = static_cast<std::uint32_t>(kDetailFixedPart);
    std::memcpy(record.bytes().data(), &cbSize, sizeof cbSize);
    if (!calls_->ReadDetail(record.bytes()))
        return Listed::kEnd;

    // The path starts at byte 4 whatever the fixed part, so a 120-byte record leaves 116 bytes to
    // search for the NUL.
    const auto text = record.bytes().subspan(kDetailPathOffset);
    const auto* begin = reinterpret_cast<const char*>(text.data());
    const auto* end = std::find(begin, begin + text.size(), '\0');
    if (end == begin + text.size())
        return Listed::kUnreadable;
    path.assign(begin, end);
    return Listed::kPath;
}

}  // namespace tokendev
