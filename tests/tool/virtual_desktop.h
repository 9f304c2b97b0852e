// SPDX-License-Identifier: MIT
// A desktop of the test's own: an Xvfb display (its number of Xvfb's choosing, through
// -displayfd) with the openbox window manager running on it, so that windows get a real frame, a
// title bar and the maximise and restore a user's desktop offers. Both are stopped with the
// object.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tokendev::tool::testing {

class VirtualDesktop {
  public:
    // Starts both in folder (private, kept for the desktop's life). On failure nothing is left
    // running and unavailable() or error() says why.
    explicit VirtualDesktop(const std::filesystem::path& folder);
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop&) = delete;
    VirtualDesktop& operator=(const VirtualDesktop&) = delete;

    bool running() const { return !display_.empty(); }
    // Set when a program the desktop needs is not installed: the tests cannot run here.
    const std::string& unavailable() const { return unavailable_; }
    // Set when the programs are there but did not start: a fault, not a reason to skip.
    const std::string& error() const { return error_; }
    // The DISPLAY value, e.g. ":1".
    const std::string& display() const { return display_; }

  private:
    bool StartServer(const std::string& program);
    bool StartWindowManager(const std::string& program);
    void Stop();

    std::filesystem::path folder_;  // the logs and the window manager's configuration
    pid_t server_ = -1;
    pid_t windowManager_ = -1;
    std::string display_;
    std::string unavailable_;
    std::string error_;
};

// The full path of program as PATH finds it, or empty.
std::string FindProgram(const std::string& program);

// The desktop the suite's main started for its tests, or nullptr (a suite on the offscreen
// platform, or a test listing).
const VirtualDesktop* SuiteDesktop();

}  // namespace tokendev::tool::testing
