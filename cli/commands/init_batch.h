// SPDX-License-Identifier: MIT
// Tokens initialised side by side (init --all, init --watch): at most a bound of them at once,
// each under its own device lock, each reported as soon as it is done, on the thread that owns
// the batch. A token that fails never stops the others.
//
// Signals: the jobs run with the stop signals blocked, so a signal reaches the owning thread (or
// another that does not block it), where it is noted; the owner then starts no further token, and
// the tokens in flight finish their initialisation. A token whose passwords are in flux holds the
// signals (SignalHold), so while one is, a second Ctrl+C does not end the program either.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../interruption.h"
#include "../job_pool.h"
#include "init_outcome.h"

namespace tokenctl {

// How a batch went so far.
struct BatchTally {
    std::size_t initialised = 0;
    std::size_t failed = 0;
    std::size_t notRun = 0;         // not started because a signal came
    ExitCode exit = ExitCode::kOk;  // the first failed token's exit code

    void Add(const InitOutcome& outcome);
    std::size_t done() const { return initialised + failed; }
};

// {"record":"summary","ok":…,"tokens":N,"initialised":N,"failed":N,"notRun":N,
//  "interrupted":null|"SIGINT"}: the last line of init --all and init --watch.
Json SummaryJson(const BatchTally& tally, std::size_t tokens, int signal);

// The default bound: a hub of tokens at once. USB hubs for a bench have 4 to 10 ports, and
// 8 tokens lock and answer independently; a larger hub is worked through 8 at a time.
inline constexpr std::size_t kDefaultJobs = 8;
inline constexpr long kMaxJobs = 64;

class InitBatch {
  public:
    using Emit = std::function<void(const InitOutcome&)>;

    // showProgress: the tokens in flight and their steps on the terminal, redrawn in place;
    // total: the tokens of the batch, 0 when unknown (a watch).
    InitBatch(const tokendev::settings::PasswordSettings& passwords, std::size_t jobs,
              bool showProgress, std::size_t total, Emit emit);
    ~InitBatch();  // waits for the tokens in flight; their outcomes are then dropped
    InitBatch(const InitBatch&) = delete;
    InitBatch& operator=(const InitBatch&) = delete;

    bool CanStart() const { return !pool_.full(); }
    std::size_t inFlight() const { return pool_.running(); }

    // Starts token's initialisation (its identity is asked for first when unknown).
    void Start(TokenRef token);

    // Reports (emit) every token that is done within wait, and redraws the progress.
    void Collect(std::chrono::milliseconds wait);

    const BatchTally& tally() const { return tally_; }
    BatchTally& tally() { return tally_; }

  private:
    void ShowProgress();
    // One job's step began; called from the job's thread.
    void NoteStep(const std::string& label, const char* step);

    const tokendev::settings::PasswordSettings& passwords_;
    bool showProgress_;
    std::size_t total_;
    Emit emit_;
    BatchTally tally_;
    std::mutex stepsMutex_;
    // The tokens in flight in the order they started, with the step each is at; guarded.
    std::vector<std::pair<std::string, std::string>> steps_;
    bool stepsChanged_ = false;  // guarded
    std::string shown_;          // the progress line on the terminal
    JobPool<InitOutcome> pool_;  // last: joined first
};

}  // namespace tokenctl
