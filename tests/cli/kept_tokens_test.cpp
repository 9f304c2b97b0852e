// SPDX-License-Identifier: MIT
// The descriptors tokenctl keeps of the tokens it works on: one read-only descriptor per device
// node while the keeper lives, none of anything else, and none left once it is gone. /dev/full
// stands in for a token's node (a character device like a hidraw node); what the test runner
// holds of it already is left out of the count.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kept_tokens.h"
#include "node_descriptors.h"

namespace tokenctl {
namespace {

// The access modes of this process's descriptors of path.
std::vector<int> OwnDescriptorModes(const std::string& path) {
    return tokendev::testing::NodeDescriptorModes("self", path);
}

const std::string kNode = "/dev/full";

// The descriptors of kNode beyond those the runner held before: what the keeper holds.
class KeptDescriptors : public ::testing::Test {
  protected:
    std::vector<int> Kept() const {
        std::vector<int> now = OwnDescriptorModes(kNode);
        for (const int mode : before_) {
            now.erase(std::find(now.begin(), now.end(), mode));
        }
        return now;
    }

  private:
    std::vector<int> before_ = OwnDescriptorModes(kNode);
};

TEST_F(KeptDescriptors, HoldsOneReadOnlyDescriptorPerNodeUntilItGoes) {
    {
        const KeptTokens kept;
        KeepTokenOpen(kNode);
        KeepTokenOpen(kNode);  // every command of a run selects it again
        EXPECT_EQ(Kept(), std::vector<int>{O_RDONLY});
        EXPECT_EQ(kept.size(), 1u);

        // A token that was detached is let go at once, and kept again when it comes back.
        ReleaseToken(kNode);
        EXPECT_TRUE(Kept().empty());
        KeepTokenOpen(kNode);
        EXPECT_EQ(Kept(), std::vector<int>{O_RDONLY});
    }
    EXPECT_TRUE(Kept().empty()) << "a descriptor outlived the command";
}

TEST_F(KeptDescriptors, KeepsNothingButDeviceNodesAndNothingWithoutAKeeper) {
    const std::string file =
        (std::filesystem::temp_directory_path() / ("kept-" + std::to_string(::getpid()))).string();
    std::ofstream(file) << "a virtual token's state file";
    {
        KeepTokenOpen(kNode);  // no keeper yet
        EXPECT_TRUE(Kept().empty());

        const KeptTokens kept;
        KeepTokenOpen(file);  // replaced on every write: nothing to keep
        KeepTokenOpen(file + ".missing");
        KeepTokenOpen("");
        EXPECT_TRUE(OwnDescriptorModes(file).empty());
        EXPECT_EQ(kept.size(), 0u);
    }
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace tokenctl
