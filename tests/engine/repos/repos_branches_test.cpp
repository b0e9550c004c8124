// Branches, refs, switching and worktrees on real repositories: a bare
// origin reached by file://, its clone, linked worktrees and tags.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/repos/repos.hpp"
#include "platform/subprocess.hpp"
#include "support/git.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::ScopedEnv;

using tavik::testing::git_in;

void commit(const fs::path& dir, const std::string& message) {
  git_in(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", message});
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// origin (bare) with main, fix/a and main's tag v1; "clone" of it with a
// local branch feature and a tracked file "README".
struct Fixture {
  tavik::testing::TempDir dir;
  fs::path clone;
  ScopedEnv worktrees{"TAVIK_WORKTREES_DIR", (dir / "worktrees").string()};

  Fixture() {
    const auto seed = dir / "seed";
    fs::create_directories(seed);
    git_in(seed, {"init", "-q", "-b", "main"});
    std::ofstream(seed / "README") << "kept\n";
    git_in(seed, {"add", "README"});
    commit(seed, "first");
    git_in(seed, {"tag", "v1"});
    git_in(seed, {"branch", "fix/a"});
    git_in(dir.path(), {"clone", "-q", "--bare", seed.string(), (dir / "origin.git").string()});
    git_in(dir.path(), {"clone", "-q", "file://" + (dir / "origin.git").string(), (dir / "clone").string()});
    clone = dir / "clone";
    git_in(clone, {"branch", "feature"});
    commit(clone, "second");
  }
};

TEST(Branches, ListsLocalThenRemoteNamesWithTheDefaultFirst) {
  Fixture f;
  auto repos = Repos::create(f.dir / "data", "device");
  auto names = repos->list_branches(f.clone.string());
  ASSERT_TRUE(names) << names.error().display();
  EXPECT_EQ(*names, (std::vector<std::string>{"main", "feature", "fix/a"}));

  // Without origin's head the current branch leads.
  git_in(f.clone, {"remote", "set-head", "origin", "-d"});
  git_in(f.clone, {"checkout", "-q", "feature"});
  names = repos->list_branches(f.clone.string());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"feature", "main", "fix/a"}));

  // A linked worktree names its branch; the main checkout's branch names none.
  git_in(f.clone, {"worktree", "add", "-q", (f.dir / "side").string(), "main"});
  auto refs = repos->list_refs(f.clone.string());
  ASSERT_TRUE(refs) << refs.error().display();
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[0].name, "feature");
  EXPECT_TRUE((*refs)[0].current);
  EXPECT_FALSE((*refs)[0].worktree_path);
  EXPECT_EQ((*refs)[1].name, "main");
  EXPECT_EQ((*refs)[1].worktree_path, (f.dir / "side").string());
  EXPECT_FALSE((*refs)[2].current);
}

TEST(SwitchRef, ChecksOutBranchesRemoteBranchesAndTags) {
  Fixture f;
  auto repos = Repos::create(f.dir / "data", "device");
  auto tracked = repos->switch_ref(f.clone.string(), "fix/a");
  ASSERT_TRUE(tracked) << tracked.error().display();
  EXPECT_EQ(*tracked, "fix/a");
  EXPECT_EQ(git_in(f.clone, {"rev-parse", "--abbrev-ref", "fix/a@{upstream}"}), "origin/fix/a");
  auto local = repos->switch_ref(f.clone.string(), "feature");
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, "feature");
  auto tag = repos->switch_ref(f.clone.string(), "v1");
  ASSERT_TRUE(tag) << tag.error().display();
  EXPECT_EQ(*tag, "");
}

