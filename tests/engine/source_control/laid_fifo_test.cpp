// Files of a checkout's git folder (and an agent's output file) that any
// program in the checkout can replace, each replaced by a FIFO: every read
// answers at once, as it does when the file is missing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/source_control/checkout_change_requests.hpp"
#include "engine/repos/repos.hpp"
#include "harness/background.hpp"
#include "support/fifo.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LaidFifo, EachReadOfAFileACheckoutMayReplaceAnswersAsForAMissingFile) {
  tavik::testing::TempDir dir;
  const fs::path repo = fs::canonical(dir.path()) / "repo";
  fs::create_directories(repo);
  tavik::testing::git_in(repo, {"init", "-q", "-b", "main"});
  tavik::testing::git_in(
      repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
  tavik::testing::git_in(repo, {"worktree", "add", "-q", (dir / "side").string()});
  const fs::path side_git_dir = repo / ".git" / "worktrees" / "side";
  // A worktree record git never made, as anything in the checkout can add.
  fs::create_directories(repo / ".git" / "worktrees" / "stray");

  harness::BackgroundWork work;
  proto::BackgroundTask task;
  task.id = "job";
  work.set({task});
  work.set_output_file("job", dir / "job.out");

  struct Case {
    std::string what;
    fs::path file;  // laid as a FIFO, then missing
    std::function<std::string()> read;
  };
  const Case kCases[] = {
      {"a worktree's common folder", side_git_dir / "commondir",
       [&] { return common_dir(side_git_dir).string(); }},
      {"the HEAD of a checkout's fingerprint", repo / ".git" / "HEAD",
       [&] { return GitFingerprint::read(repo / ".git").head.value_or("(none)"); }},
      {"a recorded worktree", repo / ".git" / "worktrees" / "stray" / "gitdir",
       [&] { return Repos::workspace_checkout(repo, repo, 24h).value_or("(none)").string(); }},
      {"a background item's output file", dir / "job.out",
       [&] {
         auto out = work.output("job");
         return out ? out->text + (out->truncated ? " (truncated)" : "") : "(none)";
       }},
  };
  for (const auto& c : kCases) {
    const fs::path kept = c.file.string() + ".kept";
    if (fs::exists(c.file)) fs::rename(c.file, kept);
    std::optional<std::string> with_fifo;
    {
      tavik::testing::Fifo fifo(c.file);
      with_fifo = tavik::testing::answered_within(60s, c.read, [&] { fifo.release(); });
    }
    EXPECT_TRUE(with_fifo) << c.what << " waited on a FIFO";
    if (with_fifo) {
      EXPECT_EQ(*with_fifo, c.read()) << c.what;
    }
    if (fs::exists(kept)) fs::rename(kept, c.file);
  }
}

}  // namespace
}  // namespace tavik::engine
