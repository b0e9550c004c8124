#pragma once
// The engine's searches over folders: a pool of at most 7 live folder
// indexes (one per searched root, built and kept in memory by the search
// engine of `search/`), the index of the person's home folder, and the
// reaper thread that drops what nobody used for 15 minutes.
//
// Every operation may block (locks, waits for a scan, file metadata):
// asynchronous callers run them on blocking threads. A root equal to the
// home folder never gets a folder index: names there come from the home
// index, and its content is not searched.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/workspace/home_index.hpp"
#include "search/index.hpp"

namespace tavik::engine {

struct NameMatch {
  std::string path;  // relative to the searched root, "/"-separated
  std::int64_t score = 0;
  bool is_dir = false;
};

struct NameAnswer {
  std::vector<NameMatch> matches;
  bool indexing = false;  // the index was still being built
};

struct ContentMatch {
  std::string path;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string preview;  // the line without its leading white space
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

struct ContentSearch {
  std::vector<ContentMatch> matches;
  bool truncated = false;
  bool indexing = false;
};

inline constexpr std::size_t kMaxFolderIndexes = 7;
inline constexpr std::chrono::seconds kIndexIdle{900};

class WorkspaceSearch : public std::enable_shared_from_this<WorkspaceSearch> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `home`: the canonical home folder, none when unknown. `kept_out`:
  // canonical folders that no search walks, indexes or reports (the
  // engine's own data), wherever a searched root holds them.
  static std::shared_ptr<WorkspaceSearch> create(std::optional<std::filesystem::path> home, Clock clock = {},
                                                 std::vector<std::filesystem::path> kept_out = {});
  // The home folder of this session, canonical.
  static std::optional<std::filesystem::path> session_home();
  ~WorkspaceSearch();

  const std::optional<std::filesystem::path>& home() const { return home_; }
  // Whether a folder is one that searches keep out.
  bool kept_out(const std::filesystem::path& folder) const;
  bool is_home(const std::filesystem::path& root) const;

  // Starts or keeps the root's index and marks it wanted; whether it is
  // complete: scanned, with nothing left out. Does not wait.
  std::expected<bool, std::string> warm(const std::filesystem::path& root);
  // Drops the root's index unless it was warmed; whether it did.
  bool release_unless_warmed(const std::filesystem::path& root);

  // The home index, built again when older than 60 seconds or (with
  // `want_protected`) when it did not walk the user folders; waits up to
  // `wait` for a build that would satisfy the request.
  std::shared_ptr<const HomeIndex> home_index(bool mark_warmed, std::chrono::milliseconds wait, bool want_protected);

  std::expected<NameAnswer, std::string> search_names_within(const std::filesystem::path& root, std::string_view query,
                                                             std::size_t limit, search::NameKind kind,
                                                             std::chrono::milliseconds wait);
  // Stops early once `cancel` (when given) is set.
  std::expected<ContentSearch, std::string> search_content(const std::filesystem::path& root, std::string_view query,
                                                           std::size_t limit, std::size_t per_file,
                                                           const std::atomic<bool>* cancel = nullptr);

  // Paths below `root` that changed (from a watcher of that folder): its
  // open index, if there is one, catches up.
  void apply_changes(const std::filesystem::path& root, const std::vector<std::string>& relative_paths);

  // The reaper's step: drops indexes and the home index idle for 15 minutes.
  void evict_idle();
  std::size_t open_indexes() const;

 private:
  WorkspaceSearch(std::optional<std::filesystem::path> home, Clock clock, std::vector<std::filesystem::path> kept_out)
      : home_(std::move(home)), clock_(std::move(clock)), kept_out_(std::move(kept_out)) {}
  struct Entry {
    std::chrono::steady_clock::time_point last_used;
    std::shared_ptr<search::FolderIndex> index;
    bool warmed = false;
    // Whether the log was told that name answers from it leave entries out.
    bool told_incomplete = false;
    // The file-system watch that keeps the index current; dropped with it.
    std::shared_ptr<void> watch;
  };
  struct PathLess {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
      return a.lexically_normal() < b.lexically_normal();
    }
  };
  // Logs, once for the index of `root`, that the name answers it gives
  // leave out entries it could not hold.
  void tell_incomplete_names(const std::filesystem::path& root, const search::FolderIndex& index);
  std::expected<std::shared_ptr<search::FolderIndex>, std::string> picker_for(const std::filesystem::path& root,
                                                                              bool warmed);
  void release(const std::filesystem::path& root, Entry entry, std::string_view reason);
  void wake_reaper();
  void empty_home_locked();
  void start_home_walk_locked(bool is_protected);

  const std::optional<std::filesystem::path> home_;
  const Clock clock_;
  const std::vector<std::filesystem::path> kept_out_;

  mutable std::mutex index_mutex_;  // guards indexes_; never held with home_mutex_
  std::map<std::filesystem::path, Entry, PathLess> indexes_;

  std::mutex home_mutex_;  // guards the home slot below
  std::condition_variable home_ready_;
  std::optional<std::chrono::steady_clock::time_point> home_used_;
  std::shared_ptr<const HomeIndex> home_index_;
  std::shared_ptr<WalkCancel> home_walk_;
  bool home_walk_protected_ = false;
  bool home_warmed_ = false;

  struct Reaper;
  std::shared_ptr<Reaper> reaper_;
  std::once_flag reaper_started_;
};

// Whether the relative `path` leaves `root` through a symbolic link: a
// component that is no plain name, missing or unreadable, or a link (the
// last one excepted with `allow_final_link`) says yes.
bool escapes_through_symlink(const std::filesystem::path& root, std::string_view path, bool allow_final_link);

// The same check for the many hits of one answer: each entry they share
// (most hits' folders are another hit's too) is looked at once, not once
// per hit, and what was seen holds for this answer only. One thread.
class SymlinkEscapes {
 public:
  explicit SymlinkEscapes(std::filesystem::path root) : root_(std::move(root)) {}

  struct Checked {
    bool escapes = true;  // as escapes_through_symlink answers
    bool is_link = false;  // the path's last component is a link (known when it does not escape)
  };
  Checked check(std::string_view path, bool allow_final_link);

 private:
  struct Seen {
    bool found = false;  // its metadata could be read, not following a link
    bool link = false;
  };
  std::filesystem::path root_;
  std::unordered_map<std::string, Seen> seen_;  // by path below the root
};

}  // namespace tavik::engine
