/*
 * Builds the list of paths below a home folder on detached threads and answers name queries from
 * it. The builder queues the home folder, and workers take folders from the queue, put subfolders
 * near the top back on it, and gather paths in private batches merged into one shared text with
 * end offsets. The builder waits until the queue is empty with no worker active, or until the walk
 * is finished early by the deadline, a cancel or a full index, then moves the merged result out.
 * Each thread shares ownership of the walk, so one that returns late still finds its state alive.
 */
#include "engine/workspace/home_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/slices.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "proto/unicode.hpp"
#include "search/walker.hpp"

namespace tavik::engine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavik_engine::workspace_search";
// The top bit of an end offset marks a folder, which leaves 31 bits for the offset itself; every
// sum of text sizes is therefore kept below 0x80000000.
constexpr std::uint32_t kFolderBit = 0x8000'0000u;
constexpr std::size_t kBatch = 512;
// What the index reaches and holds: no path deeper or longer than a
// workspace path can be, and at most 64 MiB of paths and their ends.
constexpr std::size_t kReachComponents = 256;
constexpr std::size_t kReachBytes = 4096;
constexpr std::size_t kHeldBytes = std::size_t{64} << 20;

// Folders whose listing a walk gave up waiting for and that are still
// being read by its thread.
std::mutex g_stalled_mutex;
// Shared by all builds in the process: a build copies it at its start and adds to it at its end,
// and a worker removes its folder once the read returns.
std::set<fs::path> g_stalled;

}  // namespace

bool walk_entry_filter(std::string_view name, bool is_dir, std::size_t depth, bool user_folders) {
  // Depth 0 is the home folder itself, which passes whatever its name is.
  if (!is_dir || depth == 0) return true;
  const std::string n = proto::unicode::lower(base::decode_utf8_lossy(name));
  for (std::string_view skip : {".git", "venv", "__pycache__", "node_modules", "site-packages"}) {
    if (n == skip) return false;
  }
  if (depth != 1) return true;
  for (std::string_view skip : {"music", "movies", "pictures", "library", "appdata", "applications"}) {
    if (n == skip) return false;
  }
  if (!user_folders) {
    for (std::string_view skip : {"desktop", "documents", "downloads"}) {
      if (n == skip) return false;
    }
  }
  for (std::string_view cloud : {"onedrive", "icloud drive", "iclouddrive", "dropbox", "google drive", "my drive", "box",
                                 "box sync", "pcloud drive", "creative cloud files"}) {
    if (n == cloud) return false;
    // A suffix counts only after one of these three characters: "OneDrive - Team" is left out
    // through the space, while "Boxes" is kept because "e" follows "box".
    if (n.size() > cloud.size() && n.starts_with(cloud)) {
      const char after = n[cloud.size()];
      if (after == '-' || after == ' ' || after == '(') return false;
    }
  }
  // Folders whose content lives in a cloud store only are marked so on
  // systems that have such folders; here every folder is on disk.
  return true;
}

namespace home_index {

struct Unit {
  fs::path folder;
  std::size_t depth = 0;
};

struct Walk {
  fs::path root;
  // A snapshot taken before the workers start and not written afterwards, so they read it without
  // a lock.
  std::set<fs::path> stalled;
  bool is_protected = false;

  std::mutex queue_mutex;  // guards queue, in_flight, active, done; never held with results_mutex
  std::condition_variable changed;
  std::deque<Unit> queue;
  // Holds the folder of every active worker; what is left here when the builder stops waiting
  // names the reads it goes on without.
  std::set<fs::path> in_flight;
  std::size_t active = 0;
  bool done = false;

  std::mutex results_mutex;  // guards text, ends
  std::string text;
  std::vector<std::uint32_t> ends;

  std::atomic<bool> stop{false};

  // May be called more than once and from any thread. The flag is set under the queue lock so that
  // a worker between its check and its wait cannot miss the wake-up.
  void finish() {
    stop.store(true);
    {
      std::lock_guard lock(queue_mutex);
      done = true;
    }
    changed.notify_all();
  }

