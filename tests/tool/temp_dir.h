// SPDX-License-Identifier: MIT
// A private temporary folder (mode 0700), removed with everything in it.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace tokendev::tool::testing {

class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the trailing XXXXXX of this buffer in place and creates the folder
        // with mode 0700, so afterwards the string holds the created folder's own name.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tokeninit-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    // Removal errors go into an ignored error_code, so the destructor never throws even if the
    // folder is already gone.
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted so that no two objects ever remove the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace tokendev::tool::testing
