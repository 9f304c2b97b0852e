// SPDX-License-Identifier: MIT
#include "path_list_platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tokendev {
namespace {

// Fixed part, path and NUL; never less than the fixed part, which the record always has.
std::size_t DetailSize(const std::string& path) {
    return std::max(kDetailPathOffset + path.size() + 1, kDetailFixedPart);
}

// The platform's mutex, if it gave one, held for one listing call.
std::unique_lock<std::mutex> Hold(std::mutex* mutex) {
    return mutex != nullptr ? std::unique_lock(*mutex) : std::unique_lock<std::mutex>();
}

}  // namespace

Handle PathListPlatform::OpenInterfaceList() {
    const auto held = Hold(guard_);
    if (ListingFails(ListingCall::Open, kInvalidHandle, 0))
        return kInvalidHandle;
    // A closed list's storage is taken again, so that a search allocates nothing for its list
    // once the first has sized it.
    auto slot = std::find_if(lists_.begin(), lists_.end(),
                             [](const List& entry) { return entry.first == kInvalidHandle; });
    if (slot == lists_.end())
        slot = lists_.insert(slot, List{kInvalidHandle, {}});
    slot->second.clear();
    if (!ListPaths(slot->second))
        return kInvalidHandle;
    // The lowest handle not in use: a search that opens its one list sees the same handle each
    // time, so a recorded run of calls replays with the handles it recorded.
    Handle list = 1;
    while (IsOpenList(list))
        ++list;
    slot->first = list;
    return list;
}

const PathListPlatform::List* PathListPlatform::Find(Handle list) const {
    if (list == kInvalidHandle)
        return nullptr;  // the mark of a closed list
    const auto it = std::find_if(lists_.begin(), lists_.end(),
                                 [list](const List& entry) { return entry.first == list; });
    return it == lists_.end() ? nullptr : &*it;
}

bool PathListPlatform::IsOpenList(Handle list) const {
    return Find(list) != nullptr;
}

const std::string* PathListPlatform::ListedPath(Handle list, std::uint32_t member) const {
    const List* entry = Find(list);
    if (entry == nullptr || member >= entry->second.size())
        return nullptr;
    return &entry->second[member];
}

bool PathListPlatform::EnumInterface(Handle list, std::uint32_t member) {
    const auto held = Hold(guard_);
    return !ListingFails(ListingCall::Enum, list, member) && ListedPath(list, member) != nullptr;
}

void PathListPlatform::QueryDetailSize(Handle list, std::uint32_t member,
                                       std::uint32_t& requiredSize) {
    const auto held = Hold(guard_);
    if (ListingFails(ListingCall::QuerySize, list, member))
        return;
    const std::string* path = ListedPath(list, member);
    if (path == nullptr)
        return;
    requiredSize =
        MisreportedDetailSize(member).value_or(static_cast<std::uint32_t>(DetailSize(*path)));
}

bool PathListPlatform::ReadDetail(Handle list, std::uint32_t member, std::span<std::byte> record) {
    const auto held = Hold(guard_);
    if (ListingFails(ListingCall::ReadDetail, list, member))
        return false;
    const std::string* path = ListedPath(list, member);
    if (path == nullptr || record.size() < kDetailFixedPart)
        return false;
    // As SetupAPI does: the caller announces the record's fixed part in cbSize, and the record
    // holds the whole path.
    std::uint32_t cbSize = 0;
    std::memcpy(&cbSize, record.data(), sizeof cbSize);
    if (cbSize != kDetailFixedPart || record.size() < DetailSize(*path))
        return false;
    std::memcpy(record.data() + kDetailPathOffset, path->c_str(), path->size() + 1);
    return true;
}

void PathListPlatform::CloseInterfaceList(Handle list) {
    const auto held = Hold(guard_);
    ListingFails(ListingCall::Close, list, 0);
    for (List& entry : lists_) {
        if (entry.first == list) {
            entry.first = kInvalidHandle;
            entry.second.clear();
        }
    }
}

void* PathListPlatform::AllocateRecord(std::size_t bytes) {
    return std::malloc(bytes);
}

std::size_t PathListPlatform::OpenLists() const {
    return static_cast<std::size_t>(
        std::count_if(lists_.begin(), lists_.end(),
                      [](const List& entry) { return entry.first != kInvalidHandle; }));
}

void PathListPlatform::FreeRecord(void* record) {
    std::free(record);
}

}  // namespace tokendev
