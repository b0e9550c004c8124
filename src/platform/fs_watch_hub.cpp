// The watch hub: the registration table, the batching of its changes onto
// one system watcher, the bridge while that watcher is reconfigured, and
// the rescans that tell registrations they may have missed events.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "platform/fs_watch.hpp"

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tavik_engine::fs_watch";

FsEvent rescan_event() {
  FsEvent e;
  e.kind = FsEvent::Kind::Other;
  e.rescan = true;
  return e;
}

// Paths compare by components: "/a/b/" is "/a/b".
fs::path normal(const fs::path& p) {
  // lexically_normal keeps a trailing slash as an empty file name, which would make "/a/b/" differ
  // from "/a/b" as a map key. The root "/" has no relative part and stays as it is.
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

bool at_or_below(const fs::path& path, const fs::path& root) { return base::path_is_within(path, root); }

using Roots = std::map<fs::path, bool>;  // watched folder -> recursive

// A non-recursive root covers just itself here: a watch on "/a" does not make a registration for
// "/a/b" live, although it reports changes to that entry.
bool covers(const fs::path& root, bool recursive, const fs::path& path) {
  return path == root || (recursive && at_or_below(path, root));
}

// The recursive flag is part of the result, so apply() also sees a change of mode on the same
// folder as changed coverage.
std::set<std::pair<fs::path, bool>> covering(const Roots& roots, const fs::path& path) {
  std::set<std::pair<fs::path, bool>> out;
  for (const auto& [root, recursive] : roots)
    if (covers(root, recursive, path)) out.emplace(root, recursive);
  return out;
}

fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return normal(home);
  return {};
}

}  // namespace

// Climbs from the first folder until it contains each of the others. "/srv/a/x" and "/srv/a/y/z"
// give "/srv/a"; "/srv/a" and "/opt/b" meet at the root and give none. With home "/home/u", the
// folders "/home/u/p" and "/home/u/q" meet at home itself and also give none.
std::optional<fs::path> bridge_root(const std::vector<fs::path>& surviving, const fs::path& home) {
  if (surviving.empty()) return std::nullopt;
  fs::path common = normal(surviving.front());
  for (std::size_t i = 1; i < surviving.size(); ++i) {
    const fs::path other = normal(surviving[i]);
    while (!at_or_below(other, common)) {
      if (!common.has_relative_path() || common.parent_path() == common) return std::nullopt;
      common = common.parent_path();
    }
  }
  if (!common.has_relative_path()) return std::nullopt;  // the file-system root
  if (!home.empty() && at_or_below(normal(home), common)) return std::nullopt;
  return common;
}

// The batch worker's bookkeeping, shared with its thread.
struct FsWatchHub::BatchState {
  std::mutex mutex;  // taken alone
  std::condition_variable wake;
  // Goes up with every scheduled change; the worker compares two readings to tell whether
  // registrations have gone quiet.
  std::uint64_t generation = 0;
  bool scheduled = false;  // an apply step is due
  bool worker = false;     // the worker thread runs
  bool stopped = false;    // the hub is gone
  std::chrono::milliseconds quiet{100};
  std::chrono::milliseconds at_most{1000};
};

// A registration's callback behind the gate its drop closes: a call holds
// the gate while it runs, so once the drop has closed it no call is under
// way or starts. The gate is recursive, so a callback may drop its own
// registration.
struct GatedCallback {
  explicit GatedCallback(FsWatchHub::Callback f) : fn(std::move(f)) {}
  void operator()(const FsEvent& event) {
    std::lock_guard lock(gate);
    if (open) fn(event);
  }
  void close() {
    std::lock_guard lock(gate);
    open = false;
  }
  std::recursive_mutex gate;
  bool open = true;
  FsWatchHub::Callback fn;
};

struct FsWatchHub::Impl {
  struct Registration {
    fs::path path;
    bool recursive = false;
    std::shared_ptr<GatedCallback> callback;
    std::shared_ptr<std::atomic<bool>> live;

    // An event without paths concerns everyone. Otherwise one matching path is enough: a
    // non-recursive registration of "/a" takes "/a" and "/a/b" but not "/a/b/c".
    bool matches(const FsEvent& event) const {
      if (event.paths.empty()) return true;
      for (const fs::path& p : event.paths) {
        if (recursive ? at_or_below(p, path) : (p == path || p.parent_path() == path)) return true;
      }
      return false;
    }
  };
  // Held by shared pointer so that the watchers' callbacks can use the table without holding a
  // reference to the hub.
  struct Routes {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Registration> registrations;
    std::uint64_t next_id = 0;