TEST(SwitchRef, HostileRefsChangeNothing) {
  Fixture f;
  auto repos = Repos::create(f.dir / "data", "device");
  std::ofstream(f.clone / "README") << "edited\n";
  const std::string head = git_in(f.clone, {"rev-parse", "HEAD"});
  struct Case {
    std::string ref;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"-f", "Invalid ref name: -f"},
      {"--orphan=evil", "Invalid ref name: --orphan=evil"},
      {"--", "Invalid ref name: --"},
      {"", "Invalid ref name: "},
      // A file's name is no ref: it must never restore the file.
      {"README", "git: "},
      {"no-such-branch", "git: "},
      {"HEAD~99", "git: "},
  };
  for (const auto& c : cases) {
    auto out = repos->switch_ref(f.clone.string(), c.ref);
    ASSERT_FALSE(out) << c.ref;
    EXPECT_TRUE(out.error().display().starts_with(c.want_prefix)) << c.ref << ": " << out.error().display();
  }
  EXPECT_EQ(read_text(f.clone / "README"), "edited\n");
  EXPECT_EQ(git_in(f.clone, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git_in(f.clone, {"branch", "--show-current"}), "main");
  EXPECT_FALSE(fs::exists(f.clone / "evil"));
}

TEST(Worktrees, AreCreatedUnderTheRootOnEngineBranchesAndRemovedWithThem) {
  Fixture f;
  auto repos = Repos::create(f.dir / "data", "device");
  const std::string first = git_in(f.clone, {"rev-parse", "HEAD~1"});

  auto made = repos->create_worktree(f.clone.string(), "HEAD~1");
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(fs::path(made->path).parent_path(), f.dir / "worktrees" / "clone");
  EXPECT_EQ(made->branch, "tavik/" + made->name);
  EXPECT_EQ(git_in(made->path, {"rev-parse", "HEAD"}), first);
  EXPECT_EQ(git_in(made->path, {"branch", "--show-current"}), made->branch);
  auto identity = repos::checkout_identity("device", made->path);
  ASSERT_TRUE(identity);
  EXPECT_EQ(made->checkout_id, identity->id);

  // A worktree on the person's own branch keeps that branch.
  git_in(f.clone, {"worktree", "add", "-q", (f.dir / "mine").string(), "feature"});
  ASSERT_TRUE(repos->delete_worktree(f.clone.string(), (f.dir / "mine").string()));
  EXPECT_FALSE(fs::exists(f.dir / "mine"));
  EXPECT_TRUE(repos::branch_exists(f.clone, "feature"));

  ASSERT_TRUE(repos->delete_worktree(f.clone.string(), made->path));
  EXPECT_FALSE(fs::exists(made->path));
  EXPECT_FALSE(repos::branch_exists(f.clone, made->branch));
  // Gone already: nothing left to do, and no failure.
  EXPECT_TRUE(repos->delete_worktree(f.clone.string(), made->path));
}

TEST(Worktrees, HostileBasesAndPathsLeaveNoTrace) {
  Fixture f;
  auto repos = Repos::create(f.dir / "data", "device");
  for (std::string base : {"-b", "--detach", "no-such-ref", "", "main:README"}) {
    auto refused = repos->create_worktree(f.clone.string(), base);
    EXPECT_FALSE(refused) << base;
  }
  EXPECT_FALSE(fs::exists(f.dir / "worktrees"));
  EXPECT_EQ(git_in(f.clone, {"branch", "--list", "tavik/*"}), "");

  // Only linked worktrees that git lists for the repository are removed.
  fs::create_directories(f.dir / "unrelated");
  fs::create_directories(f.dir / "--force");
  std::ofstream(f.dir / "unrelated" / "keep") << "x";
  const fs::path candidates[] = {f.clone, f.clone / ".", f.dir / "unrelated", f.dir / "--force", f.clone / "README"};
  for (const auto& path : candidates) {
    auto refused = repos->delete_worktree(f.clone.string(), path.string());
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(refused.error().display().starts_with("Not a worktree of ")) << refused.error().display();
  }
  EXPECT_EQ(read_text(f.dir / "unrelated" / "keep"), "x");
  EXPECT_EQ(read_text(f.clone / "README"), "kept\n");
  EXPECT_TRUE(fs::exists(f.clone / ".git"));
}

