/*
 * Answers name and content searches below a root from in-memory indexes: a pool with one index per
 * ordinary root, and a separate index for the home folder. Name search, content search and warming
 * of ordinary roots go through `picker_for`, which finds or creates the index; the home folder
 * goes through `home_index`, which may hand out the previous index while a new walk runs. Detached
 * threads do the walking, freeing and idle eviction, and reach `WorkspaceSearch` through weak
 * pointers, so none of them keeps it alive between steps. `index_mutex_` guards the pool and
 * `home_mutex_` the home state, and neither is taken while the other is held.
 */
#include "engine/workspace/workspace_search.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/workspace/checkout_watch.hpp"
#include "platform/fs_watch.hpp"

namespace tavik::engine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "tavik_engine::workspace_search";

// Returns false when the system refuses a thread, so each caller needs a fallback. Nothing joins
// the thread, so the callable must own what it uses or reach it through weak pointers. The name
// may be at most 15 characters: Linux rejects a longer one and the thread keeps its old name.
template <class F>
bool start_thread(const char* name, F f) {
  try {
    std::thread t(std::move(f));
    ::pthread_setname_np(t.native_handle(), name);
    // Detaching comes after naming, because a detached `std::thread` no longer gives a handle to
    // the running thread.
    t.detach();
    return true;
  } catch (const std::system_error& e) {
    TAVIK_LOG_WARN(kTarget, "thread did not start", {"thread", name}, {"error", e.what()});
    return false;
  }
}

// Asks glibc to hand free heap pages back to the system. It only helps once the large index has
// really been freed, so it is called after the references are dropped.
void release_memory() { ::malloc_trim(0); }

search::IndexOptions folder_index_options(const fs::path& root, std::vector<fs::path> kept_out) {
  search::IndexOptions options;
  options.respect_ignore = true;
  options.hidden = true;
  if (!kept_out.empty()) {
    // Compares spelling only, without touching the disk. The list was normalised in `create`, so
    // normalising the visited folder is enough: "/w/./out" matches a kept-out "/w/out". The list
    // is captured by value because the index uses the callback after this function returns.
    options.enter_folder = [kept_out = std::move(kept_out)](const fs::path& folder, std::string_view) {
      return std::ranges::find(kept_out, folder.lexically_normal()) == kept_out.end();
    };
  }
  options.on_scanned = [root](std::size_t files, std::size_t arena_bytes, std::chrono::milliseconds took) {
    TAVIK_LOG_INFO(kTarget, "workspace search index scanned", {"root", root}, {"files", files},
                   {"scan_ms", static_cast<std::int64_t>(took.count())}, {"arena_bytes", arena_bytes});
  };
  return options;
}

}  // namespace

// Lives apart from `WorkspaceSearch` and is shared with the reaper thread, so that thread can
// sleep on the mutex and condition without keeping the search object alive.
struct WorkspaceSearch::Reaper {
  std::mutex mutex;  // guards work, stop
  std::condition_variable wake;
  bool work = false;
  bool stop = false;
};

std::shared_ptr<WorkspaceSearch> WorkspaceSearch::create(std::optional<fs::path> home, Clock clock,
                                                         std::vector<fs::path> kept_out) {
  // `clock_` measures idle time for eviction. The age of the home index is measured with the
  // steady clock directly, so a supplied clock does not affect its 60 second refresh.
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  for (auto& folder : kept_out) folder = folder.lexically_normal();
  std::erase_if(kept_out, [](const fs::path& folder) { return folder.empty(); });
  auto search = std::shared_ptr<WorkspaceSearch>(
      new WorkspaceSearch(std::move(home), std::move(clock), std::move(kept_out)));
  search->reaper_ = std::make_shared<Reaper>();
  return search;
}

// Without a value, `is_home` is false for every root and `home_index` returns null. The path is
// canonical while `is_home` compares spelling, so a root that reaches the same folder through a
// link does not count as home.
std::optional<fs::path> WorkspaceSearch::session_home() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(home, ec);
  if (ec) return std::nullopt;
  return real;
}

