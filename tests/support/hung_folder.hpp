#pragma once
// A folder whose file system stopped answering, as a network volume that
// went away does: a file system of this process's own mounted there that
// never completes its start, so every look inside (a stat, an open, a
// listing) waits, killably, until it is released. Released, the looks that
// wait fail ("not connected") and the folder is unmounted. Mounting needs
// the rights of root and /dev/fuse; `make` gives none without them.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tavik::testing {

class HungFolder {
 public:
  static std::unique_ptr<HungFolder> make(const std::filesystem::path& where) {
    if (::geteuid() != 0) return nullptr;
    std::error_code ec;
    std::filesystem::create_directories(where, ec);
    if (ec) return nullptr;
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The connection's first message is never answered: what the folder is
    // asked waits for that answer.
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("tavik-hung", where.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<HungFolder>(new HungFolder(where, fd));
  }

  HungFolder(const HungFolder&) = delete;
  HungFolder& operator=(const HungFolder&) = delete;
  ~HungFolder() { release(); }

  // Ends the connection (what waits fails) and unmounts the folder.
  void release() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::umount2(where_.c_str(), MNT_DETACH);
  }

  const std::filesystem::path& path() const { return where_; }

 private:
  HungFolder(std::filesystem::path where, int fd) : where_(std::move(where)), fd_(fd) {}
  std::filesystem::path where_;
  int fd_ = -1;
};

}  // namespace tavik::testing
