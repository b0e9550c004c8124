// Spaces synchronisation over a real workspace host: git facts reach the
// registry from real repositories, and the orphan sweep is careful.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/method_fixture.hpp"
#include "engine/repos/repos.hpp"
#include "engine/repos/repos_git.hpp"
#include "engine/repos/space_probe.hpp"
#include "engine/repos/spaces.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::eventually;
using tavik::testing::TempDir;
using tavik::testing::repos_git;

void init_repo(const fs::path& folder) {
  fs::create_directories(folder);
  repos_git(folder, {"init", "-q", "-b", "main"});
  repos_git(folder, {"config", "user.email", "t@example.com"});
  repos_git(folder, {"config", "user.name", "T"});
  std::ofstream(folder / "a.txt") << "a\n";
  repos_git(folder, {"add", "a.txt"});
  repos_git(folder, {"commit", "-q", "-m", "first"});
}

struct Synced {
  testing::MethodFixture engine;
  TempDir root;
  std::shared_ptr<SpacesSync> sync;

  explicit Synced(SpacesSyncTimings timings = {std::chrono::hours(1), std::chrono::milliseconds(50)}) {
    const Services& s = engine.services();
    sync = engine.runtime().block_on(
        engine.runtime().on_blocking([&] { return SpacesSync::start(s.repos, s.workspace, s.device_id, timings); }));
  }
  ~Synced() { sync->shutdown(); }
  WorkspaceHost& ws() const { return *engine.services().workspace; }
  const std::string& me() const { return engine.services().device_id; }
  std::optional<proto::Space> space(std::string_view id) const { return ws().space(id).value(); }
  void chat(std::string id, std::string device, std::optional<std::string> space) {
    proto::Chat chat;
    chat.id = std::move(id);
    chat.device_id = std::move(device);
    chat.space_id = std::move(space);
    ASSERT_TRUE(ws().import_chat_row(chat));
  }
  bool has_chat(std::string_view id) const { return ws().chat(id).value().has_value(); }
};

TEST(SpacesSync, GitFactsReachTheRegistryOnceAndProbesAreReused) {
  Synced s;
  const fs::path repo = fs::canonical(s.root.path()) / "app";
  init_repo(repo);
  repos_git(repo, {"remote", "add", "origin", "https://github.com/acme/app.git"});
  ASSERT_TRUE(s.ws().create_space("s1", s.me(), repo.string(), "app", false));
  ASSERT_TRUE(eventually([&] { return s.space("s1")->git_detected; }));
  const auto stamped = *s.space("s1");
  EXPECT_EQ(stamped.github_repo, "acme/app");
  EXPECT_TRUE(stamped.checkout_id);
  EXPECT_TRUE(stamped.repository_id && stamped.repository_id->starts_with("commit:"));
  ASSERT_TRUE(stamped.git_checked_at);

  // Another pass with unchanged inputs runs no git and writes nothing.
  const auto probes = s.sync->probes_run();
  const auto passes = s.sync->passes_run();
  s.sync->sweep_orphans();  // asks every space for a pass
  ASSERT_TRUE(eventually([&] { return s.sync->passes_run() > passes; }));
  EXPECT_EQ(s.sync->probes_run(), probes);
  EXPECT_EQ(s.space("s1")->git_checked_at, stamped.git_checked_at);

  // A commit moves the branch: the file-system change leads to a new
  // probe; the facts stay the same, so nothing is written.
  std::ofstream(repo / "b.txt") << "b\n";
  repos_git(repo, {"add", "b.txt"});
  repos_git(repo, {"commit", "-q", "-m", "second"});
  ASSERT_TRUE(eventually([&] { return s.sync->probes_run() > probes; }));
  EXPECT_EQ(s.space("s1")->git_checked_at, stamped.git_checked_at);

  // A space of another device is never probed.
  ASSERT_TRUE(s.ws().create_space("s-far", "other-device", repo.string() + "-far", "far", false));
  s.sync->reconcile(s.ws().read_spaces().value());
  EXPECT_FALSE(s.space("s-far")->git_detected);
}

