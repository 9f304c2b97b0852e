// SPDX-License-Identifier: MIT
// tokenctl's initialisation as a production line runs it: `tokenctl --yes --path NODE init` on one
// token and `tokenctl --yes init --all` on 1 and on 8 tokens, each without and with `tokenctl
// hold` on every token. Through usbhid (token-emulator --usbip on vhci_hcd), or with --remote over
// TCP (token-emulator --listen on loopback, attached with the usbip client tools; the loopback's
// delay is the job's: scripts/bench gives it netem's 5 ms each way). Runs in the QEMU guest;
// elsewhere it has no USB/IP host controller and says so.
//
// Without and with holders are timed in pairs, alternating which goes first; the holders start
// and stop outside the timed runs. The token counts cannot alternate (attaching 8 USB devices
// takes longer than the runs), so 8 ÷ 1 token is a ratio of medians taken in the same boot.
//
// Like with like: the guest reads programs over 9p, and a file no process has mapped is read
// from the host again at its next exec. A holder is a tokenctl process, so with holders the timed
// tokenctl found its program and libraries warm and without them it did not: that alone was
// most of the 381 ms between the two sides (275 ms, beside a tokenctl that held another token's
// node, against nothing held). The timed program and its libraries are therefore copied onto the
// guest's tmpfs first, where both sides find them in memory, as on a machine that runs tokenctl
// from its own disk.
//
// Usage: init_bench TOKENCTL PAIRS OUT.json [--remote]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest_devices.h"
#include "hidraw_node.h"
#include "node_descriptors.h"
#include "paired.h"
#include "run_command.h"
#include "usbip_server.h"

namespace tokendev::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// tokenctl and the libraries it loads, copied into a folder on the guest's tmpfs; what runs them
// finds them there through LD_LIBRARY_PATH (tokenctl's RUNPATH yields to it). The C library and
// the loader stay where they are: every process of the guest has them mapped already.
std::string StageTokenctl(const std::string& tokenctl) {
    std::string folder = (fs::temp_directory_path() / "init-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
        return "";
    const fs::path lib = fs::path(folder) / "lib";
    std::error_code error;
    fs::create_directory(lib, error);
    fs::copy_file(tokenctl, fs::path(folder) / "tokenctl", error);
    if (error)
        return "";
    const testing::CommandRun ldd = testing::RunCommand("ldd '" + tokenctl + "'");
    const std::regex line(R"(^\s*(\S+) => (/\S+))");
    std::istringstream lines(ldd.output);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (!std::regex_search(text, match, line))
            continue;
        const std::string name = match[1];
        if (name.rfind("libc.so", 0) == 0 || name.rfind("ld-linux", 0) == 0)
            continue;
        fs::copy_file(std::string(match[2]), lib / name, error);
        if (error)
            return "";
    }
    ::setenv("LD_LIBRARY_PATH", lib.c_str(), 1);
    return (fs::path(folder) / "tokenctl").string();
}

// One token-emulator serving its token over TCP on loopback, attached with `usbip attach` as a
// token in a dongle server is; stopped when dropped (the client's kernel then drops the device).
class RemoteToken {
  public:
    RemoteToken(const std::string& uniq, int port) {
        pid_ = testing::SpawnProgram(
            {TOKEN_EMULATOR_PATH, "--uniq", uniq, "--listen", "127.0.0.1:" + std::to_string(port)});
        if (pid_ <= 0)
            return;
        const std::string attach = "usbip --tcp-port " + std::to_string(port) +
                                   " attach -r 127.0.0.1 -b " + emulator::kTokenBusId +
                                   " >/dev/null 2>&1";
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        bool attached = false;
        while (!attached && std::chrono::steady_clock::now() < deadline) {
            attached = testing::RunCommand(attach).exitCode == 0;  // the server may not listen yet
            if (!attached)
                std::this_thread::sleep_for(20ms);
        }
        while (attached && node_.empty() && std::chrono::steady_clock::now() < deadline) {
            const std::string node = emulator::FindHidrawNodeWithUniq(uniq);
            if (!node.empty() && fs::exists(node))
                node_ = node;
            else
                std::this_thread::sleep_for(2ms);
        }
    }
    RemoteToken(const RemoteToken&) = delete;
    RemoteToken& operator=(const RemoteToken&) = delete;
    ~RemoteToken() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!node_.empty() && fs::exists(node_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }
    const std::string& node() const { return node_; }

  private:
    pid_t pid_ = -1;
    std::string node_;
};

