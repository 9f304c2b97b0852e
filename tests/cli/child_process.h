// SPDX-License-Identifier: MIT
// Starting the real tokenctl as a child the tests watch: its argument and environment arrays, its
// standard streams on files or a pseudo-terminal, and the pseudo-terminal itself.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tokenctl::test {

// The strings as the null-ended array exec takes; the pointers stay valid while texts lives
// unchanged.
std::vector<char*> CStrings(std::vector<std::string>& texts);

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

// Where one of the child's standard streams goes.
struct Stream {
    enum class Open {
        kRead,      // an existing file, for reading (/dev/null, an input file)
        kTerminal,  // a terminal's slave, for reading and writing
        kNewFile,   // created or emptied, mode 0600, for writing
    };
    std::string path;
    Open open = Open::kRead;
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

// What a file holds now (empty when it cannot be read).
std::string ReadFile(const std::string& path);

// Waits until done() holds, looking every 10 ms; false after 30 s, a guard against a hang, not a
// speed requirement.
bool WaitUntil(const std::function<bool()>& done);

// Waits until the file holds text, as a child writes it.
bool WaitForText(const std::string& path, const std::string& text);

}  // namespace tokenctl::test
