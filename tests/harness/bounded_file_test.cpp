/*
 * Runs read and open on real files in a temporary directory and checks contents, sizes, error
 * kinds and error texts. The cases cover the byte limit, paths that do not name a regular file,
 * and failures of the system itself. The tests assert success or failure first and only then look
 * at the value or the error.
 */
#include "harness/bounded_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "support/temp_dir.hpp"

namespace tavik::harness::bounded_file {
namespace {

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(BoundedFile, ReadsWholeFilesUpToTheLimit) {
  testing::TempDir dir;
  write(dir / "exact", std::string(100, 'x'));
  write(dir / "over", std::string(101, 'y'));
  write(dir / "empty", "");

  auto exact = read(dir / "exact", 100);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(*exact, std::string(100, 'x'));

  // The limit is inclusive: 100 bytes pass with a limit of 100, 101 bytes do not.
  auto over = read(dir / "over", 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Error::Kind::FileTooLarge);
  EXPECT_EQ(over.error().display(), "file too large");

  // A limit of 0 still admits an empty file.
  auto empty = read(dir / "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  // With the largest 64-bit limit, a sum such as limit + 1 would wrap to 0, so this case guards
  // the arithmetic at the top of the range.
  auto unbounded = read(dir / "over", std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(unbounded->size(), 101u);

  // The reported size is that of the file, 101, not the limit of 200.
  auto opened = open(dir / "over", 200);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 101u);
  EXPECT_GE(opened->fd.get(), 0);
}

TEST(BoundedFile, RefusesWhatIsNotARegularFile) {
  testing::TempDir dir;
  // A pipe nobody writes to: opening it must not wait for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  for (const char* name : {"pipe", "folder"}) {
    auto r = read(dir / name, 1024);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, Error::Kind::InvalidInput) << name;
    EXPECT_EQ(r.error().display(), "not a regular file") << name;
  }
  auto device = read("/dev/zero", 1024);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(), "not a regular file");
}

TEST(BoundedFile, SystemFailuresComeThrough) {
  testing::TempDir dir;
  auto missing = read(dir / "missing.json", 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::Os);
  EXPECT_EQ(missing.error().os_error, ENOENT);

  // The explicit length of 8 keeps the zero byte in the path; built from the literal alone, the
  // string would end after "bad". System calls also stop at a zero byte, so the expected error is
  // InvalidInput and not one from the system.
  auto nul = read(std::filesystem::path(std::string("bad\0name", 8)), 1024);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, Error::Kind::InvalidInput);
}

}  // namespace
}  // namespace tavik::harness::bounded_file