    void dispatch(const FsEvent& event) {
      // Callbacks are collected under the lock and called after it, so they can register or drop
      // watches themselves. The shared pointers keep each one alive through its call, and a
      // registration dropped in between is stopped by its closed gate.
      std::vector<std::shared_ptr<GatedCallback>> hit;
      {
        std::lock_guard lock(mutex);
        for (const auto& [id, reg] : registrations)
          if (reg.matches(event)) hit.push_back(reg.callback);
      }
      for (const auto& callback : hit) (*callback)(event);
    }
  };

  Options options;
  std::shared_ptr<Routes> routes = std::make_shared<Routes>();

  std::mutex state_mutex;  // taken by the apply step alone; before `routes`, never after
  // What the shared watcher has armed now; apply() moves it towards what the registrations ask
  // for.
  Roots watched;
  // Paths that could not be watched. They are left out of later steps until no registration names
  // them.
  std::set<fs::path> failed;
  std::unique_ptr<NativeFsWatcher> shared_watcher;

  std::shared_ptr<BatchState> schedule = std::make_shared<BatchState>();

  mutable std::mutex stats_mutex;
  Stats stats;
};

FsWatchHub::FsWatchHub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FsWatchHub::~FsWatchHub() {
  {
    // The worker is detached and not joined; it shares ownership of the batch state, so it can
    // still see the flag after the hub is gone.
    std::lock_guard lock(impl_->schedule->mutex);
    impl_->schedule->stopped = true;
  }
  impl_->schedule->wake.notify_all();
}

std::shared_ptr<FsWatchHub> FsWatchHub::create(Options options) {
  if (options.home.empty()) options.home = home_folder();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->schedule->quiet = impl->options.quiet;
  impl->schedule->at_most = impl->options.at_most;
  return std::make_shared<FsWatchHub>(std::move(impl));
}

std::shared_ptr<FsWatchHub> FsWatchHub::shared() {
  // Never destroyed: delivery threads use it until the process ends.
  static auto* hub = new std::shared_ptr<FsWatchHub>(create({}));
  return *hub;
}

FsWatchHub::Stats FsWatchHub::stats() const {
  std::lock_guard lock(impl_->stats_mutex);
  return impl_->stats;
}

FsWatch FsWatchHub::watch(const fs::path& path, bool recursive, Callback callback) {
  std::error_code ec;
  // Fails for a path that does not exist, for example; the path is then kept as given, just
  // tidied.
  fs::path resolved = fs::canonical(path, ec);
  resolved = ec ? normal(path) : normal(resolved);
  auto live = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->routes->mutex);
    // Ids start at 1, which leaves 0 to mark an FsWatch that holds no registration.
    id = ++impl_->routes->next_id;
    impl_->routes->registrations.emplace(
        id, Impl::Registration{resolved, recursive, std::make_shared<GatedCallback>(std::move(callback)), live});
  }
  schedule();
  return FsWatch(shared_from_this(), std::move(live), id);
}

void FsWatchHub::unregister(std::uint64_t id) {
  std::shared_ptr<GatedCallback> callback;
  {
    std::lock_guard lock(impl_->routes->mutex);
    if (auto it = impl_->routes->registrations.find(id); it != impl_->routes->registrations.end()) {
      // Taken out under the lock but closed after it: close() may wait for a running callback, and
      // that callback may itself need this mutex to register or drop a watch.
      callback = std::move(it->second.callback);
      impl_->routes->registrations.erase(it);
    }
  }
  if (!callback) return;
  // Waits for a call under way on another thread, so the callback's owner
  // may go once the drop returns.
  callback->close();
  schedule();
}

void FsWatchHub::schedule() {
  {
    std::lock_guard lock(impl_->schedule->mutex);
    ++impl_->schedule->generation;
    // A batch is already pending or being applied, and the raised generation is enough for the
    // worker to notice this change.
    if (impl_->schedule->scheduled) return;
    impl_->schedule->scheduled = true;
    if (impl_->schedule->worker) {
      impl_->schedule->wake.notify_all();
      return;
    }
    impl_->schedule->worker = true;
  }
  // One worker for the hub's life, parked between batches: threads that
  // come and go with every batch would race the process's exit.
  try {
    // The thread holds the hub weakly, so a parked worker does not keep it alive.
    std::thread([batch = impl_->schedule, weak = weak_from_this()] {
      ::pthread_setname_np(::pthread_self(), "fs-watch batch");
      batch_worker(*batch, weak);
    }).detach();
  } catch (const std::system_error& e) {
    TAVIK_LOG_DEBUG(kTarget, "fs-watch: batch worker spawn failed; applying inline", {"error", std::string(e.what())});
    {
      std::lock_guard lock(impl_->schedule->mutex);
      // Both flags go back down, so the next change tries to start a worker again instead of
      // waiting for one that does not exist.
      impl_->schedule->scheduled = false;
      impl_->schedule->worker = false;
    }
    apply();
  }
}

