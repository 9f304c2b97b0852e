// SPDX-License-Identifier: MIT
// Runs the tool's suites inside one QApplication on Qt's offscreen platform at 96 dpi, with a
// private runtime folder for the device lock and an empty configuration folder (built-in
// password settings).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// The offscreen platform says, for every window, which window-manager calls it lacks.
void QuietOffscreenNotes(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg && text.startsWith("This plugin does not support"))
        return;
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
    qInstallMessageHandler(QuietOffscreenNotes);
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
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
        QApplication application(argc, argv);
        code = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return code;
}
