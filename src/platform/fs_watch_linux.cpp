// The system-level watcher on inotify: one inotify instance and one delivery
// thread per watcher. inotify watches single folders, so a recursive root
// holds a watch on every folder below it and adds one for each folder that
// appears.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/fs_watch_native.hpp"

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;

// What a recursive watch reaches: folders at most this many levels below
// its root (deeper ones are not watched; a workspace path has at most 256
// components anyway) whose paths the system can name.
constexpr std::size_t kMaxDepth = kRecursiveWatchDepth;
constexpr std::size_t kPathLimit = PATH_MAX;
// What the folder table of one watcher may hold, its paths and the
// bookkeeping of each watch together; past it a root cannot be watched, and
// folders made later are left unwatched.
constexpr std::size_t kHeldBytes = 64u << 20;
constexpr std::size_t kFolderCost = 160;
// Creations reported for the entries of folders that appeared whole (moved
// in, or made before their watch came) in one read of the system's
// queue; past these, each such folder is reported as a rescan.
constexpr std::size_t kFoundPerRead = 1024;

constexpr std::uint32_t kMask = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY |
                                IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

std::string error_text(int err) { return std::generic_category().message(err); }

FsEvent event_of(std::uint32_t mask, fs::path path) {
  FsEvent e;
  e.paths.push_back(std::move(path));
  if (mask & IN_CREATE) {
    e.kind = FsEvent::Kind::Create;
  } else if (mask & (IN_DELETE | IN_DELETE_SELF)) {
    e.kind = FsEvent::Kind::Remove;
  } else if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) {
    e.kind = FsEvent::Kind::Modify;
    e.change = FsEvent::Change::Name;
    e.rename = FsEvent::Rename::From;
  } else if (mask & IN_MOVED_TO) {
    e.kind = FsEvent::Kind::Modify;
    e.change = FsEvent::Change::Name;
    e.rename = FsEvent::Rename::To;
  } else if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
    e.kind = FsEvent::Kind::Modify;
    e.change = FsEvent::Change::Data;
  } else if (mask & IN_ATTRIB) {
    e.kind = FsEvent::Kind::Modify;
    e.change = FsEvent::Change::Metadata;
  } else {
    e.kind = FsEvent::Kind::Other;
  }
  return e;
}

// Whether `path` is `folder` or lies below it (as paths, not on disk).
bool within(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

// How many levels `path` lies below `root` (both without a trailing "/").
std::size_t depth_below(std::string_view root, std::string_view path) {
  if (!within(path, root)) return 0;
  std::string_view rest = path.substr(root.size());
  auto levels = static_cast<std::size_t>(std::ranges::count(rest, '/'));
  if (root.ends_with('/') && !rest.empty()) ++levels;
  return levels;
}

FsEvent rescan_of(std::vector<fs::path> paths) {
  FsEvent e;
  e.paths = std::move(paths);
  e.rescan = true;
  return e;
}

}  // namespace

struct NativeFsWatcher::Impl {
  struct Root {
    bool recursive = false;
    bool armed = false;  // its own folder is watched (false once it went away)
    std::set<int> wds;
  };
  struct Folder {
    std::string path;                    // shorter than the system's path limit
    std::vector<const fs::path*> roots;  // the roots that hold this watch (keys of `roots`)
    dev_t dev = 0;                       // the folder's identity, to tell where it went
    ino_t ino = 0;
  };

  Handler handler;
  int fd = -1;
  int stop_fd = -1;
  std::thread reader;
  std::atomic<bool> stopped{false};
  std::mutex mutex;  // guards the tables; never held while the handler runs
  std::map<fs::path, Root> roots;
  std::unordered_map<int, Folder> folders;
  std::size_t held = 0;        // what the folder table holds, in bytes (about)
  std::size_t found_room = 0;  // creations still to be reported from this read

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  static std::size_t cost(std::size_t path_bytes) { return path_bytes + kFolderCost; }

  void drop_folder(std::unordered_map<int, Folder>::iterator it) {
    held -= std::min(held, cost(it->second.path.size()));
    folders.erase(it);
  }

