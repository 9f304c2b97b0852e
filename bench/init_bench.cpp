// SPDX-License-Identifier: MIT
// tokenctl's initialisation through usbhid, as a production line runs it: `tokenctl --yes --path
// NODE init` on one token and `tokenctl --yes init --all` on 1 and on 8 tokens, each without and
// with `tokenctl hold` on every token. Runs in the QEMU guest with token-emulator --usbip
// (scripts/bench); elsewhere it has no USB/IP host controller and says so.
//
// Without and with holders are timed in pairs, alternating which goes first; the holders start
// and stop outside the timed runs. The token counts cannot alternate (attaching 8 USB devices
// takes longer than the runs), so 8 ÷ 1 token is a ratio of medians taken in the same boot.
//
// Usage: init_bench TOKENCTL PAIRS OUT.json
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest_devices.h"
#include "paired.h"
#include "run_command.h"

namespace tokendev::bench {
namespace {

namespace fs = std::filesystem;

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
        std::error_code error;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
            if (fs::read_symlink(fd.path(), error) == node)
                return true;
        return false;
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

int Run(const std::string& tokenctl, int pairs, const std::string& outPath) {
    std::vector<Row> rows;
    for (const int count : {1, 8}) {
        std::vector<std::unique_ptr<EmulatedToken>> tokens;
        std::vector<std::string> nodes;
        for (int k = 0; k < count; ++k) {
            tokens.push_back(std::make_unique<EmulatedToken>(
                "bench-init-" + std::to_string(count) + "-" + std::to_string(k), true));
            if (tokens.back()->node().empty()) {
                std::fprintf(stderr, "init_bench: token %d of %d did not come up\n", k + 1, count);
                return 1;
            }
            nodes.push_back(tokens.back()->node());
        }
        if (count == 1) {
            Row& one = rows.emplace_back(Row{"init_path", 1, {}, {}, {}});
            if (!MeasurePairs(one, tokenctl, nodes,
                              "'" + tokenctl + "' --yes --path '" + nodes[0] + "' init", pairs))
                return 1;
        }
        Row& all = rows.emplace_back(Row{"init_all", count, {}, {}, {}});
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
    if (argc != 4) {
        std::fputs("usage: init_bench TOKENCTL PAIRS OUT.json\n", stderr);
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
    return tokendev::bench::Run(argv[1], std::max(1, std::atoi(argv[2])), argv[3]);
}