void FsWatchHub::batch_worker(BatchState& batch, std::weak_ptr<FsWatchHub> weak) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lock(batch.mutex);
  for (;;) {
    batch.wake.wait(lock, [&] { return batch.scheduled || batch.stopped; });
    if (batch.stopped) return;
    // Quiet for `quiet`, or at the latest `at_most` after the cycle began.
    const auto start = clock::now();
    std::uint64_t seen = batch.generation;
    for (;;) {
      // The wait ends early just for a stop. With 100 ms and 1000 ms, a lone change is applied
      // after about 100 ms, while changes every 50 ms are seen as new at each check until about
      // 1000 ms have passed.
      batch.wake.wait_for(lock, batch.quiet, [&] { return batch.stopped; });
      if (batch.stopped) return;
      if (batch.generation == seen || clock::now() - start >= batch.at_most) break;
      seen = batch.generation;
    }
    lock.unlock();
    // Runs unlocked because apply() and the callbacks it calls may reach schedule(), which takes
    // this mutex. The reference taken here may also be the last one; the hub's destructor then
    // runs on this thread and needs the mutex too.
    if (auto hub = weak.lock()) hub->apply();
    lock.lock();
    // If a change came in during the apply step, the flag stays up and the next cycle starts
    // without a notification.
    if (batch.generation == seen) batch.scheduled = false;
  }
}

