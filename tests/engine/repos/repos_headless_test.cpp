// A person's repositories through a real headless engine over its WebSocket:
// a repository created and one cloned from a bare origin by file://, its
// branches, a worktree made and removed, a mock chat's run in a worktree of
// its own, history pages, and hostile refs and paths that leave no trace.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "engine/engine_process.hpp"
#include "json/json.hpp"
#include "platform/subprocess.hpp"
#include "rpc/client.hpp"
#include "support/git.hpp"
#include "support/eventually.hpp"
#include "support/json_text.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::rpc_call;

using tavik::testing::git_in;

std::string json_text(const fs::path& path) { return testing::quoted(path.string()); }

// Every file and folder below `root`, as paths relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == ".git") it.disable_recursion_pending();
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

class ReposHeadless : public testing::EngineProcessTest {
 protected:
  ReposHeadless() {
    // origin: 150 commits on main (from fast-import), a branch and a tag.
    const fs::path seed = outside_.path() / "seed";
    fs::create_directories(seed);
    git_in(seed, {"init", "-q", "-b", "main"});
    std::string stream;
    for (int i = 1; i <= 150; ++i) {
      const std::string when = std::to_string(1'700'000'000 + i * 60) + " +0000";
      const std::string subject = "Change " + std::to_string(i);
      stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\nauthor Ann <ann@example.com> " + when +
                "\ncommitter Ann <ann@example.com> " + when + "\ndata " + std::to_string(subject.size()) + "\n" +
                subject + "\n" + (i > 1 ? "from :" + std::to_string(i - 1) + "\n" : "") + "M 644 inline notes" +
                std::to_string(i % 7) + ".txt\ndata 2\n" + std::to_string(i % 10) + "\n\n";
    }
    std::ofstream(outside_.path() / "stream") << stream;
    auto imported = platform::run_program(
        "sh", {"-c", "git fast-import --quiet < '" + (outside_.path() / "stream").string() + "'"}, seed);
    if (!imported || !imported->status.success()) throw std::runtime_error("fast-import failed");
    git_in(seed, {"branch", "feature", "main~10"});
    git_in(seed, {"tag", "v1", "main~20"});
    git_in(outside_.path(), {"clone", "-q", "--bare", seed.string(), origin().string()});
    extra_env_["TAVIK_WORKTREES_DIR"] = worktrees().string();
  }

  fs::path origin() const { return outside_.path() / "origin.git"; }
  fs::path worktrees() const { return outside_.path() / "worktrees"; }
  fs::path data() const { return tmp_.path(); }

  void stop_engine() {
    with_client([](rpc::RpcClient& client) -> Task<void> {
      EXPECT_EQ(co_await rpc_call(client, "StopEngine", "{}"), R"({"ok":true})");
    });
    ASSERT_EQ(engine_->wait_exit(15s), 0) << engine_->output();
  }

  tavik::testing::TempDir outside_;
};

TEST_F(ReposHeadless, RepositoriesWorktreesRunsAndHistory) {
  start({"headless"});
  const fs::path clone = data() / "repos" / "origin";
  std::string made_worktree;
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string created = co_await rpc_call(client, "CreateRepo", R"({"name":"fresh start"})");
    EXPECT_EQ(testing::member(created, "path"), (data() / "repos" / "fresh-start").string()) << created;
    EXPECT_EQ(testing::member(created, "defaultBranch"), "main") << created;

    const std::string cloned =
        co_await rpc_call(client, "CloneRepo", R"({"url":)" + json_text("file://" + origin().string() + "/") + "}");
    EXPECT_EQ(testing::member(cloned, "path"), clone.string()) << cloned;
    const std::string listed = co_await rpc_call(client, "ListRepos", "{}");
    EXPECT_NE(listed.find(R"("name":"fresh-start")"), std::string::npos) << listed;
    EXPECT_NE(listed.find(R"("name":"origin")"), std::string::npos) << listed;

    EXPECT_EQ(co_await rpc_call(client, "ListBranches", R"({"repoPath":)" + json_text(clone) + "}"),
              R"(["main","feature"])");

    const std::string worktree =
        co_await rpc_call(client, "CreateWorktree", R"({"repoPath":)" + json_text(clone) + R"(,"branch":"origin/feature"})");
    made_worktree = testing::member(worktree, "path");
    EXPECT_EQ(fs::path(made_worktree).parent_path(), worktrees() / "origin") << worktree;
    EXPECT_TRUE(testing::member(worktree, "branch").starts_with("tavik/")) << worktree;
    EXPECT_EQ(testing::member(worktree, "checkoutId").size(), 64u) << worktree;
    const std::string refs = co_await rpc_call(client, "ListRefs", R"({"repoPath":)" + json_text(clone) + "}");
    EXPECT_NE(refs.find(R"("worktreePath":)" + json_text(made_worktree)), std::string::npos) << refs;

    // A chat of the clone asks for a run in a new worktree: its file lands
    // there, not in the clone.
    auto info = co_await client.call("EngineInfo", json::Value());
    EXPECT_TRUE(info);
    if (!info) co_return;
    const std::string device((*info)->find("deviceId")->as_string());
    EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"(","cwd":)" +
                                    json_text(clone) + R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    const std::string queued = co_await rpc_call(
        client, "QueueCommand",
        R"({"chatId":"c1","command":{"kind":"run","messageId":"m1","request":{"prompt":"/touch made-here.txt","harness":"mock","cwd":)" +
            json_text(clone) + R"(,"sandbox":"workspace-write","worktree":{"repoPath":)" + json_text(clone) +
            R"(,"base":"main"}}}})");
    EXPECT_FALSE(queued.starts_with("error")) << queued;
    fs::path touched;
    EXPECT_TRUE(tavik::testing::eventually(
        [&] {
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator(worktrees() / "origin", ec))
            if (fs::exists(entry.path() / "made-here.txt")) touched = entry.path();
          return !touched.empty();
        },
        60s))
        << engine_->output();
    EXPECT_NE(touched.string(), made_worktree);
    EXPECT_FALSE(fs::exists(clone / "made-here.txt"));
    EXPECT_EQ(git_in(touched, {"rev-parse", "HEAD"}), git_in(clone, {"rev-parse", "main"}));

    // History pages of the clone.
    const std::string first = co_await rpc_call(client, "ListGitHistory", R"({"cwd":)" + json_text(clone) + R"(,"limit":100})");
    EXPECT_EQ(testing::member(first, "nextCursor"), "100") << first.substr(0, 300);
    EXPECT_EQ(testing::member(first, "totalCount"), "150");
    EXPECT_NE(first.find(R"("subject":"Change 150")"), std::string::npos);
    const std::string second =
        co_await rpc_call(client, "ListGitHistory", R"({"cwd":)" + json_text(clone) + R"(,"cursor":100,"limit":100})");
    EXPECT_EQ(testing::member(second, "nextCursor"), "null");
    EXPECT_NE(second.find(R"("subject":"Change 1")"), std::string::npos);
    const std::string found =
        co_await rpc_call(client, "SearchGitHistory", R"({"cwd":)" + json_text(clone) + R"(,"query":"Change 42","limit":200})");
    EXPECT_NE(found.find(R"("subject":"Change 42")"), std::string::npos) << found.substr(0, 300);

    // The agent's commit on no other ref keeps the engine branch, and the
    // reply names it.
    git_in(made_worktree, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "agent work"});
    const std::string branch = git_in(made_worktree, {"branch", "--show-current"});
    EXPECT_EQ(co_await rpc_call(client, "DeleteWorktree",
                                R"({"repoPath":)" + json_text(clone) + R"(,"worktreePath":)" + json_text(made_worktree) + "}"),
              R"({"ok":true,"keptBranch":)" + json_text(branch) + "}");
    EXPECT_FALSE(fs::exists(made_worktree));
    EXPECT_EQ(git_in(clone, {"log", "-1", "--format=%s", branch}), "agent work");
  });

  // Hostile refs and paths: refused, and nothing on disk changes.
  std::ofstream(outside_.path() / "keep.txt") << "mine";
  const auto clone_before = tree(clone);
  const auto worktrees_before = tree(worktrees());
  const auto data_before = tree(data() / "repos");
  const std::string head = git_in(clone, {"rev-parse", "HEAD"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string repo = json_text(clone);
    struct Case {
      std::string method;
      std::string params;
    };
    const std::vector<Case> cases = {
        {"SwitchRef", R"({"repoPath":)" + repo + R"(,"refName":"--orphan=evil"})"},
        {"SwitchRef", R"({"repoPath":)" + repo + R"(,"refName":"-f"})"},
        {"SwitchRef", R"({"repoPath":)" + repo + R"(,"refName":"notes1.txt"})"},
        {"CreateWorktree", R"({"repoPath":)" + repo + R"(,"branch":"--detach"})"},
        {"CreateWorktree", R"({"repoPath":)" + repo + R"(,"branch":"no-such-ref"})"},
        {"DeleteWorktree", R"({"repoPath":)" + repo + R"(,"worktreePath":)" + repo + "}"},
        {"DeleteWorktree", R"({"repoPath":)" + repo + R"(,"worktreePath":)" + json_text(outside_.path()) + "}"},
        {"DeleteWorktree", R"({"repoPath":)" + repo + R"(,"worktreePath":)" + json_text(clone / "..") + "}"},
        {"ListBranches", R"({"repoPath":)" + json_text(outside_.path()) + "}"},
        {"FetchAll", R"({"repoPath":)" + json_text(origin()) + "}"},
        {"CloneRepo", R"({"url":"--upload-pack=touch pwned"})"},
        {"CloneRepo", R"({"url":"https://someone:s3cr3t@example.invalid/x.git"})"},
    };
    for (const auto& c : cases) {
      const std::string reply = co_await rpc_call(client, c.method, c.params);
      EXPECT_TRUE(reply.starts_with("error: ")) << c.method << " " << c.params << ": " << reply;
      EXPECT_EQ(reply.find("s3cr3t"), std::string::npos) << reply;
    }
  });
  EXPECT_EQ(tree(clone), clone_before);
  EXPECT_EQ(tree(worktrees()), worktrees_before);
  EXPECT_EQ(tree(data() / "repos"), data_before);
  EXPECT_EQ(git_in(clone, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git_in(clone, {"branch", "--show-current"}), "main");
  EXPECT_TRUE(fs::exists(outside_.path() / "keep.txt"));
  EXPECT_FALSE(fs::exists(outside_.path() / "pwned"));
  EXPECT_EQ(engine_->output().find("s3cr3t"), std::string::npos);
  stop_engine();
}

}  // namespace
}  // namespace tavik::engine
