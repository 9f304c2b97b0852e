// SPDX-License-Identifier: MIT
#include "start_refusal.h"

#include <cstdio>

#include "application.h"
#include "form1_resource.h"

namespace tokendev::tool {

int RefuseToStart(int& argc, char** argv, std::string_view line, std::string_view message,
                  int exitCode) {
    // "%.*s" prints the view without needing a terminating null; the flush gets the line out
    // before a box can block.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
    if (!ui::WindowSystemNamed(argc, argv))
        return exitCode;
    // Passing exitCode as the no-display code keeps the exit code the same if the named display
    // cannot be opened.
    ui::Application Application(argc, argv, exitCode);
    Application.Initialize();
    Application.UseLookOf(Form1Resource());
    Application.ShowMessage(message);
    return exitCode;
}

}  // namespace tokendev::tool