// Points the record of the linked worktree `id` of `repo` at `target`, as a
// hostile repository (or a hand edit) can.
void forge_record(const fs::path& repo, const std::string& id, const fs::path& target) {
  std::ofstream(repo / ".git" / "worktrees" / id / "gitdir", std::ios::trunc) << (target / ".git").string() << "\n";
}

TEST(Worktrees, FoldersGitRefusesToRemoveAreKeptUnlessProvablyTheRepositorysOwn) {
  Fixture f;
  const fs::path home = f.dir / "home";
  fs::create_directories(home);
  std::ofstream(home / "thesis.txt") << "years of work\n";
  ScopedEnv home_env("HOME", home.string());
  const fs::path project = f.dir / "project";
  fs::create_directories(project);
  git_in(project, {"init", "-q"});
  std::ofstream(project / "notes.txt") << "mine\n";
  const fs::path plain_folder = f.dir / "plain";
  fs::create_directories(plain_folder);
  std::ofstream(plain_folder / "keep.txt") << "kept\n";
  auto repos = Repos::create(f.dir / "data", "device");

  // Each forged record names a folder git lists as a worktree and then
  // refuses to remove ("validation failed"); the home folder, and a folder
  // holding a repository's own ".git", are refused before git is asked.
  struct Case {
    std::string id;
    fs::path target;
    fs::path kept_file;
    std::string want_prefix;
  };
  const Case forged[] = {
      {"to-home", home, home / "thesis.txt", "Will not delete " + home.string()},
      {"to-project", project, project / "notes.txt", "Will not delete " + project.string()},
      {"to-plain", plain_folder, plain_folder / "keep.txt", "git: "},
  };
  for (const auto& c : forged) {
    git_in(f.clone, {"worktree", "add", "-q", "--detach", (f.dir / c.id).string(), "main"});
    forge_record(f.clone, c.id, c.target);
    auto refused = repos->delete_worktree(f.clone.string(), c.target.string());
    ASSERT_FALSE(refused) << c.id;
    EXPECT_TRUE(refused.error().display().starts_with(c.want_prefix)) << c.id << ": " << refused.error().display();
    EXPECT_TRUE(fs::exists(c.kept_file)) << c.id;
  }
  EXPECT_TRUE(fs::exists(project / ".git"));

  // A plain copy of a repository lists the original's worktree as its own.
  git_in(f.clone, {"worktree", "add", "-q", (f.dir / "original-side").string(), "feature"});
  std::ofstream(f.dir / "original-side" / "unsaved-work.txt") << "draft\n";
  const fs::path copy = f.dir / "clone-copy";
  fs::copy(f.clone, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto refused = repos->delete_worktree(copy.string(), (f.dir / "original-side").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_text(f.dir / "original-side" / "unsaved-work.txt"), "draft\n");
  EXPECT_EQ(git_in(f.dir / "original-side", {"branch", "--show-current"}), "feature");
}

TEST(Worktrees, WhatPlainGitKeepsIsKeptAndUncommittedWorkGoesAsAsked) {
  Fixture f;
  auto repos = Repos::create(f.dir / "data", "device");
  // Uncommitted and untracked work goes with its worktree.
  auto dirty = repos->create_worktree(f.clone.string(), "main");
  ASSERT_TRUE(dirty) << dirty.error().display();
  std::ofstream(fs::path(dirty->path) / "README") << "edited\n";
  std::ofstream(fs::path(dirty->path) / "new.txt") << "untracked\n";
  ASSERT_TRUE(repos->delete_worktree(f.clone.string(), dirty->path));
  EXPECT_FALSE(fs::exists(dirty->path));

  // A worktree the person locked stays, with git's reason.
  auto locked = repos->create_worktree(f.clone.string(), "main");
  ASSERT_TRUE(locked) << locked.error().display();
  std::ofstream(fs::path(locked->path) / "draft.txt") << "on a stick\n";
  git_in(f.clone, {"worktree", "lock", "--reason", "keep", locked->path});
  auto refused = repos->delete_worktree(f.clone.string(), locked->path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("lock reason: keep"), std::string::npos) << refused.error().display();
  EXPECT_EQ(read_text(fs::path(locked->path) / "draft.txt"), "on a stick\n");
  EXPECT_TRUE(repos::branch_exists(f.clone, locked->branch));

  // So does one holding a submodule whose git folder lives inside it: the
  // only copy of that submodule's history.
  auto holder = repos->create_worktree(f.clone.string(), "main");
  ASSERT_TRUE(holder) << holder.error().display();
  const fs::path lib = fs::path(holder->path) / "lib";
  fs::create_directories(lib);
  git_in(lib, {"init", "-q", "-b", "main"});
  commit(lib, "only here");
  git_in(holder->path, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", "./lib", "lib"});
  commit(holder->path, "with lib");
  refused = repos->delete_worktree(f.clone.string(), holder->path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("submodules"), std::string::npos) << refused.error().display();
  EXPECT_EQ(git_in(lib, {"log", "--format=%s"}), "only here");
  EXPECT_TRUE(repos::branch_exists(f.clone, holder->branch));

  // One that holds a folder that must outlive the call (here the home
  // folder) stays, whatever git would do.
  git_in(f.clone, {"worktree", "add", "-q", (f.dir / "holds").string(), "fix/a"});
  fs::create_directories(f.dir / "holds" / "home");
  ScopedEnv home("HOME", (f.dir / "holds" / "home").string());
  refused = repos->delete_worktree(f.clone.string(), (f.dir / "holds").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Will not delete " + (f.dir / "holds").string() +
                                           ": it holds a repository, a space or the home folder");
  EXPECT_TRUE(fs::exists(f.dir / "holds" / "README"));
}

// Runs `step` over and over on a thread of its own until it goes.
class Churn {
 public:
  explicit Churn(std::function<void()> step) : step_(std::move(step)), thread_([this] {
    while (!stop_) step_();
  }) {}
  ~Churn() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::function<void()> step_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Points `link` at `a`, then at `b`: each time a new link renamed over the
// old one, so that the name never goes missing.
std::function<void()> flip_link(const fs::path& link, const fs::path& a, const fs::path& b) {
  return [link, a, b, to_a = true]() mutable {
    const fs::path next = link.string() + ".next";
    std::error_code ec;
    fs::remove(next, ec);
    fs::create_directory_symlink(to_a ? a : b, next, ec);
    fs::rename(next, link, ec);
    to_a = !to_a;
  };
}

// A folder of the person's with files named as the decoy's.
void fill(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* name : {"notes.txt", "n0.txt", "n1.txt", "n2.txt"}) std::ofstream(folder / name) << name;
}
bool whole(const fs::path& folder) {
  for (const char* name : {"notes.txt", "n0.txt", "n1.txt", "n2.txt"})
    if (!fs::exists(folder / name)) return false;
  return true;
}

// A folder bind-mounted on another for the life of the value; `mounted()`
// is false where mounting is refused (no privilege).
class BindMount {
 public:
  BindMount(const fs::path& from, const fs::path& onto) : onto_(onto) {
    mounted_ = ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount() {
    if (mounted_) ::umount2(onto_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path onto_;
  bool mounted_ = false;
};

// Each row puts history (or a file system) that exists nowhere else inside
// an engine worktree, beside uncommitted work. The delete either refuses,
// saying why, and leaves everything, or removes the worktree and keeps
// what holds that history.
TEST(Worktrees, HistoryFoundOnlyInsideAWorktreeOutlivesItsDelete) {
  Fixture f;
  const fs::path dir = fs::canonical(f.dir.path());
  auto repos = Repos::create(dir / "data", "device");
  const fs::path library = dir / "library";
  fs::create_directories(library);
  git_in(library, {"init", "-q", "-b", "main"});
  commit(library, "published");
  const fs::path documents = dir / "documents";
  fill(documents);
  std::optional<BindMount> mount;

  struct Case {
    std::string name;
    // Makes the row's layout inside the worktree at the given folder.
    std::function<void(const fs::path&)> make;
    // A text the refusal holds; empty when the delete goes ahead.
    std::string refusal;
    // Whether what holds the history is still there.
    std::function<bool(const fs::path&, const std::string& branch)> kept;
  };
  const Case cases[] = {
      {"a submodule added inside the worktree, one commit of its own",
       [&](const fs::path& w) {
         git_in(w, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "sub"});
         commit(w, "with sub");
         commit(w / "sub", "only in the submodule");
       },
       "working trees containing submodules cannot be moved or removed",
       [](const fs::path& w, const std::string&) {
         return git_in(w / "sub", {"log", "-1", "--format=%s"}) == "only in the submodule";
       }},
      {"a nested repository with one commit",
       [](const fs::path& w) {
         fs::create_directories(w / "inner");
         git_in(w / "inner", {"init", "-q", "-b", "main"});
         commit(w / "inner", "only in inner");
       },
       "inner",
       [](const fs::path& w, const std::string&) {
         return git_in(w / "inner", {"log", "-1", "--format=%s"}) == "only in inner";
       }},
      {"a folder bind-mounted inside",
       [&](const fs::path& w) {
         fs::create_directories(w / "mnt");
         mount.emplace(documents, w / "mnt");
       },
       "mnt", [&](const fs::path&, const std::string&) { return whole(documents); }},
      // The mount is named first, whatever else keeps the worktree.
      {"a folder bind-mounted inside, beside a submodule",
       [&](const fs::path& w) {
         git_in(w, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "sub"});
         commit(w, "with sub");
         fs::create_directories(w / "mnt");
         mount.emplace(documents, w / "mnt");
       },
       "mnt", [&](const fs::path&, const std::string&) { return whole(documents); }},
      {"a commit on the engine branch and on no other ref",
       [](const fs::path& w) { commit(w, "agent work"); },
       "",
       [&](const fs::path&, const std::string& branch) {
         return repos::branch_exists(f.clone, branch) &&
                git_in(f.clone, {"log", "-1", "--format=%s", branch}) == "agent work";
       }},
  };
  for (const auto& c : cases) {
    auto made = repos->create_worktree(f.clone.string(), "main");
    ASSERT_TRUE(made) << made.error().display();
    const fs::path w = made->path;
    std::ofstream(w / "README") << "edited, never committed\n";
    std::ofstream(w / "scratch.txt") << "untracked\n";
    mount.reset();
    c.make(w);
    if (c.name.starts_with("a folder bind-mounted") && !mount->mounted()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": mounting is refused here\n";
      continue;
    }
    auto out = repos->delete_worktree(f.clone.string(), w.string());
    if (c.refusal.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().display();
      EXPECT_FALSE(fs::exists(w)) << c.name;
      EXPECT_EQ(out->kept_branch, made->branch) << c.name;
    } else if (out) {
      ADD_FAILURE() << c.name << ": deleted";
    } else {
      EXPECT_NE(out.error().display().find(c.refusal), std::string::npos) << c.name << ": " << out.error().display();
      EXPECT_EQ(read_text(w / "scratch.txt"), "untracked\n") << c.name;
    }
    bool kept = false;
    try {
      kept = c.kept(w, made->branch);
    } catch (const std::runtime_error&) {  // git found nothing there
    }
    EXPECT_TRUE(kept) << c.name;
    mount.reset();
  }
}

TEST(Worktrees, ALinkSwappedUnderAListedWorktreeNeverTakesTheDeleteElsewhere) {
  Fixture f;
  const fs::path dir = fs::canonical(f.dir.path());
  const fs::path home = dir / "home";
  fill(home / "Documents");
  ScopedEnv home_env("HOME", home.string());
  auto repos = Repos::create(dir / "data", "device");
  // A record git lists and refuses to remove (locked), pointed through a
  // link in the engine's own worktrees folder that flips between a decoy,
  // whose ".git" names the record back, and the home folder.
  git_in(f.clone, {"worktree", "add", "-q", "--detach", (dir / "race").string(), "main"});
  git_in(f.clone, {"worktree", "lock", (dir / "race").string()});
  const fs::path place = dir / "worktrees" / "clone";
  const fs::path decoy = place / "decoy";
  const fs::path link = place / "P";
  fs::create_directories(place);
  forge_record(f.clone, "race", link / "Documents");
  const fs::path record = f.clone / ".git" / "worktrees" / "race";
  Churn flipper(flip_link(link, decoy, home));
  for (int round = 0; round < 50; ++round) {
    fill(decoy / "Documents");
    std::ofstream(decoy / "Documents" / ".git", std::ios::trunc) << "gitdir: " << record.string() << "\n";
    (void)repos->delete_worktree(f.clone.string(), (link / "Documents").string());
    ASSERT_TRUE(whole(home / "Documents")) << "round " << round;
  }
}

TEST(Worktrees, TheEnginesOwnDeleteTakesOnlyAnUnlockedWorktreeOfItsPlaceReachedWithoutALink) {
  Fixture f;
  const fs::path dir = fs::canonical(f.dir.path());
  const fs::path home = dir / "home";
  ScopedEnv home_env("HOME", home.string());
  auto repos = Repos::create(dir / "data", "device");
  const fs::path common = fs::canonical(f.clone / ".git");
  const fs::path place = dir / "worktrees" / "clone";
  const fs::path outside = dir / "outside";
  fill(outside);

  // Its own worktree goes, through the folder it opened: a link inside is
  // removed as a link.
  auto made = repos->create_worktree(f.clone.string(), "main");
  ASSERT_TRUE(made) << made.error().display();
  fs::create_directory_symlink(outside, fs::path(made->path) / "to-outside");
  EXPECT_TRUE(repos::delete_proved_worktree(place, made->path, common));
  EXPECT_FALSE(fs::exists(made->path));
  EXPECT_TRUE(whole(outside));

  // Each of these keeps its folder and everything in it.
  struct Case {
    std::string name;
    fs::path folder;
  };
  std::vector<Case> cases;
  // A linked worktree the person made elsewhere: git's to remove.
  git_in(f.clone, {"worktree", "add", "-q", "--detach", (dir / "elsewhere").string(), "main"});
  cases.push_back({"outside the place", dir / "elsewhere"});
  // A folder of the home folder with a ".git" naming a record back.
  git_in(f.clone, {"worktree", "add", "-q", "--detach", (dir / "to-docs").string(), "main"});
  fill(home / "Documents");
  forge_record(f.clone, "to-docs", home / "Documents");
  std::ofstream(home / "Documents" / ".git")
      << "gitdir: " << (f.clone / ".git" / "worktrees" / "to-docs").string() << "\n";
  cases.push_back({"a planted .git in the home folder", home / "Documents"});
  // Locked by the person.
  auto locked = repos->create_worktree(f.clone.string(), "main");
  ASSERT_TRUE(locked) << locked.error().display();
  git_in(f.clone, {"worktree", "lock", locked->path});
  cases.push_back({"locked", locked->path});
  // Its own, named through a link to the place.
  auto linked = repos->create_worktree(f.clone.string(), "main");
  ASSERT_TRUE(linked) << linked.error().display();
  fs::create_directory_symlink(place, place / "via");
  const fs::path via = place / "via" / linked->name;
  std::ofstream(f.clone / ".git" / "worktrees" / linked->name / "gitdir", std::ios::trunc) << (via / ".git").string()
                                                                                           << "\n";
  cases.push_back({"a link in its path", via});
  // Its ".git" names another repository's record.
  auto copied = repos->create_worktree(f.clone.string(), "main");
  ASSERT_TRUE(copied) << copied.error().display();
  fs::copy(f.clone / ".git", dir / "copy.git", fs::copy_options::recursive);
  cases.push_back({"another repository's", copied->path});

  for (const auto& c : cases) {
    std::ofstream(c.folder / "kept.txt") << "kept\n";
    const fs::path of = c.name == "another repository's" ? fs::canonical(dir / "copy.git") : common;
    EXPECT_FALSE(repos::delete_proved_worktree(place, c.folder, of)) << c.name;
    EXPECT_EQ(read_text(c.folder / "kept.txt"), "kept\n") << c.name;
  }
  EXPECT_TRUE(whole(home / "Documents"));
}

TEST(Worktrees, TheEnginesOwnDeleteNeverFollowsALinkSwappedInsideWhileItRuns) {
  Fixture f;
  const fs::path dir = fs::canonical(f.dir.path());
  auto repos = Repos::create(dir / "data", "device");
  const fs::path common = fs::canonical(f.clone / ".git");
  const fs::path place = dir / "worktrees" / "clone";
  const fs::path sentinel = dir / "sentinel";
  fill(sentinel);
  for (int round = 0; round < 50; ++round) {
    auto made = repos->create_worktree(f.clone.string(), "main");
    ASSERT_TRUE(made) << made.error().display();
    // A folder inside, with the sentinel's names, put aside for a moment
    // now and then and a link to the sentinel put in its place.
    const fs::path inner = fs::path(made->path) / "inner";
    const fs::path aside = fs::path(made->path) / "aside";
    fill(inner);
    {
      Churn swapper([&] {
        std::error_code ec;
        fs::rename(inner, aside, ec);
        fs::create_directory_symlink(sentinel, inner, ec);
        fs::remove(inner, ec);
        fs::rename(aside, inner, ec);
      });
      (void)repos::delete_proved_worktree(place, made->path, common);
    }
    ASSERT_TRUE(whole(sentinel)) << "round " << round;
    std::error_code ec;
    fs::remove_all(made->path, ec);
    (void)repos::run_git(f.clone, {"worktree", "prune"});
  }
}

TEST(Worktrees, StayOutOfTheRepositoryAndNeverRunOutOfNames) {
  Fixture f;
  {
    ScopedEnv inside("TAVIK_WORKTREES_DIR", f.clone.parent_path().string());
    auto repos = Repos::create(f.dir / "data", "device");
    auto refused = repos->create_worktree(f.clone.string(), "main");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Worktrees for clone would be created inside the repository at " +
                                             f.clone.string() + ". Choose a different worktree location in Settings.");
    EXPECT_FALSE(fs::exists(f.clone / "clone"));
  }

  // The draw of the clock's nanoseconds 31 at the first attempt.
  auto [adjective, noun] = repos::worktree_name(31);
  EXPECT_EQ(adjective + "-" + noun, "cobalt-harbor");

  // Every plain name taken as a branch: a suffixed name is found.
  std::unordered_set<std::string> taken;
  for (std::uint64_t n = 0; n < 16 * 31; ++n) {
    auto [a, b] = repos::worktree_name(n);
    taken.insert("tavik/" + a + "-" + b);
  }
  ASSERT_EQ(taken.size(), 256u);
  auto name = repos::allocate_worktree_name(f.dir / "worktrees" / "clone", taken);
  ASSERT_TRUE(name) << name.error().display();
  EXPECT_FALSE(taken.contains("tavik/" + name->first));
  EXPECT_EQ(name->second, f.dir / "worktrees" / "clone" / name->first);
}

}  // namespace
}  // namespace tavik::engine
