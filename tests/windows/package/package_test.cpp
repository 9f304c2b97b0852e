// SPDX-License-Identifier: MIT
// The Windows archive as a user gets it, with no token attached: its programs run from the
// unpacked folder with nothing but what it holds. Run in the QEMU guest before any token exists
// (scripts/guest/windows-job), with the archive unpacked into package\ beside this program and
// the C programs of link_check.c, each built against one of the archive's import libraries, in
// app\ with the archive's tokendev.dll. TOKENDEV_PACKAGE_VERSION is the version the archive
// must carry.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "messages.h"
#include "tool_driver.h"

namespace tokendev::testing {
namespace {

// Output with the C runtime's CRLF line ends made plain.
std::string Plain(std::string text) {
    std::erase(text, '\r');
    return text;
}

std::string PackageVersion() {
    const char* version = std::getenv("TOKENDEV_PACKAGE_VERSION");
    return version != nullptr ? version : "";
}

TEST(PackageTest, TokenctlGivesItsVersionAndFindsNoToken) {
    ASSERT_FALSE(PackageVersion().empty()) << "TOKENDEV_PACKAGE_VERSION is not set";
    const RunResult version = RunProgram(L"package\\bin\\tokenctl.exe", L"--version", 60s);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(Plain(version.output), "tokenctl " + PackageVersion() + "\n");
    const RunResult list = RunProgram(L"package\\bin\\tokenctl.exe", L"list", 60s);
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(Plain(list.output), "no token found\n");
}

TEST(PackageTest, TokeninitWithoutATokenSaysSoAndEnds) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "wine needs an X display for the message box";
    ChildProcess tool(L"package\\bin\\tokeninit.exe", L"");
    ASSERT_TRUE(tool.started());
    const auto box = WaitForMessageBox(tool.id(), kWindowLimit);
    ASSERT_TRUE(box.has_value()) << "no message box";
    EXPECT_EQ(MessageBoxText(*box), Widen(std::string(tool::messages::kNoToken)));
    EXPECT_TRUE(DismissMessageBox(*box));
    EXPECT_EQ(tool.Wait(30s), 0);
    EXPECT_TRUE(WindowsOf(tool.id(), L"TForm1").empty());
}

// Built by the host's mingw compiler from the archive's include\ and lib\ alone: once with the
// MinGW import library, once with the one made for Microsoft's linker.
TEST(PackageTest, CProgramsLinkedAgainstTheArchiveRun) {
    for (const wchar_t* program : {L"app\\link_check_mingw.exe", L"app\\link_check_lib.exe"}) {
        const RunResult run = RunProgram(program, L"", 60s);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const std::string output = Plain(run.output);
        EXPECT_EQ(output.rfind("library " + PackageVersion() + "\nfirst token: -92 (", 0), 0u)
            << output;
        EXPECT_TRUE(output.ends_with(") \"\"\n")) << output;
    }
}

}  // namespace
}  // namespace tokendev::testing
