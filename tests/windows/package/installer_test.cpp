// SPDX-License-Identifier: MIT
// The Windows installer as an administrator uses it, with no token attached: installed silently
// per machine, its programs run from Program Files, upgraded in place by a newer build, removed
// without a trace. Run in the QEMU guest (scripts/guest/windows-job) with msi\tokendev.msi (this
// build) and msi\tokendev-next.msi (the same files, the next patch version) beside this program;
// TOKENDEV_PACKAGE_VERSION and TOKENDEV_PACKAGE_NEXT_VERSION are their versions.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <msi.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "messages.h"
#include "tool_driver.h"

namespace tokendev::testing {
namespace {

constexpr wchar_t kUpgradeCode[] = L"{9DD0207A-47C2-4512-96D0-23AE8A9C7E5B}";
constexpr auto kInstallLimit = 300s;

std::string Plain(std::string text) {
    std::erase(text, '\r');
    return text;
}

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::wstring KnownFolder(int csidl) {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)))
        return {};
    return path;
}

std::filesystem::path InstallFolder() {
    return std::filesystem::path(KnownFolder(CSIDL_PROGRAM_FILES)) / L"tokendev";
}

// The Start-menu entry: in everyone's Start menu, as a per-machine install puts it. Wine's msiexec
// puts it in the installing user's in some prefixes; either is accepted, neither may outlive the
// product.
std::filesystem::path CommonShortcut() {
    return std::filesystem::path(KnownFolder(CSIDL_COMMON_PROGRAMS)) / L"初始化工具.lnk";
}
std::filesystem::path UserShortcut() {
    return std::filesystem::path(KnownFolder(CSIDL_PROGRAMS)) / L"初始化工具.lnk";
}
std::filesystem::path ShortcutFile() {
    return std::filesystem::exists(CommonShortcut()) ? CommonShortcut() : UserShortcut();
}

// msiexec with these arguments, silent, logging into log; its exit code and, when it failed, the
// end of its log.
struct MsiexecResult {
    long exitCode;
    std::string logTail;
};

MsiexecResult Msiexec(const std::wstring& action, const std::wstring& msi) {
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring log = ProgramFolder() + L"msiexec.log";
    const RunResult run = RunProgram(
        std::wstring(system) + L"\\msiexec.exe",
        action + L" \"" + ProgramFolder() + msi + L"\" /qn /l* \"" + log + L"\"", kInstallLimit);
    MsiexecResult result{run.exitCode, {}};
    if (run.exitCode != 0) {
        std::ifstream in(std::filesystem::path(log), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        result.logTail = all.substr(all.size() > 3000 ? all.size() - 3000 : 0);
    }
    return result;
}

// The installed products of this upgrade code.
std::vector<std::wstring> InstalledProducts() {
    std::vector<std::wstring> products;
    wchar_t product[39] = {};
    for (DWORD i = 0; MsiEnumRelatedProductsW(kUpgradeCode, 0, i, product) == ERROR_SUCCESS; ++i)
        products.emplace_back(product);
    return products;
}

std::wstring ProductInfo(const std::wstring& product, const wchar_t* property) {
    wchar_t value[512] = {};
    DWORD size = 512;
    if (MsiGetProductInfoW(product.c_str(), property, value, &size) != ERROR_SUCCESS)
        return {};
    return value;
}

// A value of the product's Add/Remove Programs entry; nullopt when the entry or value is missing.
std::optional<std::wstring> UninstallValue(const std::wstring& product, const wchar_t* name) {
    const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product;
    wchar_t value[1024] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(value);
}

bool UninstallEntryExists(const std::wstring& product) {
    HKEY key = nullptr;
    const std::wstring path =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

struct ShortcutInfo {
    std::wstring target;
    std::wstring description;
};

std::optional<ShortcutInfo> ReadShortcut(const std::filesystem::path& file) {
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
        return std::nullopt;
    std::optional<ShortcutInfo> info;
    IPersistFile* persist = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)))) {
        wchar_t target[MAX_PATH] = {};
        wchar_t description[INFOTIPSIZE] = {};
        if (SUCCEEDED(persist->Load(file.c_str(), STGM_READ)) &&
            SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, 0)) &&
            SUCCEEDED(link->GetDescription(description, INFOTIPSIZE)))
            info = ShortcutInfo{target, description};
        persist->Release();
    }
    link->Release();
    return info;
}

class InstallerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(Environment("TOKENDEV_PACKAGE_VERSION").empty());
        ASSERT_FALSE(Environment("TOKENDEV_PACKAGE_NEXT_VERSION").empty());
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "wine needs an X display for the message box";
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_TRUE(InstalledProducts().empty()) << "tokendev is installed already";
    }
    void TearDown() override { CoUninitialize(); }

    // The installed product's files, entry and programs, as this version.
    void ExpectInstalled(const std::string& version) {
        const auto products = InstalledProducts();
        ASSERT_EQ(products.size(), 1u) << "one product of this upgrade code";
        const std::wstring& product = products[0];
        EXPECT_EQ(ProductInfo(product, L"VersionString"), Widen(version));
        // Add/Remove Programs shows the product's icon from the installer's own record of it.
        const std::wstring icon = ProductInfo(product, L"ProductIcon");
        EXPECT_FALSE(icon.empty()) << "no icon for Add/Remove Programs";
        EXPECT_TRUE(!icon.empty() && std::filesystem::exists(std::filesystem::path(icon)));

        // Per machine: its entry in the machine's list.
        EXPECT_EQ(UninstallValue(product, L"DisplayVersion"), Widen(version));
        EXPECT_EQ(UninstallValue(product, L"Publisher"), L"tokendev");
        // No web site, so no links to one.
        EXPECT_EQ(UninstallValue(product, L"HelpLink").value_or(L""), L"");
        EXPECT_EQ(UninstallValue(product, L"URLInfoAbout").value_or(L""), L"");

        const auto folder = InstallFolder();
        for (const wchar_t* file :
             {L"bin\\tokeninit.exe", L"bin\\tokenctl.exe", L"bin\\tokendev.dll",
              L"include\\tokendev\\tokendev.h", L"include\\tokendev\\trace.h",
              L"lib\\libtokendev.dll.a", L"lib\\tokendev.lib", L"lib\\libtokendev_static.a",
              L"lib\\tokendev.def", L"LICENSE", L"README.txt"}) {
            EXPECT_TRUE(std::filesystem::is_regular_file(folder / file))
                << std::filesystem::path(file).string() << " is not installed";
        }
        const auto shortcut = ReadShortcut(ShortcutFile());
        ASSERT_TRUE(shortcut.has_value()) << "no Start-menu entry 初始化工具";
        EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(shortcut->target),
                                                folder / L"bin\\tokeninit.exe"))
            << std::filesystem::path(shortcut->target).string();
        EXPECT_EQ(shortcut->description, L"Token initialisation tool (tokeninit)");

        // The installed programs, from Program Files, find their DLL there.
        const RunResult tokenctl =
            RunProgram((folder / L"bin\\tokenctl.exe").wstring(), L"--version", 60s);
        EXPECT_EQ(tokenctl.exitCode, 0);
        EXPECT_EQ(Plain(tokenctl.output),
                  "tokenctl " + Environment("TOKENDEV_PACKAGE_VERSION") + "\n");
        ChildProcess tool((folder / L"bin\\tokeninit.exe").wstring(), L"");
        ASSERT_TRUE(tool.started());
        const auto box = WaitForMessageBox(tool.id(), kWindowLimit);
        ASSERT_TRUE(box.has_value()) << "no message box";
        EXPECT_EQ(MessageBoxText(*box), Widen(std::string(tool::messages::kNoToken)));
        EXPECT_TRUE(DismissMessageBox(*box));
        EXPECT_EQ(tool.Wait(30s), 0);
    }
};

// One run through an administrator's life of the product: each step starts from the last.
TEST_F(InstallerTest, InstallsUpgradesInPlaceAndRemovesEverything) {
    {
        SCOPED_TRACE("install");
        const auto install = Msiexec(L"/i", L"msi\\tokendev.msi");
        ASSERT_EQ(install.exitCode, 0) << install.logTail;
        ExpectInstalled(Environment("TOKENDEV_PACKAGE_VERSION"));
    }
    const auto first = InstalledProducts();
    ASSERT_EQ(first.size(), 1u);
    {
        SCOPED_TRACE("upgrade");
        const auto upgrade = Msiexec(L"/i", L"msi\\tokendev-next.msi");
        ASSERT_EQ(upgrade.exitCode, 0) << upgrade.logTail;
        ExpectInstalled(Environment("TOKENDEV_PACKAGE_NEXT_VERSION"));
        EXPECT_NE(InstalledProducts(), first) << "the older product is still there";
        EXPECT_FALSE(UninstallEntryExists(first[0])) << "two Add/Remove Programs entries";
    }
    const auto second = InstalledProducts();
    ASSERT_EQ(second.size(), 1u);
    {
        SCOPED_TRACE("remove");
        const auto remove = Msiexec(L"/x", L"msi\\tokendev-next.msi");
        ASSERT_EQ(remove.exitCode, 0) << remove.logTail;
        EXPECT_TRUE(InstalledProducts().empty());
        EXPECT_FALSE(UninstallEntryExists(second[0]));
        EXPECT_FALSE(std::filesystem::exists(InstallFolder()))
            << "Program Files\\tokendev is left behind";
        EXPECT_FALSE(std::filesystem::exists(CommonShortcut())) << "the Start-menu entry is left";
        EXPECT_FALSE(std::filesystem::exists(UserShortcut())) << "the Start-menu entry is left";
    }
}

}  // namespace
}  // namespace tokendev::testing
