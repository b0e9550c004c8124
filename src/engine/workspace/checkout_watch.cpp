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
// One checkout's watch
// ---------------------------------------------------------------------------

class CheckoutWatch : public std::enable_shared_from_this<CheckoutWatch> {
 public:
  CheckoutWatch(std::string id, fs::path root, CheckoutWatches::Options options)
      : id_(std::move(id)), root_(std::move(root)), options_(std::move(options)) {}
  ~CheckoutWatch() { stop(); }

  const std::string& id() const { return id_; }

  void start(bool native) {
    std::weak_ptr<CheckoutWatch> weak = weak_from_this();
    if (native) {
      auto hub = options_.hub ? options_.hub : platform::FsWatchHub::shared();
      registration_ = hub->watch(root_, true, [weak](const FsEvent& event) {
        if (auto watch = weak.lock()) watch->heard(event);
      });
    }
    // The thread keeps no hold on the watch (the table and the
    // subscribers do); the watch joins it before it goes.
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "checkout-watch");
      run_loop();
    });
  }

  // Ends the task and every subscription. Safe to call twice.
  void stop() {
    {
      std::lock_guard lock(queue_mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    queue_cv_.notify_all();
    registration_ = platform::FsWatch();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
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

  std::mutex& sequence_mutex() { return sequence_mutex_; }
  std::uint64_t sequence_locked() const { return sequence_; }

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
    queue_cv_.notify_all();
  }

  void run_loop() {
    auto next_repair = Clock::now() + options_.repair;
    for (;;) {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait_until(lock, next_repair, [&] { return stopped_ || overflow_wake_ || !queue_.empty(); });
      if (stopped_) return;
      if (overflow_wake_) {
        overflow_wake_ = false;
        overflow_ = false;
        lock.unlock();
        TAVIK_LOG_TRACE(kTarget, "workspace file watcher overflow requested resync", {"checkout_id", id_});
        publish(true, {});
        continue;
      }
      if (queue_.empty()) {
        if (Clock::now() < next_repair) continue;
        // A late tick delays the following ones rather than bunching them.
        next_repair = Clock::now() + options_.repair;
        overflow_ = false;
        lock.unlock();
        TAVIK_LOG_TRACE(kTarget, "workspace file watcher repair requested resync", {"checkout_id", id_});
        publish(true, {});
        continue;
      }
      collect_burst(lock);
      if (stopped_) return;
    }
  }

  // Takes events until the burst is quiet for the gap or as old as the
  // window, then publishes what they come to.
  void collect_burst(std::unique_lock<std::mutex>& lock) {
    const auto start = queue_.front().at;
    std::vector<FsEvent> burst;
    std::size_t events = 0, bytes = 0;
    bool too_large = false;  // past what a batch may carry: a resync, the rest dropped as it comes
    for (;;) {
      while (!queue_.empty()) {
        ++events;
        if (!too_large) {
          for (const auto& p : queue_.front().event.paths) bytes += p.native().size();
          too_large = bytes > options_.burst_bytes;
          if (too_large)
            std::vector<FsEvent>().swap(burst);
          else
            burst.push_back(std::move(queue_.front().event));
        }
        queue_.pop_front();
      }
      const auto remaining = options_.burst_window - (Clock::now() - start);
      if (remaining <= Clock::duration::zero()) break;
      const auto wait = std::min<Clock::duration>(remaining, options_.quiet_gap);
      if (!queue_cv_.wait_for(lock, wait, [&] { return stopped_ || !queue_.empty(); })) break;
      if (stopped_) return;
    }
    const bool overflow = std::exchange(overflow_, false);
    overflow_wake_ = false;
    lock.unlock();
    NormalizedChanges normalized = normalize_watch_events(root_, burst);
    const bool resync = normalized.resync || overflow || too_large;
    const auto elapsed = std::max(Clock::duration::zero(), Clock::now() - start);
    TAVIK_LOG_TRACE(kTarget, "workspace file watcher normalized event burst", {"checkout_id", id_},
                    {"event_count", events}, {"change_count", normalized.changes.size()},
                    {"resync_required", resync},
                    {"burst_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()});
    if (resync || !normalized.changes.empty()) publish(resync, std::move(normalized.changes));
    lock.lock();
  }

  const std::string id_;
  const fs::path root_;
  const CheckoutWatches::Options options_;
  platform::FsWatch registration_;
  std::thread thread_;

  mutable std::mutex queue_mutex_;  // guards the queue and the flags below
  std::condition_variable queue_cv_;
  std::deque<Timed> queue_;
  bool overflow_ = false;       // events were dropped since the last batch
  bool overflow_wake_ = false;  // ... and the task has not acted on it yet
  bool stopped_ = false;

  std::mutex sequence_mutex_;  // guards the sequence and the subscribers; taken after the table's lock
  std::uint64_t sequence_ = 0;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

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
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return std::unexpected(shutting_down());
    if (auto it = watches_.find(checkout_id); it != watches_.end()) {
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
    } else if (auto it = watches_.find(checkout_id); it != watches_.end() && !it->second->stopped()) {
      // Another request made one meanwhile: share it.
      loser = made;
      feed = std::make_unique<CheckoutFeed>(weak_from_this(), it->second);
    } else {
      watches_.insert_or_assign(checkout_id, made);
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
      if (auto it = watches_.find(watch->id()); it != watches_.end() && it->second == watch) watches_.erase(it);
  }
  if (last) watch->stop();
}

void CheckoutWatches::publish(std::string_view checkout_id, bool resync,
                              std::vector<proto::WorkspaceFileChange> changes) {
  std::lock_guard lock(mutex_);
  auto it = watches_.find(std::string(checkout_id));
  if (it == watches_.end() || it->second->stopped()) return;
  it->second->publish(resync, std::move(changes));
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
