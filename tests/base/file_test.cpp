#include "base/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  ASSERT_TRUE(write_file_atomic(path, "secret", 0600));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
