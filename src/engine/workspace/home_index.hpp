#pragma once
// A compact list of the folders and files below the person's home folder,
// built by a bounded, parallel walk that answers within 20 seconds whatever
// the disks do, and searched by name with a fixed ranking.
//
// The walk skips dependency, cache and media folders, cloud mirrors and
// (unless the build is protected) Desktop, Documents and Downloads; a
// folder whose listing hangs costs one walker thread, not the build, and is
// not read again by later builds while it still hangs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::engine {

inline constexpr std::size_t kHomeIndexCap = 250'000;

// Whether the home walk keeps an entry (and enters it): folders named
// ".git", "venv", "__pycache__", "node_modules" and "site-packages"
// anywhere, and media, system, user (unless `user_folders`) and cloud
// folders directly under the home folder, are left out. `depth` counts
// from the home folder (1 for its children); files are always kept.
bool walk_entry_filter(std::string_view name, bool is_dir, std::size_t depth, bool user_folders);

namespace home_index {
struct Walk;
}

// How the search service stops a build it started.
class WalkCancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  friend class HomeIndex;
  std::mutex mutex_;  // guards walk_; taken before the walk's queue lock
  std::weak_ptr<home_index::Walk> walk_;
  std::atomic<bool> cancelled_{false};
};

struct HomeMatch {
  std::string path;  // relative to the home folder
  std::int64_t score = 0;
  std::size_t depth = 0;
  bool is_dir = false;
};

enum class HomeKind : std::uint8_t { Mixed = 0, Files = 1, Folders = 2 };

class HomeIndex {
 public:
  // Walks `home` with up to 8 threads for at most `deadline`; never fails.
  static HomeIndex build_within(const std::filesystem::path& home, WalkCancel& cancel, bool is_protected,
                                std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // Best first: the name equal to the query, then starting with it, then
  // holding it, then only the path holding it; shallower, shorter paths
  // first among equals.
  std::vector<HomeMatch> search(std::string_view query, std::size_t limit, HomeKind kind) const;

  std::size_t size() const { return ends_.size(); }
  bool is_protected() const { return protected_; }
  std::chrono::steady_clock::time_point built_at() const { return built_at_; }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;  // bit 31: a folder
  std::chrono::steady_clock::time_point built_at_{};
  bool protected_ = false;
};

}  // namespace tavik::engine
