#include "engine/sessions/snapshot_cleanup.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/runtime.hpp"
#include "engine/checkout_diffs/diff_sync.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

// The diff sync's own: its stores are the ones kept.
const std::string& snapshot_instance_name() { return turn_snapshot_run_id(); }

fs::path store_root(const fs::path& data_dir) { return data_dir / kTurnSnapshotsDir / snapshot_instance_name(); }

namespace {

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    std::error_code again;
    fs::remove(path, again);
  }
}

// Runs `job` where blocking is allowed without holding up the caller.
template <class F>
void run_detached(F job) noexcept {
  try {
    if (auto* runtime = Runtime::current()) {
      boost::asio::post(runtime->blocking_executor(), std::move(job));
      return;
    }
    std::thread(std::move(job)).detach();
  } catch (...) {
    // No thread to run it on: the cleanup is best-effort.
  }
}

}  // namespace

void sweep(const fs::path& folder, std::string_view keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // The listing is taken whole first, so removals cannot disturb it.
  std::vector<fs::path> listed;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    listed.push_back(it->path());
  }
  for (const auto& path : listed)
    if (path.filename().native() != keep) remove_quietly(path);
}

void start_snapshot_sweep(const fs::path& data_dir) {
  run_detached([folder = data_dir / kTurnSnapshotsDir, keep = snapshot_instance_name()] { sweep(folder, keep); });
}

SnapshotStoreFolder& SnapshotStoreFolder::operator=(SnapshotStoreFolder&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void SnapshotStoreFolder::release() noexcept {
  fs::path path = std::exchange(path_, {});
  if (path.empty()) return;
  if (Runtime::current() != nullptr) {
    run_detached([path = std::move(path)] { remove_quietly(path); });
    return;
  }
  remove_quietly(path);
}

}  // namespace tavik::engine
