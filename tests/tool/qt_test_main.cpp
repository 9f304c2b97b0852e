// SPDX-License-Identifier: MIT
// Runs the tool's suites inside one QApplication at 96 dpi, with a private runtime folder for the
// device lock and an empty configuration folder (built-in password settings). Built two ways:
// on Qt's offscreen platform (tool_tests), and with TOKENINIT_TESTS_ON_DESKTOP on an X display of
// its own with a window manager (tool_desktop_tests), for what only a real desktop shows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "virtual_desktop.h"

namespace tokendev::tool::testing {
namespace {

const VirtualDesktop* suiteDesktop = nullptr;

// The offscreen platform says, for every window, which window-manager calls it lacks.
void QuietOffscreenNotes(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg && text.startsWith("This plugin does not support"))
        return;
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

}  // namespace

const VirtualDesktop* SuiteDesktop() {
    return suiteDesktop;
}

}  // namespace tokendev::tool::testing

int main(int argc, char** argv) {
    namespace testing = tokendev::tool::testing;
    qInstallMessageHandler(testing::QuietOffscreenNotes);
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);

    std::string home = (std::filesystem::temp_directory_path() / "tokeninit-env-XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr)
        return 2;
    const std::filesystem::path root(home);
    std::filesystem::create_directory(root / "runtime");
    std::filesystem::create_directory(root / "config");
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

    int code = 0;
    {
#ifdef TOKENINIT_TESTS_ON_DESKTOP
        // Listing the tests needs no desktop; each test run starts one of its own, and the tests
        // skip or fail in their set-up when it could not start.
        std::unique_ptr<testing::VirtualDesktop> desktop;
        if (!GTEST_FLAG_GET(list_tests)) {
            desktop = std::make_unique<testing::VirtualDesktop>(root);
            testing::suiteDesktop = desktop.get();
        }
        const bool withDisplay = desktop != nullptr && desktop->running();
        if (withDisplay) {
            ::setenv("DISPLAY", desktop->display().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            ::unsetenv("WAYLAND_DISPLAY");
        }
#else
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const bool withDisplay = true;
#endif
        std::unique_ptr<QApplication> application;
        if (withDisplay)
            application = std::make_unique<QApplication>(argc, argv);
        code = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return code;
}
