#include "engine/workspace/checkout_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "async/channel.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using proto::FileChangeKind;
using proto::WorkspaceFileChange;
using proto::WorkspaceFileChanges;
using platform::FsEvent;

constexpr std::string_view kTarget = "tavik_engine::workspace_files";

bool is_git_name(const fs::path& name) {
  const std::string text = name.string();
  if (text.size() != 4) return false;
  std::string lower = text;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == ".git";
}

bool is_save_temporary(const std::string& name) {
  return name.starts_with(".tavik-save-") && name.ends_with(".tmp") && name.size() > 16;
}

// The path relative to `root` as "/"-joined text; none outside the root,
// for the root itself, inside ".git" or when it is not UTF-8.
std::optional<std::string> relative_text(const fs::path& root, const fs::path& path) {
  if (!base::path_is_within(path, root)) return std::nullopt;
  const fs::path relative = path.lexically_relative(root);
  std::string out;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || is_git_name(part)) return std::nullopt;
    if (!out.empty()) out += '/';
    out += part.string();
  }
  if (out.empty() || !base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

int priority(FileChangeKind kind) {
  switch (kind) {
    case FileChangeKind::Modified: return 0;
    case FileChangeKind::Created: return 1;
    case FileChangeKind::Renamed: return 2;
    case FileChangeKind::Removed: return 3;
  }
  return 0;
}

// One subscriber's queue of batches. Once it is full the subscriber has
// fallen behind: nothing more is queued until it has taken a new baseline.
struct Subscriber {
  async::Sender<WorkspaceFileChanges> sender;
  bool lagged = false;  // guarded by the watch's sequence lock
};

}  // namespace

std::optional<std::string> watch_event_path(const fs::path& root, const fs::path& path) {
  auto relative = relative_text(root, path);
  if (!relative) return std::nullopt;
  if (is_save_temporary(path.filename().string())) return std::nullopt;
  return relative;
}

NormalizedChanges normalize_watch_events(const fs::path& root, const std::vector<FsEvent>& events) {
  NormalizedChanges out;
  std::map<std::string, WorkspaceFileChange> table;  // ordered by the paths' bytes
  auto merge = [&](WorkspaceFileChange change) {
    auto [it, inserted] = table.try_emplace(change.path, change);
    if (inserted) return;
    const FileChangeKind stored = it->second.kind;
    if ((stored == FileChangeKind::Removed && change.kind == FileChangeKind::Created) ||
        priority(change.kind) >= priority(stored))
      it->second = std::move(change);
  };
  for (const FsEvent& event : events) {
    if (event.rescan) {
      out.resync = true;
      continue;
    }
    std::optional<FileChangeKind> kind;
    bool rename = false;
    switch (event.kind) {
      case FsEvent::Kind::Access: continue;
      case FsEvent::Kind::Create: kind = FileChangeKind::Created; break;
      case FsEvent::Kind::Remove: kind = FileChangeKind::Removed; break;
      case FsEvent::Kind::Modify:
        if (event.change == FsEvent::Change::Name && event.rename == FsEvent::Rename::To)
          kind = FileChangeKind::Created;
        else if (event.change == FsEvent::Change::Name && event.rename == FsEvent::Rename::From)
          kind = FileChangeKind::Removed;
        else if (event.change == FsEvent::Change::Name && event.rename == FsEvent::Rename::Both &&
                 event.paths.size() >= 2)
          rename = true;
        else
          kind = FileChangeKind::Modified;
        break;
      default: kind = FileChangeKind::Modified; break;
    }
    if (rename) {
      auto old_path = relative_text(root, event.paths.front());
      auto new_path = watch_event_path(root, event.paths.back());
      if (!old_path || !new_path) continue;
      WorkspaceFileChange change{.kind = FileChangeKind::Renamed, .path = *new_path};
      // A finished save: its temporary file renamed over the target.
      if (is_save_temporary(event.paths.front().filename().string()))
        change.kind = FileChangeKind::Modified;
      else
        change.old_path = *old_path;
      table.insert_or_assign(change.path, std::move(change));
      continue;
    }
    for (const fs::path& p : event.paths)
      if (auto relative = watch_event_path(root, p)) merge({.kind = *kind, .path = std::move(*relative)});
  }
  for (auto& [path, change] : table) out.changes.push_back(std::move(change));
  return out;
}

