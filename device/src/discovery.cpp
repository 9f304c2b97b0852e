// SPDX-License-Identifier: MIT
#include "discovery.h"

#include <algorithm>
#include <cstring>

namespace tokendev {

bool WalkTokens(Platform& platform, TokenVisitor visit, void* context) {
    const std::unique_ptr<InterfaceList> list = platform.ListInterfaces();
    if (!list)
        return false;

    std::string interfacePath;
    for (std::uint32_t member = 0;; ++member) {
        switch (list->Member(member, interfacePath)) {
            case Listed::kEnd:
                return false;
            case Listed::kUnreadable:
                continue;
            case Listed::kPath:
                break;
        }
        // A path with a NUL inside, or too long for a device path buffer, names no interface
        // the caller could hand back.
        if (interfacePath.size() >= kDevicePathSize ||
            interfacePath.find('\0') != std::string::npos)
            continue;

        const auto identity = platform.Probe(interfacePath.c_str());
        if (!identity || !IsTokenIdentity(identity->vendor, identity->product))
            continue;
        if (visit(context, interfacePath.c_str()))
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
