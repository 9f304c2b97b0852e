// SPDX-License-Identifier: MIT
// The Windows backend: SetupAPI lists the HID interfaces, the HID class driver does the rest.
// Each seam call is one Windows call (or the few that one step of the walk needs), made with the
// arguments the token's protocol prescribes.
// windows.h first: the other headers do not stand alone.
#include <windows.h>

#include <setupapi.h>

// hidpi.h needs the types hidsdi.h brings; neither declares C linkage itself.
extern "C" {
#include <hidsdi.h>

#include <hidpi.h>
}

#include <cstddef>
#include <memory>

#include "backends.h"

namespace tokendev {
namespace {

// The detail record the walk allocates is laid out by the seam; it must be SetupAPI's own record.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == kDetailFixedPart);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == kDetailPathOffset);
#if !defined(_WIN64)
// SetupAPI rejects any other cbSize (ERROR_INVALID_USER_BUFFER), as wine does.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
#endif
static_assert(sizeof(Handle) == sizeof(HANDLE));
static_assert(HIDP_STATUS_SUCCESS == static_cast<NTSTATUS>(kHidpStatusSuccess));

HANDLE ToWin(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}
Handle FromWin(HANDLE handle) {
    return reinterpret_cast<Handle>(handle);
}

class WindowsPlatform final : public SystemNamedLockCalls<Platform> {
  public:
    // One interface list at a time: the walk keeps the member SetupAPI last enumerated, because
    // the detail queries take that member's interface record.
    Handle OpenInterfaceList() override {
        HidD_GetHidGuid(&hidGuid_);
        const HDEVINFO set = SetupDiGetClassDevsA(&hidGuid_, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return kInvalidHandle;
        interface_ = SP_DEVICE_INTERFACE_DATA{};
        interface_.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        enumerated_ = false;
        return FromWin(set);
    }

    bool EnumInterface(Handle list, std::uint32_t member) override {
        enumerated_ =
            SetupDiEnumDeviceInterfaces(ToWin(list), nullptr, &hidGuid_, member, &interface_) != 0;
        member_ = member;
        return enumerated_;
    }

    void QueryDetailSize(Handle list, std::uint32_t member, std::uint32_t& requiredSize) override {
        if (!IsCurrent(member))
            return;
        DWORD reported = requiredSize;
        // Fails by design (no buffer); only the size it reports counts.
        SetupDiGetDeviceInterfaceDetailA(ToWin(list), &interface_, nullptr, 0, &reported, nullptr);
        requiredSize = reported;
    }

    bool ReadDetail(Handle list, std::uint32_t member, std::span<std::byte> record) override {
        if (!IsCurrent(member) || record.size() < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            return false;
        }
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(record.data());
        return SetupDiGetDeviceInterfaceDetailA(ToWin(list), &interface_, detail,
                                                static_cast<DWORD>(record.size()), nullptr,
                                                nullptr) != 0;
    }

    void CloseInterfaceList(Handle list) override {
        SetupDiDestroyDeviceInfoList(ToWin(list));
        enumerated_ = false;
    }

    void* AllocateRecord(std::size_t bytes) override {
        return HeapAlloc(GetProcessHeap(), 0, bytes);
    }
    void FreeRecord(void* record) override { HeapFree(GetProcessHeap(), 0, record); }

    Handle OpenProbe(const char* path) override {
        return FromWin(CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    }

    Handle OpenForCommands(const char* path) override {
        return FromWin(CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    }

    void CloseDevice(Handle device) override { CloseHandle(ToWin(device)); }

    bool GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) override {
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (!HidD_GetAttributes(ToWin(device), &attributes))
            return false;
        vendor = attributes.VendorID;
        product = attributes.ProductID;
        return true;
    }

    Handle GetPreparsedData(Handle device) override {
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        if (!HidD_GetPreparsedData(ToWin(device), &preparsed) || preparsed == nullptr) {
            return kInvalidHandle;
        }
        return reinterpret_cast<Handle>(preparsed);
    }

    std::uint32_t GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) override {
        HIDP_CAPS caps{};
        const NTSTATUS status =
            HidP_GetCaps(reinterpret_cast<PHIDP_PREPARSED_DATA>(preparsed), &caps);
        if (status == HIDP_STATUS_SUCCESS)
            featureReportByteLength = caps.FeatureReportByteLength;
        return static_cast<std::uint32_t>(status);
    }

    void FreePreparsedData(Handle preparsed) override {
        HidD_FreePreparsedData(reinterpret_cast<PHIDP_PREPARSED_DATA>(preparsed));
    }

    bool SetFeature(Handle device, std::span<const std::uint8_t> report) override {
        // HidD_SetFeature only reads the buffer; its prototype just lacks the const.
        return HidD_SetFeature(ToWin(device), const_cast<std::uint8_t*>(report.data()),
                               static_cast<ULONG>(report.size())) != 0;
    }

    bool GetFeature(Handle device, std::span<std::uint8_t> report, std::size_t& received) override {
        if (HidD_GetFeature(ToWin(device), report.data(), static_cast<ULONG>(report.size())) == 0)
            return false;
        // HidD_GetFeature does not say how many bytes the device answered (wine copies what came
        // to the front and zeroes the rest), so a reply that stops early cannot be told from one
        // that ends in zeros: the whole report counts as delivered. Short reports are still
        // refused where they can be known, at the send, from the report length.
        received = report.size();
        return true;
    }

  private:
    // The detail queries refer to the interface record of the last enumerated member; asking for
    // any other member would read another interface's path.
    bool IsCurrent(std::uint32_t member) const { return enumerated_ && member == member_; }

    GUID hidGuid_{};
    SP_DEVICE_INTERFACE_DATA interface_{};
    std::uint32_t member_ = 0;
    bool enumerated_ = false;
};

}  // namespace

std::unique_ptr<Platform> MakeNativePlatform() {
    return std::make_unique<WindowsPlatform>();
}

}  // namespace tokendev