bool exceeds_watch_budget(const fs::path& root, std::size_t budget, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // Folders as far down as a recursive watch reaches, their paths as plain
  // text: a deep tree costs neither more walking nor more memory than the
  // watch itself would.
  struct Folder {
    std::string path;
    std::size_t depth = 0;
  };
  std::deque<Folder> queue;
  queue.push_back({root.string(), 0});
  std::size_t folders = 0;
  while (!queue.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return true;
    const Folder dir = std::move(queue.front());
    queue.pop_front();
    const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir.depth > 0 ? O_NOFOLLOW : 0));
    if (fd < 0) continue;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      ::close(fd);
      continue;
    }
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool folder = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        folder = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!folder) continue;
      if (++folders > budget) {
        ::closedir(listing);
        return true;
      }
      if (dir.depth + 1 >= platform::kRecursiveWatchDepth) continue;
      std::string path = dir.path;
      if (!path.ends_with('/')) path += '/';
      path += name;
      if (path.size() < PATH_MAX) queue.push_back({std::move(path), dir.depth + 1});
    }
    ::closedir(listing);
  }
  return false;
}

// ---------------------------------------------------------------------------
// The thread that serves every watch
// ---------------------------------------------------------------------------

// One thread for the tasks of all the process's checkout watches, however
// many checkouts are watched: it takes each watch's events into bursts,
// flushes a burst when it has been quiet long enough or is old enough, and
// asks for the periodic repairs. The watches are served in turn; none of
// them waits on anything but its own short locks.
class WatchTasks {
 public:
  static WatchTasks& shared() {
    // Never destroyed: watches may be served until the process ends.
    static WatchTasks* const tasks = new WatchTasks();
    return *tasks;
  }

  void add(std::weak_ptr<CheckoutWatch> watch) {
    std::lock_guard lock(mutex_);
    watches_.push_back(std::move(watch));
    woken_ = true;
    if (!running_) {
      try {
        std::thread([this] {
          ::pthread_setname_np(::pthread_self(), "checkout-watch");
          run();
        }).detach();
        running_ = true;
      } catch (const std::system_error& e) {
        TAVIK_LOG_WARN(kTarget, "checkout watch thread did not start", {"error", e.what()});
      }
    }
    cv_.notify_one();
  }

  // Something arrived for a watch: serve them now.
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_one();
  }

 private:
  WatchTasks() = default;
  void run();

  std::mutex mutex_;  // guards the list and the flags
  std::condition_variable cv_;
  std::vector<std::weak_ptr<CheckoutWatch>> watches_;
  bool woken_ = false;
  bool running_ = false;
};

// ---------------------------------------------------------------------------
// One checkout's watch
// ---------------------------------------------------------------------------

class CheckoutWatch : public std::enable_shared_from_this<CheckoutWatch> {
 public:
  CheckoutWatch(std::string id, fs::path root, CheckoutWatches::Options options)
      : id_(std::move(id)), root_(std::move(root)), options_(std::move(options)) {}
  ~CheckoutWatch() { stop(); }

  const std::string& id() const { return id_; }
  const fs::path& root() const { return root_; }

  void start(bool native) {
    std::weak_ptr<CheckoutWatch> weak = weak_from_this();
    next_repair_ = Clock::now() + options_.repair;
    if (native) {
      auto hub = options_.hub ? options_.hub : platform::FsWatchHub::shared();
      registration_ = hub->watch(root_, true, [weak](const FsEvent& event) {
        if (auto watch = weak.lock()) watch->heard(event);
      });
    }
    // The shared thread keeps no hold on the watch (the table and the
    // subscribers do).
    WatchTasks::shared().add(weak);
  }

