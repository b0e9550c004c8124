// Folder browsing, drives, the home folders and clone folder names, on real
// folders; the disposable worker on real threads.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <string_view>

#include "engine/repos/device_folders.hpp"
#include "engine/core/disposable_worker.hpp"
#include "support/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;

std::string names(const FolderListing& listing) {
  std::string out;
  for (const auto& e : listing.entries) {
    if (!out.empty()) out += ' ';
    out += e.name;
    if (e.is_dir) out += '/';
    if (e.is_repo) out += '*';
  }
  return out;
}

TEST(ListFolders, ListingRules) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string want;  // names; "/" marks a folder, "*" a repository
  };
  const Case cases[] = {
      {"folders first, each group by lower-cased name; hidden entries never",
       [](const fs::path& d) {
         // Plain byte order would give A, Zed, b, so the expected "A/ b/ Zed/" shows that case is
         // ignored. The file a.txt would come before b if folders were not grouped first.
         for (const char* f : {"b", "A", "Zed"}) fs::create_directory(d / f);
         std::ofstream(d / "a.txt") << "x";
         std::ofstream(d / ".hidden") << "x";
         fs::create_directory(d / ".config");
       },
       "A/ b/ Zed/ a.txt"},
      {"a .git folder or file makes a repository; a link to one is no folder",
       [](const fs::path& d) {
         fs::create_directories(d / "main" / ".git");
         fs::create_directory(d / "linked");
         // The test never creates the target of this gitdir line, so the mark rests on the
         // presence of the .git entry.
         std::ofstream(d / "linked" / ".git") << "gitdir: /elsewhere\n";
         // The link is expected among the files, with neither mark, although it leads to a real
         // repository folder.
         fs::create_directory_symlink(d / "main", d / "shortcut");
         fs::create_directory(d / "plain");
       },
       "linked/* main/* plain/ shortcut"},
      {"a shorter name sorts before a longer one it begins; lower-cased names compare byte by byte",
       [](const fs::path& d) {
         // Lower-cased, é starts with a UTF-8 byte above "z", which puts both of its names after
         // Zoo. "école" then comes before "école2" as the shorter one.
         for (const char* f : {"abc", "ab", "ÉCOLE", "école2", "Zoo"}) fs::create_directory(d / f);
       },
       "ab/ abc/ Zoo/ ÉCOLE/ école2/"},
      {"a broken link and a file with a name of bad UTF-8 are files",
       [](const fs::path& d) {
         fs::create_symlink(d / "nowhere", d / "dangling");
         // The byte 0xff cannot occur in UTF-8. The expected name carries U+FFFD, the bytes EF BF
         // BD, in its place.
         std::ofstream(d / std::string("bad\xff")) << "x";
       },
       "bad\xEF\xBF\xBD dangling"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir.path());
    auto listing = list_folders_blocking(dir.path());
    ASSERT_TRUE(listing) << c.what;
    EXPECT_EQ(names(*listing), c.want) << c.what;
    EXPECT_EQ(listing->path, dir.path().string());
    EXPECT_FALSE(listing->truncated);
  }
}

TEST(ListFolders, CapsAtFiveHundredEntries) {
  TempDir dir;
  // Counting from 1000 gives every name four digits, so sorting by name is also sorting by number:
  // f1000 to f1499.
  for (int i = 0; i < 500; ++i) std::ofstream(dir / ("f" + std::to_string(1000 + i))) << "";
  auto exact = list_folders_blocking(dir.path());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->entries.size(), 500u);
  EXPECT_FALSE(exact->truncated);

  // 600 children, among them one folder that sorts last by name: the cut
  // comes after sorting, so the folder is kept and files are dropped.
  for (int i = 500; i < 599; ++i) std::ofstream(dir / ("f" + std::to_string(1000 + i))) << "";
  fs::create_directory(dir / "zzz");
  auto cut = list_folders_blocking(dir.path());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->entries.size(), 500u);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->entries.front().name, "zzz");
  // The folder takes the first of the 500 places, leaving 499 for files, f1000 to f1498.
  EXPECT_EQ(cut->entries.back().name, "f1498");
}