  void enqueue_folder(fs::path folder, std::size_t depth) {
    // The folder's own path has already been recorded by its parent's listing; only its contents
    // are missing from this build.
    if (stalled.contains(folder)) {
      TAVIK_LOG_INFO(kTarget, "home walk: skipping a folder an earlier walk is still reading", {"folder", folder});
      return;
    }
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back({std::move(folder), depth});
    }
    changed.notify_one();
  }
};

struct Batch {
  std::string text;
  std::vector<std::uint32_t> ends;
};

void record_path(Batch& batch, const fs::path& root, const fs::path& path, bool is_dir) {
  // The relation is worked out on the path text alone, so no disk is touched and links are not
  // resolved.
  const auto rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return;
  const std::string text = base::decode_utf8_lossy(rel.string());
  if (text.size() > kReachBytes || static_cast<std::size_t>(std::ranges::count(text, '/')) >= kReachComponents) return;
  if (batch.text.size() + text.size() >= 0x8000'0000u) return;
  batch.text += text;
  batch.ends.push_back(static_cast<std::uint32_t>(batch.text.size()) | (is_dir ? kFolderBit : 0));
}

// Whether to go on: false once the index is full.
bool merge_batch(Walk& walk, Batch& batch) {
  bool full = false;
  {
    std::lock_guard lock(walk.results_mutex);
    if (walk.text.size() <= 0x7FFF'FFFFu && walk.text.size() + batch.text.size() < 0x8000'0000u) {
      const auto shift = static_cast<std::uint32_t>(walk.text.size());
      walk.text += batch.text;
      // Batch offsets count from the batch's own start. With 10 bytes already merged, a folder
      // ending at 1 and a file ending at 4 become 11 with the folder bit and 14.
      for (std::uint32_t end : batch.ends) walk.ends.push_back(((end & ~kFolderBit) + shift) | (end & kFolderBit));
    }
    // Tested after the append, so the entry count can pass the cap by part of a batch;
    // `build_within` trims it.
    full = walk.ends.size() >= kHomeIndexCap ||
           walk.text.size() + walk.ends.size() * sizeof(std::uint32_t) >= kHeldBytes;
  }
  batch.text.clear();
  batch.ends.clear();
  if (full) walk.finish();
  return !full;
}

bool has_git_entry(const fs::path& folder) {
  struct stat st {};
  // Any kind of entry counts, a plain file or a broken link included, since the link is not
  // followed.
  return ::lstat((folder / ".git").c_str(), &st) == 0;
}

// One folder: its children one level at a time near the top, else its
// whole tree with the ignore rules. False when the read was stopped.
bool read_unit(Walk& walk, const Unit& unit, Batch& batch) {
  // Splitting the top levels into units spreads them over the workers, and a hanging folder there
  // holds up one thread. From depth 3 on, or at a repository, one worker reads the whole tree.
  if (unit.depth <= 2 && !has_git_entry(unit.folder)) {
    DIR* dir = ::opendir(unit.folder.c_str());
    // A folder that cannot be opened counts as read and empty, so the walk goes on.
    if (!dir) return true;
    const int dfd = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (walk.stop.load()) {
        ::closedir(dir);
        return false;
      }
      const std::string_view name = e->d_name;
      if (name.starts_with('.')) continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not report the type while listing. Links are not followed, so a link
      // to a folder is recorded as a file and never queued, which keeps link cycles out.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      const fs::path child = unit.folder / std::string(name);
      if (is_dir) {
        if (!walk_entry_filter(name, true, unit.depth + 1, walk.is_protected)) continue;
        record_path(batch, walk.root, child, true);
        walk.enqueue_folder(child, unit.depth + 1);
      } else {
        record_path(batch, walk.root, child, false);
      }
    }
    ::closedir(dir);
    return true;
  }
  search::WalkOptions options;
  options.hidden = false;
  options.parent_ignores = false;
  options.cancel = &walk.stop;
  // Depth is counted from the home folder: a unit at depth 3 may go 253 levels further, 256 in
  // all.
  options.max_depth = unit.depth < kReachComponents ? kReachComponents - unit.depth : 0;
  options.enter_folder = [&](const fs::path& folder, std::string_view relative) {
    // Turns the depth inside the unit into depth below home. If home itself is a repository,
    // "Music" has no slash and gets 0 + 0 + 1 = 1, so the rules for home's direct children still
    // hold.
    const auto depth = unit.depth + static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
    return walk_entry_filter(folder.filename().string(), true, depth, walk.is_protected);
  };
  bool stopped = false;
  search::walk(unit.folder, options, [&](const search::WalkEntry& e) {
    if (walk.stop.load()) {
      stopped = true;
      return search::WalkStep::Stop;
    }
    const bool is_dir = e.type == search::EntryType::Directory;
    if (is_dir) {
      const auto depth = unit.depth + e.depth;
      if (!walk_entry_filter(e.name, true, depth, walk.is_protected)) return search::WalkStep::SkipFolder;
    }
    record_path(batch, walk.root, e.path, is_dir);
    // Merging in steps lets a large tree contribute what it has read so far even if the deadline
    // cuts it off; the remainder below 512 is merged by `walk_worker`.
    if (batch.ends.size() >= kBatch && !merge_batch(walk, batch)) {
      stopped = true;
      return search::WalkStep::Stop;
    }
    return search::WalkStep::Continue;
  });
  return !stopped && !walk.stop.load();
}

