// SPDX-License-Identifier: MIT
// The Windows backend: SetupAPI lists the HID interfaces, the HID class driver does the rest.
// Each seam call is the few Windows calls one step of the walk or an exchange needs, made with the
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
#include "windows_interface_list.h"

namespace tokendev {
namespace {

// The detail record the list allocates is laid out by windows_interface_list.h; it must be
// SetupAPI's own record.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == kDetailFixedPart);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == kDetailPathOffset);
#if !defined(_WIN64)
// SetupAPI rejects any other cbSize (ERROR_INVALID_USER_BUFFER), as wine does.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
#endif

// One device information set of present HID interfaces. The detail queries take the interface
// record of the member last enumerated.
class DeviceInformationSet final : public SetupApiCalls {
  public:
    DeviceInformationSet(HDEVINFO set, const GUID& hidGuid) : set_(set), hidGuid_(hidGuid) {
        interface_.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    }
    ~DeviceInformationSet() override { SetupDiDestroyDeviceInfoList(set_); }
    DeviceInformationSet(const DeviceInformationSet&) = delete;
    DeviceInformationSet& operator=(const DeviceInformationSet&) = delete;

    bool EnumInterface(std::uint32_t member) override {
        return SetupDiEnumDeviceInterfaces(set_, nullptr, &hidGuid_, member, &interface_) != 0;
    }
    void QueryDetailSize(std::uint32_t& requiredSize) override {
        DWORD reported = requiredSize;
        // Fails by design (no buffer); only the size it reports counts.
        SetupDiGetDeviceInterfaceDetailA(set_, &interface_, nullptr, 0, &reported, nullptr);
        requiredSize = reported;
    }
    bool ReadDetail(std::span<std::byte> record) override {
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(record.data());
        return SetupDiGetDeviceInterfaceDetailA(set_, &interface_, detail,
                                                static_cast<DWORD>(record.size()), nullptr,
                                                nullptr) != 0;
    }
    void* Allocate(std::size_t bytes) override { return HeapAlloc(GetProcessHeap(), 0, bytes); }
    void Free(void* memory) override { HeapFree(GetProcessHeap(), 0, memory); }

  private:
    HDEVINFO set_;
    GUID hidGuid_;
    SP_DEVICE_INTERFACE_DATA interface_{};
};

// One CreateFileA of a token for commands, closed when it goes.
class WindowsDevice final : public Device {
  public:
    explicit WindowsDevice(HANDLE handle) : handle_(handle) {}
    ~WindowsDevice() override { CloseHandle(handle_); }
    WindowsDevice(const WindowsDevice&) = delete;
    WindowsDevice& operator=(const WindowsDevice&) = delete;

    // The preparsed data, its capabilities, and the data freed, at every exchange.
    std::optional<std::size_t> FeatureReportLength() override {
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        if (!HidD_GetPreparsedData(handle_, &preparsed) || preparsed == nullptr)
            return std::nullopt;
        HIDP_CAPS caps{};
        const NTSTATUS status = HidP_GetCaps(preparsed, &caps);
        HidD_FreePreparsedData(preparsed);
        if (status != HIDP_STATUS_SUCCESS)
            return std::nullopt;
        return caps.FeatureReportByteLength;
    }

    bool SetFeature(std::span<const std::uint8_t> report) override {
        // HidD_SetFeature only reads the buffer; its prototype just lacks the const.
        return HidD_SetFeature(handle_, const_cast<std::uint8_t*>(report.data()),
                               static_cast<ULONG>(report.size())) != 0;
    }

    bool GetFeature(std::span<std::uint8_t> report, std::size_t& received) override {
        if (HidD_GetFeature(handle_, report.data(), static_cast<ULONG>(report.size())) == 0)
            return false;
        // HidD_GetFeature does not say how many bytes the device answered (wine copies what came
        // to the front and zeroes the rest), so a reply that stops early cannot be told from one
        // that ends in zeros: the whole report counts as delivered. Short reports are still
        // refused where they can be known, at the send, from the report length.
        received = report.size();
        return true;
    }

  private:
    HANDLE handle_;
};

class WindowsPlatform final : public Platform {
  public:
    std::unique_ptr<InterfaceList> ListInterfaces() override {
        GUID hidGuid{};
        HidD_GetHidGuid(&hidGuid);
        const HDEVINFO set =
            SetupDiGetClassDevsA(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return nullptr;
        auto calls = std::make_unique<DeviceInformationSet>(set, hidGuid);
        return std::make_unique<SetupApiInterfaceList>(std::move(calls));
    }

    std::optional<DeviceIdentity> Probe(const char* path) override {
        const HANDLE probe = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
        if (probe == INVALID_HANDLE_VALUE)
            return std::nullopt;
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        const bool read = HidD_GetAttributes(probe, &attributes) != 0;
        CloseHandle(probe);
        if (!read)
            return std::nullopt;
        return DeviceIdentity{attributes.VendorID, attributes.ProductID};
    }

    std::unique_ptr<Device> OpenForCommands(const char* path) override {
        const HANDLE device =
            CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (device == INVALID_HANDLE_VALUE)
            return nullptr;
        return std::make_unique<WindowsDevice>(device);
    }

    bool LocksEachToken() const override { return false; }
    LockOpening OpenLock(const char*) override { return OpenSystemNamedLock(); }
};

}  // namespace

std::unique_ptr<Platform> MakeNativePlatform() {
    return std::make_unique<WindowsPlatform>();
}

}  // namespace tokendev