// Runs when the last strong reference goes, possibly on a background thread that had just locked
// its weak pointer. No other owner can be inside a method then, which is why `home_walk_` is read
// without `home_mutex_`. The notify ends the reaper's sleep at once; the cancelled walk finds its
// weak pointer expired and drops its result.
WorkspaceSearch::~WorkspaceSearch() {
  {
    std::lock_guard lock(reaper_->mutex);
    reaper_->stop = true;
  }
  reaper_->wake.notify_all();
  if (home_walk_) home_walk_->cancel();
}

bool WorkspaceSearch::kept_out(const fs::path& folder) const {
  if (kept_out_.empty()) return false;
  const fs::path normal = folder.lexically_normal();
  return std::ranges::find(kept_out_, normal) != kept_out_.end();
}

bool WorkspaceSearch::is_home(const fs::path& root) const {
  return home_ && root.lexically_normal() == home_->lexically_normal();
}

void WorkspaceSearch::wake_reaper() {
  {
    std::lock_guard lock(reaper_->mutex);
    reaper_->work = true;
  }
  reaper_->wake.notify_all();
  // The thread starts with the first search or warm-up, not in `create`. Later calls only set
  // `work`, which ends the open-ended wait of a reaper that had nothing to watch.
  std::call_once(reaper_started_, [this] {
    std::weak_ptr<WorkspaceSearch> weak = weak_from_this();
    std::shared_ptr<Reaper> reaper = reaper_;
    const bool started = start_thread("search-reaper", [weak, reaper] {
      while (true) {
        bool busy = false;
        {
          // The strong reference must be gone before `reaper->mutex` is taken below. If it were
          // the last one, its release would run the destructor, which locks that same mutex.
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard lock(self->index_mutex_);
            busy = !self->indexes_.empty();
          }
          if (!busy) {
            std::lock_guard lock(self->home_mutex_);
            busy = self->home_index_ || self->home_walk_;
          }
        }
        std::unique_lock lock(reaper->mutex);
        if (!busy) {
          // The flag keeps a wake-up that came between the check above and this wait from being
          // lost. With nothing indexed the thread sleeps here without a time limit.
          reaper->wake.wait(lock, [&] { return reaper->work || reaper->stop; });
          reaper->work = false;
        }
        // Sleeps up to 60 seconds between passes, and only `stop` cuts it short. An idle index can
        // therefore outlive its limit by about a minute.
        if (reaper->wake.wait_for(lock, 60s, [&] { return reaper->stop; })) return;
        // Unlocked first because `self` may become the last owner, and the destructor it would
        // then run needs this mutex.
        lock.unlock();
        auto self = weak.lock();
        if (!self) return;
        self->evict_idle();
      }
    });
    if (!started) TAVIK_LOG_WARN(kTarget, "workspace search reaper did not start");
  });
}

namespace {

constexpr std::size_t kWatchFolderBudget = 8000;

// Keeps an index current from the engine's file-watch hub: the paths below
// the root that changed are looked at again; after a rescan (the watch
// became live, or events may have been missed) the whole tree is, once the
// index's own first scan is through, and the fresh picture replaces the old
// at once. The hub's delivery thread
// serves every watcher of the engine, so it only notes the paths: a thread
// of the follower's own applies them, and what is heard meanwhile goes in
// its next batch.
class ChangeFollower : public std::enable_shared_from_this<ChangeFollower> {
 public:
  ChangeFollower(fs::path root, std::weak_ptr<search::FolderIndex> index)
      : root_(std::move(root)), index_(std::move(index)) {}

