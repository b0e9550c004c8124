/*
 * Walks a folder tree with an explicit stack instead of recursion. Each round pops one folder,
 * reads its whole listing, reports its entries through the callback and stacks the subfolders
 * worth entering, each carrying its own path, depth and ignore rules. A folder's handle is closed
 * before any subfolder is opened, so depth costs memory but no descriptors. Errors go to the error
 * callback, which can end the walk; without one, the unreadable entry is passed over.
 */
#include "search/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "search/ignore.hpp"

namespace tavik::search {
namespace fs = std::filesystem;
namespace {

// Matches in either case, so ".GIT" counts too; ".gitignore" fails on length.
bool is_git_name(std::string_view name) {
  if (name.size() != 4) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(name[0]) == '.' && lower(name[1]) == 'g' && lower(name[2]) == 'i' && lower(name[3]) == 't';
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  if (S_ISREG(mode)) return EntryType::File;
  return EntryType::Other;
}

struct Pending {
  fs::path path;
  std::string relative;
  std::size_t depth = 0;
  // Rules for judging this folder's children, not the folder itself.
  IgnoreStack rules;
};

struct Child {
  std::string name;
  unsigned char d_type;
};

}  // namespace

WalkEnd walk(const fs::path& top, const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& on_entry,
             const std::function<bool(const WalkError&)>& on_error) {
  std::vector<Pending> stack;
  stack.push_back({top, "", 0, options.respect_ignore ? IgnoreStack::for_folder(top, options.parent_ignores) : IgnoreStack::none()});
  std::size_t seen = 0;
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    // The top has depth 0 and its children 1, so a limit of 1 lists the top alone and 0 opens
    // nothing.
    if (folder.depth >= options.max_depth) continue;
    // O_NOFOLLOW makes the open fail if the folder was replaced by a symlink since it was listed.
    const int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
      // Saved before close(), which may overwrite errno. The descriptor is still ours when
      // fdopendir fails; after success closedir() releases it.
      const int code = errno;
      if (fd >= 0) ::close(fd);
      if (on_error && !on_error({folder.path, std::error_code(code, std::system_category()).message()}))
        return WalkEnd::Stopped;
      continue;
    }
    std::vector<Child> children;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      children.push_back({std::string(name), e->d_type});
    }
    const int dfd = ::dirfd(dir);
    std::vector<Pending> below;
    for (const Child& child : children) {
      // Counts entries over the whole walk, skipped ones included, and polls at 256, 512 and so on
      // to keep the clock reads cheap.
      if ((++seen & 0xff) == 0) {
        if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
          ::closedir(dir);
          return WalkEnd::Cancelled;
        }
        if (options.deadline && std::chrono::steady_clock::now() >= *options.deadline) {
          ::closedir(dir);
          return WalkEnd::TimedOut;
        }
      }
      if (is_git_name(child.name)) continue;
      if (!options.hidden && child.name.front() == '.') continue;
      EntryType type;
      switch (child.d_type) {
        case DT_DIR: type = EntryType::Directory; break;
        case DT_REG: type = EntryType::File; break;
        case DT_LNK: type = EntryType::Symlink; break;
        // Some file systems give no type in the listing, so ask for it without following links.
        case DT_UNKNOWN: {
          struct stat st {};
          if (::fstatat(dfd, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Deleted since the listing: not an error.
            if (errno == ENOENT) continue;
            if (on_error && !on_error({folder.path / child.name, std::error_code(errno, std::system_category()).message()})) {
              ::closedir(dir);
              return WalkEnd::Stopped;
            }
            continue;
          }
          type = type_of_mode(st.st_mode);
          break;
        }
        default: type = EntryType::Other;
      }
      WalkEntry entry;
      entry.relative = folder.relative.empty() ? child.name : folder.relative + "/" + child.name;
      // A view into `entry.relative`, valid only as long as that string; a callback keeping the
      // name must copy it.
      entry.name = std::string_view(entry.relative).substr(entry.relative.size() - child.name.size());
      entry.path = folder.path / child.name;
      entry.depth = folder.depth + 1;
      entry.type = type;
      entry.ignored = options.respect_ignore && folder.rules.ignored(entry.relative, type == EntryType::Directory);
      if (entry.ignored && !options.report_ignored) continue;
      const WalkStep step = on_entry(entry);
      if (step == WalkStep::Stop) {
        ::closedir(dir);
        return WalkEnd::Stopped;
      }
      // An ignored folder may be reported but is not entered.
      if (type != EntryType::Directory || step == WalkStep::SkipFolder || entry.ignored) continue;
      // Spares the enter_folder call and the rule loading for a folder that would be dropped when
      // popped.
      if (entry.depth >= options.max_depth) continue;
      if (options.enter_folder && !options.enter_folder(entry.path, entry.relative)) continue;
      Pending next{entry.path, entry.relative, entry.depth, {}};
      next.rules = options.respect_ignore ? folder.rules.with_folder(entry.path, entry.relative) : IgnoreStack::none();
      below.push_back(std::move(next));
    }
    ::closedir(dir);
    // Depth first, in listing order.
    for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(std::move(*it));
  }
  return WalkEnd::Done;
}

}  // namespace tavik::search