  // Ends the task and every subscription. Safe to call twice.
  void stop() {
    {
      std::lock_guard lock(queue_mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    registration_ = platform::FsWatch();
    std::lock_guard lock(sequence_mutex_);
    for (auto& subscriber : subscribers_) subscriber->sender.reset();
    subscribers_.clear();
  }

  bool stopped() const {
    std::lock_guard lock(queue_mutex_);
    return stopped_;
  }

  // A receiver of the batches after the returned baseline.
  std::pair<std::shared_ptr<Subscriber>, async::Receiver<WorkspaceFileChanges>> join(WorkspaceFileChanges& baseline) {
    auto [tx, rx] = async::make_channel<WorkspaceFileChanges>(options_.backlog);
    auto subscriber = std::make_shared<Subscriber>(Subscriber{std::move(tx)});
    std::lock_guard lock(sequence_mutex_);
    baseline = {.sequence = sequence_, .resync_required = true, .changes = {}};
    if (!stopped()) subscribers_.push_back(subscriber);
    else subscriber->sender.reset();
    return {subscriber, std::move(rx)};
  }

  void part(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(sequence_mutex_);
    std::erase(subscribers_, subscriber);
  }

  void publish(bool resync, std::vector<WorkspaceFileChange> changes) {
    std::lock_guard lock(sequence_mutex_);
    ++sequence_;
    TAVIK_LOG_TRACE(kTarget, "workspace file watcher publishing changes", {"checkout_id", id_},
                    {"sequence", sequence_}, {"resync_required", resync},
                    {"change_count", changes.size()});
    WorkspaceFileChanges batch{.sequence = sequence_, .resync_required = resync, .changes = std::move(changes)};
    for (auto& subscriber : subscribers_) {
      if (subscriber->lagged) continue;
      WorkspaceFileChanges copy = batch;
      if (subscriber->sender.try_send(copy) == async::TrySend::Full) subscriber->lagged = true;
    }
  }

  // One turn of the watch's task on the shared thread: takes the events
  // that came, flushes a burst that is due, asks for a resync after an
  // overflow or when the repair is due. Answers when it wants its next
  // turn at the latest; never once stopped.
  std::optional<Clock::time_point> serve(Clock::time_point now) {
    std::unique_lock lock(queue_mutex_);
    if (stopped_) return std::nullopt;
    while (!queue_.empty()) {
      if (burst_.empty() && burst_events_ == 0) burst_start_ = queue_.front().at;
      last_event_ = queue_.front().at;
      ++burst_events_;
      if (!burst_too_large_) {
        for (const auto& p : queue_.front().event.paths) burst_bytes_ += p.native().size();
        // Past what a batch may carry: a resync, the rest dropped as it comes.
        burst_too_large_ = burst_bytes_ > options_.burst_bytes;
        if (burst_too_large_)
          std::vector<FsEvent>().swap(burst_);
        else
          burst_.push_back(std::move(queue_.front().event));
      }
      queue_.pop_front();
    }
    if (burst_events_ > 0) {
      // A burst ends when it has been quiet for the gap or is as old as
      // the window.
      const auto due = std::min(burst_start_ + options_.burst_window, last_event_ + options_.quiet_gap);
      if (now < due) return due;
      std::vector<FsEvent> burst = std::exchange(burst_, {});
      const std::size_t events = std::exchange(burst_events_, 0);
      const bool too_large = std::exchange(burst_too_large_, false);
      burst_bytes_ = 0;
      const bool overflow = std::exchange(overflow_, false);
      overflow_wake_ = false;
      lock.unlock();
      NormalizedChanges normalized = normalize_watch_events(root_, burst);
      const bool resync = normalized.resync || overflow || too_large;
      const auto elapsed = std::max(Clock::duration::zero(), Clock::now() - burst_start_);
      TAVIK_LOG_TRACE(kTarget, "workspace file watcher normalized event burst", {"checkout_id", id_},
                      {"event_count", events}, {"change_count", normalized.changes.size()},
                      {"resync_required", resync},
                      {"burst_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()});
      if (resync || !normalized.changes.empty()) publish(resync, std::move(normalized.changes));
      return Clock::now();  // what came meanwhile is taken at once
    }
    if (overflow_wake_) {
      overflow_wake_ = false;
      overflow_ = false;
      lock.unlock();
      TAVIK_LOG_TRACE(kTarget, "workspace file watcher overflow requested resync", {"checkout_id", id_});
      publish(true, {});
      return Clock::now();
    }
    if (now >= next_repair_) {
      // A late tick delays the following ones rather than bunching them.
      next_repair_ = now + options_.repair;
      overflow_ = false;
      lock.unlock();
      TAVIK_LOG_TRACE(kTarget, "workspace file watcher repair requested resync", {"checkout_id", id_});
      publish(true, {});
      return Clock::now();
    }
    return next_repair_;
  }

  std::mutex& sequence_mutex() { return sequence_mutex_; }

  std::atomic<std::size_t> subscriber_count{0};

 private:
  struct Timed {
    FsEvent event;
    Clock::time_point at;
  };

  // On the hub's delivery thread: never waits.
  void heard(const FsEvent& event) {
    if (event.kind == FsEvent::Kind::Access && !event.rescan) return;
    {
      std::lock_guard lock(queue_mutex_);
      if (stopped_) return;
      if (queue_.size() >= options_.event_queue) {
        overflow_ = true;
        overflow_wake_ = true;
      } else {
        queue_.push_back({event, Clock::now()});
      }
    }
    WatchTasks::shared().wake();
  }

  const std::string id_;
  const fs::path root_;
  const CheckoutWatches::Options options_;
  platform::FsWatch registration_;

  mutable std::mutex queue_mutex_;  // guards the queue, the burst and the flags below
  std::deque<Timed> queue_;
  std::vector<FsEvent> burst_;  // taken from the queue, not yet flushed
  std::size_t burst_events_ = 0;  // events of the burst, those dropped included
  std::size_t burst_bytes_ = 0;   // bytes of their paths
  bool burst_too_large_ = false;  // past what a batch may carry: dropped, sent as a resync
  Clock::time_point burst_start_{};
  Clock::time_point last_event_{};
  Clock::time_point next_repair_{};
  bool overflow_ = false;       // events were dropped since the last batch
  bool overflow_wake_ = false;  // ... and the task has not acted on it yet
  bool stopped_ = false;

  std::mutex sequence_mutex_;  // guards the sequence and the subscribers; taken after the table's lock
  std::uint64_t sequence_ = 0;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

void WatchTasks::run() {
  for (;;) {
    std::vector<std::weak_ptr<CheckoutWatch>> watches;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(watches_, [](const auto& weak) { return weak.expired(); });
      watches = watches_;
      woken_ = false;
    }
    auto next = Clock::now() + std::chrono::hours(1);
    std::vector<std::weak_ptr<CheckoutWatch>> ended;
    for (const auto& weak : watches) {
      auto watch = weak.lock();
      if (!watch) continue;
      if (auto due = watch->serve(Clock::now()))
        next = std::min(next, *due);
      else
        ended.push_back(weak);
    }
    watches.clear();
    std::unique_lock lock(mutex_);
    auto same = [](const auto& a, const auto& b) { return !a.owner_before(b) && !b.owner_before(a); };
    std::erase_if(watches_, [&](const auto& weak) {
      return weak.expired() || std::ranges::any_of(ended, [&](const auto& e) { return same(e, weak); });
    });
    cv_.wait_until(lock, next, [&] { return woken_; });
  }
}

// ---------------------------------------------------------------------------
// A subscription
// ---------------------------------------------------------------------------

class CheckoutFeed final : public WorkspaceFileFeed {
 public:
  CheckoutFeed(std::weak_ptr<CheckoutWatches> owner, std::shared_ptr<CheckoutWatch> watch)
      : owner_(std::move(owner)), watch_(std::move(watch)) {
    watch_->subscriber_count.fetch_add(1);
    rejoin();
  }
  ~CheckoutFeed() override {
    watch_->part(subscriber_);
    if (auto owner = owner_.lock())
      owner->leave(watch_);
    else if (watch_->subscriber_count.fetch_sub(1) == 1)
      watch_->stop();
  }

  boost::asio::awaitable<std::optional<WorkspaceFileChanges>> next() override {
    if (baseline_) co_return std::exchange(baseline_, std::nullopt);
    for (;;) {
      if (watch_->stopped()) co_return std::nullopt;
      auto batch = co_await receiver_->recv();
      if (!batch) co_return std::nullopt;
      bool lagged;
      {
        std::lock_guard lock(watch_->sequence_mutex());
        lagged = subscriber_->lagged;
      }
      if (lagged) {
        rejoin();
        co_return std::exchange(baseline_, std::nullopt);
      }
      if (batch->sequence <= floor_) continue;  // queued before the last baseline
      co_return batch;
    }
  }

 private:
  void rejoin() {
    if (subscriber_) watch_->part(subscriber_);
    WorkspaceFileChanges baseline;
    auto [subscriber, receiver] = watch_->join(baseline);
    subscriber_ = std::move(subscriber);
    receiver_.emplace(std::move(receiver));
    floor_ = baseline.sequence;
    baseline_ = std::move(baseline);
  }

  std::weak_ptr<CheckoutWatches> owner_;
  std::shared_ptr<CheckoutWatch> watch_;
  std::shared_ptr<Subscriber> subscriber_;
  std::optional<async::Receiver<WorkspaceFileChanges>> receiver_;
  std::optional<WorkspaceFileChanges> baseline_;
  std::uint64_t floor_ = 0;
};

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

std::shared_ptr<CheckoutWatches> CheckoutWatches::create(Options options) {
  return std::shared_ptr<CheckoutWatches>(new CheckoutWatches(std::move(options)));
}

CheckoutWatches::~CheckoutWatches() { shutdown(); }

WorkspaceFilesResult<std::unique_ptr<WorkspaceFileFeed>> CheckoutWatches::subscribe(const std::string& checkout_id,
                                                                                    const fs::path& root) {
  auto shutting_down = [] { return WorkspaceFilesError::failed("workspace file service is shutting down"); };
  // Keyed by the root its paths are relative to: a checkout watched from its
  // top folder and from a subfolder (a chat working there) is two watches.
  const std::string key = root.native();
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return std::unexpected(shutting_down());
    if (auto it = watches_.find(key); it != watches_.end()) {
      if (!it->second->stopped()) return std::make_unique<CheckoutFeed>(weak_from_this(), it->second);
      watches_.erase(it);
    }
  }
  const bool too_large = exceeds_watch_budget(root, options_.folder_budget);
  auto made = std::make_shared<CheckoutWatch>(checkout_id, root, options_);
  made->start(!too_large);
  std::shared_ptr<CheckoutWatch> loser;
  std::unique_ptr<WorkspaceFileFeed> feed;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) {
      loser = made;
    } else if (auto it = watches_.find(key); it != watches_.end() && !it->second->stopped()) {
      // Another request made one meanwhile: share it.
      loser = made;
      feed = std::make_unique<CheckoutFeed>(weak_from_this(), it->second);
    } else {
      watches_.insert_or_assign(key, made);
      feed = std::make_unique<CheckoutFeed>(weak_from_this(), made);
    }
  }
  if (loser) loser->stop();
  if (!feed) return std::unexpected(shutting_down());
  return feed;
}

void CheckoutWatches::leave(const std::shared_ptr<CheckoutWatch>& watch) {
  bool last;
  {
    std::lock_guard lock(mutex_);
    last = watch->subscriber_count.fetch_sub(1) == 1;
    if (last)
      if (auto it = watches_.find(watch->root().native()); it != watches_.end() && it->second == watch)
        watches_.erase(it);
  }
  if (last) watch->stop();
}

namespace {

// What a change made below `made_at` is for a watch of `root`: the same
// change with its paths relative to `root`, nothing when it lies outside
// the watched tree, and a resync when the watched folder itself was
// created, moved or removed.
struct Rebased {
  bool resync = false;
  std::optional<WorkspaceFileChange> change;
};

Rebased rebase(const fs::path& root, const fs::path& made_at, const WorkspaceFileChange& change) {
  Rebased out;
  auto inside = [&](const std::string& path) -> std::optional<std::string> {
    const fs::path full = made_at / path;
    if (base::path_is_within(root, full)) {
      out.resync = true;  // the watched folder itself, or one holding it
      return std::nullopt;
    }
    return relative_text(root, full);
  };
  auto path = inside(change.path);
  std::optional<std::string> old_path;
  if (change.old_path) old_path = inside(*change.old_path);
  if (out.resync) return out;
  if (change.kind == FileChangeKind::Renamed && change.old_path) {
    if (path && old_path)
      out.change = WorkspaceFileChange{change.operation_id, FileChangeKind::Renamed, *path, *old_path};
    else if (path)
      out.change = WorkspaceFileChange{change.operation_id, FileChangeKind::Created, *path, std::nullopt};
    else if (old_path)
      out.change = WorkspaceFileChange{change.operation_id, FileChangeKind::Removed, *old_path, std::nullopt};
    return out;
  }
  if (path) {
    out.change = change;
    out.change->path = *path;
  }
  return out;
}

}  // namespace

void CheckoutWatches::publish(const fs::path& root, bool resync, std::vector<proto::WorkspaceFileChange> changes) {
  std::lock_guard lock(mutex_);
  for (auto& [key, watch] : watches_) {
    if (watch->stopped()) continue;
    const fs::path& watched = watch->root();
    if (watched == root) {
      watch->publish(resync, changes);
      continue;
    }
    // Watches of a folder above or below where the change was made hear it
    // from their own root.
    if (!base::path_is_within(watched, root) && !base::path_is_within(root, watched)) continue;
    bool again = resync;
    std::vector<WorkspaceFileChange> theirs;
    for (const auto& change : changes) {
      Rebased rebased = rebase(watched, root, change);
      again = again || rebased.resync;
      if (rebased.change) theirs.push_back(std::move(*rebased.change));
    }
    if (again || !theirs.empty()) watch->publish(again, std::move(theirs));
  }
}

void CheckoutWatches::shutdown() {
  std::unordered_map<std::string, std::shared_ptr<CheckoutWatch>> watches;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    watches.swap(watches_);
  }
  for (auto& [id, watch] : watches) watch->stop();
}

std::size_t CheckoutWatches::watched() const {
  std::lock_guard lock(mutex_);
  return watches_.size();
}

std::shared_ptr<CheckoutWatches> make_checkout_watches() { return CheckoutWatches::create(); }

WorkspaceFilesResult<std::unique_ptr<WorkspaceFileFeed>> watch_workspace_files(WorkspaceFiles& files,
                                                                               const std::string& checkout_id,
                                                                               const fs::path& root) {
  return files.checkout_watches().subscribe(checkout_id, root);
}

}  // namespace tavik::engine
