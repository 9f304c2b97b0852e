// SPDX-License-Identifier: MIT
// The DLL as another program meets it: loaded by name at run time, every entry point of
// tokendev.h and trace.h found under its plain C name, and working without any runtime DLL beside
// it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "tokendev/tokendev.h"
#include "win_handle.h"

namespace tokendev::testing {
namespace {

class LoadedLibrary {
  public:
    explicit LoadedLibrary(const std::wstring& path) : module_(LoadLibraryW(path.c_str())) {}
    ~LoadedLibrary() {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    HMODULE get() const { return module_; }

  private:
    HMODULE module_;
};

const wchar_t* DllName() {
    return TOKENDEV_DLL_NAME;
}

TEST(DllExports, EveryEntryPointIsExportedByItsCName) {
    ASSERT_EQ(_putenv("TOKENDEV_VIRTUAL="), 0);
    const LoadedLibrary dll(ProgramFolder() + DllName());
    ASSERT_NE(dll.get(), nullptr) << "LoadLibrary failed, error " << GetLastError();
    // Every function the public headers declare, as the build read them from the headers.
    for (const char* name : {TOKENDEV_PUBLIC_FUNCTIONS}) {
        EXPECT_NE(GetProcAddress(dll.get(), name), nullptr) << name;
    }
}

TEST(DllExports, CallsThroughTheDllReachTheBackend) {
    ASSERT_EQ(_putenv("TOKENDEV_VIRTUAL="), 0);
    const LoadedLibrary dll(ProgramFolder() + DllName());
    ASSERT_NE(dll.get(), nullptr) << "LoadLibrary failed, error " << GetLastError();
    using Locate = StatusCode (*)(std::int32_t, char*);
    const auto locate = reinterpret_cast<Locate>(
        reinterpret_cast<void (*)()>(GetProcAddress(dll.get(), "LocateDevice")));
    ASSERT_NE(locate, nullptr);
    char path[TOKENDEV_PATH_SIZE];
    std::memset(path, 'x', sizeof path);
    EXPECT_EQ(locate(0, path), StatusNoDevice);
    EXPECT_EQ(path[0], '\0');
}

}  // namespace
}  // namespace tokendev::testing