// Brings the system watches in line with the registrations, then updates each live flag and sends
// the rescans. Steps from the worker, flush() and the inline fallback are serialized by
// state_mutex.
void FsWatchHub::apply() {
  std::vector<std::shared_ptr<GatedCallback>> rescans;
  {
    std::lock_guard state(impl_->state_mutex);
    Roots desired;
    {
      std::lock_guard lock(impl_->routes->mutex);
      // Registrations of one path share a single watch, which is recursive as soon as one of them
      // asks for it.
      for (const auto& [id, reg] : impl_->routes->registrations) desired[reg.path] |= reg.recursive;
    }
    std::erase_if(impl_->failed, [&](const fs::path& p) { return !desired.contains(p); });
    const Roots previous = impl_->watched;
    // Reads the current table and not `desired`, since registrations can go while a large tree is
    // being armed. It locks the routes mutex, so that must not be held by the caller.
    auto still_wanted = [&routes = *impl_->routes](const fs::path& path) {
      std::lock_guard lock(routes.mutex);
      return std::ranges::any_of(routes.registrations, [&](const auto& r) { return r.second.path == path; });
    };
    const bool bridging = impl_->options.bridge.value_or(!NativeFsWatcher::changes_leave_other_roots_alone());
    std::unique_ptr<NativeFsWatcher> bridge;
    bool bridge_tried = !bridging;
    bool changed = false;
    // Each retry adds a path to `failed` and so shrinks the target, while `desired` stays fixed;
    // that bounds the number of rounds.
    for (;;) {
      Roots target;
      for (const auto& [path, recursive] : desired)
        if (!impl_->failed.contains(path)) target.emplace(path, recursive);
      if (target == impl_->watched) break;

      if (!bridge_tried) {
        bridge_tried = true;
        std::vector<fs::path> surviving;
        // Survivors are the roots that stay watched in the same mode. A root that switches mode is
        // taken down and armed again, so it is not among them.
        for (const auto& [path, recursive] : impl_->watched)
          if (auto it = target.find(path); it != target.end() && it->second == recursive) surviving.push_back(path);
        if (auto root = bridge_root(surviving, impl_->options.home)) {
          auto made = NativeFsWatcher::create([routes = impl_->routes](const FsWatchResult& r) {
            if (r) routes->dispatch(*r);
          });
          std::expected<void, std::string> watching =
              made ? (*made)->watch(*root, true) : std::unexpected(made.error());
          if (watching) {
            // The bridge is in place before the shared watcher is touched below, so the survivors
            // stay covered during the change.
            bridge = std::move(*made);
            std::lock_guard lock(impl_->stats_mutex);
            ++impl_->stats.bridges;
            impl_->stats.last_bridge = *root;
          } else {
            TAVIK_LOG_DEBUG(kTarget, "fs-watch: bridge failed; surviving watches get a rescan", {"path", root->string()},
                            {"error", watching.error()});
          }
        }
      }

      // Removals come first: a root whose mode changed is dropped here and added again by the loop
      // below.
      for (auto it = impl_->watched.begin(); it != impl_->watched.end();) {
        auto keep = target.find(it->first);
        if (keep != target.end() && keep->second == it->second) {
          ++it;
          continue;
        }
        // Copied because the erase destroys the key, which is still needed for the unwatch call.
        const fs::path path = it->first;
        it = impl_->watched.erase(it);
        if (impl_->shared_watcher) {
          changed = true;
          if (auto r = impl_->shared_watcher->unwatch(path); !r)
            TAVIK_LOG_DEBUG(kTarget, "fs-watch: unwatch failed", {"path", path.string()}, {"error", r.error()});
        }
      }

      bool retry = false;
      for (const auto& [path, recursive] : target) {
        if (auto it = impl_->watched.find(path); it != impl_->watched.end() && it->second == recursive) continue;
        std::expected<void, std::string> result;
        std::error_code ec;
        if (!fs::exists(path, ec)) {
          result = std::unexpected("path not found: " + path.string());
        } else {
          if (!impl_->shared_watcher) {
            auto made = NativeFsWatcher::create([routes = impl_->routes](const FsWatchResult& r) {
              if (r)
                routes->dispatch(*r);
              else
                TAVIK_LOG_DEBUG(kTarget, "fs-watch: watcher error", {"error", r.error()});
            });
            if (made)
              impl_->shared_watcher = std::move(*made);
            else
              result = std::unexpected(made.error());
          }
          if (impl_->shared_watcher) {
            changed = true;
            result = impl_->shared_watcher->watch(path, recursive, [&] { return still_wanted(path); });
          }
        }
        if (result) {
          impl_->watched[path] = recursive;
        } else if (!still_wanted(path)) {
          // Its last registration went while it was being armed (a large
          // tree): nothing to remember, the apply step that drop scheduled
          // finds it unwanted.
          TAVIK_LOG_DEBUG(kTarget, "fs-watch: watch given up, nobody wants it", {"path", path.string()});
        } else {
          TAVIK_LOG_DEBUG(kTarget, "fs-watch: watch failed", {"path", path.string()}, {"error", result.error()});
          impl_->failed.insert(path);
          retry = true;
        }
      }
      if (!retry) break;
    }
    const bool bridged = bridge != nullptr;
    // Released after the last change to the shared watcher; whether it existed is noted first, for
    // the rescan decision.
    bridge.reset();
    const bool survivors_rescan = bridging && changed && !bridged;

    // Goes over the registrations as they are now, so one added since `desired` was read becomes
    // live at once if an existing watch covers it.
    std::lock_guard lock(impl_->routes->mutex);
    for (auto& [id, reg] : impl_->routes->registrations) {
      // Coverage counts, not the registration's own watch: "/a/b" is live under a recursive "/a"
      // even if watching "/a/b" itself failed.
      auto now = covering(impl_->watched, reg.path);
      if (now.empty()) {
        reg.live->store(false, std::memory_order_release);
        continue;
      }
      const bool was_live = reg.live->exchange(true, std::memory_order_acq_rel);
      auto before = covering(previous, reg.path);
      // Rescan when the registration has just become live, when different roots cover it than
      // before, or when the watcher changed without a bridge and it was covered already.
      if (!was_live || before != now || (survivors_rescan && !before.empty())) rescans.push_back(reg.callback);
    }
  }
  {
    std::lock_guard lock(impl_->stats_mutex);
    ++impl_->stats.applies;
  }
  // Sent after both locks are released, so a callback may register, drop or flush without
  // deadlock.
  const FsEvent rescan = rescan_event();
  for (const auto& callback : rescans) (*callback)(rescan);
}

// The source's id becomes 0, so its destructor does not unregister what has moved here.
FsWatch::FsWatch(FsWatch&& other) noexcept
    : hub_(std::move(other.hub_)), live_(std::move(other.live_)), id_(std::exchange(other.id_, 0)) {}

FsWatch& FsWatch::operator=(FsWatch&& other) noexcept {
  if (this != &other) {
    // The registration held so far ends first, which may wait for its callback to finish.
    if (hub_ && id_) hub_->unregister(id_);
    hub_ = std::move(other.hub_);
    live_ = std::move(other.live_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

FsWatch::~FsWatch() {
  if (hub_ && id_) hub_->unregister(id_);
}

}  // namespace tavik::platform
