/*
 * Runs InstanceLock::acquire against temporary data directories and checks both outcomes: a value
 * that holds the lock until it is destroyed, or an error with a kind and a display text. After a
 * successful acquire the tests read engine.lock back, since the holder's pid is recorded there and
 * a refusal quotes it. Where another process must hold the lock, a LockHolder plays that part; the
 * remaining tests take it in the test process itself.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/lock_holder.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Holder = testing::LockHolder;

// Returns the bytes untrimmed, so comparing with a pid also catches a stray newline or old digits.
// A file that can't be opened reads as an empty string, which fails such a comparison.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  // A refused attempt must leave the file alone: had it written its own pid before getting the
  // lock, the next refusal would name the wrong process.
  EXPECT_EQ(read_all(data / "engine.lock"), std::to_string(holder.pid()));

  holder.let_go();
  auto after = InstanceLock::acquire(data);
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_EQ(read_all(data / "engine.lock"), std::to_string(::getpid()));
}

TEST(InstanceLock, AHolderWithoutARecordedPidIsUnknown) {
  TempDir data;
  // The lock is held here with no pid to read, so the refusal has to rest on the lock itself and
  // not on the file's content.
  Holder holder(data.path(), Holder::How::BareLock);
  auto second = InstanceLock::acquire(data.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().display().find("(pid unknown)"), std::string::npos) << second.error().display();
}

TEST(InstanceLock, ALeftOverFileIsTakenOverAndMadeOwnerOnly) {
  TempDir data;
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // acquire runs. Its 11 bytes are longer than any Linux pid (at most 7 digits): overwriting
  // without truncating would leave a tail and fail the comparison below.
  std::ofstream(data / "engine.lock") << "  99999999\n";
  ::chmod((data / "engine.lock").c_str(), 0666);
  auto lock = InstanceLock::acquire(data.path());
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(read_all(data / "engine.lock"), std::to_string(::getpid()));
  EXPECT_EQ(testing::mode_of((data / "engine.lock").c_str()), 0600);
}

TEST(InstanceLock, TheLockFileIsOwnerOnlyWhateverTheCreationMask) {
  // Mask 000 strips nothing, so a file created as 0666 would stay 0666; under 022 it would become
  // 0644. Neither passes as 0600.
  for (mode_t mask : {000, 022}) {
    TempDir data;
    testing::ScopedUmask scoped(mask);
    auto lock = InstanceLock::acquire(data.path());
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_EQ(testing::mode_of((data / "engine.lock").c_str()), 0600) << "umask " << std::oct << mask;
  }
}

TEST(InstanceLock, ReleasedWhenDroppedAndRefusedWhileHeldInThisProcess) {
  TempDir data;
  {
    auto first = InstanceLock::acquire(data.path());
    ASSERT_TRUE(first.has_value());
    // The first lock is still alive in this block. A lock owned per process, as with fcntl's
    // F_SETLK, would be granted again here.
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