  // Notes the event and starts an applying thread only if none is running, so batches for one
  // index never overlap. `applying_` is set under the lock under which `apply` clears it, so a
  // path is either seen by the running thread or starts a new one.
  void heard(const platform::FsEvent& event) {
    {
      std::lock_guard lock(mutex_);
      if (event.rescan) rescan_ = true;
      for (const auto& path : event.paths) {
        if (rescan_) break;
        const auto relative = path.lexically_relative(root_);
        // With root "/w", "/w/src/a.c" becomes "src/a.c", while "/v/x" becomes "../v/x" and is
        // dropped.
        if (relative.empty() || *relative.begin() == "..") continue;
        std::string text = relative.string();
        // A path already in the set is counted again, so the sum can run ahead of what is stored.
        // The limit is 1048576 bytes: events for 64-byte paths pass it at the 16385th, even if
        // they all name one file.
        pending_bytes_ += text.size();
        pending_.insert(std::move(text));
      }
      // More than a batch should carry: the tree is read afresh instead.
      if (rescan_ || pending_bytes_ > kPendingBytes) {
        rescan_ = true;
        pending_.clear();
        pending_bytes_ = 0;
      }
      if (applying_ || (!rescan_ && pending_.empty())) return;
      applying_ = true;
    }
    // The thread's own reference keeps the follower alive if the watch is dropped meanwhile. When
    // no thread starts, the work is done here on the delivery thread; otherwise `applying_` would
    // stay true and later changes would only pile up.
    if (!start_thread("search-follow", [self = shared_from_this()] { self->apply(); })) apply();
  }

 private:
  void apply() {
    while (true) {
      std::vector<std::string> paths;
      bool rescan = false;
      {
        std::lock_guard lock(mutex_);
        // Checking for emptiness and clearing `applying_` in one locked step closes the gap in
        // which `heard` could add a path and still believe a thread will take it.
        if (!rescan_ && pending_.empty()) {
          applying_ = false;
          return;
        }
        rescan = std::exchange(rescan_, false);
        paths.assign(pending_.begin(), pending_.end());
        pending_.clear();
        pending_bytes_ = 0;
      }
      // Held strongly for one batch only. The index work runs without `mutex_`, so `heard` can go
      // on noting paths during a long rescan.
      auto index = index_.lock();
      if (!index) {
        std::lock_guard lock(mutex_);
        pending_.clear();
        rescan_ = false;
        applying_ = false;
        return;
      }
      // A rescan reads everything again, which covers the paths noted
      // before it.
      if (rescan)
        index->rescan();
      else
        index->apply_changes(paths);
    }
  }

  const fs::path root_;
  // Weak, so that following a tree does not keep an evicted index in memory; `apply` stops once it
  // is gone.
  const std::weak_ptr<search::FolderIndex> index_;
  static constexpr std::size_t kPendingBytes = std::size_t{1} << 20;
  std::mutex mutex_;  // guards the four below
  std::set<std::string> pending_;
  std::size_t pending_bytes_ = 0;  // of the paths in `pending_`, about
  bool rescan_ = false;
  bool applying_ = false;  // a thread applies what is pending
};

// The returned handle owns the watch, whose callback owns the follower. `shared_ptr<void>` still
// destroys it as an `FsWatch`, since the deleter is fixed when it is made.
std::shared_ptr<void> follow_changes(const fs::path& root, const std::shared_ptr<search::FolderIndex>& index) {
  auto follower = std::make_shared<ChangeFollower>(root, index);
  auto callback = [follower](const platform::FsEvent& event) { follower->heard(event); };
  return std::make_shared<platform::FsWatch>(platform::FsWatchHub::shared()->watch(root, true, std::move(callback)));
}

}  // namespace

