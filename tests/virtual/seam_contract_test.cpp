// SPDX-License-Identifier: MIT
// The seam's contract (seam_contract.h) over the virtual-token backend and the scriptable test
// bus that the device suites stand on.
#include <array>
#include <functional>
#include <string>

#include "backends.h"
#include "seam_contract.h"
#include "virtual_bus.h"
#include "virtual_fixture.h"

namespace tokendev::testing {
namespace {

// One token to build on each platform; the same spec feeds both the token and the expectation
// recorded for the contract, so the two cannot drift apart.
struct TokenSpec {
    const char* name;
    int version;
    int reportLength;
};
// Two tokens with different versions and report lengths, so a platform that mixes up which token
// answers fails the contract.
constexpr std::array<TokenSpec, 2> kTokens = {{{"first.state", 7, 65}, {"second.state", 9, 33}}};

// StateWith sets the version with its default ids and aux byte; only the report length is then
// taken from the spec.
soft_token::TokenState StateFor(const TokenSpec& spec) {
    soft_token::TokenState state = StateWith(spec.version);
    state.reportLength = spec.reportLength;
    return state;
}

struct ContractCase {
    const char* name;
    bool virtualBackend;  // else the test bus
};

class SeamContractTest : public VirtualTokenFixture,
                         public ::testing::WithParamInterface<ContractCase> {};

// Both branches fill the same MadePlatform: each token's path, version and report length, a path
// that is never made, and the platform that owns the tokens.
TEST_P(SeamContractTest, HoldsForThePlatform) {
    MadePlatform made;
    if (GetParam().virtualBackend) {
        std::string list;
        for (const TokenSpec& spec : kTokens) {
            const std::string path = MakeToken(spec.name, StateFor(spec)).string();
            made.tokens.push_back(
                {path, spec.version, static_cast<std::size_t>(spec.reportLength)});
            // Joined with colons the way UseTokens does, e.g.
            // "<dir>/first.state:<dir>/second.state".
            list += (list.empty() ? "" : ":") + path;
        }
        // Sits in the scratch directory next to a real token but is never created, so it must read
        // as absent.
        made.absentPath = made.tokens.front().path + ".absent";
        made.platform = MakeVirtualPlatform(list);
    } else {
        auto bus = std::make_unique<VirtualBus>();
        for (const TokenSpec& spec : kTokens) {
            // Bus tokens need no file; the path is only a name the bus matches.
            const std::string path = std::string("bus/") + spec.name;
            bus->AddToken(path, StateFor(spec));
            made.tokens.push_back(
                {path, spec.version, static_cast<std::size_t>(spec.reportLength)});
        }
        made.absentPath = "bus/absent";
        made.platform = std::move(bus);
    }
    ExpectSeamContract(made);
}

// The name generator labels each run by its case, virtual_backend or test_bus.
INSTANTIATE_TEST_SUITE_P(Platforms, SeamContractTest,
                         ::testing::Values(ContractCase{"virtual_backend", true},
                                           ContractCase{"test_bus", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::testing