void walk_worker(std::shared_ptr<Walk> walk) {
  while (true) {
    Unit unit;
    {
      std::unique_lock lock(walk->queue_mutex);
      while (true) {
        if (walk->done) return;
        if (!walk->queue.empty()) break;
        // An empty queue is the end only when no worker is active, because an active one may still
        // queue subfolders.
        if (walk->active == 0) {
          lock.unlock();
          walk->changed.notify_all();
          return;
        }
        walk->changed.wait(lock);
      }
      unit = std::move(walk->queue.front());
      walk->queue.pop_front();
      ++walk->active;
      walk->in_flight.insert(unit.folder);
    }
    Batch batch;
    if (read_unit(*walk, unit, batch)) merge_batch(*walk, batch);
    bool idle = false;
    {
      std::lock_guard lock(walk->queue_mutex);
      // Comes after the merge, so a builder that sees no active worker finds every result in
      // place.
      --walk->active;
      walk->in_flight.erase(unit.folder);
      idle = walk->active == 0 && walk->queue.empty();
    }
    if (idle) walk->changed.notify_all();
    {
      std::lock_guard lock(g_stalled_mutex);
      // Runs after the folder has left `in_flight`: the builder adds entries while holding the
      // queue lock, so it either no longer sees this folder or has added it before this erase.
      if (g_stalled.erase(unit.folder) != 0)
        TAVIK_LOG_INFO(kTarget, "home walk: a stalled folder read returned", {"folder", unit.folder});
    }
  }
}

}  // namespace home_index

void WalkCancel::cancel() {
  // Set before looking for the walk. A build publishes its walk first and checks the flag second,
  // so a cancel at any moment is caught by one side or the other.
  cancelled_.store(true);
  std::lock_guard lock(mutex_);
  if (auto walk = walk_.lock()) walk->finish();
}

