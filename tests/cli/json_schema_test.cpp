// SPDX-License-Identifier: MIT
// Every --json document tokenctl prints, command by command and outcome by outcome, validated
// against the published schema (docs/tokenctl.schema.json) by a JSON Schema validator.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/run_command.h"
#include "tokenctl_fixture.h"

namespace tokenctl::test {
namespace {

using tokendev::soft_token::TokenState;

// The sets of virtual tokens a case can run against; Prepare turns each one into the token files
// the run uses.
enum class Tokens {
    kNone,
    kOne,
    kTwo,           // two with identities of their own
    kTwoAndLossy,   // and a third that loses its first reply
    kOneThatFails,  // a token that breaks the contract (refuses block commands)
    kOneOld,        // version 8, which init refuses
    kOneAndOld,     // a token init takes and one it refuses
};

// One tokenctl run and the schema definitions its JSON output must satisfy; tokens defaults to a
// single plain token and env adds to or overrides the fixture's password variable.
struct SchemaCase {
    const char* name;
    std::vector<std::string> args;  // --json is added; "@DIR@" stands for the test's folder
    int exitCode;
    std::vector<const char*> defs;  // the $defs each document printed must match, in order
    Tokens tokens = Tokens::kOne;
    Env env = {};
};

// Each case that changes a password needs this variable, which it passes alongside any signal
// setup in its env.
const Env kNewPassword = {{"TOKENCTL_NEW_PASSWORD", "11223344 55667788"}};

// Cases run in this order against freshly prepared tokens. Their exit codes are what tokenctl must
// return, for example 130 for the interrupted cases, which is 128 plus signal number 2.
const std::vector<SchemaCase> kCases = {
    {"Version", {"--version"}, 0, {"version"}},
    {"List", {"list"}, 0, {"list"}, Tokens::kTwoAndLossy},
    {"ListOfNone", {"list"}, 0, {"list"}, Tokens::kNone},
    {"InfoByIndex", {"info", "--index", "1"}, 0, {"info"}, Tokens::kTwo},
    {"InfoByPath", {"info", "--path", "@DIR@/b.state"}, 0, {"info"}, Tokens::kTwo},
    {"InfoOfSeveral", {"info"}, 10, {"failure"}, Tokens::kTwo},
    {"InfoOfNone", {"info"}, 3, {"failure"}, Tokens::kNone},
    {"InfoOfALossyToken", {"info", "--index", "2"}, 5, {"failure"}, Tokens::kTwoAndLossy},
    {"Read", {"read", "0", "4"}, 0, {"read"}},
    {"ReadIntoAFile", {"read", "0", "4", "-o", "@DIR@/out"}, 0, {"read"}},
    {"ReadOutOfBounds", {"read", "490", "10", "--block"}, 6, {"failure"}},
    {"Write", {"--yes", "write", "0", "de", "ad"}, 0, {"write"}},
    {"WriteNotConfirmed", {"write", "0", "de"}, 8, {"failure"}},
    {"PasswdWrite", {"--yes", "passwd", "write"}, 0, {"passwd"}, Tokens::kOne, kNewPassword},
    {"PasswdInterrupted",
     {"--yes", "passwd", "write"},
     130,
     {"passwd"},
     Tokens::kOne,
     SignalAtPasswordWrite(3, 2, kNewPassword)},
    {"Reset", {"--yes", "reset"}, 0, {"reset"}},
    {"Init", {"--yes", "init"}, 0, {"init"}},
    {"InitAll",
     {"--yes", "init", "--all"},
     0,
     {"initToken", "initToken", "initSummary"},
     Tokens::kTwo},
    {"InitOfAnOldToken", {"--yes", "init"}, 4, {"init"}, Tokens::kOneOld},
    {"InitAllWithAFailure",
     {"--yes", "init", "--all"},
     4,
     {"initToken", "initToken", "initSummary"},
     Tokens::kOneAndOld},
    {"VirtualCreate", {"virtual", "create", "@DIR@/new.state"}, 0, {"virtual"}},
    {"VirtualShow", {"virtual", "show", "@DIR@/a.state"}, 0, {"virtual"}},
    {"Check", {"check"}, 0, {"check"}},
    {"CheckWithAWrongPassword",
     {"check"},
     4,
     {"check"},
     Tokens::kOne,
     {{"TOKENCTL_PASSWORD", "01234567 89ABCDEF"}}},
    {"CheckOfABrokenContract", {"check"}, 9, {"check"}, Tokens::kOneThatFails},
    {"CheckInterrupted", {"check"}, 130, {"check"}, Tokens::kOne, SignalAtPasswordWrite(1, 2)},
    {"UsageError", {"read", "x", "4"}, 2, {"failure"}},
    {"UnknownCommand", {"frobnicate"}, 2, {"failure"}},
#if defined(__linux__)
    {"HoldOfAStateFile", {"hold"}, 3, {"failure"}},
#endif
};

class JsonSchema : public TokenctlTest {
  protected:
    // Every state is built on every call and the switch picks only what the case needs. Tokens
    // named after the first get distinct idSecond values so their identities differ; lossy drops
    // the reply to its first command.
    void Prepare(Tokens tokens) {
        TokenState second;
        second.idSecond = 2;
        TokenState lossy;
        lossy.idSecond = 3;
        lossy.faults.loseReplyAt = 1;
        TokenState broken;
        broken.faults.refuseBlock = true;
        TokenState old;
        old.version = 8;
        old.idSecond = 4;
        switch (tokens) {
            case Tokens::kNone:
                UseTokens({});
                break;
            case Tokens::kOne:
                UseTokens({MakeToken("a")});
                break;
            case Tokens::kTwo:
                UseTokens({MakeToken("a"), MakeToken("b", second)});
                break;
            case Tokens::kTwoAndLossy:
                UseTokens({MakeToken("a"), MakeToken("b", second), MakeToken("c", lossy)});
                break;
            case Tokens::kOneThatFails:
                UseTokens({MakeToken("a", broken)});
                break;
            case Tokens::kOneOld:
                UseTokens({MakeToken("a", old)});
                break;
            case Tokens::kOneAndOld:
                UseTokens({MakeToken("a"), MakeToken("b", old)});
                break;
        }
    }