TEST(ListFolders, Refusals) {
  TempDir dir;
  auto missing = list_folders_blocking(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "could not read that folder: No such file or directory");

  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::create_directory(dir / "closed");
  fs::permissions(dir / "closed", fs::perms::none);
  auto closed = list_folders_blocking(dir / "closed");
  // Access is given back before any assertion can return, so that the folder can be opened again
  // when the temporary folder is cleared.
  fs::permissions(dir / "closed", fs::perms::owner_all);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "Vessik doesn't have access to this folder on the device.");
}

TEST(Drives, VolumesFolderKeepsOneNameAMountAndTheStartUpDiskFirst) {
  TempDir volumes;
  TempDir mounts;
  fs::create_directories(mounts / "usb");
  fs::create_directories(mounts / "backup");
  fs::create_directory_symlink("/", volumes / "Macintosh HD");
  fs::create_directory_symlink(mounts / "usb", volumes / "USB");
  // Both links resolve to the same folder, so one entry is expected for it, under the name "USB".
  fs::create_directory_symlink(mounts / "usb", volumes / "USB again");  // the same mount twice
  fs::create_directory_symlink(mounts / "backup", volumes / "backup");
  fs::create_directory(volumes / ".hidden");
  std::ofstream(volumes / "file") << "not a volume";
  // The target is never made, so this link resolves to nothing and must be left out, as are the
  // hidden folder and the plain file.
  fs::create_symlink(mounts / "gone", volumes / "gone");

  // Canonical paths are compared because the temporary folder may itself lie behind a link.
  // "backup" before "USB" shows that case is ignored, since plain byte order would put the capital
  // first.
  const std::vector<DriveEntry> want = {{"Macintosh HD", "/"},
                                        {"backup", fs::canonical(mounts / "backup").string()},
                                        {"USB", fs::canonical(mounts / "usb").string()}};
  EXPECT_EQ(drives_in_folder(volumes.path()), want);
  EXPECT_TRUE(drives_in_folder(volumes / "missing").empty());

  std::vector<DriveEntry> many;
  // Names and paths all differ, so no two of the 60 entries stand for the same drive and the drop
  // to 50 comes from the cap.
  for (int i = 0; i < 60; ++i) many.push_back({"d" + std::to_string(100 + i), "/m/" + std::to_string(i)});
  EXPECT_EQ(finish_drives(many).size(), 50u);
}

TEST(HomePaths, HomeFoldersAndTildeExpansion) {
  TempDir home;
  {
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv p("USERPROFILE", std::nullopt);
    EXPECT_EQ(repos::home_dir(), home.path());
    EXPECT_EQ(repos::expand_session_home("~"), home.path().string());
    EXPECT_EQ(repos::expand_session_home("~/src/app"), (home / "src/app").string());
    // Only "~" alone or before a slash stands for the home folder; another user's "~ann" is left
    // as it is.
    EXPECT_EQ(repos::expand_session_home("~ann/x"), "~ann/x");
    EXPECT_EQ(repos::expand_session_home(""), "");
    EXPECT_EQ(repos::expand_session_home("/abs"), "/abs");
  }
  // A relative or missing HOME is no session home; USERPROFILE stands in.
  for (const char* bad : {"relative/home", "/no/such/folder"}) {
    ScopedEnv h("HOME", bad);
    ScopedEnv p("USERPROFILE", std::nullopt);
    // Only a path that needs the home folder fails. "plain" below still passes through, and
    // home_dir() hands back the bad value unchecked, while the session home has to be an absolute,
    // existing folder.
    EXPECT_EQ(repos::expand_session_home("~/x").error(), "User home directory unavailable on this device") << bad;
    EXPECT_EQ(repos::expand_session_home("plain"), "plain");
    EXPECT_EQ(repos::home_dir(), fs::path(bad));
    ScopedEnv q("USERPROFILE", home.path().string());
    EXPECT_EQ(repos::session_home_dir(), home.path()) << bad;
  }
  {
    ScopedEnv h("HOME", std::nullopt);
    ScopedEnv p("USERPROFILE", "");
    EXPECT_EQ(repos::home_dir(), fs::path("/"));
  }
  // Absolute paths are not resolved, so the ".." stays. A relative path is only joined to the
  // current folder.
  EXPECT_EQ(repos::absolutize("/a//b/../c"), fs::path("/a//b/../c"));
  EXPECT_EQ(repos::absolutize("rel/x"), fs::current_path() / "rel/x");
}

