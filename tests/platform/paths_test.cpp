/*
 * Checks the permission bits that the data directory functions leave on folders, both ones they
 * create and ones that already exist. Each case works in a fresh TempDir and reads the mode back
 * from the file system; where a folder is tightened, the captured log must report it too.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/log_capture.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace tavik::platform::paths {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::TempDir;

TEST(CreateDataDir, MissingFoldersAreOwnerOnlyWhateverTheCreationMask) {
  for (mode_t mask : {000, 022}) {
    TempDir tmp;
    testing::ScopedUmask scoped(mask);
    // Both levels are missing, so the parent made along the way is checked as well as the last
    // folder.
    auto dir = tmp / "home" / ".vessik";
    ASSERT_TRUE(create_data_dir(dir));
    EXPECT_EQ(mode_of((tmp / "home").c_str()), 0700) << "umask " << std::oct << mask;
    EXPECT_EQ(mode_of(dir.c_str()), 0700) << "umask " << std::oct << mask;
  }
}

TEST(CreatePrivateDir, AFolderOpenToOthersIsTightenedAndReported) {
  struct Case {
    unsigned mode;
    bool tightened;
  };
  // What counts is any bit for group or others: 0710 & 077 is 010, so it is tightened, while 0500
  // & 077 is 0.
  const Case cases[] = {{0755, true}, {0777, true}, {0710, true}, {0700, false}, {0500, false}};
  for (auto c : cases) {
    TempDir tmp;
    auto dir = tmp / "data";
    fs::create_directory(dir);
    // Set by chmod because the mode of a newly created folder depends on the umask.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    testing::LogCapture logs;
    ASSERT_TRUE(create_private_dir(dir)) << std::oct << c.mode;
    auto lines = logs.with_message("made a folder others could use owner-only");
    if (c.tightened) {
      EXPECT_EQ(mode_of(dir.c_str()), 0700) << std::oct << c.mode;
      ASSERT_EQ(lines.size(), 1u) << std::oct << c.mode;
      EXPECT_EQ(lines[0].level, base::LogLevel::Info);
      EXPECT_EQ(lines[0].field("path"), dir.string());
      char want[8];
      std::snprintf(want, sizeof want, "%04o", c.mode);
      EXPECT_EQ(lines[0].field("old_mode"), want);
    } else {
      // An owner-only folder, even a narrower one, is left as it is.
      EXPECT_EQ(mode_of(dir.c_str()), static_cast<int>(c.mode));
      EXPECT_TRUE(lines.empty());
    }
    ::chmod(dir.c_str(), 0700);
  }
}

TEST(CreatePrivateDir, FoldersSharedByDesignAreLeftAlone) {
  TempDir tmp;
  auto dir = tmp / "shared";
  fs::create_directory(dir);
  // Unlike the 0777 case above, this mode has the sticky bit, as /tmp does, and that alone keeps
  // it from being tightened.
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  auto made = make_private_dir(dir);
  ASSERT_TRUE(made);
  // The outer result says the call succeeded; the empty inner one says that no mode was changed.
  EXPECT_FALSE(made->has_value());
  EXPECT_EQ(mode_of(dir.c_str()), 01777);
}

}  // namespace
}  // namespace tavik::platform::paths
