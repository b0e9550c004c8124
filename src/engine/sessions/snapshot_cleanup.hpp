#pragma once
// Keeping the turn-snapshot area from growing across restarts: every engine
// process keeps its object stores in its own instance folder below
// data directory / "turn-snapshots"; at start the instance folders of
// earlier processes (and any stray files) are swept away, and an object
// store's folder goes when the store is dropped. Every removal here is
// best-effort and silent.
//
//   start_snapshot_sweep(data_dir);                  // does not wait
//   SnapshotStoreFolder folder(store_root(data_dir) / "chat-1");

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tavik::engine {

inline constexpr std::string_view kTurnSnapshotsDir = "turn-snapshots";

// "<pid>-<UTC microseconds since the Unix epoch>", fixed at first use for
// the life of the process.
const std::string& snapshot_instance_name();

// data directory / "turn-snapshots" / instance name.
std::filesystem::path store_root(const std::filesystem::path& data_dir);

// Removes every entry of `folder` but the one named exactly `keep`, folders
// with everything in them, links without following them. A folder that
// cannot be listed, entries that vanish and failed removals are ignored.
void sweep(const std::filesystem::path& folder, std::string_view keep);

// Starts, without waiting, the sweep of data directory / "turn-snapshots"
// that keeps only this process's instance folder: on the blocking pool of
// the runtime running the caller, else on a thread of its own.
void start_snapshot_sweep(const std::filesystem::path& data_dir);

// The folder of one object store, removed when the owner drops it: by a
// blocking-pool job when dropped inside the engine's runtime (the drop does
// not wait), otherwise before the destructor returns.
class SnapshotStoreFolder {
 public:
  explicit SnapshotStoreFolder(std::filesystem::path path) : path_(std::move(path)) {}
  SnapshotStoreFolder(SnapshotStoreFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SnapshotStoreFolder& operator=(SnapshotStoreFolder&& other) noexcept;
  SnapshotStoreFolder(const SnapshotStoreFolder&) = delete;
  SnapshotStoreFolder& operator=(const SnapshotStoreFolder&) = delete;
  ~SnapshotStoreFolder() { release(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  void release() noexcept;
  std::filesystem::path path_;  // empty once released or moved from
};

}  // namespace tavik::engine
