// Keepers started by the test program, which serves as one as every program
// linking the keeper does: a keeper ends as its program ends, reports its
// program's failed exec, and ends or leaves what the program left running
// as asked, however far that went from the program (a session of its own
// after a double fork).
#include "platform/keeper.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "platform/proc_stat.hpp"
#include "platform/spawn.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tavik::platform {
namespace {

using keeper::Leftovers;

struct Started {
  pid_t pid = -1;
  int exec_error = 0;  // what the keeper reported; 0 once its program runs
};

// Starts a keeper of `argv` (its program a path) leading a group of its own.
Started start(const std::vector<std::string>& argv, Leftovers leftovers) {
  int report[2];
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::vector<std::string> words = keeper::command_line(argv[0], argv, leftovers);
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  Started started;
  EXPECT_EQ(spawn_program(&started.pid, keeper::kProgram, nullptr, &attr, args.data(), environ, false, report[1]), 0);
  ::posix_spawnattr_destroy(&attr);
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) started.exec_error = error;
  return started;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool gone(pid_t pid) {
  auto stat = read_proc_stat(pid);
  return !stat || stat->state == 'Z';
}

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// The pid a script wrote, and a newline, to `file`.
std::optional<pid_t> written_pid(const std::filesystem::path& file) {
  std::optional<pid_t> pid;
  testing::eventually([&] {
    auto text = base::read_file(file);
    if (!text || !text->ends_with("\n")) return false;
    pid = static_cast<pid_t>(std::stol(*text));
    return true;
  });
  return pid;
}

TEST(Keeper, EndsAsItsProgramEnds) {
  struct Case {
    std::string script;
    bool signalled;
    int code;
  };
  const Case cases[] = {
      {"exit 7", false, 7},
      {"kill -KILL $$", true, SIGKILL},
      // Its program's signal to its own group is not the owner's: the
      // keeper stays, and ends as the program did.
      {"kill -TERM 0; exit 3", true, SIGTERM},
  };
  for (const auto& c : cases) {
    for (Leftovers leftovers : {Leftovers::End, Leftovers::Stay}) {
      const Started k = start(sh(c.script), leftovers);
      EXPECT_EQ(k.exec_error, 0) << c.script;
      const int status = wait_for(k.pid);
      EXPECT_EQ(WIFSIGNALED(status), c.signalled) << c.script;
      EXPECT_EQ(c.signalled ? WTERMSIG(status) : WEXITSTATUS(status), c.code) << c.script;
    }
  }
}

TEST(Keeper, ReportsItsProgramsFailedExec) {
  testing::TempDir dir;
  const auto plain = dir / "plain";
  testing::write_file(plain, "not a program");
  const Started k = start({plain.string()}, Leftovers::Stay);
  EXPECT_EQ(k.exec_error, EACCES);
  const int status = wait_for(k.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
}

// The program leaves a process behind whose parent exited and which left
// for a session of its own.
TEST(Keeper, EndsOrLeavesWhatItsProgramLeft) {
  testing::TempDir dir;
  const auto file = dir / "left.pid";
  const std::string leave = "(setsid sh -c 'echo $$ > " + (dir / "part").string() + "; mv " + (dir / "part").string() +
                            " " + file.string() + "; exec sleep 60' &); until [ -e " + file.string() +
                            " ]; do sleep 0.01; done";
  struct Case {
    std::string rest;  // what the program does then
    Leftovers leftovers;
    int signal;  // the test's signal to the keeper as its owner; 0 for none
    bool stays;
  };
  const Case cases[] = {
      {"exit 0", Leftovers::End, 0, false},
      {"exit 0", Leftovers::Stay, 0, true},
      {"sleep 60", Leftovers::Stay, keeper::kStopSignal, false},
      {"trap '' TERM; sleep 60", Leftovers::Stay, keeper::kEndSignal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest + " " + std::to_string(c.signal));
    std::filesystem::remove(file);
    const Started k = start(sh(leave + "; " + c.rest), c.leftovers);
    const auto left = written_pid(file);
    ASSERT_TRUE(left);
    if (c.signal) ::kill(k.pid, c.signal);
    (void)wait_for(k.pid);
    if (c.stays) {
      EXPECT_FALSE(gone(*left)) << "what the program left was ended";
    } else {
      EXPECT_TRUE(testing::eventually([&] { return gone(*left); })) << "what the program left runs on";
    }
    ::kill(*left, SIGKILL);
  }
}

}  // namespace
}  // namespace tavik::platform