// Finds the index of `root` or creates it, and counts as a use either way. Creation happens under
// the lock, so two requests for a new root share one index. Only the call that creates an index
// tries to attach a watch, and others may already be searching it by then.
std::expected<std::shared_ptr<search::FolderIndex>, std::string> WorkspaceSearch::picker_for(const fs::path& root,
                                                                                            bool warmed) {
  wake_reaper();
  const auto now = clock_();
  std::optional<std::pair<fs::path, Entry>> evicted;
  std::shared_ptr<search::FolderIndex> index;
  {
    std::lock_guard lock(index_mutex_);
    if (auto it = indexes_.find(root); it != indexes_.end()) {
      it->second.last_used = now;
      // Once warmed, an entry stays so. This holds off `release_unless_warmed` only: eviction for
      // capacity or idleness does not look at it.
      it->second.warmed = it->second.warmed || warmed;
      return it->second.index;
    }
    auto created = search::FolderIndex::create(root, folder_index_options(root, kept_out_));
    if (!created) return std::unexpected(std::move(created.error()));
    index = std::move(*created);
    TAVIK_LOG_INFO(kTarget, "workspace search index created", {"root", root});
    // Makes room before inserting, so the new entry cannot be the one chosen and the pool stays
    // within `kMaxFolderIndexes`. The least recently used entry is moved out and released after
    // the lock is dropped.
    if (indexes_.size() >= kMaxFolderIndexes) {
      auto oldest = indexes_.begin();
      for (auto it = indexes_.begin(); it != indexes_.end(); ++it) {
        if (it->second.last_used < oldest->second.last_used) oldest = it;
      }
      evicted.emplace(oldest->first, std::move(oldest->second));
      indexes_.erase(oldest);
    }
    indexes_.emplace(root, Entry{now, index, warmed, false, nullptr});
  }
  if (evicted) release(evicted->first, std::move(evicted->second), "capacity");
  // Never the home folder or the file-system root, nor a tree past the
  // watches' folder budget: those are looked at again only when rebuilt.
  // Counted outside the pool's lock, which every search of every root
  // takes: a slow volume holds up its own request only.
  if (!is_home(root) && root.has_relative_path() && !exceeds_watch_budget(root, kWatchFolderBudget)) {
    auto watch = follow_changes(root, index);
    std::lock_guard lock(index_mutex_);
    // Kept only by the index it follows; one evicted meanwhile drops it.
    if (auto it = indexes_.find(root); it != indexes_.end() && it->second.index == index && !it->second.watch)
      it->second.watch = std::move(watch);
  }
  return index;
}

// Takes an entry already removed from the pool. A search still running holds its own reference, so
// the memory goes only when that search ends too.
void WorkspaceSearch::release(const fs::path& root, Entry entry, std::string_view reason) {
  entry.index->cancel();
  auto index = std::move(entry.index);
  TAVIK_LOG_INFO(kTarget, "workspace search index evicted", {"root", root}, {"reason", std::string(reason)},
                 {"files", index->file_count()}, {"arena_bytes", index->arena_bytes()});
  // Freed off the caller's thread: a large index takes a while to let go.
  if (!start_thread("search-release", [index = std::move(index)]() mutable { index.reset(); })) index.reset();
}

// Does not wait for a scan: false means not ready, and an error means the index could not be
// created. For the home folder any existing index counts as ready, even one due for a refresh.
std::expected<bool, std::string> WorkspaceSearch::warm(const fs::path& root) {
  if (is_home(root)) return home_index(true, 0ms, false) != nullptr;
  auto index = picker_for(root, true);
  if (!index) return std::unexpected(std::move(index.error()));
  if (!(*index)->wait_scanned(0ms)) return false;
  // An index that left entries out (past its budget, or deeper than a path
  // reaches) is not ready: a name search on it may miss part of the tree.
  if ((*index)->left_out()) {
    TAVIK_LOG_WARN(kTarget, "workspace search index is incomplete: entries were left out", {"root", root},
                   {"files", (*index)->file_count()}, {"arena_bytes", (*index)->arena_bytes()});
    return false;
  }
  return true;
}

// Returns true only if something was dropped. For the home folder a walk still running counts as
// something to drop.
bool WorkspaceSearch::release_unless_warmed(const fs::path& root) {
  if (is_home(root)) {
    std::unique_lock lock(home_mutex_);
    if ((!home_index_ && !home_walk_) || home_warmed_) return false;
    empty_home_locked();
    lock.unlock();
    // Wakes searches waiting in `home_index`; they see that no walk is left and return without an
    // index instead of sitting out their wait.
    home_ready_.notify_all();
    release_memory();
    TAVIK_LOG_INFO(kTarget, "workspace search home index evicted");
    return true;
  }
  std::optional<Entry> removed;
  {
    std::lock_guard lock(index_mutex_);
    auto it = indexes_.find(root);
    if (it == indexes_.end() || it->second.warmed) return false;
    removed = std::move(it->second);
    indexes_.erase(it);
  }
  release(root, std::move(*removed), "released");
  return true;
}

// Needs `home_mutex_` held. The walk is cancelled before its token is dropped, since afterwards
// nothing here could reach it to stop it.
void WorkspaceSearch::empty_home_locked() {
  if (home_walk_) home_walk_->cancel();
  home_walk_.reset();
  home_index_.reset();
  home_used_.reset();
  home_walk_protected_ = false;
  home_warmed_ = false;
}

