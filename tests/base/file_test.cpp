#include "base/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace tavik::base {
namespace {

TEST(WriteFileAtomic, ReplacesContentAndLeavesNoTemporaryFiles) {
  testing::TempDir dir;
  auto path = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(path, "first"));
  ASSERT_TRUE(write_file_atomic(path, "second, longer"));
  EXPECT_EQ(read_file(path).value(), "second, longer");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, AppliesTheRequestedMode) {
  testing::TempDir dir;
  auto path = dir / "token";
  ASSERT_TRUE(write_file_atomic(path, "secret", 0640));
  EXPECT_EQ(testing::mode_of(path.c_str()), 0640);
}

// Whatever the creation mask, from none to one that would take the owner's
// own write bit, what base creates is owner-only: files 0600, folders 0700.
TEST(PrivateFiles, ModesDoNotDependOnTheCreationMask) {
  for (mode_t mask : {000, 022, 077, 0277}) {
    testing::TempDir dir;
    testing::ScopedUmask scoped(mask);
    ASSERT_TRUE(create_private_dirs(dir / "a" / "b" / "c"));
    ASSERT_TRUE(write_file_atomic(dir / "a" / "replaced", "x"));
    ASSERT_TRUE(create_file_once(dir / "a" / "once", "x"));
    ASSERT_TRUE(ensure_private_file(dir / "a" / "empty"));
    for (const char* folder : {"a", "a/b", "a/b/c"})
      EXPECT_EQ(testing::mode_of((dir / folder).c_str()), 0700) << folder << " umask " << std::oct << mask;
    for (const char* file : {"a/replaced", "a/once", "a/empty"})
      EXPECT_EQ(testing::mode_of((dir / file).c_str()), 0600) << file << " umask " << std::oct << mask;
  }
}

TEST(PrivateFiles, ExistingFoldersAreLeftAndExistingFilesMadeOwnerOnly) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(create_private_dirs(dir / "shared"));
  EXPECT_EQ(testing::mode_of((dir / "shared").c_str()), 0755);

  ASSERT_TRUE(write_file_atomic(dir / "db", "content", 0644));
  ASSERT_TRUE(ensure_private_file(dir / "db"));
  EXPECT_EQ(testing::mode_of((dir / "db").c_str()), 0600);
  EXPECT_EQ(read_file(dir / "db").value(), "content");

  // A file where a folder should be is an error, not a success.
  auto r = create_private_dirs(dir / "db" / "below");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOTDIR);
}

TEST(CreateFileOnce, NeverReplacesAndTellsTheLaterCallerWhatIsThere) {
  testing::TempDir dir;
  auto path = dir / "device-id";
  auto first = create_file_once(path, "first");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->content, "first");
  auto second = create_file_once(path, "second");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->content, "first");
  EXPECT_EQ(read_file(path).value(), "first");
  // The temporary files are gone, the winner's and the loser's.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(CreateFileOnce, RacingThreadsAgreeOnOneContent) {
  constexpr int kThreads = 12;
  for (int round = 0; round < 10; ++round) {
    testing::TempDir dir;
    auto path = dir / "local-profile.json";
    std::atomic<int> ready{0};
    std::vector<FileOnce> seen(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Long enough that a writer still busy is visible to another thread.
        std::string mine = std::string(64 * 1024, static_cast<char>('a' + i));
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        auto made = create_file_once(path, mine);
        if (made) {
          seen[i] = std::move(*made);
        } else {
          errors[i] = made.error().display();
        }
      });
    }
    for (auto& t : threads) t.join();
    int created = 0;
    std::set<std::string> contents;
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_EQ(errors[i], "");
      created += seen[i].created;
      contents.insert(seen[i].content);
    }
    EXPECT_EQ(created, 1);
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(read_file(path).value(), *contents.begin());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

TEST(WriteFileAtomic, FailsCleanlyInAMissingFolder) {
  testing::TempDir dir;
  auto r = write_file_atomic(dir / "missing" / "x", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_NE(r.error().display().find("could not create"), std::string::npos);
}

TEST(ReadFile, ReportsAMissingFile) {
  testing::TempDir dir;
  auto r = read_file(dir / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "could not open " + (dir / "nope").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tavik::base
