// SPDX-License-Identifier: MIT
// A new file written beside the one it is to replace or create, removed again when dropped unless
// the rename that publishes it has happened. Each OS's file_lock source defines the removal.
#pragma once

#include <string>
#include <utility>

namespace tokendev::soft_token {

class TempFile {
  public:
    explicit TempFile(std::string name) : name_(std::move(name)) {}
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& name() const { return name_; }
    void Keep() { name_.clear(); }

  private:
    std::string name_;
};

}  // namespace tokendev::soft_token
