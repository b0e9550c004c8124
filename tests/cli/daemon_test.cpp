// The `daemon` commands against a stand-in `systemctl` on the search path:
// a small script that records its calls and keeps the unit's running state
// in a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;

using tavik::testing::file_bytes;

// The state folder steers the script through marker files: `active` exists while the unit counts
// as running, and `fail-` plus a verb makes that verb exit with status 5. Each call is appended to
// `calls` before any check, so failed calls are recorded too. A verb without a branch, such as
// daemon-reload, succeeds and changes nothing.
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
state="$FAKE_SYSTEMCTL_STATE"
echo "$*" >> "$state/calls"
if [ "$1" != "--user" ]; then echo "only user units here" >&2; exit 64; fi
shift
if [ -e "$state/fail-$1" ]; then echo "Failed to $1 $2: Unit $2 not loaded." >&2; exit 5; fi
case "$1" in
  show)
    if [ -e "$state/active" ]; then
      printf 'LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=4242\nExecMainStatus=0\nExecMainExitTimestampMonotonic=0\n'
    else
      printf 'LoadState=loaded\nActiveState=inactive\nSubState=dead\nMainPID=0\nExecMainStatus=0\nExecMainExitTimestampMonotonic=0\n'
    fi ;;
  start|restart|enable) touch "$state/active" ;;
  stop|disable) rm -f "$state/active" ;;
esac
exit 0
)";

// Gives each test its own temporary tree and an environment that points the engine at it. gtest
// builds a new fixture per test, so units and markers don't carry over between tests, while the
// commands run within one test share them and build on each other.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "state");
    fs::create_directories(tmp_ / "home");
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before anything runs it.
    std::ofstream(tmp_ / "bin" / "systemctl") << kFakeSystemctl;
    fs::permissions(tmp_ / "bin" / "systemctl", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The script's folder comes before the inherited PATH, so it wins the lookup of `systemctl`;
    // the rest must stay because the script itself needs touch and rm.
    env_ = {
        {"PATH", (tmp_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"HOME", (tmp_ / "home").string()},
        {"XDG_CONFIG_HOME", (tmp_ / "config").string()},
        {"TAVIK_DATA_DIR", data_dir().string()},
        {"TAVIK_SERVICE_UNIT", ""},
        {"FAKE_SYSTEMCTL_STATE", (tmp_ / "state").string()},
        {"NO_COLOR", "1"},
    };
  }

  // Values in `extra` replace those of env_ for this run alone. The call record is deleted first,
  // so calls() then shows what this one command asked of the manager; the other markers stay as
  // they are.
  ProcessResult daemon(const std::string& action, std::map<std::string, std::string> extra = {}) {
    auto env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    fs::remove(tmp_ / "state" / "calls");
    return testing::run_process({testing::engine_binary(), "daemon", action}, env);
  }

  // Returns one entry per call, oldest first, with the arguments joined by spaces. Without a call
  // there is no file, and the tests count on an empty list then.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(file_bytes(tmp_ / "state" / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Changes the manager's state behind the engine's back, for example to stop the service without
  // a `daemon` command. Switching off a marker that isn't there does no harm, as fs::remove then
  // just returns false.
  void set(const std::string& marker, bool on) {
    if (on) {
      std::ofstream(tmp_ / "state" / marker) << "";
    } else {
      fs::remove(tmp_ / "state" / marker);
    }
  }

  // The name holds a space, so the unit has to carry such a path: quoted in Environment=, bare
  // after StandardOutput=append:.
  fs::path data_dir() const { return tmp_ / "data dir"; }
  // Follows XDG_CONFIG_HOME from env_ and the default unit name; a test that picks another name
  // has to build its path from the parent folder.
  fs::path unit_path() const { return tmp_ / "config" / "systemd" / "user" / "tavik.service"; }

  TempDir tmp_;
  std::map<std::string, std::string> env_;
};

