// SPDX-License-Identifier: MIT
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "report_trace.h"
#include "terminal.h"

namespace tokenctl {

ByteProgress::ByteProgress(const Context& context, long total)
    : tracer_(context.ShowsProgress() && total > 0 ? context.tracer : nullptr) {
    if (tracer_ != nullptr) {
        tracer_->StartProgress(total);
    }
}

ByteProgress::~ByteProgress() {
    if (tracer_ != nullptr) {
        tracer_->EndProgress();
    }
}

StepProgress::StepProgress(bool shown, std::string prefix, int steps)
    : shown_(shown), prefix_(std::move(prefix)), steps_(steps) {}

StepProgress::~StepProgress() {
    Done();
}

void StepProgress::Done() {
    // The line is cleared only if one was drawn; setting shown_ to false makes the destructor's
    // later call to Done do nothing.
    if (shown_ && step_ > 0) {
        ShowProgressLine("");
    }
    shown_ = false;
}

void StepProgress::Step(const std::string& name) {
    if (!shown_) {
        return;
    }
    // The count is capped at steps_: with 9 steps, a tenth Step still shows "9 of 9".
    step_ = std::min(step_ + 1, steps_);
    // What the command printed so far must be on the terminal before the line covers it.
    std::fflush(stdout);
    ShowProgressLine(prefix_ + name + " (" + std::to_string(step_) + " of " +
                     std::to_string(steps_) + ")");
}

}  // namespace tokenctl
