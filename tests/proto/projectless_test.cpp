#include "proto/projectless.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tavik::proto {
namespace {

base::Timestamp at(std::int64_t seconds) { return base::Timestamp{seconds, 0}; }

constexpr std::int64_t kMarch7 = 1741305600;  // 2025-03-07T00:00:00Z

TEST(Projectless, HomeWorkingDirectories) {
  for (std::string_view cwd : {"", "   ", "~", " ~/ ", "\t~\n", "\xC2\xA0~"}) EXPECT_TRUE(is_home_cwd(cwd)) << cwd;
  for (std::string_view cwd : {"~/code", "/", "~user", "~~"}) EXPECT_FALSE(is_home_cwd(cwd)) << cwd;
}

TEST(Projectless, ScratchFolderNames) {
  // An id that is its own suffix names the folder alone.
  EXPECT_EQ(scratch_cwd("chat1", at(kMarch7)), "~/.vessik/scratch/2025-03-07-chat1");
  EXPECT_EQ(scratch_cwd("00target", at(kMarch7)), "~/.vessik/scratch/2025-03-07-00target");
  EXPECT_EQ(scratch_cwd("", at(kMarch7)), "~/.vessik/scratch/2025-03-07");
  // Any other id adds a digest of itself after its suffix.
  const auto digest_after = [](std::string_view folder, std::string_view stem) {
    if (!folder.starts_with(stem) || folder.size() != stem.size() + 9 || folder[stem.size()] != '-') return false;
    return folder.substr(stem.size() + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  EXPECT_PRED2(digest_after, scratch_cwd("chat-K3M9X2AB", at(kMarch7)), "~/.vessik/scratch/2025-03-07-k3m9x2ab");
  EXPECT_PRED2(digest_after, scratch_cwd("0f3a-11ee-b9d1-0242ac120002", at(kMarch7 + 3600)),
               "~/.vessik/scratch/2025-03-07-ac120002");
  EXPECT_PRED2(digest_after, scratch_cwd("--- ", at(kMarch7)), "~/.vessik/scratch/2025-03-07");
  // Non-ASCII letters are no part of the suffix.
  EXPECT_PRED2(digest_after, scratch_cwd("\xC3\xA9t\xC3\xA9", at(kMarch7)), "~/.vessik/scratch/2025-03-07-t");
}

// Ids that differ only in what the suffix leaves out or folds get folders
// of their own.
TEST(Projectless, ScratchFoldersOfDifferentChatsDiffer) {
  const std::vector<std::string> ids = {"a/b", "a:b", "ab", "a-b", "Chat-1", "chat1", "CHAT1",
                                        "x-12345678", "y-12345678", "---", "", " "};
  std::set<std::string> folders;
  for (const std::string& id : ids) folders.insert(scratch_cwd(id, at(kMarch7)));
  EXPECT_EQ(folders.size(), ids.size());
  for (const std::string& folder : folders) EXPECT_TRUE(is_scratch_cwd(folder)) << folder;
}

TEST(Projectless, ScratchFolderDatesAreUtc) {
  EXPECT_EQ(scratch_cwd("c1", at(kMarch7 - 1)), "~/.vessik/scratch/2025-03-06-c1");
  EXPECT_EQ(scratch_cwd("c1", at(kMarch7)), "~/.vessik/scratch/2025-03-07-c1");
  EXPECT_EQ(scratch_cwd("c1", at(kMarch7 + 86399)), scratch_cwd("c1", at(kMarch7 + 5)));
  EXPECT_EQ(scratch_cwd("c1", at(-1)), "~/.vessik/scratch/1969-12-31-c1");
}

TEST(Projectless, RecognisesScratchFolders) {
  EXPECT_TRUE(is_scratch_cwd("~/.vessik/scratch/2025-03-07-abc"));
  EXPECT_TRUE(is_scratch_cwd("  ~/.vessik/scratch/x \n"));
  EXPECT_TRUE(is_scratch_cwd(scratch_cwd("c1", at(kMarch7))));
  for (std::string_view cwd : {"~/.vessik/scratch/", "~/.vessik/scratch", "~/.vessik/scratch/a/b",
                               "~/.vessik/scratch/a\\b", "~/.vessik/scratchy/a", "/Users/me/.vessik/scratch/a",
                               "~/.vessik/scratch//"})
    EXPECT_FALSE(is_scratch_cwd(cwd)) << cwd;
}

}  // namespace
}  // namespace tavik::proto
