#include "platform/run_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "platform/proc_stat.hpp"

namespace tavik::platform {

namespace {

constexpr std::string_view kRunFolderPrefix = "tavik-run-";

// The process a run folder belongs to, as its name tells it: the process's
// id, its start in clock ticks after boot (which tells it from a later
// process given the same id) and its pid namespace (a process of another
// namespace that shares the temporary folder may have any id).
struct RunFolderOwner {
  std::uint64_t pid = 0;
  std::uint64_t start = 0;
  std::uint64_t pid_namespace = 0;
  bool operator==(const RunFolderOwner&) const = default;
};

// The start of a process in clock ticks after boot; none when it cannot be
// read.
std::optional<std::uint64_t> start_ticks(std::uint64_t pid) {
  if (pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  auto stat = read_proc_stat(static_cast<pid_t>(pid));
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

std::optional<RunFolderOwner> this_process() {
  const auto pid = static_cast<std::uint64_t>(::getpid());
  auto start = start_ticks(pid);
  if (!start) return std::nullopt;
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) != 0) return std::nullopt;
  return RunFolderOwner{pid, *start, static_cast<std::uint64_t>(ns.st_ino)};
}

// "tavik-run-<pid>-<start>-<namespace>-": what the owner's folder names
// begin with; six random characters follow.
std::string owner_mark(const RunFolderOwner& owner) {
  return std::string(kRunFolderPrefix) + std::to_string(owner.pid) + "-" + std::to_string(owner.start) + "-" +
         std::to_string(owner.pid_namespace) + "-";
}

// The owner a run folder's name gives; none for any other name.
std::optional<RunFolderOwner> owner_of(std::string_view name) {
  if (!name.starts_with(kRunFolderPrefix)) return std::nullopt;
  name.remove_prefix(kRunFolderPrefix.size());
  std::array<std::uint64_t, 3> numbers{};
  for (auto& number : numbers) {
    auto [at, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (ec != std::errc() || at == name.data() || at == name.data() + name.size() || *at != '-')
      return std::nullopt;
    name.remove_prefix(static_cast<std::size_t>(at - name.data()) + 1);
  }
  if (name.size() != 6) return std::nullopt;
  return RunFolderOwner{numbers[0], numbers[1], numbers[2]};
}

// Whether the owner has ended: no process has its id, or the one that has
// started at another time. A process whose start cannot be read (a zombie,
// one hidden from us) counts as running.
bool owner_gone(const RunFolderOwner& owner) {
  if (owner.pid == 0 || owner.pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  if (auto start = start_ticks(owner.pid)) return *start != owner.start;
  return ::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH;
}

// The names in the folder open as `dir`, but "." and "..".
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  const int listing = ::dup(dir);
  if (listing < 0) return names;
  DIR* entries = ::fdopendir(listing);
  if (!entries) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(entries);
  return names;
}

// Removes what the folder open as `dir` holds: files and links, and
// folders of this user with what they hold, `depth` levels down at most.
// Nothing is followed; whatever cannot go stays, and so do the folders
// holding it.
void remove_contents(int dir, int depth) {
  for (const auto& name : names_in(dir)) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) continue;
    if (!S_ISDIR(st.st_mode)) {
      (void)::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    if (depth == 0) continue;
    base::UniqueFd inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) continue;
    remove_contents(inner.get(), depth - 1);
    (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

// How deep below a run folder its removal reaches: what a title run or a
// shell's files leave there is shallow.
constexpr int kRemovalDepth = 16;

// Removes the run folder `name` in the folder `parent` and what it holds,
// when it is what a run folder of ours is: a folder, not a link, of this
// user, that nobody else may enter. Nothing is followed; whatever else
// cannot go stays, and so does the folder then.
void remove_run_folder(int parent, const char* name) {
  base::UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700)
    return;
  remove_contents(dir.get(), kRemovalDepth);
  (void)::unlinkat(parent, name, AT_REMOVEDIR);
}

// Removes the run folders in `parent` whose owners have ended, such as a
// killed engine's; only those of this pid namespace, which `self` is of.
void remove_abandoned_run_folders(const std::filesystem::path& parent, const RunFolderOwner& self) {
  base::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  for (const auto& name : names_in(dir.get())) {
    auto owner = owner_of(name);
    if (owner && owner->pid_namespace == self.pid_namespace && *owner != self && owner_gone(*owner))
      remove_run_folder(dir.get(), name.c_str());
  }
}

struct RunFolder {
  std::mutex mutex;  // guards the members below
  std::optional<std::filesystem::path> path;
  pid_t made_by = 0;
};

RunFolder& run_folder() {
  static RunFolder folder;
  return folder;
}

// At the process's normal end its folder goes, with what is in it. A child
// forked without exec that ends leaves its parent's.
void remove_own_run_folder() {
  RunFolder& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  if (!folder.path || folder.made_by != ::getpid()) return;
  base::UniqueFd parent(::open(folder.path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() >= 0) remove_run_folder(parent.get(), folder.path->filename().c_str());
  folder.path.reset();
}

}  // namespace

std::expected<std::filesystem::path, std::string> private_run_folder() {
  RunFolder& folder = run_folder();
  std::lock_guard lock(folder.mutex);
  std::error_code ec;
  if (folder.path && folder.made_by == ::getpid() && std::filesystem::is_directory(*folder.path, ec))
    return *folder.path;
  std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
  if (ec) parent = "/tmp";
  // Without its own start to name it by, the folder has a name no other
  // process would take for one it may remove.
  const auto self = this_process();
  if (self) remove_abandoned_run_folders(parent, *self);
  std::string pattern = (parent / ((self ? owner_mark(*self) : std::string(kRunFolderPrefix)) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(std::string("could not make a private folder: ") + std::strerror(errno));
  static const bool removed_at_exit = std::atexit(remove_own_run_folder) == 0;
  (void)removed_at_exit;
  folder.path = pattern;
  folder.made_by = ::getpid();
  return *folder.path;
}

}  // namespace tavik::platform
