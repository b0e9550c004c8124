// The watch hub on inotify: one inotify instance for the process, one reader
// thread that routes its events to the registrations they concern.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/file.hpp"
#include "platform/fs_watch.hpp"

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMask = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY |
                                IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

FsEvent::Kind kind_of(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return FsEvent::Kind::Create;
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF)) return FsEvent::Kind::Remove;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return FsEvent::Kind::Modify;
  if (mask & IN_ACCESS) return FsEvent::Kind::Access;
  return FsEvent::Kind::Other;
}

FsEvent rescan_event() {
  FsEvent e;
  e.rescan = true;
  return e;
}

}  // namespace

struct FsWatchHub::Impl {
  struct Registration {
    fs::path path;
    bool recursive = false;
    std::shared_ptr<const Callback> callback;
    std::shared_ptr<std::atomic<bool>> live;
    std::vector<int> wds;  // every system watch this registration holds a reference on
    int root_wd = -1;      // the one on `path` itself
  };
  struct Delivery {
    std::uint64_t id;
    std::shared_ptr<const Callback> callback;
    FsEvent event;
  };

  int fd = -1;
  std::thread::id reader;
  std::mutex mutex;  // guards everything below; callbacks run after it is released
  // Raised while the reader calls callbacks: a drop on another thread waits
  // for it to fall, so no callback runs once the drop has returned.
  bool delivering = false;
  std::condition_variable delivered;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, Registration> registrations;
  std::unordered_map<int, fs::path> wd_paths;
  std::unordered_map<int, int> wd_refs;

  int add(Registration& reg, const fs::path& path) {
    int wd = ::inotify_add_watch(fd, path.c_str(), kMask);
    if (wd < 0) return -1;
    wd_paths[wd] = path;
    ++wd_refs[wd];
    reg.wds.push_back(wd);
    return wd;
  }

  void release(int wd) {
    auto it = wd_refs.find(wd);
    if (it == wd_refs.end()) return;
    if (--it->second > 0) return;
    wd_refs.erase(it);
    wd_paths.erase(wd);
    ::inotify_rm_watch(fd, wd);
  }

  // Puts a system watch on the registration's path (and, when recursive,
  // on every folder below it). False when the path cannot be watched.
  bool arm(Registration& reg) {
    if (fd < 0) return false;
    reg.root_wd = add(reg, reg.path);
    if (reg.root_wd < 0) return false;
    if (reg.recursive) arm_below(reg, reg.path);
    reg.live->store(true, std::memory_order_release);
    return true;
  }