// `tokenctl --path NODE hold` on each node, until dropped; holding once every holder has its
// descriptor of its node open.
class Holders {
  public:
    Holders(const std::string& tokenctl, const std::vector<std::string>& nodes) {
        for (const std::string& node : nodes)
            pids_.push_back(testing::SpawnProgram({tokenctl, "--path", node, "hold"}));
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            for (int i = 0; i < 3000 && !Holds(pids_[k], nodes[k]); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ok_ = ok_ && Holds(pids_[k], nodes[k]);
        }
    }
    Holders(const Holders&) = delete;
    Holders& operator=(const Holders&) = delete;
    ~Holders() {
        for (const pid_t pid : pids_) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    bool ok() const { return ok_; }

  private:
    static bool Holds(pid_t pid, const std::string& node) {
        return !testing::NodeDescriptorModes(pid, node).empty();
    }
    std::vector<pid_t> pids_;
    bool ok_ = true;
};

// One tokenctl run's wall time in ms, or a negative number when it failed.
double TimedRun(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const testing::CommandRun run = testing::RunCommand(command + " >/dev/null 2>&1");
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return run.exitCode == 0 ? took.count() : -1.0;
}

struct Row {
    std::string name;
    int tokens = 0;
    std::vector<double> bare;    // without holders, ms
    std::vector<double> held;    // with holders, ms
    std::vector<double> ratios;  // per pair: without ÷ with
};

// pairs runs of command without and with holders on nodes.
bool MeasurePairs(Row& row, const std::string& tokenctl, const std::vector<std::string>& nodes,
                  const std::string& command, int pairs) {
    for (int pair = 0; pair < pairs; ++pair) {
        double without = -1.0;
        double with = -1.0;
        const auto runWith = [&] {
            const Holders holders(tokenctl, nodes);
            with = holders.ok() ? TimedRun(command) : -1.0;
        };
        if (pair % 2 == 0) {
            without = TimedRun(command);
            runWith();
        } else {
            runWith();
            without = TimedRun(command);
        }
        if (without < 0 || with < 0) {
            std::fprintf(stderr, "init_bench: %s failed (pair %d)\n", row.name.c_str(), pair);
            return false;
        }
        row.bare.push_back(without);
        row.held.push_back(with);
        row.ratios.push_back(without / with);
    }
    return true;
}

std::string Json(const std::vector<double>& values) {
    std::ostringstream out;
    out << '[';
    for (std::size_t k = 0; k < values.size(); ++k)
        out << (k ? "," : "") << values[k];
    out << ']';
    return out.str();
}

// count tokens through usbhid, or remote ones over TCP; nodes receives their hidraw nodes. The
// result owns them: dropping it stops them.
std::vector<std::shared_ptr<void>> StartTokens(int count, bool remote,
                                               std::vector<std::string>& nodes) {
    std::vector<std::shared_ptr<void>> tokens;
    nodes.clear();
    for (int k = 0; k < count; ++k) {
        const std::string uniq = std::string(remote ? "bench-remote-" : "bench-init-") +
                                 std::to_string(count) + "-" + std::to_string(k);
        std::string node;
        if (remote) {
            auto token = std::make_shared<RemoteToken>(uniq, 47100 + k);
            node = token->node();
            tokens.push_back(std::move(token));
        } else {
            auto token = std::make_shared<EmulatedToken>(uniq, true);
            node = token->node();
            tokens.push_back(std::move(token));
        }
        if (node.empty()) {
            std::fprintf(stderr, "init_bench: token %d of %d did not come up\n", k + 1, count);
            return {};
        }
        nodes.push_back(node);
    }
    return tokens;
}

int Run(const std::string& built, int pairs, const std::string& outPath, bool remote) {
    const std::string tokenctl = StageTokenctl(built);
    if (tokenctl.empty()) {
        std::fputs("init_bench: cannot copy tokenctl and its libraries to the temporary folder\n",
                   stderr);
        return 1;
    }
    const std::string prefix = remote ? "remote_" : "";
    std::vector<Row> rows;
    for (const int count : {1, 8}) {
        std::vector<std::string> nodes;
        const auto tokens = StartTokens(count, remote, nodes);
        if (tokens.empty())
            return 1;
        if (count == 1) {
            // The control row: a run that opens no token costs the same on both sides.
            Row& start = rows.emplace_back(Row{prefix + "version", 1, {}, {}, {}});
            if (!MeasurePairs(start, tokenctl, nodes, "'" + tokenctl + "' --version", pairs))
                return 1;
            Row& one = rows.emplace_back(Row{prefix + "init_path", 1, {}, {}, {}});
            if (!MeasurePairs(one, tokenctl, nodes,
                              "'" + tokenctl + "' --yes --path '" + nodes[0] + "' init", pairs))
                return 1;
        }
        Row& all = rows.emplace_back(Row{prefix + "init_all", count, {}, {}, {}});
        if (!MeasurePairs(all, tokenctl, nodes, "'" + tokenctl + "' --yes init --all", pairs))
            return 1;
    }
    std::ofstream out(outPath);
    out << "{\"rows\":[";
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Row& row = rows[k];
        out << (k ? "," : "") << "{\"name\":\"" << row.name << "\",\"tokens\":" << row.tokens
            << ",\"without_ms\":" << Json(row.bare) << ",\"with_ms\":" << Json(row.held)
            << ",\"ratios\":" << Json(row.ratios) << "}";
        std::printf(
            "%s, %d token(s): without holders %.0f ms, with %.0f ms, ratio %.2f (%zu pairs)\n",
            row.name.c_str(), row.tokens, Median(row.bare), Median(row.held), Median(row.ratios),
            row.ratios.size());
    }
    out << "]}\n";
    return out ? 0 : 1;
}

}  // namespace
}  // namespace tokendev::bench

int main(int argc, char** argv) {
    const bool remote = argc == 5 && std::string(argv[4]) == "--remote";
    if (argc != 4 && !remote) {
        std::fputs("usage: init_bench TOKENCTL PAIRS OUT.json [--remote]\n", stderr);
        return 2;
    }
    if (::access("/sys/devices/platform/vhci_hcd.0/attach", W_OK) != 0) {
        std::fputs(
            "init_bench: no USB/IP host controller here; scripts/bench runs it in the QEMU "
            "guest\n",
            stderr);
        return 0;
    }
    ::unsetenv("TOKENDEV_VIRTUAL");
    return tokendev::bench::Run(argv[1], std::max(1, std::atoi(argv[2])), argv[3], remote);
}