// Needs `home_mutex_` held and `home_` set. The token serves both to stop the walk and to identify
// it: a walk whose token is no longer in `home_walk_` has been replaced or emptied away, and its
// result is discarded.
void WorkspaceSearch::start_home_walk_locked(bool is_protected) {
  auto cancel = std::make_shared<WalkCancel>();
  home_walk_ = cancel;
  home_walk_protected_ = is_protected;
  std::weak_ptr<WorkspaceSearch> weak = weak_from_this();
  const fs::path root = *home_;
  const bool started = start_thread("search-home", [weak, cancel, root, is_protected] {
    const auto begun = std::chrono::steady_clock::now();
    auto index = std::make_shared<const HomeIndex>(HomeIndex::build_within(root, *cancel, is_protected));
    if (auto self = weak.lock()) {
      std::unique_lock lock(self->home_mutex_);
      if (self->home_walk_ == cancel) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
        TAVIK_LOG_INFO(kTarget, "workspace search home index scanned", {"root", root}, {"entries", index->size()},
                       {"protected", is_protected}, {"scan_ms", static_cast<std::int64_t>(ms)});
        self->home_index_ = std::move(index);
        self->home_walk_.reset();
        lock.unlock();
        self->home_ready_.notify_all();
      }
    }
    index.reset();
    // By now `self` is released, so the pause does not prolong the life of the search object. It
    // gives searches still holding the replaced index time to finish before the heap is trimmed.
    std::this_thread::sleep_for(200ms);
    release_memory();
  });
  if (!started) {
    // A token left here would look like a walk in progress, and no later call would start another.
    home_walk_.reset();
    TAVIK_LOG_WARN(kTarget, "home search index did not start");
  }
}

// Returns the best index at hand after waiting at most `wait`: perhaps an old one, perhaps one
// that is not protected although that was wanted, or null. Callers must check which they got.
std::shared_ptr<const HomeIndex> WorkspaceSearch::home_index(bool mark_warmed, std::chrono::milliseconds wait,
                                                             bool want_protected) {
  if (!home_) return nullptr;
  wake_reaper();
  const auto now = clock_();
  std::unique_lock lock(home_mutex_);
  home_used_ = now;
  home_warmed_ = home_warmed_ || mark_warmed;
  auto usable = [&] {
    if (!home_index_) return false;
    if (std::chrono::steady_clock::now() - home_index_->built_at() >= 60s) return false;
    return !want_protected || home_index_->is_protected();
  };
  if (!usable()) {
    if (!home_walk_) {
      // A refresh keeps the protected kind once the present index has it, even if this caller does
      // not ask for it.
      start_home_walk_locked(want_protected || (home_index_ && home_index_->is_protected()));
    } else if (want_protected && !home_walk_protected_) {
      home_walk_->cancel();
      start_home_walk_locked(true);
    }
  }
  if (wait > 0ms) {
    // A stale index of the wanted kind ends the wait at once. One built 70 seconds ago starts a
    // new walk above, yet is returned without delay; only a missing or unsuitable index makes the
    // caller wait.
    home_ready_.wait_for(lock, wait, [&] {
      if (!home_walk_) return true;
      return home_index_ && (!want_protected || home_index_->is_protected());
    });
  }
  return home_index_;
}

void WorkspaceSearch::tell_incomplete_names(const fs::path& root, const search::FolderIndex& index) {
  {
    std::lock_guard lock(index_mutex_);
    auto it = indexes_.find(root);
    // Warns once per index. The pointer check keeps a search on an evicted index from using up the
    // flag of the one that replaced it.
    if (it == indexes_.end() || it->second.index.get() != &index || it->second.told_incomplete) return;
    it->second.told_incomplete = true;
  }
  TAVIK_LOG_WARN(kTarget, "workspace name search answered from an index that left entries out", {"root", root},
                 {"files", index.file_count()}, {"arena_bytes", index.arena_bytes()});
}

