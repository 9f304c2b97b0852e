// SPDX-License-Identifier: MIT
// Live progress on the user's terminal for runs that can take seconds on a real token: one line
// on standard error, redrawn in place and cleared at the end. Shown whenever standard error is a
// terminal, so `tokenctl read 0 496 > dump.bin` shows it too, while a log file never gets it.
#pragma once

#include <string>

#include "context.h"

namespace tokenctl {

// "120 of 495 bytes" while a command moves bytes with the byte or block commands, counted from
// the commands as they go out; cleared when the object goes away. Shown only where the context
// shows progress.
class ByteProgress {
  public:
    ByteProgress(const Context& context, long total);
    ~ByteProgress();
    ByteProgress(const ByteProgress&) = delete;
    ByteProgress& operator=(const ByteProgress&) = delete;

  private:
    ReportTrace* tracer_;
};

// A line such as "check: block write, byte read (3 of 9)" while the steps of a command run;
// cleared when the object goes away. Does nothing when not shown.
class StepProgress {
  public:
    StepProgress(bool shown, std::string prefix, int steps);
    ~StepProgress();
    StepProgress(const StepProgress&) = delete;
    StepProgress& operator=(const StepProgress&) = delete;

    // The next step begins.
    void Step(const std::string& name);
    // The steps are over: the line goes before the result is printed.
    void Done();

  private:
    bool shown_;
    std::string prefix_;
    int steps_;
    int step_ = 0;
};

}  // namespace tokenctl
