#pragma once
// A small tmpfs mounted on a temporary folder for a test that needs a disk
// that fills up: `fill()` takes every free byte, `free()` gives them back.
// Where mounting is refused (no privilege) `mounted()` is false and the
// test skips itself with `why_not()`.
//
//   SmallTmpfs disk(16 << 20);
//   if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
//   disk.fill();  ...  disk.free();

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tavik::testing {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tavik-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_not_ = "mounting a tmpfs was refused here (" + std::string(std::strerror(errno)) +
                 "): the full-disk case needs the right to mount";
      return;
    }
    mounted_ = true;
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Writes a filler file until the disk refuses another byte.
  void fill() {
    const int fd = ::open((dir_.path() / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> block(64 * 1024, 'f');
    for (std::size_t size = block.size(); size != 0;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) size /= 2;  // the last blocks go in smaller pieces
    }
    ::close(fd);
  }
  // Removes the filler file: the disk has room again.
  void free() {
    std::error_code ec;
    std::filesystem::remove(dir_.path() / ".filler", ec);
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace tavik::testing