  // Adds the watch of one folder for `root`; the errno on failure, or
  // EOVERFLOW when the folder table is full.
  int add(const fs::path& root_path, Root& root, const std::string& dir) {
    if (dir.size() >= kPathLimit) return ENAMETOOLONG;
    if (held + cost(dir.size()) > kHeldBytes) return EOVERFLOW;
    int wd = ::inotify_add_watch(fd, dir.c_str(), kMask | IN_DONT_FOLLOW);
    if (wd < 0) return errno;
    auto [it, fresh] = folders.try_emplace(wd);
    Folder& folder = it->second;
    if (fresh || folder.path != dir) {
      if (!fresh) held -= std::min(held, cost(folder.path.size()));
      folder.path = dir;
      held += cost(dir.size());
    }
    if (std::ranges::find(folder.roots, &root_path) == folder.roots.end()) folder.roots.push_back(&root_path);
    if (struct stat st; ::lstat(dir.c_str(), &st) == 0) {
      folder.dev = st.st_dev;
      folder.ino = st.st_ino;
    }
    root.wds.insert(wd);
    return 0;
  }

  // A creation for a folder's entry found by a walk, while the read has
  // room for them; past that, one rescan of the folder instead.
  void note_found(const std::string& path, const std::string& top, bool& told, std::vector<FsWatchResult>& found) {
    if (found_room > 0) {
      --found_room;
      found.push_back(event_of(IN_CREATE, path));
    } else if (!told) {
      told = true;
      found.push_back(rescan_of({top}));
    }
  }