std::expected<NameAnswer, std::string> WorkspaceSearch::search_names_within(const fs::path& root,
                                                                            std::string_view query, std::size_t limit,
                                                                            search::NameKind kind,
                                                                            std::chrono::milliseconds wait) {
  const bool blank = base::trim_white_space(query).empty();
  if (is_home(root)) {
    auto index = home_index(false, wait, !blank);
    if (!index) return NameAnswer{{}, true};
    const HomeKind home_kind = kind == search::NameKind::Files     ? HomeKind::Files
                               : kind == search::NameKind::Folders ? HomeKind::Folders
                                                                   : HomeKind::Mixed;
    NameAnswer answer;
    for (auto& m : index->search(query, limit, home_kind)) answer.matches.push_back({std::move(m.path), m.score, m.is_dir});
    // A blank query is content with either kind of index, so it is not reported as incomplete
    // here.
    answer.indexing = !blank && !index->is_protected();
    return answer;
  }
  auto index = picker_for(root, false);
  if (!index) return std::unexpected(std::move(index.error()));
  NameAnswer answer;
  // Entries it had to leave out (too deep to name, past its budget) keep
  // the answer incomplete.
  const bool scanned = (*index)->wait_scanned(wait);
  const bool left_out = (*index)->left_out();
  answer.indexing = !scanned || left_out;
  if (left_out) tell_incomplete_names(root, **index);
  // Placed after the wait, so a limit of 0 still reports whether the index is complete.
  if (limit == 0) return answer;
  for (auto& hit : (*index)->search_names(query, limit, kind)) {
    std::string path = std::move(hit.path);
    while (path.ends_with('/')) path.pop_back();
    // Nothing is left when the hit was the root itself, which has no relative name to show.
    if (path.empty()) continue;
    answer.matches.push_back({std::move(path), hit.score, hit.is_dir});
  }
  if (answer.matches.size() > limit) answer.matches.resize(limit);
  return answer;
}

namespace {

// A line of a file as a hit shows it: each ill-formed UTF-8 sequence (a
// Latin-1 file, say) as U+FFFD, with the byte ranges moved to where their
// text now stands.
std::string shown_preview(std::string_view line, std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  if (base::is_valid_utf8(line)) return std::string(line);
  std::string out;
  out.reserve(line.size() + 8);
  // moved[i]: where byte i of the line starts in `out`; a byte inside a
  // replaced sequence moves to the replacement's start.
  std::vector<std::uint32_t> moved(line.size() + 1);
  // Example: the bytes "a", E9, "b" with range 2 to 3. E9 becomes the three bytes of U+FFFD, so
  // `moved` is 0, 1, 4, 5 and the range becomes 4 to 5, still covering "b".
  for (std::size_t i = 0; i < line.size();) {
    const base::Utf8Step step = base::utf8_step(line.substr(i));
    for (std::size_t k = 0; k < step.length; ++k) moved[i + k] = static_cast<std::uint32_t>(out.size());
    if (step.valid) out.append(line.substr(i, step.length));
    else out.append(base::kReplacementCharacter);
    i += step.length;
  }
  // Range ends are exclusive and may equal the line length, hence the extra slot.
  moved[line.size()] = static_cast<std::uint32_t>(out.size());
  for (auto& [start, end] : ranges) {
    start = moved[std::min<std::size_t>(start, line.size())];
    end = moved[std::min<std::size_t>(end, line.size())];
  }
  return out;
}

}  // namespace

