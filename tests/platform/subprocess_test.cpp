/*
 * Runs real programs and checks what `run_program` hands back: both captured streams with an exit
 * status, or an errno value when the program could not be started. A program that starts and then
 * fails still counts as a result; the error side is for a start that did not happen.
 */
#include "platform/subprocess.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.hpp"

namespace tavik::platform {
namespace {

// The count takes in `.`, `..` and the descriptor of the listing itself, so it is only good for
// comparing with another count taken the same way.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(RunProgram, CollectsBothStreamsAndTheStatus) {
  struct Case {
    std::string script;
    std::string out;
    std::string err;
    ExitStatus status;
  };
  // `code` is the exit code, or the signal number when `signalled` is set: `exit 5` gives {false,
  // 5} and `kill -9 $$` gives {true, 9}.
  const Case cases[] = {
      {"printf out; printf err >&2", "out", "err", {false, 0}},
      {"printf x; exit 5", "x", "", {false, 5}},
      {"printf gone >&2; kill -9 $$", "", "gone", {true, 9}},
      // More than a pipe holds on both streams at once: neither may stall.
      {"head -c 200000 /dev/zero; head -c 150000 /dev/zero >&2", std::string(200000, '\0'),
       std::string(150000, '\0'), {false, 0}},
  };
  for (const auto& c : cases) {
    auto r = run_program("sh", {"-c", c.script});
    ASSERT_TRUE(r.has_value()) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_EQ(r->status.signalled, c.status.signalled) << c.script;
    EXPECT_EQ(r->status.code, c.status.code) << c.script;
  }
}

TEST(RunProgram, AMissingProgramIsAnErrnoAndLeavesNoDescriptorOpen) {
  const std::size_t before = open_descriptors();
  auto missing = run_program("tavik-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
  ASSERT_TRUE(run_program("true", {}).has_value());
  EXPECT_EQ(open_descriptors(), before);
}

// The system cuts an argument or a folder at its first NUL: a program given
// one is not run with the rest cut off.
TEST(RunProgram, ATextHoldingANulRunsNothing) {
  tavik::testing::TempDir dir;
  // The length is given because a bare literal would end at the NUL and leave just `x`.
  const std::string nul("x\0y", 3);
  auto argument = run_program("sh", {"-c", "echo ran", nul});
  ASSERT_FALSE(argument.has_value());
  EXPECT_EQ(argument.error(), EINVAL);
  // Cut at the NUL, this text would name another folder beside the real one, and a missing folder
  // gives ENOENT; EINVAL shows that the text itself was refused.
  auto folder = run_program("sh", {"-c", "echo ran"}, dir.path().string() + nul);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), EINVAL);
}

TEST(RunProgram, RunsInTheFolderGivenAndFailsWhenItIsMissing) {
  tavik::testing::TempDir dir;
  const auto real = std::filesystem::canonical(dir.path());
  auto here = run_program("pwd", {}, real);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->out, real.string() + "\n");

  auto missing = run_program("pwd", {}, real / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace tavik::platform