  // Watches the folders below `dir`, which lies `depth` levels below the
  // root, down to `kMaxDepth` levels below the root; the folders of a path
  // the system cannot name are beyond reach too. Folders found here were
  // made before their watch: `found` receives a creation for each entry, so
  // that a consumer of a recursive root hears about a tree that appeared at
  // once. The walk holds one open folder and the paths still to visit,
  // each watched already. `wanted`, asked now and then, ends the walk early
  // (ECANCELED) once nobody wants the root any more.
  int add_below(const fs::path& root_path, Root& root, const std::string& dir, std::size_t depth,
                std::vector<FsWatchResult>* found, const std::function<bool()>* wanted) {
    struct Pending {
      std::string path;
      std::size_t depth;
    };
    std::vector<Pending> stack{{dir, depth}};
    bool told = false;
    std::size_t listed = 0;
    while (!stack.empty()) {
      Pending at = std::move(stack.back());
      stack.pop_back();
      if (wanted && *wanted && (++listed & 0xff) == 0 && !(*wanted)()) return ECANCELED;
      const int dfd = ::open(at.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd < 0) continue;
      DIR* listing = ::fdopendir(dfd);
      if (!listing) {
        ::close(dfd);
        continue;
      }
      while (const dirent* e = ::readdir(listing)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = at.path;
        if (!child.ends_with('/')) child += '/';
        child += name;
        if (found) note_found(child, dir, told, *found);
        bool folder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          folder = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!folder) continue;
        if (at.depth + 1 > kMaxDepth || child.size() >= kPathLimit) continue;
        const int err = add(root_path, root, child);
        if (err == ENOSPC || err == EOVERFLOW) {
          ::closedir(listing);
          return err;
        }
        if (err == 0) stack.push_back({std::move(child), at.depth + 1});
      }
      ::closedir(listing);
    }
    return 0;
  }

  // Drops `root`'s hold on its watches; a watch nobody holds is removed.
  void release(const fs::path& root_path, Root& root) {
    for (int wd : root.wds) {
      auto it = folders.find(wd);
      if (it == folders.end()) continue;
      std::erase(it->second.roots, &root_path);
      if (it->second.roots.empty()) {
        drop_folder(it);
        ::inotify_rm_watch(fd, wd);
      }
    }
    root.wds.clear();
    root.armed = false;
  }

  int arm(const fs::path& root_path, Root& root, std::vector<FsWatchResult>* found,
          const std::function<bool()>* wanted = nullptr) {
    if (int err = add(root_path, root, root_path.string())) return err;
    root.armed = true;
    if (root.recursive) {
      if (int err = add_below(root_path, root, root_path.string(), 0, found, wanted)) {
        release(root_path, root);
        return err;
      }
    }
    return 0;
  }

  void read_loop() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler(std::unexpected("file watch read failed: " + error_text(errno)));
        return;
      }
      std::vector<FsWatchResult> out;
      {
        std::lock_guard lock(mutex);
        found_room = kFoundPerRead;
        char* end = buf + n;
        for (char* p = buf; p < end;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          // A rename inside the watched folders comes as two records with
          // one cookie, next to each other: one event naming both paths.
          if ((ev->mask & IN_MOVED_FROM) && p < end) {
            auto* next = reinterpret_cast<inotify_event*>(p);
            if ((next->mask & IN_MOVED_TO) && next->cookie == ev->cookie) {
              auto from = path_of(*ev);
              auto to = path_of(*next);
              if (from && to) {
                p += sizeof(inotify_event) + next->len;
                FsEvent both = event_of(IN_MOVED_FROM, *from);
                both.rename = FsEvent::Rename::Both;
                both.paths.push_back(*to);
                out.push_back(std::move(both));
                if (next->mask & IN_ISDIR) follow_new_folder(next->wd, to->string(), out);
                rearm_if_root(*to, out);
                continue;
              }
            }
          }
          handle(*ev, out);
        }
      }
      for (auto& r : out) {
        if (stopped.load(std::memory_order_acquire)) return;
        handler(r);
      }
    }
  }

  std::optional<fs::path> path_of(const inotify_event& ev) const {
    auto it = folders.find(ev.wd);
    if (it == folders.end()) return std::nullopt;
    std::string path = it->second.path;
    if (ev.len > 0 && ev.name[0] != '\0') {
      if (!path.ends_with('/')) path += '/';
      path += ev.name;
    }
    return fs::path(std::move(path));
  }

  // A folder made (or moved in) below recursive roots gets watches too,
  // within their reach.
  void follow_new_folder(int wd, const std::string& path, std::vector<FsWatchResult>& out) {
    auto it = folders.find(wd);
    if (it == folders.end()) return;
    const std::vector<const fs::path*> holders = it->second.roots;
    for (const fs::path* root_path : holders) {
      auto r = roots.find(*root_path);
      if (r == roots.end() || !r->second.recursive) continue;
      const std::size_t depth = depth_below(r->first.string(), path);
      if (depth > kMaxDepth || path.size() >= kPathLimit) continue;
      // Past the table's budget the rest of the new tree stays unwatched.
      if (add(r->first, r->second, path) == 0) (void)add_below(r->first, r->second, path, depth, &out, nullptr);
    }
  }

  void handle(const inotify_event& ev, std::vector<FsWatchResult>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out.push_back(rescan_of({}));
      return;
    }
    if (ev.mask & IN_IGNORED) {
      forget(ev.wd);
      return;
    }
    auto path = path_of(ev);
    if (!path) return;
    const bool self = ev.len == 0 || ev.name[0] == '\0';
    out.push_back(event_of(ev.mask, *path));
    if (!self && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && (ev.mask & IN_ISDIR))
      follow_new_folder(ev.wd, path->string(), out);
    if (self && (ev.mask & IN_MOVE_SELF)) moved(ev.wd);
    if (!self && (ev.mask & (IN_CREATE | IN_MOVED_TO))) rearm_if_root(*path, out);
  }

  // A root that went away and appears again (a folder replaced by a new
  // copy) is watched again, and told that it may have missed changes.
  void rearm_if_root(const fs::path& path, std::vector<FsWatchResult>& out) {
    auto r = roots.find(path);
    if (r == roots.end() || r->second.armed) return;
    release(r->first, r->second);
    if (arm(r->first, r->second, nullptr) == 0) out.push_back(rescan_of({path}));
  }

  // A watched folder was renamed. The watch follows it, but roots are paths.
  // A rename inside the watched folders was followed already (its records
  // come before this one and gave the watch its new path): the watch stays
  // for the roots that still hold the new path. A folder that left them is
  // watched no more, nor is anything below it.
  void moved(int wd) {
    auto it = folders.find(wd);
    if (it == folders.end()) return;
    Folder& folder = it->second;
    struct stat st;
    const bool followed = ::lstat(folder.path.c_str(), &st) == 0 && st.st_dev == folder.dev && st.st_ino == folder.ino;
    if (!followed) {
      const std::string gone = folder.path;
      std::vector<int> below;
      for (const auto& [w, f] : folders)
        if (within(f.path, gone)) below.push_back(w);
      for (int w : below) {
        forget(w);
        ::inotify_rm_watch(fd, w);
      }
      return;
    }
    for (auto r = folder.roots.begin(); r != folder.roots.end();) {
      auto root = roots.find(**r);
      if (within(folder.path, (*r)->string()) || root == roots.end()) {
        ++r;
        continue;
      }
      // A root whose own folder was moved away has lost it.
      root->second.wds.erase(wd);
      root->second.armed = std::ranges::any_of(root->second.wds, [&](int w) {
        auto f = folders.find(w);
        return f != folders.end() && f->second.path == root->first.string();
      });
      r = folder.roots.erase(r);
    }
    if (folder.roots.empty()) {
      drop_folder(it);
      ::inotify_rm_watch(fd, wd);
    }
  }

  // The system dropped a watch (its folder is gone): it covers nothing now.
  void forget(int wd) {
    auto it = folders.find(wd);
    if (it == folders.end()) return;
    for (const fs::path* root_path : it->second.roots) {
      auto r = roots.find(*root_path);
      if (r == roots.end()) continue;
      r->second.wds.erase(wd);
      if (it->second.path == root_path->string()) r->second.armed = false;
    }
    drop_folder(it);
  }
};