std::expected<ContentSearch, std::string> WorkspaceSearch::search_content(const fs::path& root, std::string_view query,
                                                                         std::size_t limit, std::size_t per_file,
                                                                         const std::atomic<bool>* cancel) {
  if (is_home(root)) return ContentSearch{};
  auto index = picker_for(root, false);
  if (!index) return std::unexpected(std::move(index.error()));
  ContentSearch out;
  // A scan unfinished after 300 ms does not stop the search: it runs on what is indexed so far,
  // and `indexing` tells the caller so.
  out.indexing = !(*index)->wait_scanned(300ms);
  if (limit == 0 || per_file == 0 || base::trim_white_space(query).empty()) return out;
  search::ContentOptions options;
  options.limit = limit;
  options.per_file = per_file;
  options.cancel = cancel;
  auto found = (*index)->search_content(query, options);
  // Files the index left out may hold more.
  out.truncated = found.more || (*index)->left_out();
  for (auto& hit : found.hits) {
    ContentMatch m;
    m.path = std::move(hit.path);
    m.line = hit.line;
    // Taken from the hit unchanged, so it does not allow for the indentation cut from the preview
    // below.
    m.column = hit.column;
    std::size_t removed = 0;
    while (removed < hit.line_text.size() && (hit.line_text[removed] == ' ' || hit.line_text[removed] == '\t'))
      ++removed;
    for (auto [start, end] : hit.ranges) {
      const auto cut = static_cast<std::uint32_t>(removed);
      // With two tabs removed, range 2 to 5 becomes 0 to 3, and one lying wholly in the
      // indentation becomes empty at 0. The test avoids unsigned wrap-around. This must precede
      // `shown_preview`, which expects offsets into the trimmed line.
      m.ranges.emplace_back(start > cut ? start - cut : 0, end > cut ? end - cut : 0);
    }
    m.preview = shown_preview(std::string_view(hit.line_text).substr(removed), m.ranges);
    out.matches.push_back(std::move(m));
  }
  return out;
}

// Does nothing for a root without an index. It leaves `last_used` alone, so changes on disk do not
// keep an unsearched index from going idle.
void WorkspaceSearch::apply_changes(const fs::path& root, const std::vector<std::string>& relative_paths) {
  std::shared_ptr<search::FolderIndex> index;
  {
    std::lock_guard lock(index_mutex_);
    auto it = indexes_.find(root);
    if (it == indexes_.end()) return;
    index = it->second.index;
  }
  index->apply_changes(relative_paths);
}

// Entries are collected under the lock and released after it, so searches do not wait on the
// release.
void WorkspaceSearch::evict_idle() {
  const auto now = clock_();
  std::vector<std::pair<fs::path, Entry>> idle;
  {
    std::lock_guard lock(index_mutex_);
    for (auto it = indexes_.begin(); it != indexes_.end();) {
      if (now - it->second.last_used >= kIndexIdle) {
        idle.emplace_back(it->first, std::move(it->second));
        it = indexes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [root, entry] : idle) release(root, std::move(entry), "idle");
  std::unique_lock lock(home_mutex_);
  if ((home_index_ || home_walk_) && home_used_ && now - *home_used_ >= kIndexIdle) {
    empty_home_locked();
    lock.unlock();
    home_ready_.notify_all();
    release_memory();
    TAVIK_LOG_INFO(kTarget, "workspace search home index evicted");
  }
}

std::size_t WorkspaceSearch::open_indexes() const {
  std::lock_guard lock(index_mutex_);
  return indexes_.size();
}

// Looks at the disk afresh on each call. To check many paths below one root, share one
// `SymlinkEscapes`, which remembers the folders they have in common.
bool escapes_through_symlink(const fs::path& root, std::string_view path, bool allow_final_link) {
  return SymlinkEscapes(root).check(path, allow_final_link).escapes;
}

// Every early return leaves `escapes` at its initial value; only a path walked to its end clears
// it. An empty path has nothing to walk and passes as the root.
SymlinkEscapes::Checked SymlinkEscapes::check(std::string_view path, bool allow_final_link) {
  Checked out;
  if (path.starts_with('/')) return out;
  // Each component in turn, and the path up to it, as a trailing "/" aside.
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return out;
    // True for both "src/link" and "src/link/", so a trailing slash does not change which
    // component counts as final.
    const bool last = slash + 1 >= path.size();
    const std::string up_to(path.substr(0, slash));
    // A status is kept for the life of the object, so a later change on disk goes unseen by it.
    auto [it, fresh] = seen_.try_emplace(up_to);
    if (fresh) {
      struct stat st {};
      // `lstat` follows links in all but the last component. The prefixes before this one were
      // already found to be no links, so it reports on the entry itself.
      it->second.found = ::lstat((root_ / up_to).c_str(), &st) == 0;
      it->second.link = it->second.found && S_ISLNK(st.st_mode);
    }
    const Seen seen = it->second;
    if (!seen.found) return out;
    if (seen.link && !(allow_final_link && last)) return out;
    out.is_link = seen.link;
    at = slash + 1;
  }
  out.escapes = false;
  return out;
}

}  // namespace tavik::engine
