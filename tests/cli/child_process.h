// SPDX-License-Identifier: MIT
// Starting the real tokenctl as a child the tests watch, with its standard streams on files or a
// pseudo-terminal, and the pseudo-terminal itself.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "run_command.h"

namespace tokenctl::test {

using tokendev::testing::CStrings;
using tokendev::testing::ReadFileText;
using tokendev::testing::Stream;

// A pseudo-terminal for the child's standard streams, as when a person runs tokenctl.
class Terminal {
  public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool ok() const { return !slaveName_.empty(); }
    const std::string& slave() const { return slaveName_; }
    int master() const { return master_; }
    // Sends text as typed at the keyboard.
    void Type(const std::string& text) const;
    // Everything the terminal shows so far (its echo of what was typed).
    std::string Shown() const;

  private:
    int master_ = -1;
    std::string slaveName_;
};

struct ChildSpec {
    std::vector<std::string> args;  // after the program's name
    std::vector<std::string> env;   // "NAME=value"; nothing else of the test's is passed on but
                                    // the sanitizers' settings, where env does not set them
    Stream in{"/dev/null", Stream::Open::kRead};
    Stream out;
    Stream err;
    bool ownProcessGroup = false;  // as a shell's job
};

// Starts tokenctl (TOKENCTL_PATH) as spec says; -1 when it could not be started.
pid_t SpawnTokenctl(const ChildSpec& spec);

// ReadFileText under the name these tests have used.
inline std::string ReadFile(const std::string& path) {
    return ReadFileText(path);
}

// Waits until done() holds, looking every 10 ms; false after 30 s, a guard against a hang, not a
// speed requirement.
bool WaitUntil(const std::function<bool()>& done);

// Waits until the file holds text, as a child writes it.
bool WaitForText(const std::string& path, const std::string& text);

}  // namespace tokenctl::test