// The periodic pass over every space keeps its beat while the spaces keep
// changing.
TEST(SpacesSync, TicksKeepTheirBeatWhileSpacesKeepChanging) {
  Synced s({std::chrono::milliseconds(400), std::chrono::milliseconds(20)});
  fs::create_directories(s.root / "p");
  ASSERT_TRUE(s.ws().create_space("s1", s.me(), (s.root / "p").string(), "p", false));
  ASSERT_TRUE(eventually([&] { return s.sync->passes_run() >= 1; }));
  const auto passes = s.sync->passes_run();
  // Another device's spaces, none of them tracked here, change far more
  // often than the tick: only the ticks ask the one space for passes.
  bool ticked = false;
  for (int i = 0; i < 200 && !ticked; ++i) {
    ASSERT_TRUE(s.ws().create_space("far" + std::to_string(i), "other-device", "/far/" + std::to_string(i), "f", false));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ticked = s.sync->passes_run() >= passes + 3;
  }
  EXPECT_TRUE(ticked);
}

TEST(SpacesSync, AFolderOutsideGitAndAMovedSpace) {
  Synced s;
  const fs::path base = fs::canonical(s.root.path());
  fs::create_directories(base / "plain");
  init_repo(base / "moved");
  ASSERT_TRUE(s.ws().create_space("s1", s.me(), (base / "plain").string(), "p", false));
  ASSERT_TRUE(eventually([&] { return s.sync->passes_run() >= 1; }));
  // Stored facts equal the probe: nothing written.
  EXPECT_FALSE(s.space("s1")->git_checked_at);

  // The space now names another folder: it is probed there.
  ASSERT_TRUE(s.ws().delete_space("s1"));
  ASSERT_TRUE(s.ws().create_space("s1", s.me(), (base / "moved").string(), "p", false));
  ASSERT_TRUE(eventually([&] { return s.space("s1") && s.space("s1")->git_detected; }));
}

TEST(SpacesSync, OrphanedChatsGoOnlyAfterTwoWholeReads) {
  Synced s;
  fs::create_directories(s.root / "kept");
  ASSERT_TRUE(s.ws().create_space("kept", s.me(), (s.root / "kept").string(), "k", false));
  ASSERT_TRUE(s.ws().create_space("far", "other-device", "/far", "f", false));
  s.chat("c-gone", s.me(), "vanished");
  s.chat("c-kept", s.me(), "kept");
  s.chat("c-far-space", s.me(), "far");
  s.chat("c-other-device", "other-device", "vanished");
  s.chat("c-free", s.me(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return s.ws().watch_chats().borrow()->size() == 5; }));

  // The sweep at start saw the chats for the first time (or not at all):
  // one more whole read is needed before anything goes.
  s.sync->sweep_orphans();
  s.sync->sweep_orphans();
  EXPECT_FALSE(s.has_chat("c-gone"));
  for (const char* id : {"c-kept", "c-far-space", "c-other-device", "c-free"}) EXPECT_TRUE(s.has_chat(id)) << id;

  // A chat whose space is missing once, then back, stays.
  s.chat("c-blink", s.me(), "blink");
  ASSERT_TRUE(eventually([&] {
    auto chats = s.ws().watch_chats();
    const auto& list = *chats.borrow();
    return std::ranges::find(list, "c-blink", &proto::Chat::id) != list.end() &&
           std::ranges::find(list, "c-gone", &proto::Chat::id) == list.end();
  }));
  s.sync->sweep_orphans();
  ASSERT_TRUE(s.ws().create_space("blink", s.me(), (s.root / "blink").string(), "b", false));
  s.sync->sweep_orphans();
  EXPECT_TRUE(s.has_chat("c-blink"));
}

}  // namespace
}  // namespace tavik::engine