// Each folder has a watch of its own, shared by the roots that hold it and
// removed only with the last of them.
bool NativeFsWatcher::changes_leave_other_roots_alone() { return true; }

std::expected<std::unique_ptr<NativeFsWatcher>, std::string> NativeFsWatcher::create(Handler handler) {
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl->fd < 0) return std::unexpected("inotify is not available: " + error_text(errno));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return std::unexpected("file watch could not start: " + error_text(errno));
  try {
    // The thread shares the tables: a watcher dropped by its own handler is
    // freed when the loop has ended.
    impl->reader = std::thread([impl] { impl->read_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("file watch thread could not start: ") + e.what());
  }
  return std::unique_ptr<NativeFsWatcher>(new NativeFsWatcher(std::move(impl)));
}

NativeFsWatcher::~NativeFsWatcher() {
  const std::uint64_t one = 1;
  impl_->stopped.store(true, std::memory_order_release);
  [[maybe_unused]] auto written = ::write(impl_->stop_fd, &one, sizeof one);
  // Dropped by its own handler, the loop ends once the handler returns.
  if (impl_->reader.get_id() == std::this_thread::get_id())
    impl_->reader.detach();
  else
    impl_->reader.join();
}

std::expected<void, std::string> NativeFsWatcher::watch(const fs::path& root, bool recursive,
                                                       const std::function<bool()>& wanted) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->roots.find(root); it != impl_->roots.end()) {
    impl_->release(it->first, it->second);
    impl_->roots.erase(it);
  }
  auto [it, inserted] = impl_->roots.try_emplace(root);
  it->second.recursive = recursive;
  if (int err = impl_->arm(it->first, it->second, nullptr, &wanted)) {
    impl_->roots.erase(it);
    if (err == ENOSPC) return std::unexpected("too many watched folders (the system's limit of inotify watches)");
    if (err == EOVERFLOW) return std::unexpected("too many watched folders (more than one watcher holds)");
    if (err == ECANCELED) return std::unexpected("no longer wanted");
    return std::unexpected(error_text(err));
  }
  return {};
}

std::expected<void, std::string> NativeFsWatcher::unwatch(const fs::path& root) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->roots.find(root);
  if (it == impl_->roots.end()) return std::unexpected("not watched: " + root.string());
  impl_->release(it->first, it->second);
  impl_->roots.erase(it);
  return {};
}

}  // namespace tavik::platform
