// SPDX-License-Identifier: MIT
#include "init_batch.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "../terminal.h"

namespace tokenctl {
namespace {

// How a token is named on the progress line: its index in a listing, else its device's name.
std::string Label(std::optional<long> index, const std::string& path) {
    if (index) {
        // Appended rather than "#" + to_string(...): GCC 12's -Wrestrict misjudges that form in
        // optimised 32-bit builds.
        std::string label = "#";
        label += std::to_string(*index);
        return label;
    }
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The steps in their order, as short as a line of several tokens needs them.
constexpr std::pair<const char*, const char*> kStepWords[] = {
    {"QueryVersion", "version"},
    {"ResetDevice", "reset"},
    {"SetWritePassword", "write password"},
    {"SetReadPassword", "read password"},
};

// A job that could not run its token (no memory for a thread's work) reports it as failed.
InitOutcome InternalFailure(const TokenRef& token, const char* what) {
    return {.index = token.index,
            .path = token.path,
            .identity = token.identity,
            .version = std::nullopt,
            .step = "QueryVersion",
            .status = StatusNoDevice,
            .message = std::string("tokenctl: ") + what,
            .exit = ExitCode::kInternal};
}

}  // namespace

void BatchTally::Add(const InitOutcome& outcome) {
    if (outcome.ok()) {
        ++initialised;
    } else {
        ++failed;
    }
    exit = BatchExit(exit, outcome.exit);
}

Json SummaryJson(const BatchTally& tally, std::size_t tokens, int signal) {
    return {{"record", "summary"},
            {"ok", tally.failed == 0 && tally.notRun == 0},
            {"tokens", tokens},
            {"initialised", tally.initialised},
            {"failed", tally.failed},
            {"notRun", tally.notRun},
            {"interrupted", signal != 0 ? Json(SignalName(signal)) : Json(nullptr)}};
}

InitBatch::InitBatch(const tokendev::settings::PasswordSettings& passwords, std::size_t jobs,
                     bool showProgress, std::size_t total, Emit emit)
    : passwords_(passwords),
      showProgress_(showProgress),
      total_(total),
      emit_(std::move(emit)),
      pool_(jobs) {}

InitBatch::~InitBatch() {
    if (!shown_.empty()) {
        ShowProgressLine("");
    }
}

void InitBatch::Start(TokenRef token) {
    const std::string label = Label(token.index, token.path);
    {
        const std::lock_guard<std::mutex> lock(stepsMutex_);
        steps_.emplace_back(label, "QueryVersion");
        stepsChanged_ = true;
    }
    pool_.Start([this, label, token = std::move(token)]() mutable {
        try {
            if (!token.identity) {
                token.identity = QueryIdentity(token.path);
            }
            return Initialise(token, passwords_,
                              [this, &label](const char* step) { NoteStep(label, step); });
        } catch (const std::exception& error) {
            return InternalFailure(token, error.what());
        }
    });
    ShowProgress();
}

void InitBatch::NoteStep(const std::string& label, const char* step) {
    const std::lock_guard<std::mutex> lock(stepsMutex_);
    for (auto& [name, at] : steps_) {
        if (name == label) {
            at = step;
        }
    }
    stepsChanged_ = true;
}

void InitBatch::Collect(std::chrono::milliseconds wait) {
    for (auto outcome = pool_.Next(wait); outcome;
         outcome = pool_.Next(std::chrono::milliseconds(0))) {
        {
            const std::lock_guard<std::mutex> lock(stepsMutex_);
            const std::string label = Label(outcome->index, outcome->path);
            std::erase_if(steps_, [&](const auto& entry) { return entry.first == label; });
            stepsChanged_ = true;
        }
        tally_.Add(*outcome);
        // The record goes out on a clean line; the progress is drawn again after it.
        if (!shown_.empty()) {
            ShowProgressLine("");
            shown_.clear();
        }
        emit_(*outcome);
    }
    ShowProgress();
}

void InitBatch::ShowProgress() {
    if (!showProgress_) {
        return;
    }
    std::string line = "init: " + std::to_string(tally_.done());
    line += total_ > 0 ? " of " + std::to_string(total_) + " done" : std::string(" done");
    {
        const std::lock_guard<std::mutex> lock(stepsMutex_);
        if (!stepsChanged_ && !shown_.empty()) {
            return;
        }
        stepsChanged_ = false;
        // Grouped by step, so a hub of tokens fits one line: "reset #4 #5, write password #0".
        const char* separator = "; ";
        for (const auto& [name, word] : kStepWords) {
            std::string group;
            for (const auto& [label, step] : steps_) {
                if (step == name) {
                    group += " " + label;
                }
            }
            if (!group.empty()) {
                line += separator + std::string(word) + group;
                separator = ", ";
            }
        }
    }
    if (line != shown_) {
        std::fflush(stdout);
        ShowProgressLine(line);
        shown_ = line;
    }
}

}  // namespace tokenctl