HomeIndex HomeIndex::build_within(const fs::path& home, WalkCancel& cancel, bool is_protected,
                                  std::chrono::milliseconds deadline) {
  using home_index::Walk;
  // One reader per core the process may use, at most eight.
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(base::usable_cores(), 8));
  auto walk = std::make_shared<Walk>();
  walk->root = home;
  walk->is_protected = is_protected;
  {
    std::lock_guard lock(g_stalled_mutex);
    walk->stalled = g_stalled;
  }
  HomeIndex index;
  index.protected_ = is_protected;
  {
    std::lock_guard lock(cancel.mutex_);
    cancel.walk_ = walk;
  }
  if (cancel.cancelled()) {
    index.built_at_ = std::chrono::steady_clock::now();
    return index;
  }
  walk->enqueue_folder(home, 0);
  unsigned started = 0;
  for (unsigned i = 0; i < threads; ++i) {
    try {
      std::thread t([walk] { home_index::walk_worker(walk); });
      ::pthread_setname_np(t.native_handle(), "home-walk");
      // A thread stuck in a system call cannot be joined in bounded time, so none is waited for.
      t.detach();
      ++started;
    } catch (const std::system_error& e) {
      TAVIK_LOG_WARN(kTarget, "home walk worker did not start", {"error", e.what()});
    }
  }
  // With no worker running nothing could end the wait early, so the index is returned empty at
  // once.
  if (started > 0) {
    std::unique_lock lock(walk->queue_mutex);
    walk->changed.wait_for(lock, deadline, [&] { return walk->done || (walk->queue.empty() && walk->active == 0); });
    if (!walk->in_flight.empty()) {
      std::string folders;
      std::lock_guard stalled(g_stalled_mutex);
      for (const auto& f : walk->in_flight) {
        if (!folders.empty()) folders += ", ";
        folders += f.string();
        g_stalled.insert(f);
      }
      TAVIK_LOG_WARN(kTarget, "home walk: answering without folders whose listing hasn't returned", {"folders", folders});
    }
  }
  walk->finish();
  {
    // Late workers may still be merging; the lock keeps the text and its ends matched while both
    // are moved out.
    std::lock_guard lock(walk->results_mutex);
    index.text_ = std::move(walk->text);
    index.ends_ = std::move(walk->ends);
  }
  if (index.ends_.size() > kHomeIndexCap) {
    index.ends_.resize(kHomeIndexCap);
    // Cuts the text at the last kept entry's end, so that `search` still finds every path between
    // two neighbouring ends.
    index.text_.resize(index.ends_.back() & ~kFolderBit);
  }
  index.text_.shrink_to_fit();
  index.ends_.shrink_to_fit();
  index.built_at_ = std::chrono::steady_clock::now();
  return index;
}

std::vector<HomeMatch> HomeIndex::search(std::string_view query, std::size_t limit, HomeKind kind) const {
  std::vector<HomeMatch> out;
  const std::string q = proto::unicode::lower(base::trim_white_space(query));
  // An empty query matches no folders: a folder search returns nothing and a mixed one only files,
  // all scored 0.
  if (limit == 0 || (kind == HomeKind::Folders && q.empty())) return out;
  std::uint32_t start = 0;
  for (std::uint32_t raw : ends_) {
    const std::uint32_t end = raw & ~kFolderBit;
    const bool is_dir = (raw & kFolderBit) != 0;
    const std::string_view path = std::string_view(text_).substr(start, end - start);
    start = end;
    if (kind == HomeKind::Files && is_dir) continue;
    if (kind == HomeKind::Folders && !is_dir) continue;
    if (kind == HomeKind::Mixed && is_dir && q.empty()) continue;
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::int64_t score = 0;
    if (!q.empty()) {
      // For "notes", a file "work/notes" scores 3, "notes.txt" 2, "my-notes" 1 and "notes/a.txt"
      // 0, the last through its path only.
      const std::string n = proto::unicode::lower(name);
      if (n == q) {
        score = 3;
      } else if (n.starts_with(q)) {
        score = 2;
      } else if (n.find(q) != std::string::npos) {
        score = 1;
      } else if (proto::unicode::lower(path).find(q) != std::string::npos) {
        score = 0;
      } else {
        continue;
      }
    }
    // Depth here is the number of slashes, so a direct child of home has 0, not the 1 that
    // `walk_entry_filter` uses.
    out.push_back({std::string(path), score, static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')), is_dir});
  }
  auto before = [](const HomeMatch& a, const HomeMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    // Workers merge in no fixed order; comparing the paths last makes the result independent of
    // it.
    return a.path < b.path;
  };
  if (out.size() > limit) {
    // Moves the best `limit` matches to the front without ordering them, so the full sort below
    // handles only those.
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit), out.end(), before);
    out.resize(limit);
  }
  std::sort(out.begin(), out.end(), before);
  return out;
}

}  // namespace tavik::engine
