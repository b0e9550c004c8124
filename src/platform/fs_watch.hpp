#pragma once
// The process's one front to the system's file-watch service. Services
// register a callback for a folder and keep the returned `FsWatch`; dropping
// it ends the registration. Every registration shares one system watcher,
// whose delivery thread calls the callbacks (never under the hub's locks, so
// a callback may register or drop watches itself).
//
//   auto watch = FsWatchHub::shared()->watch(dir, false, [](const FsEvent&) { changed(); });
//   if (watch.live()) ...   // a system watch covers `dir` now
//
// A registration hears about `dir` itself and its direct children, or about
// everything below it when recursive. Each event is passed on as it comes:
// the hub coalesces nothing, so a consumer that wants batches collects them
// (the checkout watch of the workspace files does, and its batches can be
// subscribed to).
//
// The system watches are not changed on every registration: changes are
// applied together once registrations have been quiet for 100 ms (at the
// latest about a second after the first), on a short-lived thread. A system
// watcher that must restart to change what it watches would leave the
// watches that stay uncovered meanwhile: there a second watcher (the bridge)
// covers them, unless their common folder is the file-system root or the
// home folder (or above it), which are far too large to watch whole. The
// inotify watcher changes one root without touching the others, so it needs
// no bridge (one would only walk the common folder again and spend the
// user's inotify watches on it).
//
// A registration is told to rescan (an event with `rescan` set and no paths)
// whenever it may have missed events: when it becomes live, when the
// watches covering it changed, when watches changed uncovered (without the
// bridge a restarting watcher needs), and when the system dropped events. A path that cannot be watched (missing,
// no access) leaves the registration's flag down and its callback silent;
// it is tried again only once every registration of that path is gone and a
// new one is made.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fs_watch_native.hpp"

namespace tavik::platform {

class FsWatchHub;

// A registration; dropping it unregisters: once the drop returns no call of
// its callback is under way or starts (the drop waits for a call running on
// another thread; a callback may drop its own registration).
class FsWatch {
 public:
  FsWatch() = default;
  FsWatch(FsWatch&& other) noexcept;
  FsWatch& operator=(FsWatch&& other) noexcept;
  FsWatch(const FsWatch&) = delete;
  FsWatch& operator=(const FsWatch&) = delete;
  ~FsWatch();

  // Raised while a system watch covers the registration's path.
  bool live() const { return live_ && live_->load(std::memory_order_acquire); }
  // The flag behind `live`, for holders that keep it apart from the
  // registration; none for an empty registration.
  const std::shared_ptr<std::atomic<bool>>& live_flag() const { return live_; }

 private:
  friend class FsWatchHub;
  FsWatch(std::shared_ptr<FsWatchHub> hub, std::shared_ptr<std::atomic<bool>> live, std::uint64_t id)
      : hub_(std::move(hub)), live_(std::move(live)), id_(id) {}
  std::shared_ptr<FsWatchHub> hub_;
  std::shared_ptr<std::atomic<bool>> live_;
  std::uint64_t id_ = 0;
};

class FsWatchHub : public std::enable_shared_from_this<FsWatchHub> {
 public:
  // Called on the delivering thread; several threads may call one callback
  // at once (the shared watcher, a bridge, the apply step).
  using Callback = std::function<void(const FsEvent&)>;

  struct Options {
    // Registrations quiet this long are applied...
    std::chrono::milliseconds quiet{100};
    // ...and a stream of changes at the latest after this long.
    std::chrono::milliseconds at_most{1000};
    // Never bridged (nor anything above it); empty: the user's home folder.
    std::filesystem::path home;
    // Whether reconfigurations are bridged (and their survivors told to
    // rescan when no bridge can be made); unset: when the system watcher
    // needs it.
    std::optional<bool> bridge;
  };

  // The process-wide hub, created on first use; it lives until the process
  // ends.
  static std::shared_ptr<FsWatchHub> shared();
  // A hub of its own (tests).
  static std::shared_ptr<FsWatchHub> create(Options options);

  // Registers `callback` for `path` (symbolic links resolved when it can be).
  // Never fails and does not wait for the system watch: that comes with the
  // next apply step.
  FsWatch watch(const std::filesystem::path& path, bool recursive, Callback callback);

  // Applies the registrations now, on this thread, without waiting for the
  // batch (tests, and callers that need the watches in place at once).
  void flush() { apply(); }

  // What the apply steps did so far (for tests and diagnostics).
  struct Stats {
    std::uint64_t applies = 0;
    std::uint64_t bridges = 0;  // bridges started
    std::optional<std::filesystem::path> last_bridge;
  };
  Stats stats() const;

  struct Impl;
  explicit FsWatchHub(std::unique_ptr<Impl> impl);
  ~FsWatchHub();

 private:
  friend class FsWatch;
  void unregister(std::uint64_t id);
  struct BatchState;
  void schedule();
  static void batch_worker(BatchState& batch, std::weak_ptr<FsWatchHub> weak);
  void apply();
  std::unique_ptr<Impl> impl_;
};

// The folder a bridge over `surviving` (at least one root) would watch
// recursively: their deepest common folder, or none when they have none,
// or when it is the file-system root, `home` or a folder above `home`.
std::optional<std::filesystem::path> bridge_root(const std::vector<std::filesystem::path>& surviving,
                                                 const std::filesystem::path& home);

}  // namespace tavik::platform
