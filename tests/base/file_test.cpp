#include "base/file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fifo.hpp"
#include "support/files.hpp"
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

// What is not a regular file is refused from the opened descriptor, and a
// FIFO without a writer is answered at once rather than waited on.
TEST(OpenRegularFile, RefusesAllButARegularFile) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "bytes");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  testing::Fifo fifo(dir / "fifo");
  struct Case {
    std::string path;
    int code;
    std::string want;
  };
  const Case kCases[] = {
      {(dir / "fifo").string(), kNotRegularFile, "not a regular file"},
      {(dir / "folder").string(), kNotRegularFile, "not a regular file"},
      {"/dev/null", kNotRegularFile, "not a regular file"},
      {(dir / "link").string(), ELOOP, "Too many levels of symbolic links"},
      {(dir / "missing").string(), ENOENT, "No such file or directory"},
      // Cut at the NUL, the path would name the regular file.
      {(dir / "file").string() + std::string("\0.png", 5), EINVAL, "the path holds a NUL character"},
  };
  for (const auto& c : kCases) {
    auto opened = testing::answered_within(std::chrono::seconds(60), [&] { return open_regular_file(c.path); },
                                           [&] { fifo.release(); });
    ASSERT_TRUE(opened) << "no answer for " << c.path;
    ASSERT_FALSE(*opened) << c.path;
    EXPECT_EQ(opened->error().code, c.code) << c.path;
    EXPECT_EQ(opened->error().display(), "could not open " + c.path + ": " + c.want);
  }
  auto file = open_regular_file(dir / "file");
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(file->size, 5u);
  // The descriptor reads as any other once the file is known to be one.
  EXPECT_EQ(::fcntl(file->fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

// Told to follow a last link, the open reads the file it names, and still
// refuses at once what is not a regular file at its end.
TEST(OpenRegularFile, FollowsALastLinkWhenToldTo) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "bytes");
  testing::Fifo fifo(dir / "fifo");
  std::filesystem::create_symlink(dir / "file", dir / "to_file");
  std::filesystem::create_symlink(dir / "fifo", dir / "to_fifo");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_EQ(read_regular_file(dir / "to_file", UINT64_MAX, LastLink::follow).value_or("?"), "bytes");
  EXPECT_EQ(read_regular_file(dir / "to_file").error().code, ELOOP);
  auto through = testing::answered_within(
      std::chrono::seconds(60),
      [&] { return read_regular_file(dir / "to_fifo", UINT64_MAX, LastLink::follow); },
      [&] { fifo.release(); });
  ASSERT_TRUE(through) << "no answer through a link to a FIFO";
  ASSERT_FALSE(*through);
  EXPECT_EQ(through->error().code, kNotRegularFile);
  EXPECT_EQ(read_regular_file(dir / "dangling", UINT64_MAX, LastLink::follow).error().code, ENOENT);
}

TEST(OpenRegularFile, ReadsThroughTheDescriptor) {
  testing::TempDir dir;
  const auto path = dir / "file";
  testing::write_file(path, "0123456789");
  auto file = open_regular_file(path);
  ASSERT_TRUE(file);
  struct Case {
    std::uint64_t offset, count;
    std::string want;
  };
  const Case kCases[] = {{0, 4, "0123"}, {8, 100, "89"}, {10, 5, ""}, {50, 5, ""}, {0, 10, "0123456789"}};
  for (const auto& c : kCases) EXPECT_EQ(read_at(*file, path, c.offset, c.count).value_or("?"), c.want) << c.offset;
  // What the descriptor holds counts, whatever lies at the path later, and
  // a file that grew is read to its new end.
  std::filesystem::rename(path, dir / "moved");
  testing::write_file(path, "other");
  { std::ofstream(dir / "moved", std::ios::app) << "ab"; }
  EXPECT_EQ(read_at(*file, path, 8, 100).value_or("?"), "89ab");

  EXPECT_EQ(read_regular_file(path).value_or("?"), "other");
  EXPECT_EQ(read_regular_file(path, 5).value_or("?"), "other");
  auto over = read_regular_file(path, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "could not read " + path.string() + ": File too large");
  EXPECT_EQ(read_regular_file("/dev/zero").error().code, kNotRegularFile);
}

TEST(KeepUnreadable, KeepsEachDamagedFileOnceAndNeverReplacesAnEarlierCopy) {
  testing::TempDir dir;
  const auto path = dir / "store.json";
  testing::write_file(path, "first damage");
  auto kept = keep_unreadable(path);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(*kept, dir / "store.json.unreadable");
  // Found unreadable again before anything was saved: the same copy.
  EXPECT_EQ(keep_unreadable(path).value(), *kept);
  // A save replaces the file; the copy keeps what was found.
  ASSERT_TRUE(write_file_atomic(path, "second damage"));
  EXPECT_EQ(read_file(*kept).value(), "first damage");
  EXPECT_EQ(keep_unreadable(path).value(), dir / "store.json.unreadable-2");
  EXPECT_EQ(read_file(dir / "store.json.unreadable-2").value(), "second damage");
  EXPECT_EQ(read_file(path).value(), "second damage");

  // A folder where the file belongs is moved out of the way.
  const auto folder = dir / "other.json";
  std::filesystem::create_directory(folder);
  testing::write_file(folder / "inside", "x");
  EXPECT_EQ(keep_unreadable(folder).value(), dir / "other.json.unreadable");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(read_file(dir / "other.json.unreadable" / "inside").value(), "x");
  std::filesystem::create_directory(folder);
  EXPECT_EQ(set_aside_unreadable(folder).value(), dir / "other.json.unreadable-2");
  EXPECT_FALSE(keep_unreadable(dir / "missing.json"));
}

// Folder texts whose keys are equal name one folder as text: repeated and
// trailing separators aside, component for component.
TEST(FolderTextKey, EqualExactlyForTheSameComponents) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},    {"/a/b/", "/a//b", true}, {"//a", "/a", true},       {"a/b//", "a/b", true},
      {"/a/b", "a/b", false},    {"/a/b", "/a/bc", false}, {"/a/b", "/ab", false},    {"/a/./b", "/a/b", false},
      {"/1:a", "/1/a", false},   {"/a:b", "/a/b", false},  {"", "/", false},          {"/", "/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(folder_text_key(c.a) == folder_text_key(c.b), c.same) << c.a << " | " << c.b;
}

}  // namespace
}  // namespace tavik::base
