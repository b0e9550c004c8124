// The git runner on real repositories: what the child sees, the limits that
// end it, and checkout identities.

#include "engine/repos/git_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>
#include <iterator>
#include <latch>
#include <map>
#include <thread>
#include <vector>
#include <functional>
#include <optional>
#include <string>

#include "base/hash.hpp"
#include "engine/repos/git_job.hpp"
#include "engine/source_control/process_runner.hpp"
#include "platform/subprocess.hpp"
#include "support/git.hpp"
#include "support/process.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::eventually;
using tavik::testing::ScopedEnv;

using tavik::testing::git_in;

// A repository with one commit on "main" and the test aliases of `aliases`.
fs::path make_repo(const fs::path& dir, std::vector<std::pair<std::string, std::string>> aliases = {}) {
  fs::create_directories(dir);
  git_in(dir, {"init", "-q", "-b", "main"});
  git_in(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "first"});
  for (auto& [name, command] : aliases) git_in(dir, {"config", "alias." + name, command});
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Whether `pid` is gone (or only waits to be reaped by someone).
bool process_gone(const std::string& pid) {
  const auto stat = read_file(fs::path("/proc") / pid / "stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(GitRunner, ChildSeesItsOwnFolderOnlyAndCannotPrompt) {
  tavik::testing::TempDir dir;
  const auto other = make_repo(dir / "other");
  const auto repo = make_repo(dir / "repo", {{"env", "!printf '%s|%s' \"$GIT_TERMINAL_PROMPT\" \"$(cat)\""}});
  git_in(repo, {"config", "test.where", "repo"});
  // The engine's environment points at another repository, index and
  // configuration: none of it may reach the child.
  ScopedEnv git_dir("GIT_DIR", (other / ".git").string());
  ScopedEnv work_tree("GIT_WORK_TREE", other.string());
  ScopedEnv index("GIT_INDEX_FILE", (other / ".git" / "index").string());
  ScopedEnv objects("GIT_OBJECT_DIRECTORY", (other / ".git" / "objects").string());
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key("GIT_CONFIG_KEY_0", "test.where");
  ScopedEnv value("GIT_CONFIG_VALUE_0", "injected");
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");

  auto top = repos::run_git(repo, {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top) << top.error().display();
  EXPECT_EQ(fs::canonical(*top), fs::canonical(repo));
  auto where = repos::run_git(repo, {"config", "--get", "test.where"});
  ASSERT_TRUE(where) << where.error().display();
  EXPECT_EQ(*where, "repo");
  // No prompts, and standard input gives nothing (so a reader ends at once).
  auto env = repos::run_git(repo, {"env"});
  ASSERT_TRUE(env) << env.error().display();
  EXPECT_EQ(*env, "0|");
}

// A repository whose own programs each leave a mark in `marks` when they
// run: hooks in .git/hooks and in a core.hooksPath folder, the file-system
// monitor, and clean/smudge filters, one of them named so that a "-c" option
// would be split inside the name.
struct HostileRepo {
  tavik::testing::TempDir dir;
  fs::path repo = make_repo(dir / "repo");
  fs::path marks = dir / "marks";

  HostileRepo() {
    fs::create_directories(marks);
    const auto hook = [&](const fs::path& folder, const std::string& name) {
      fs::create_directories(folder);
      std::ofstream(folder / name) << "#!/bin/sh\ntouch '" << (marks / (name + "-" + folder.filename().string())).string()
                                   << "'\n";
      fs::permissions(folder / name, fs::perms::owner_all);
    };
    for (const char* name : {"post-index-change", "reference-transaction", "post-checkout", "pre-auto-gc"}) {
      hook(repo / ".git" / "hooks", name);
      hook(dir / "own-hooks", name);
    }
    const auto mark = [&](const std::string& name) { return "touch '" + (marks / name).string() + "'; cat"; };
    git_in(repo, {"config", "core.fsmonitor", mark("fsmonitor")});
    for (const std::string name : {"a=b", "plain", "x.y=z"}) {
      git_in(repo, {"config", "filter." + name + ".clean", mark("clean-" + name)});
      git_in(repo, {"config", "filter." + name + ".smudge", mark("smudge-" + name)});
      git_in(repo, {"config", "filter." + name + ".required", "true"});
    }
    std::ofstream(repo / ".gitattributes") << "*.eq filter=a=b\n*.plain filter=plain\n*.dot filter=x.y=z\n";
    for (const char* file : {"f.eq", "f.plain", "f.dot"}) std::ofstream(repo / file) << "one\n";
  }

  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(marks)) out.push_back(entry.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  void forget() {
    for (const auto& entry : fs::directory_iterator(marks)) fs::remove(entry.path());
  }
};

TEST(GitRunner, WhatTheEngineRunsOnItsOwnStartsNoneOfTheRepositorysPrograms) {
  HostileRepo h;
  // What background work does: status and diffs, index writes into a
  // private index (a turn snapshot), and a branch rename (a title).
  const std::string index = (h.dir / "private-index").string();
  struct Step {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const Step steps[] = {
      {{"status", "--porcelain=v1", "-z", "--untracked-files=all"}, {}},
      {{"add", "-A"}, {{"GIT_INDEX_FILE", index}}},
      {{"write-tree"}, {{"GIT_INDEX_FILE", index}}},
      {{"add", "-A"}, {}},
      {{"diff", "--cached", "--stat"}, {}},
      {{"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "second"}, {}},
      {{"branch", "-m", "--", "main", "renamed"}, {}},
      {{"checkout", "-q", "HEAD~1", "--"}, {}},
  };
  for (const auto& step : steps) {
    auto out = repos::run_git(repos::GitCall{.folder = h.repo, .args = step.args, .env = step.env});
    ASSERT_TRUE(out) << step.args[0] << ": " << out.error().display();
  }
  // The change-request tracker's runner starts git too.
  SystemProcessRunner runner;
  auto listed = runner.run(ProcessRequest{"git", {"status", "--porcelain"}, {}, std::nullopt, h.repo,
                                          std::chrono::seconds(30), 65536});
  ASSERT_TRUE(listed && listed->success);
  EXPECT_EQ(h.ran(), std::vector<std::string>{});

  git_in(h.repo, {"config", "core.hooksPath", (h.dir / "own-hooks").string()});
  ASSERT_TRUE(repos::run_git(repos::GitCall{.folder = h.repo, .args = {"add", "-A"}}));
  ASSERT_TRUE(repos::run_git(repos::GitCall{.folder = h.repo, .args = {"branch", "-m", "--", "renamed", "again"}}));
  EXPECT_EQ(h.ran(), std::vector<std::string>{});
}

// Keeping the repository's hooks from running leaves nothing behind: an
// engine started every day must not fill the temporary folder.
TEST(GitRunner, KeepingHooksFromRunningLeavesNothingInTheTemporaryFolder) {
  HostileRepo h;
  const fs::path temp = h.dir / "temp";
  fs::create_directories(temp);
  const ScopedEnv tmpdir("TMPDIR", temp.string().c_str());
  auto out = repos::run_git(repos::GitCall{.folder = h.repo, .args = {"add", "-A"}});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(h.ran(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST(GitRunner, WritesThePersonAsksForRunTheRepositorysProgramsAsPlainGitDoes) {
  HostileRepo h;
  git_in(h.repo, {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "filter.a=b.clean=cat", "add",
                  "f.plain"});
  h.forget();
  auto out = repos::run_git(repos::GitCall{.folder = h.repo,
                                           .args = {"checkout", "-q", "-b", "side"},
                                           .programs = repos::RepositoryPrograms::AsPlainGit});
  ASSERT_TRUE(out) << out.error().display();
  const auto ran = h.ran();
  EXPECT_NE(std::ranges::find(ran, "post-checkout-hooks"), ran.end()) << ::testing::PrintToString(ran);
}

TEST(GitRunner, OptionalAnswersNoOnlyForASilentExitOne) {
  tavik::testing::TempDir dir;
  const auto repo = make_repo(dir / "repo", {{"loud", "!echo why >&2; exit 1"}, {"fatal", "!exit 128"}});

  auto unset = repos::run_git_optional(repo, {"config", "--get", "no.such"});
  ASSERT_TRUE(unset) << unset.error().display();
  EXPECT_FALSE(*unset);
  auto head = repos::run_git_optional(repo, {"rev-parse", "--verify", "--quiet", "main"});
  ASSERT_TRUE(head && *head) << (head ? "absent" : head.error().display());
  EXPECT_EQ((*head)->size(), 40u);

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"loud"}, "git loud failed (exit status: 1): why"},
      {{"fatal"}, "git fatal failed (exit status: 128): "},
  };
  for (const auto& c : cases) {
    auto out = repos::run_git_optional(repo, c.args);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().display(), c.want);
  }
  auto gone = repos::run_git_optional(dir / "gone", {"status"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "git spawn failed: No such file or directory");
}

// A call that takes its output as it comes gets every byte once, in order,
// and the runner keeps none of it; the cap still counts what was handed on.
TEST(GitRunner, OutputTakenAsItComesIsHandedOnWholeAndNotKept) {
  tavik::testing::TempDir dir;
  const auto repo = make_repo(dir / "repo", {{"lines", "!seq 1 300000"}});
  auto kept = repos::exec_git(repos::GitCall{repo, {"lines"}});
  ASSERT_TRUE(kept) << kept.error().display();
  ASSERT_GT(kept->out.size(), std::size_t{1} << 20);

  repos::GitCall streamed{repo, {"lines"}};
  std::string pieces;
  std::size_t count = 0;
  streamed.on_output = [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    pieces.append(piece);
    ++count;
  };
  auto out = repos::exec_git(streamed);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->status.success());
  EXPECT_TRUE(out->out.empty());
  EXPECT_GT(count, 1u);
  EXPECT_EQ(pieces, kept->out);

  streamed.output_cap = 4096;
  auto capped = repos::exec_git(streamed);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().display(), "git lines printed more than 4096 bytes");
}

TEST(GitRunner, LimitsEndTheChildAndEverythingItStarted) {
  tavik::testing::TempDir dir;
  const auto repo = make_repo(dir / "repo", {{"slow", "!sleep 1000 & echo $! > slow.pid; wait"},
                                             {"big", "!head -c 1000000 /dev/zero"},
                                             {"chatty", "!head -c 1000000 /dev/zero >&2; echo done"}});

  // Over its time: killed with the sleep it left running.
  auto slow = repos::run_git(repos::GitCall{repo, {"slow"}, std::chrono::milliseconds(300)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().display(), "git slow did not finish within 300 ms");
  const auto pid = read_file(repo / "slow.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;

  // More output than the cap: the call fails rather than keeping it.
  repos::GitCall big{repo, {"big"}};
  big.output_cap = 4096;
  auto capped = repos::run_git(big);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().display(), "git big printed more than 4096 bytes");
  // A noisy standard error is cut, not fatal.
  auto chatty = repos::exec_git(repos::GitCall{repo, {"chatty"}});
  ASSERT_TRUE(chatty) << chatty.error().display();
  EXPECT_EQ(chatty->out, "done\n");
  EXPECT_EQ(chatty->err.size(), repos::kGitErrorCap);
}

TEST(GitRunner, CancellingTheWaitingTaskKillsTheChild) {
  tavik::testing::TempDir dir;
  const auto repo = make_repo(dir / "repo", {{"slow", "!sleep 1000 & echo $! > slow.pid; wait"}});
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  boost::asio::cancellation_signal cancel;
  std::optional<EngineResult<std::string>> result;
  auto task = [&]() -> boost::asio::awaitable<EngineResult<std::string>> {
    co_return co_await repos::git_blocking(pool.get_executor(), [&repo] { return repos::run_git(repo, {"slow"}); });
  };
  boost::asio::co_spawn(io, task(), boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, EngineResult<std::string> r) {
                          if (!e) result = std::move(r);
                        }));
  // Run the task until the child is running, then stop waiting for it.
  ASSERT_TRUE(eventually([&] {
    io.poll();
    return fs::exists(repo / "slow.pid") && !read_file(repo / "slow.pid").empty();
  }));
  const auto pid = read_file(repo / "slow.pid");
  cancel.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(eventually([&] {
    io.poll();
    return result.has_value();
  }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "git slow was stopped");
  EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
  pool.join();
}

// The listings of the filter drivers a GIT_TRACE2_EVENT file records, as
// each one's first and last event times (times of one day, which compare as
// text), in order.
std::vector<std::pair<std::string, std::string>> driver_listings(const fs::path& events) {
  const auto field = [](const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const auto at = line.find(key);
    if (at == std::string::npos) return std::string();
    const auto from = at + key.size();
    return line.substr(from, line.find('"', from) - from);
  };
  std::map<std::string, std::pair<std::string, std::string>> listings;
  std::ifstream in(events);
  for (std::string line; std::getline(in, line);) {
    const std::string sid = field(line, "sid"), event = field(line, "event"), time = field(line, "time");
    if (event == "start" && line.find("\"--get-regexp\"") != std::string::npos &&
        line.find("filter") != std::string::npos)
      listings[sid].first = time;
    if (event == "atexit" && listings.contains(sid)) listings[sid].second = time;
  }
  std::vector<std::pair<std::string, std::string>> spans;
  for (const auto& [sid, span] : listings) spans.push_back(span);
  std::ranges::sort(spans);
  return spans;
}

// Git calls made at once in one folder share one listing of its filter
// drivers: no listing starts while another still runs, and every call
// answers.
TEST(GitRunner, CallsAtOnceShareOneListingOfTheFilterDrivers) {
  tavik::testing::TempDir dir;
  const auto repo = make_repo(dir / "repo");
  const auto events = dir / "events";
  ScopedEnv traced("GIT_TRACE2_EVENT", events.string());
  constexpr int kCalls = 8;
  std::latch ready(kCalls);
  std::vector<std::optional<bool>> answered(kCalls);
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i)
      calls.emplace_back([&, i] {
        ready.arrive_and_wait();
        // A listing of the index's files: a run that is given the drivers.
        answered[i] = repos::run_git(repo, {"ls-files"}).has_value();
      });
  }
  for (const auto& a : answered) EXPECT_EQ(a, true);

  const auto spans = driver_listings(events);
  ASSERT_FALSE(spans.empty());
  for (std::size_t i = 1; i < spans.size(); ++i)
    EXPECT_LE(spans[i - 1].second, spans[i].first) << "listings " << i - 1 << " and " << i << " overlap";
}

// A run that only reads commits and refs (what a history page asks) starts
// without waiting for a listing of the folder's filter drivers: git runs a
// driver only when it turns a file's content between the working tree and
// the objects, which these never do. Every other run, and any of these with
// an option that is not known to read no file's content, is given the
// drivers as before. Each case runs in a repository of its own, so that no
// listing kept from another case hides one.
TEST(GitRunner, OnlyARunThatReadsCommitsAndRefsGoesWithoutListingTheFilterDrivers) {
  tavik::testing::TempDir dir;
  const std::string log_format = "--format=%H%x00%P%x00%s%x00%an%x00%ae%x00%aI%x00";
  struct Case {
    std::vector<std::string> args;
    bool listed;
    std::optional<std::string> input = std::nullopt;
  };
  const Case cases[] = {
      // What a first history page runs.
      {{"log", "--topo-order", "--no-color", "--no-decorate", "--no-show-signature", "--no-patch", "--skip=0",
        "--max-count=201", log_format, "HEAD", "--branches", "--remotes", "--tags"},
       false},
      {{"log", "--no-walk=sorted", "--no-color", "--no-decorate", "--no-show-signature", "--no-patch",
        log_format, "HEAD", "--branches", "--remotes"},
       false},
      {{"for-each-ref", "--format=%(refname)%00%(objectname)%00%(*objectname)%00%(upstream)%00", "refs/heads",
        "refs/remotes", "refs/tags"},
       false},
      {{"rev-parse", "--show-toplevel", "--path-format=absolute", "--git-dir"}, false},
      {{"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, false},
      {{"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, false},
      {{"rev-list", "--count", "HEAD", "--branches", "--remotes", "--tags"}, false},
      {{"rev-list", "--left-right", "--count", "HEAD...HEAD"}, false},
      {{"rev-list", "--parents", "--stdin"}, false, "HEAD\n"},
      // Runs that may turn a file's content, and reads with an option not
      // known here, are given the drivers.
      {{"status", "--porcelain"}, true},
      {{"ls-files"}, true},
      {{"diff", "--no-ext-diff", "--no-textconv", "HEAD"}, true},
      {{"log", "-p", "-1"}, true},
      {{"log", "--no-patch", "--stat", "-1"}, true},
      {{"log", "--follow", "--", "a.txt"}, true},
      {{"log", "--no-patch", "--textconv", "-1"}, true},
      {{"for-each-ref", "--contains", "HEAD"}, true},
      {{"rev-list", "--objects", "HEAD"}, true},
      {{"-c", "core.quotePath=false", "log", "--no-patch", "-1"}, true},
      {{"rev-parse", "--local-env-vars"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    const auto repo = make_repo(dir / ("repo-" + std::to_string(n)));
    const auto events = dir / ("events-" + std::to_string(n++));
    {
      ScopedEnv traced("GIT_TRACE2_EVENT", events.string());
      auto out = repos::exec_git(repos::GitCall{.folder = repo, .args = c.args, .input = c.input});
      ASSERT_TRUE(out) << shown << ": " << out.error().display();
    }
    EXPECT_EQ(!driver_listings(events).empty(), c.listed) << shown;
  }
}

// The runs that go without the listing still start none of a hostile
// repository's programs, also those that read the index, for which plain
// git starts the file-system monitor (a path without "--", an index
// entry's name).
TEST(GitRunner, ReadingCommitsAndRefsStartsNoneOfTheRepositorysPrograms) {
  HostileRepo h;
  git_in(h.repo,
         {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "filter.a=b.clean=cat", "-c",
          "filter.plain.clean=cat", "-c", "filter.x.y=z.clean=cat", "add", "."});
  git_in(h.repo, {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "user.name=t", "-c",
                  "user.email=t@t", "commit", "-q", "-m", "filtered files"});
  for (const char* file : {"f.eq", "f.plain", "f.dot"}) std::ofstream(h.repo / file) << "changed\n";
  h.forget();
  const std::string log_format = "--format=%H%x00%P%x00%s%x00%an%x00%ae%x00%aI%x00";
  const std::vector<std::vector<std::string>> runs = {
      {"log", "--topo-order", "--no-color", "--no-decorate", "--no-show-signature", "--no-patch", "--skip=0",
       "--max-count=201", log_format, "HEAD", "--branches", "--remotes", "--tags"},
      {"for-each-ref", "--format=%(refname)%00%(objectname)", "refs/heads", "refs/remotes", "refs/tags"},
      {"rev-parse", "--show-toplevel", "--path-format=absolute", "--git-dir"},
      {"rev-list", "--count", "HEAD", "--branches", "--remotes", "--tags"},
      {"log", "--no-patch", "--", "f.plain"},
      {"log", "--no-patch", "f.plain"},
      {"rev-parse", ":f.plain"},
  };
  for (const auto& args : runs) {
    auto out = repos::run_git(repos::GitCall{.folder = h.repo, .args = args});
    ASSERT_TRUE(out) << args[0] << ": " << out.error().display();
  }
  EXPECT_EQ(h.ran(), std::vector<std::string>{});
}

// Asked again of a checkout that did not change, the identity comes
// without running git; every change that moves the checkout or its git
// folder is followed.
// A stand-in `git` first on PATH that notes each of its runs and hands on to
// the real one, and what a checkout asked about answers beside what git
// itself says of it.
class CheckoutAsked : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(real_git_.empty()) << "no git on PATH";
    fs::create_directories(tools_);
    {
      std::ofstream script(tools_ / "git");
      script << "#!/bin/sh\necho run >> '" << log_.string() << "'\nexec '" << real_git_ << "' \"$@\"\n";
    }
    fs::permissions(tools_ / "git", fs::perms::owner_all);
  }

  // The runs of git so far.
  std::ptrdiff_t runs() const {
    std::ifstream in(log_);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  }
  // An answer as text: the checkout's root and git folder, or the refusal.
  static std::string answer(const std::string& root, const std::string& git_dir) { return root + " " + git_dir; }
  // What git itself says of the folder now.
  static std::string truth(const fs::path& folder) {
    auto both = repos::run_git(folder, {"rev-parse", "--show-toplevel", "--path-format=absolute", "--git-dir"});
    if (!both) return "refused: " + both.error().display();
    auto top = repos::run_git(folder, {"rev-parse", "--show-toplevel"});
    auto git_dir = repos::run_git(folder, {"rev-parse", "--path-format=absolute", "--git-dir"});
    EXPECT_TRUE(top && git_dir);
    return answer(fs::canonical(top.value_or("/")).string(), fs::canonical(git_dir.value_or("/")).string());
  }
  static std::string asked(const fs::path& folder) {
    auto identity = repos::checkout_identity("device-a", folder);
    if (!identity) return "refused: " + identity.error().display();
    return answer(identity->root, identity->git_dir);
  }
  // The folder asked about a few times more: the answer stays and git does
  // not run.
  void asked_again_runs_no_git(const fs::path& folder, const std::string& what) {
    const auto first = asked(folder);
    const auto before = runs();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(asked(folder), first) << what;
    EXPECT_EQ(runs(), before) << "git ran for a folder that did not change: " << what;
  }

  tavik::testing::TempDir dir_;
  const fs::path base_ = fs::canonical(dir_.path());
  const std::string real_git_ = tavik::testing::program_on_path("git");
  const fs::path tools_ = base_ / "tools";
  const fs::path log_ = base_ / "runs.log";
  ScopedEnv path_{"PATH", tools_.string() + ":" + std::getenv("PATH")};
};

// A change on disk, and the folder then asked about.
struct Change {
  std::string what;
  std::function<void()> change;
  fs::path folder;
  // Whether git then finds no checkout for the folder.
  bool outside = false;
};

TEST_F(CheckoutAsked, AskedAgainRunsNoGitUntilTheCheckoutChanges) {
  const auto repo = make_repo(base_ / "repo");
  fs::create_directories(repo / "sub" / "deep");
  const fs::path deep = repo / "sub" / "deep";
  EXPECT_EQ(asked(deep), answer(repo.string(), (repo / ".git").string()));
  asked_again_runs_no_git(deep, "a checkout");

  const std::vector<Change> steps = {
      {"a repository made in a folder on the way", [&] { git_in(repo / "sub", {"init", "-q"}); }, deep},
      {"that repository gone again", [&] { fs::remove_all(repo / "sub" / ".git"); }, deep},
      {"a linked worktree", [&] { git_in(repo, {"worktree", "add", "-q", "-b", "side", (base_ / "side").string()}); },
       base_ / "side"},
      {"its .git file naming another worktree's git folder",
       [&] {
         git_in(repo, {"worktree", "add", "-q", "-b", "other", (base_ / "other").string()});
         fs::copy_file(base_ / "other" / ".git", base_ / "side" / ".git", fs::copy_options::overwrite_existing);
       },
       base_ / "side"},
      {"the working tree moved by the configuration",
       [&] {
         fs::create_directories(base_ / "elsewhere");
         git_in(repo, {"config", "core.worktree", (base_ / "elsewhere").string()});
       },
       repo},
  };
  for (const auto& step : steps) {
    if (fs::exists(step.folder)) (void)asked(step.folder);  // known before the change
    step.change();
    EXPECT_EQ(asked(step.folder), truth(step.folder)) << step.what;
  }
}

TEST_F(CheckoutAsked, AFolderOutsideAnyCheckoutAskedAgainRunsNoGitUntilOneAppears) {
  const fs::path plain = base_ / "plain";
  const fs::path deep = plain / "sub" / "deep";
  fs::create_directories(deep);
  const auto store = make_repo(base_ / "store");
  ASSERT_EQ(truth(deep).rfind("refused: git: fatal: not a git repository", 0), 0) << truth(deep);
  EXPECT_EQ(asked(deep), truth(deep));
  asked_again_runs_no_git(deep, "outside any checkout");

  const auto write = [](const fs::path& file, const std::string& text) { std::ofstream(file) << text; };
  const std::vector<Change> steps = {
      {"a repository made in the folder", [&] { git_in(deep, {"init", "-q"}); }, deep},
      {"that repository removed again", [&] { fs::remove_all(deep / ".git"); }, deep, true},
      {"a repository made in a folder on the way up", [&] { git_in(plain, {"init", "-q"}); }, deep},
      {"that repository removed again", [&] { fs::remove_all(plain / ".git"); }, deep, true},
      {"an empty .git folder on the way up, which git passes by", [&] { fs::create_directory(plain / ".git"); },
       deep, true},
      {"a repository made in that folder", [&] { git_in(plain, {"init", "-q"}); }, deep},
      {"that repository removed again", [&] { fs::remove_all(plain / ".git"); }, deep, true},
      {"a .git file naming a git folder",
       [&] { write(plain / "sub" / ".git", "gitdir: " + (store / ".git").string() + "\n"); }, deep},
      {"that file removed again", [&] { fs::remove(plain / "sub" / ".git"); }, deep, true},
      {"a bare repository's layout on the way up", [&] { git_in(base_, {"init", "-q", "--bare", plain.string()}); },
       deep},
      {"that layout removed again",
       [&] {
         for (const auto& entry : std::vector<fs::path>(fs::directory_iterator(plain), {}))
           if (entry.filename() != "sub") fs::remove_all(entry);
       },
       deep, true},
  };
  for (const auto& step : steps) {
    (void)asked(step.folder);  // known before the change
    step.change();
    EXPECT_EQ(asked(step.folder), truth(step.folder)) << step.what;
    if (step.outside) {
      EXPECT_EQ(truth(step.folder).rfind("refused: git: fatal: not a git repository", 0), 0) << step.what;
      asked_again_runs_no_git(step.folder, step.what);
    }
  }
}

TEST(CheckoutIdentity, OnePerGitFolderAndDevice) {
  tavik::testing::TempDir dir;
  const auto repo = make_repo(dir / "repo");
  git_in(repo, {"worktree", "add", "-q", "-b", "side", (dir / "side").string()});
  fs::create_directory_symlink(repo, dir / "link");

  auto main = repos::checkout_identity("device-a", repo);
  ASSERT_TRUE(main) << main.error().display();
  EXPECT_EQ(main->root, fs::canonical(repo).string());
  EXPECT_EQ(main->git_dir, fs::canonical(repo / ".git").string());
  EXPECT_EQ(main->id, base::sha256_hex(std::string("device-a") + '\0' + main->git_dir));

  auto linked = repos::checkout_identity("device-a", dir / "side");
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_NE(linked->id, main->id);
  EXPECT_EQ(linked->root, fs::canonical(dir / "side").string());
  EXPECT_EQ(linked->git_dir, fs::canonical(repo / ".git" / "worktrees" / "side").string());

  auto through_link = repos::checkout_identity("device-a", dir / "link");
  ASSERT_TRUE(through_link) << through_link.error().display();
  EXPECT_EQ(through_link->id, main->id);
  auto other_device = repos::checkout_identity("device-b", repo);
  ASSERT_TRUE(other_device) << other_device.error().display();
  EXPECT_NE(other_device->id, main->id);

  fs::create_directory(dir / "plain");
  auto outside = repos::checkout_identity("device-a", dir / "plain");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().display().starts_with("git: fatal: not a git repository")) << outside.error().display();

  EXPECT_EQ(repos::hex(std::string_view("\0\xab", 2)), "00ab");
  EXPECT_TRUE(repos::is_work_tree(dir / "side"));
  EXPECT_FALSE(repos::is_work_tree(dir / "plain"));
  EXPECT_TRUE(repos::path_reachable(dir / "plain"));
  EXPECT_FALSE(repos::path_reachable(dir / "missing"));
}

}  // namespace
}  // namespace tavik::engine