TEST_F(Daemon, InstallWritesAnOwnerOnlyUnitAndStartsIt) {
  auto r = daemon("install", {{"TAVIK_EDGE_TOKEN", "t0k&<\"quoted\"> 100% $HOME"}, {"TAVIK_HARNESS", ""}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "$ systemctl --user daemon-reload\n"
                   "$ systemctl --user enable --now tavik.service\n"
                   "Installed and started tavik.service (" + unit_path().string() + ").\n"
                   "Without a saved account the engine stays local-only; sign-in and restart are optional for sync.\n"
                   "Logs: " + (data_dir() / "daemon.log").string() + "\n");
  EXPECT_EQ(r.err, "");
  // Three calls are made though two are printed: the disable that clears away an earlier service
  // isn't shown. The reload comes before enable so that the manager starts the unit file just
  // written.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user disable --now tavik.service", "--user daemon-reload",
                                               "--user enable --now tavik.service"}));

  // It holds a token: nobody else may read it.
  EXPECT_EQ(fs::status(unit_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // SetUp makes no data folder, so it is install that created it, open to the owner alone.
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The service's output file is there before the manager would create it.
  EXPECT_EQ(fs::status(data_dir() / "daemon.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string unit = file_bytes(unit_path());
  EXPECT_NE(unit.find("ExecStart=\"" + testing::engine_binary() + "\" \"headless\"\n"), std::string::npos) << unit;
  // Quotes are escaped with a backslash, and % is doubled because systemd would read a single one
  // as the start of a specifier. The $ stays as it is, since Environment= expands no variables.
  EXPECT_NE(unit.find("Environment=\"TAVIK_EDGE_TOKEN=t0k&<\\\"quoted\\\"> 100%% $HOME\"\n"), std::string::npos)
      << unit;
  // A variable that is set but empty is captured as well, not dropped.
  EXPECT_NE(unit.find("Environment=\"TAVIK_HARNESS=\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"TAVIK_DATA_DIR=" + data_dir().string() + "\"\n"), std::string::npos);
  EXPECT_NE(unit.find("StandardOutput=append:" + (data_dir() / "daemon.log").string() + "\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=30\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=default.target\n"), std::string::npos);
  // The captured variables keep their order: PATH first, the data directory next.
  EXPECT_LT(unit.find("Environment=\"PATH="), unit.find("Environment=\"TAVIK_DATA_DIR="));
  EXPECT_LT(unit.find("Environment=\"TAVIK_DATA_DIR="), unit.find("Environment=\"TAVIK_EDGE_TOKEN="));

  // A second install stops the running service and rewrites the unit with
  // the environment of now; a mode widened in between does not survive.
  fs::permissions(unit_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
  auto again = daemon("install", {{"TAVIK_EDGE_TOKEN", "new"}});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(calls().front(), "--user disable --now tavik.service");
  unit = file_bytes(unit_path());
  EXPECT_NE(unit.find("Environment=\"TAVIK_EDGE_TOKEN=new\"\n"), std::string::npos);
  EXPECT_EQ(fs::status(unit_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Daemon, InstallRefusesPathsThatWouldBreakTheUnit) {
  // Written out unchanged, the newline would end its line, and the rest would be read as an
  // ExecStartPre setting of its own.
  auto r = daemon("install", {{"TAVIK_DATA_DIR", (tmp_ / "data\nExecStartPre=/bin/evil").string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("contains a control character"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(unit_path()));
  EXPECT_TRUE(calls().empty());

  // The name becomes part of the unit's path, so one with `../` would put the file outside the
  // user unit folder.
  auto bad_name = daemon("install", {{"TAVIK_SERVICE_UNIT", "../../evil.service"}});
  EXPECT_EQ(bad_name.exit_code, 1);
  EXPECT_EQ(bad_name.err, "Error: TAVIK_SERVICE_UNIT is not a service unit name: ../../evil.service\n");
  EXPECT_TRUE(calls().empty());
}

TEST_F(Daemon, TheUnitNameComesFromTheEnvironment) {
  auto r = daemon("install", {{"TAVIK_SERVICE_UNIT", "tavik-dev.service"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(unit_path().parent_path() / "tavik-dev.service"));
  EXPECT_EQ(calls().back(), "--user enable --now tavik-dev.service");
}

TEST_F(Daemon, StartNeedsAnInstalledUnit) {
  auto r = daemon("start");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: not installed — run `vessik daemon install` first\n");
  EXPECT_TRUE(calls().empty());

  // install leaves the service marked active, so the marker is cleared next to give start a
  // stopped service.
  ASSERT_EQ(daemon("install").exit_code, 0);
  set("active", false);
  auto started = daemon("start");
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "$ systemctl --user start tavik.service\nStarted.\n");
  // The reload makes systemd use the unit file as it is on disk now. It isn't among the printed
  // commands.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user daemon-reload", "--user start tavik.service"}));
}

TEST_F(Daemon, StopReportsTheManagersError) {
  set("fail-stop", true);
  // Nothing is installed here: unlike start, stop doesn't require the unit file and leaves the
  // answer to the manager.
  auto r = daemon("stop");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "$ systemctl --user stop tavik.service\n");
  // The message joins the command, its exit status and what the manager wrote to its error stream.
  EXPECT_EQ(r.err,
            "Error: systemctl --user stop tavik.service failed (exit status: 5): Failed to stop tavik.service: Unit "
            "tavik.service not loaded.\n");

  set("fail-stop", false);
  set("active", true);
  auto stopped = daemon("stop");
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.out, "$ systemctl --user stop tavik.service\nStopped.\n");
}

TEST_F(Daemon, RestartStartsAServiceThatIsNotRunning) {
  ASSERT_EQ(daemon("install").exit_code, 0);

  // install left the service active, so this takes the `systemctl restart` path; once the marker
  // is gone, the same command falls back to a plain start.
  auto restarted = daemon("restart");
  EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "Restarted.\n");
  EXPECT_EQ(calls().back(), "--user restart tavik.service");

  set("active", false);
  auto started = daemon("restart");
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "$ systemctl --user start tavik.service\nStarted.\n");

  ASSERT_EQ(daemon("uninstall").exit_code, 0);
  auto missing = daemon("restart");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: not installed — run `vessik daemon install` first\n");
}

TEST_F(Daemon, StatusTellsTheThreeStatesApart) {
  // The script answers LoadState=loaded even with nothing installed, so "not installed" can't come
  // from its answer.
  auto none = daemon("status");
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "tavik.service: not loaded (not installed — `vessik daemon install`)\n");

  ASSERT_EQ(daemon("install").exit_code, 0);
  auto loaded = daemon("status");
  EXPECT_EQ(loaded.exit_code, 0);
  EXPECT_EQ(loaded.out, "tavik.service: loaded\n  state = active (running)\n  pid = 4242\n");

  set("active", false);
  // "not loaded" covers a unit that systemd has loaded but that isn't active; the hint in brackets
  // tells the two cases apart.
  auto stopped = daemon("status");
  EXPECT_EQ(stopped.out, "tavik.service: not loaded (installed — `vessik daemon start`)\n");
  EXPECT_EQ(calls().size(), 1u);  // only the query: status changes nothing
}

TEST_F(Daemon, UninstallRemovesTheUnitOnce) {
  ASSERT_EQ(daemon("install").exit_code, 0);
  auto removed = daemon("uninstall");
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "Removed " + unit_path().string() + ".\n");
  EXPECT_FALSE(fs::exists(unit_path()));
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user disable --now tavik.service", "--user daemon-reload"}));

  auto again = daemon("uninstall");
  // Removing a unit that isn't there counts as success, so uninstall can be repeated.
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "Not installed.\n");
}

TEST_F(Daemon, AMissingManagerIsReportedWithItsCause) {
  // The state folder holds no `systemctl`, so the launch itself fails. The command line is printed
  // before the attempt and therefore still appears.
  auto r = daemon("stop", {{"PATH", (tmp_ / "state").string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "$ systemctl --user stop tavik.service\n");
  EXPECT_EQ(r.err, "Error: running systemctl\n\nCaused by:\n    No such file or directory\n");
}

}  // namespace
}  // namespace tavik::cli
