#pragma once
// The process's one front to the system's file-watch service. Services
// register a callback for a folder and keep the returned `FsWatch`; dropping
// it ends the registration. Every registration shares one system watcher and
// one reader thread, which calls the callbacks (never under the hub's lock,
// so a callback may register or drop watches itself).
//
//   auto watch = FsWatchHub::shared()->watch(dir, false, [](const FsEvent&) { changed(); });
//   if (watch.live()) ...   // a system watch covers `dir` now
//
// A registration hears about `dir` itself and its direct children, or about
// everything below it when recursive. It is told to rescan (an event with
// `rescan` set) whenever it may have missed events: once when it becomes
// live, and when the system dropped events.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace tavik::platform {

struct FsEvent {
  enum class Kind { Any, Access, Create, Modify, Remove, Other };
  Kind kind = Kind::Other;
  std::vector<std::filesystem::path> paths;
  bool rescan = false;
};

class FsWatchHub;

// A registration; dropping it unregisters (no callback starts after the
// drop returns, though one already under way on the reader may finish).
class FsWatch {
 public:
  FsWatch(FsWatch&& other) noexcept;
  FsWatch& operator=(FsWatch&& other) noexcept;
  FsWatch(const FsWatch&) = delete;
  FsWatch& operator=(const FsWatch&) = delete;
  ~FsWatch();

  // Raised while a system watch covers the registration's path.
  bool live() const { return live_ && live_->load(std::memory_order_acquire); }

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
  using Callback = std::function<void(const FsEvent&)>;

  // The process-wide hub, created on first use; it lives until the process
  // ends.
  static std::shared_ptr<FsWatchHub> shared();

  // Registers `callback` for `path` (symbolic links resolved when it can be).
  // Never fails: a path that cannot be watched (missing, no access) leaves
  // the registration's flag down, and it is armed once the path appears in a
  // watched folder.
  FsWatch watch(const std::filesystem::path& path, bool recursive, Callback callback);

  struct Impl;
  explicit FsWatchHub(std::unique_ptr<Impl> impl);
  ~FsWatchHub();

 private:
  friend class FsWatch;
  void unregister(std::uint64_t id);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::platform