    // Only the first "@DIR@" is replaced, and 5 is its length, so "@DIR@/b.state" becomes the test
    // folder followed by "/b.state".
    std::string Expand(std::string arg) const {
        if (const auto at = arg.find("@DIR@"); at != std::string::npos) {
            arg.replace(at, 5, dir());
        }
        return arg;
    }
};

TEST_F(JsonSchema, EveryDocumentMatchesThePublishedSchema) {
    // All cases are collected into one JSON Lines file so that the validator starts once for the
    // whole table.
    const std::string casesFile = dir() + "/cases.jsonl";
    {
        // The stream lives only inside this block, so the file is flushed and closed before the
        // validator reads it.
        std::ofstream cases(casesFile, std::ios::trunc);
        for (const SchemaCase& c : kCases) {
            Prepare(c.tokens);
            // The file is removed before every case so that no case sees one left by an earlier
            // run, and VirtualCreate always creates it rather than finding it.
            std::remove((dir() + "/new.state").c_str());
            std::vector<std::string> args = {"--json"};
            for (const auto& arg : c.args) {
                args.push_back(Expand(arg));
            }
            // The case's variables are written over this default, so CheckWithAWrongPassword
            // replaces TOKENCTL_PASSWORD instead of adding a second one.
            Env env = {{"TOKENCTL_PASSWORD", kResetPassword}};
            for (const auto& [key, value] : c.env) {
                env[key] = value;
            }
            const auto result = Run(args, env);
            EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.out << result.err;
            // One document, or one a line (init --all, init --watch).
            std::vector<std::string> texts;
            // A single expected definition takes the whole output as one document, even one spread
            // over several lines. Several definitions split the output into one document per line,
            // so InitAll must print exactly three lines.
            if (c.defs.size() == 1) {
                texts.push_back(result.out);
            } else {
                std::istringstream lines(result.out);
                for (std::string line; std::getline(lines, line);) {
                    texts.push_back(line);
                }
            }
            ASSERT_EQ(texts.size(), c.defs.size()) << c.name << "\n" << result.out;
            for (std::size_t i = 0; i < texts.size(); ++i) {
                // With exceptions turned off, text that is not JSON gives a discarded value
                // instead of throwing, so the assertion below can report which case printed it.
                const auto document = nlohmann::json::parse(texts[i], nullptr, false);
                ASSERT_FALSE(document.is_discarded()) << c.name << ": no JSON\n" << texts[i];
                // Each record is dumped onto one line and names its case and the definition it
                // must match, so the validator can report a failure by case name.
                cases << nlohmann::json{{"case", c.name},
                                        {"def", c.defs[i]},
                                        {"document", document}}
                             .dump()
                      << '\n';
            }
        }
    }
    // Every argument is put in single quotes for the shell. The three macros are string literals
    // joined at compile time, and 2>&1 brings the validator's errors into the output shown on
    // failure.
    const auto validation = tokendev::testing::RunCommand(
        std::string("'" TOKENCTL_PYTHON "' '" TOKENCTL_VALIDATOR "' '" TOKENCTL_SCHEMA "' '") +
        casesFile + "' 2>&1");
    EXPECT_EQ(validation.exitCode, 0) << "the validator (python3-jsonschema) says:\n"
                                      << validation.output;
}

// The schema is strict enough to catch the faults a change would bring: a key renamed, an error
// without its object, a kind nobody documented.
TEST_F(JsonSchema, RefusesDocumentsOutsideTheVocabulary) {
    // Each document breaks the schema in exactly one way, so a validator that accepts any of them
    // shows that part of the schema is too loose.
    const char* wrong[] = {
        // list's per-token error with "reason" instead of "message"
        R"({"case": "Reason", "def": "list", "document": {"ok": true, "tokens": [
              {"index": 0, "path": "/dev/hidraw0", "version": null, "id": null, "aux": null,
               "error": {"query": "QueryVersion", "status": "StatusSendFailed", "code": -93,
                         "reason": "no reply"}}]}})",
        // a failed init without the error object
        R"({"case": "InitWithoutError", "def": "init", "document": {"ok": false, "index": 0,
              "path": "p", "id": null, "version": 8, "step": "version", "status": null,
              "code": null, "exitCode": 4, "message": "m"}})",
        // the old summary of init --watch
        R"({"case": "EndedBy", "def": "initSummary", "document": {"record": "summary",
              "ok": true, "tokens": 1, "initialised": 1, "failed": 0, "endedBy": "SIGINT"}})",
        // an error of a kind nobody documented
        R"({"case": "UnknownKind", "def": "failure", "document": {"ok": false,
              "error": {"exitCode": 10, "kind": "several", "message": "m"}}})",
    };
    // A separate file keeps these refusals apart from the cases.jsonl that the first test expects
    // to validate cleanly.
    const std::string casesFile = dir() + "/wrong.jsonl";
    {
        std::ofstream cases(casesFile, std::ios::trunc);
        for (const char* c : wrong) {
            // Parsing and dumping again turns each raw string, which spans several lines here,
            // into the single line per record that the validator reads.
            cases << nlohmann::json::parse(c).dump() << '\n';
        }
    }
    const auto validation = tokendev::testing::RunCommand(
        std::string("'" TOKENCTL_PYTHON "' '" TOKENCTL_VALIDATOR "' '" TOKENCTL_SCHEMA "' '") +
        casesFile + "' 2>&1");
    // Exit code 1 means the validator refused at least one record; this check alone would not show
    // which records were refused.
    EXPECT_EQ(validation.exitCode, 1) << validation.output;
    // Each name followed by " (" must appear in the output, so every wrong document has to be
    // refused on its own, not just the first one reached.
    for (const char* name : {"Reason", "InitWithoutError", "EndedBy", "UnknownKind"}) {
        EXPECT_NE(validation.output.find(std::string(name) + " ("), std::string::npos)
            << name << " passed:\n"
            << validation.output;
    }
}

}  // namespace
}  // namespace tokenctl::test
