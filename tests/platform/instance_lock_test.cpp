#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Another process holding the lock of a data directory until it is let go.
class Holder {
 public:
  enum class How { Engine, BareLock };

  Holder(const fs::path& data_dir, How how) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      bool held = false;
      std::optional<InstanceLock> lock;
      if (how == How::Engine) {
        auto r = InstanceLock::acquire(data_dir);
        held = r.has_value();
        if (held) lock.emplace(std::move(*r));
      } else {
        // Holds the lock without recording a pid, as an engine does in the
        // moment between locking and writing.
        int fd = ::open((data_dir / InstanceLock::kFileName).c_str(), O_RDWR | O_CREAT, 0666);
        held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      }
      char c = held ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);  // returns when the test lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
  }

  ~Holder() { let_go(); }

  void let_go() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(InstanceLock, RecordsTheHoldersPid) {
  TempDir data;
  auto lock = InstanceLock::acquire(data.path());
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  EXPECT_EQ(read_all(data / "engine.lock"), std::to_string(::getpid()));
  EXPECT_GE(lock->descriptor(), 0);
}

TEST(InstanceLock, ASecondEngineIsRefusedWithTheHoldersPid) {
  TempDir base;
  auto data = base / "my data dir";  // stands unquoted in the message
  fs::create_directories(data);
  Holder holder(data, Holder::How::Engine);

  auto started = std::chrono::steady_clock::now();
  auto second = InstanceLock::acquire(data);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, InstanceLockError::Kind::Held);
  EXPECT_EQ(second.error().display(), "another tavik engine is already running on " + data.string() + " (pid " +
                                          std::to_string(holder.pid()) +
                                          "); stop it or use a different data dir (TAVIK_DATA_DIR)");
  // It waited about a second for the holder to go away.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_EQ(read_all(data / "engine.lock"), std::to_string(holder.pid()));

  holder.let_go();
  auto after = InstanceLock::acquire(data);
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_EQ(read_all(data / "engine.lock"), std::to_string(::getpid()));
}

TEST(InstanceLock, AHolderWithoutARecordedPidIsUnknown) {
  TempDir data;
  Holder holder(data.path(), Holder::How::BareLock);
  auto second = InstanceLock::acquire(data.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().display().find("(pid unknown)"), std::string::npos) << second.error().display();
}

TEST(InstanceLock, ALeftOverFileIsTakenOver) {
  TempDir data;
  std::ofstream(data / "engine.lock") << "  99999999\n";
  auto lock = InstanceLock::acquire(data.path());
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(read_all(data / "engine.lock"), std::to_string(::getpid()));
}

TEST(InstanceLock, ReleasedWhenDroppedAndRefusedWhileHeldInThisProcess) {
  TempDir data;
  {
    auto first = InstanceLock::acquire(data.path());
    ASSERT_TRUE(first.has_value());
    auto again = InstanceLock::acquire(data.path());
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().display().find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos);
  }
  EXPECT_TRUE(InstanceLock::acquire(data.path()).has_value());
}

TEST(InstanceLock, AMissingDataDirectoryIsAnIoError) {
  TempDir base;
  auto r = InstanceLock::acquire(base / "missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, InstanceLockError::Kind::Io);
  EXPECT_NE(r.error().display().find("No such file or directory"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace tavik::platform
