/*
 * Runs the built engine as a child process and checks what its caller sees: the exit status, both
 * output streams and the log file it leaves. Status 0 stands for success, 1 for a command that
 * failed and 2 for arguments that couldn't be parsed. The command tests go through run_engine and
 * a temporary data folder, which they then search for logs. The last test calls the error
 * formatting directly, in this process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/version.hpp"
#include "cli/failure.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::cli {
namespace {

using testing::engine_binary;
using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;

// The caller owns the data folder, so it outlives the run and can be inspected afterwards.
ProcessResult run_engine(const std::vector<std::string>& args, const TempDir& data) {
  std::vector<std::string> argv{engine_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // A feed the update command refuses before any request: nothing here goes
  // to the network.
  return run_process(argv, {{"TAVIK_DATA_DIR", data.path().string()},
                            {"NO_COLOR", "1"},
                            {"TAVIK_RELEASES_URL", "http://feed.example/releases"}});
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s.empty() ? "<none>" : s;
}

TEST(Entry, VersionFlagsPrintTheVersion) {
  // The third case shows that an argument after the flag is ignored.
  for (auto args : std::vector<std::vector<std::string>>{{"-V"}, {"--version"}, {"--version", "extra"}}) {
    std::vector<std::string> argv{engine_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, "tavik-engine " + std::string(base::kVersion) + "\n") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST(Entry, LowerCaseVIsNotTheVersionFlag) {
  auto r = run_process({engine_binary(), "-v"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
}

TEST(Entry, BuildIdNamesTheRevisionAndTheExecutablesTime) {
  auto first = run_process({engine_binary(), "--build-id"});
  auto second = run_process({engine_binary(), "--build-id", "ignored"});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, second.out);
  struct stat st {};
  ASSERT_EQ(::stat(engine_binary().c_str(), &st), 0);
  // The second part is the file's modification time in whole seconds, so a later rebuild of the
  // same revision gets another id.
  EXPECT_EQ(first.out, std::string(base::kSourceRevision) + "." + std::to_string(st.st_mtim.tv_sec) + "\n");
}

// Each mode's visible result, and which log file (if any) it starts. The
// headless engine, the background engine (no argument, or `engine`) and the
// access-token command talk to a real engine; the engine's tests run them.
TEST(Entry, DispatchTable) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;                     // exact
    std::optional<std::string> log;      // the log file the mode opens, if any
  };
  // `--noop-browser` in first place succeeds whatever follows, and `mcp-proxy --help` reports the
  // missing variable instead of showing help, so neither has its further arguments parsed. The
  // chat link and the bare `--` both end in the windowed mode, which opens its log before it
  // fails.
  const Case cases[] = {
      {{"--noop-browser"}, 0, "", std::nullopt},
      {{"--noop-browser", "anything", "--else"}, 0, "", std::nullopt},
      {{"mcp-proxy"}, 1, "Error: TAVIK_MCP_URL is not set\n", std::nullopt},
      {{"mcp-proxy", "--help"}, 1, "Error: TAVIK_MCP_URL is not set\n", std::nullopt},
      {{"vessik://chat/abc"}, 1, "Error: tavik-engine has no window: open the Vessik app\n", "tavik-headed.log"},
      {{"--"}, 1, "Error: tavik-engine has no window: open the Vessik app\n", "tavik-headed.log"},
      // Its input is empty: the server ends at once, having written nothing.
      {{"mcp"}, 0, "", std::nullopt},
      {{"update"}, 1, "Error: update feed must use HTTPS\n", std::nullopt},
      {{"update", "--check"}, 1, "Error: update feed must use HTTPS\n", std::nullopt},
      {{"update-watchdog"}, 1, "Error: no update to watch\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case, or a log from an earlier case could pass for this one's.
    TempDir data;
    auto r = run_engine(c.args, data);
    EXPECT_EQ(r.exit_code, c.exit_code) << joined(c.args);
    EXPECT_EQ(r.out, "") << joined(c.args);
    EXPECT_EQ(r.err, c.err) << joined(c.args);
    auto logs = data / "logs";
    if (c.log) {
      EXPECT_TRUE(std::filesystem::exists(logs / *c.log)) << joined(c.args);
      // The count shows that the mode opened no second log beside the expected one.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), {}), 1) << joined(c.args);
    } else {
      EXPECT_FALSE(std::filesystem::exists(logs)) << joined(c.args);
    }
  }
}

TEST(Entry, ParseErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err_contains;
  };
  // `--noop-browser` is refused after a subcommand, although it works as the first argument. One
  // URL is accepted, so the error names the second.
  const Case cases[] = {
      {{"headless", "--noop-browser"}, "--noop-browser"},
      {{"--no-such-option"}, "--no-such-option"},
      {{"one-url", "two-urls"}, "two-urls"},
      {{"update", "extra"}, "extra"},
      // `daemon` without an action shows its own help.
      {{"daemon"}, "uninstall"},
      {{"help", "no-such-command"}, "no-such-command"},
  };
  for (const auto& c : cases) {
    TempDir data;
    auto r = run_engine(c.args, data);
    EXPECT_EQ(r.exit_code, 2) << joined(c.args);
    EXPECT_EQ(r.out, "") << joined(c.args);
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << joined(c.args) << ": " << r.err;
    // Parsing fails before any log is opened.
    EXPECT_FALSE(std::filesystem::exists(data / "logs")) << joined(c.args);
  }
}

TEST(Entry, HelpListsOnlyTheVisibleSubcommands) {
  TempDir data;
  for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    auto r = run_engine(args, data);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_NE(r.out.find("Multi-device controller for coding agents"), std::string::npos);
    EXPECT_NE(r.out.find("Open an Vessik conversation URL"), std::string::npos);
    EXPECT_NE(r.out.find("Usage: tavik-engine"), std::string::npos) << r.out;
    // The newline and two blanks match the start of an entry in the subcommand list, so the same
    // word in a description or in `tavik-engine` doesn't count.
    for (auto shown : {"headless ", "mcp ", "daemon ", "update ", "help "})
      EXPECT_NE(r.out.find(std::string("\n  ") + shown), std::string::npos) << shown;
    for (auto hidden : {"engine ", "access-token", "update-watchdog"})
      EXPECT_EQ(r.out.find(std::string("\n  ") + hidden), std::string::npos) << hidden;
  }
}

TEST(Entry, HiddenAndNestedSubcommandsHaveTheirOwnHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string about;
  };
  // Being left out of the list doesn't take away a subcommand's own help, and `help` follows
  // nested names down, as in `help daemon status`.
  const Case cases[] = {
      {{"engine", "--help"}, "The desktop app's background engine"},
      {{"daemon", "install", "--help"}, "Install, enable, and start the service (captures TAVIK_* env)"},
      {{"help", "daemon"}, "Manage `vessik headless` as a background service"},
      {{"help", "daemon", "status"}, "Show the service manager's view of the daemon"},
      {{"update", "-h"}, "--check"},
  };
  for (const auto& c : cases) {
    TempDir data;
    auto r = run_engine(c.args, data);
    EXPECT_EQ(r.exit_code, 0) << joined(c.args);
    EXPECT_NE(r.out.find(c.about), std::string::npos) << joined(c.args) << ": " << r.out;
    EXPECT_FALSE(std::filesystem::exists(data / "logs")) << joined(c.args);
  }
}

TEST(ErrorReport, CausesFollowTheMessage) {
  // A single cause is printed without a number, several are numbered from 0, outermost first;
  // without causes that section is left out.
  EXPECT_EQ(error_report({"plain", {}}), "Error: plain\n");
  EXPECT_EQ(error_report({"running systemctl", {"No such file or directory"}}),
            "Error: running systemctl\n\nCaused by:\n    No such file or directory\n");
  EXPECT_EQ(error_report({"outer", {"middle", "inner"}}),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n");
  // context() makes its text the new message and puts the old message in front of the causes:
  // "inner" with cause "root" becomes "outer" with "inner", "root".
  EXPECT_EQ((Failure{"inner", {"root"}}.context("outer").causes), (std::vector<std::string>{"inner", "root"}));
}

}  // namespace
}  // namespace tavik::cli