TEST(HomePaths, ChatFolders) {
  TempDir home;
  TempDir data;
  ScopedEnv h("HOME", home.path().string());
  // This folder does not exist yet, so resolving a scratch chat has to create it along with the
  // chat's own folder.
  const fs::path scratch = data / "scratch";
  auto made = repos::resolve_chat_cwd("~/.vessik/scratch/2026-01-02-x", scratch);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (scratch / "2026-01-02-x").string());
  EXPECT_TRUE(fs::is_directory(*made));
  // Outside the scratch prefix the path is only expanded. Nothing has made "work", and its absence
  // is no error.
  EXPECT_EQ(repos::resolve_chat_cwd("~/work", scratch), (home / "work").string());
  EXPECT_EQ(repos::resolve_chat_cwd("/srv/app", scratch), "/srv/app");

  // The scratch root blocked by a file: the chat's folder cannot be made.
  std::ofstream(data / "blocked") << "x";
  auto blocked = repos::resolve_chat_cwd("~/.vessik/scratch/c1", data / "blocked");
  ASSERT_FALSE(blocked);
  // Only the start of the message is fixed, up to the path and colon; the reason after it is left
  // open and printed if the check fails.
  EXPECT_TRUE(blocked.error().starts_with("could not create the chat's folder " + (data / "blocked" / "c1").string() +
                                          ": "))
      << blocked.error();
}

TEST(HomePaths, CloneFolderNames) {
  struct Case {
    std::string_view url, want;
  };
  // The name is the last part after a slash, a backslash or a colon, with trailing separators and
  // every ".git" ending dropped: "tool.git.git" gives "tool". Where nothing usable is left, "repo"
  // stands in; ".." counts as unusable because it would mean the parent folder.
  constexpr Case kCases[] = {
      {"https://github.com/acme/widgets.git/", "widgets"},
      {"git@github.com:team/app.git", "app"},
      {"git@host:app", "app"},
      {"git@host:", "repo"},
      {"", "repo"},
      {"..", "repo"},
      {"https://h/x/..", "repo"},
      {"file:///srv/repos/tool.git.git", "tool"},
      {"C:\\repos\\thing\\", "thing"},
      {"plain", "plain"},
  };
  for (auto [url, want] : kCases) EXPECT_EQ(repos::clone_folder_name(url), want) << url;
}

TEST(DisposableWorker, AnswersExitsAndTimesOut) {
  tavik::testing::Runtime rt;
  using Outcome = WorkerOutcome<int>;

  auto run = [&rt](std::chrono::milliseconds limit, std::function<int()> job) {
    // The limit and the job are parameters, not captures. A coroutine keeps its parameters in its
    // own frame, while captures live in the lambda object and could be gone when it resumes.
    return rt.run([](std::chrono::milliseconds limit, std::function<int()> job) -> Task<Outcome> {
      co_return co_await on_disposable_worker("test-worker", limit, std::move(job));
    }(limit, std::move(job)));
  };

  auto answered = run(std::chrono::seconds(60), [] { return 7; });
  ASSERT_TRUE(answered.answered());
  EXPECT_EQ(answered.answer(), 7);

  // A job that ends abnormally is heard at once, long before its limit.
  auto exited = run(std::chrono::hours(1), []() -> int { throw std::runtime_error("volume vanished"); });
  // The exception shows up as an outcome instead of reaching the caller. With a limit of an hour,
  // a worker that missed it would visibly hang the test.
  EXPECT_TRUE(exited.exited());

  // A job stuck on a volume: the waiting side gives up; the thread stays
  // blocked until released and its late answer goes nowhere.
  auto release = std::make_shared<std::latch>(1);
  // The job holds its own shares of both latches, so they outlive the waiting side for as long as
  // the thread needs them.
  auto finished = std::make_shared<std::latch>(1);
  // The job cannot finish before `release` is counted down, which happens only after this call
  // returns, so the time-out does not depend on how fast the machine is.
  auto stuck = run(std::chrono::milliseconds(20), [release, finished] {
    release->wait();
    finished->count_down();
    return 1;
  });
  EXPECT_TRUE(stuck.timed_out());
  // The release must come before the wait, or both sides would block for good. Waiting for
  // `finished` then makes sure the job got past its block before the test ends.
  release->count_down();
  finished->wait();
}

}  // namespace
}  // namespace tavik::engine