  void arm_below(Registration& reg, const fs::path& dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) add(reg, it->path());
    }
  }

  // Drops a system watch from every registration; whoever counted on it
  // for its own path is no longer covered.
  void forget(int wd) {
    wd_paths.erase(wd);
    wd_refs.erase(wd);
    for (auto& [id, reg] : registrations) {
      std::erase(reg.wds, wd);
      if (reg.root_wd == wd) {
        reg.root_wd = -1;
        reg.live->store(false, std::memory_order_release);
      }
    }
  }

  void read_loop() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::vector<Delivery> deliveries;
      {
        std::lock_guard lock(mutex);
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          handle(*ev, deliveries);
        }
        delivering = true;
      }
      for (auto& d : deliveries) {
        {
          // A callback earlier in this batch may have dropped this watch.
          std::lock_guard lock(mutex);
          if (!registrations.contains(d.id)) continue;
        }
        (*d.callback)(d.event);
      }
      {
        std::lock_guard lock(mutex);
        delivering = false;
      }
      delivered.notify_all();
    }
  }

  void handle(const inotify_event& ev, std::vector<Delivery>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      for (auto& [id, reg] : registrations) out.push_back({id, reg.callback, rescan_event()});
      return;
    }
    auto where = wd_paths.find(ev.wd);
    if (where == wd_paths.end()) return;
    if (ev.mask & IN_IGNORED) {
      // The system dropped the watch (its folder is gone).
      forget(ev.wd);
      return;
    }
    FsEvent event;
    event.kind = kind_of(ev.mask);
    fs::path path = where->second;
    if (ev.len > 0 && ev.name[0] != '\0') path /= ev.name;
    event.paths.push_back(path);
    const bool created_dir = event.kind == FsEvent::Kind::Create && (ev.mask & IN_ISDIR);
    for (auto& [id, reg] : registrations) {
      const bool concerns = path == reg.path || path.parent_path() == reg.path ||
                            (reg.recursive && base::path_is_within(path, reg.path));
      if (!concerns) continue;
      out.push_back({id, reg.callback, event});
      if (created_dir && reg.recursive && reg.root_wd >= 0 && path != reg.path) {
        add(reg, path);
        arm_below(reg, path);
      }
    }
    // A system watch follows its folder when it moves, but registrations
    // are for paths: a watch on a path that moved away covers nothing.
    if (ev.mask & IN_MOVE_SELF) {
      forget(ev.wd);
      ::inotify_rm_watch(fd, ev.wd);
    }
    // A path that appears again (a folder replaced by a new copy) is armed
    // again, and its registrations told to look afresh.
    if (event.kind == FsEvent::Kind::Create) {
      for (auto& [id, reg] : registrations) {
        if (reg.root_wd >= 0 || reg.path != path) continue;
        if (arm(reg)) out.push_back({id, reg.callback, rescan_event()});
      }
    }
  }
};

FsWatchHub::FsWatchHub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FsWatchHub::~FsWatchHub() = default;

std::shared_ptr<FsWatchHub> FsWatchHub::shared() {
  // Never destroyed: the reader thread uses it until the process ends.
  static auto* hub = [] {
    auto impl = std::make_unique<Impl>();
    impl->fd = ::inotify_init1(IN_CLOEXEC);
    Impl* raw = impl.get();
    auto* made = new std::shared_ptr<FsWatchHub>(std::make_shared<FsWatchHub>(std::move(impl)));
    // Without inotify every registration stays down and its users poll.
    if (raw->fd >= 0) {
      std::thread reader([raw] { raw->read_loop(); });
      raw->reader = reader.get_id();
      reader.detach();
    }
    return made;
  }();
  return *hub;
}

FsWatch FsWatchHub::watch(const fs::path& path, bool recursive, Callback callback) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  auto live = std::make_shared<std::atomic<bool>>(false);
  auto shared_callback = std::make_shared<const Callback>(std::move(callback));
  std::uint64_t id;
  bool armed;
  {
    std::lock_guard lock(impl_->mutex);
    id = ++impl_->next_id;
    auto& reg = impl_->registrations[id];
    reg.path = resolved;
    reg.recursive = recursive;
    reg.callback = shared_callback;
    reg.live = live;
    armed = impl_->arm(reg);
  }
  // It may have missed whatever happened before the watch was in place.
  if (armed) (*shared_callback)(rescan_event());
  return FsWatch(shared_from_this(), std::move(live), id);
}

void FsWatchHub::unregister(std::uint64_t id) {
  std::unique_lock lock(impl_->mutex);
  auto it = impl_->registrations.find(id);
  if (it != impl_->registrations.end()) {
    for (int wd : it->second.wds) impl_->release(wd);
    impl_->registrations.erase(it);
  }
  // A callback dropping a watch runs on the reader itself and must not wait
  // for it.
  if (std::this_thread::get_id() != impl_->reader)
    impl_->delivered.wait(lock, [&] { return !impl_->delivering; });
}

FsWatch::FsWatch(FsWatch&& other) noexcept
    : hub_(std::move(other.hub_)), live_(std::move(other.live_)), id_(std::exchange(other.id_, 0)) {}

FsWatch& FsWatch::operator=(FsWatch&& other) noexcept {
  if (this != &other) {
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
