/*
 * Copies the covered data files of a data directory into a folder per id and can later put those
 * copies back. take_snapshot builds the whole tree under "<id>.partial" and gives it its final
 * name with one rename, so has_snapshot and surviving_snapshot can judge completeness by name. The
 * files.json it writes is what restore_snapshot works from: for each listed path the present file
 * is moved aside first, then the copy takes its place through a temporary name. snapshot_files
 * decides what is covered, both when copying and again at the end of a restore, to find files that
 * came later. Nothing is held in memory between calls; the folders are the state.
 */
#include "update/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"

namespace tavik::update::transaction {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tavik_update::transaction";

// `code` is either errno or the value of a std::error_code from a filesystem call, which on POSIX
// is an errno number too.
UpdateError io(std::string context, std::string op, const fs::path& path, int code) {
  return UpdateError{std::move(context), base::io_error_from_errno(std::move(op), path, code)};
}

// One side-file ending is taken off before the real ending is tested: "a.sqlite3-wal" becomes
// "a.sqlite3" and is covered, while "a.sqlite3-wal-shm" becomes "a.sqlite3-wal" and is not. The
// test for "update-" comes first, so "update-x.json" is refused despite its ending.
bool covered_name(std::string_view name) {
  // The update's own records are not the engine's data.
  if (name.starts_with("update-")) return false;
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  return name.ends_with(".sqlite3") || name.ends_with(".sqlite") || name.ends_with(".json");
}

// Sub-folders of `dir`, links not followed.
std::vector<std::string> folders_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that is missing or cannot be opened gives an empty list here, not an error, so a data
  // directory without "profiles" or "orgs" is fine.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code sec;
    // is_directory follows links, so a link to a folder has to be ruled out before it.
    if (entry.is_symlink(sec) || !entry.is_directory(sec)) continue;
    out.push_back(entry.path().filename().native());
  }
  return out;
}

// Looks at one folder without descending. `rel` is put in front of each name, so "profiles/a" with
// "x.json" gives "profiles/a/x.json"; an empty `rel` stands for the data directory itself and
// gives "x.json".
void add_files(const fs::path& data_dir, const fs::path& rel, std::vector<fs::path>& out) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / rel, ec)) {
    const std::string name = entry.path().filename().native();
    std::error_code sec;
    if (!entry.is_regular_file(sec)) continue;  // follows links, as a database may be one
    // The decoded name serves the test alone. The path kept has the raw bytes, so that it still
    // opens the file and take_snapshot can notice invalid UTF-8.
    if (covered_name(base::decode_utf8_lossy(name))) out.push_back(rel / name);
  }
}

// Accepts only plain relative names: a damaged or planted list must not
// send a restore anywhere else.
bool safe_relative(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  // "profiles/a/x.json" passes and "../x.json" does not. A trailing slash yields an empty last
  // part, so "profiles/" is refused as well: an entry has to name a file.
  for (const auto& part : rel)
    if (part == ".." || part == "." || part.empty()) return false;
  return true;
}

// Opens the folder `rel` below `root_fd`, each step without following a link;
// creates missing folders when asked.
int open_dir_at(int root_fd, const fs::path& rel, bool create) {
  // Works on a duplicate, so the loop can close each folder as it moves on without closing the
  // caller's handle. The caller owns the descriptor returned; for an empty `rel` that is the
  // duplicate itself.
  int fd = ::dup(root_fd);
  for (const auto& part : rel) {
    if (fd < 0) return -1;
    if (part.empty() || part == ".") continue;
    // O_NOFOLLOW guards just the last part of a path, so the path is opened one part at a time: a
    // link at any level makes the step fail.
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means that something else made the name since the first open. The second open then
      // decides whether it is a real folder.
      if (::mkdirat(fd, part.c_str(), 0700) == 0 || errno == EEXIST)
        next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

UpdateResult<void> copy_fd_to(int src, int dir_fd, const std::string& name, const fs::path& shown) {
  // O_TRUNC lets a half-written file from an earlier attempt be reused, and O_NOFOLLOW keeps a
  // link of that name from redirecting the write.
  base::UniqueFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(io("copying " + shown.string(), "create", shown, errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io("copying " + shown.string(), "read", shown, errno));
    if (n == 0) break;
    // A write may take less than it was given: with 65536 bytes read and 40000 accepted, the next
    // turn writes the remaining 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(io("copying " + shown.string(), "write", shown, errno));
      off += w;
    }
  }
  struct stat st {};
  // The source's permission bits are carried over once the content is complete. A failure here is
  // no error; the file then keeps the mode it has.
  if (::fstat(src, &st) == 0) ::fchmod(out.get(), st.st_mode & 0777);
  if (::fsync(out.get()) != 0) return std::unexpected(io("copying " + shown.string(), "flush", shown, errno));
  return {};
}

// Opens the source with links followed, to match add_files: a database that is a link is copied as
// the content it points to. A failure to create the parent folder is not looked at here, as
// opening that folder below fails and reports it.
UpdateResult<void> copy_durably(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
  base::UniqueFd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return std::unexpected(io("copying " + from.string(), "open", from, errno));
  base::UniqueFd dir(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io("copying " + from.string(), "open", to.parent_path(), errno));
  return copy_fd_to(src.get(), dir.get(), to.filename().native(), from);
}

// Looks at the name itself, so a link counts as present even when its target is gone. That suits
// keep_aside, whose rename moves the link and not the target.
bool exists_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

UpdateResult<void> write_durably(const fs::path& path, std::string_view bytes) {
  if (auto w = base::write_file_atomic(path, bytes, 0600); !w) return std::unexpected(UpdateError{"writing " + path.string(), w.error()});
  return {};
}

// Flushing a file does not make its name durable; the entry belongs to the folder. Call this after
// a rename, creation or removal in `dir` that must outlast a power cut.
UpdateResult<void> sync_dir(const fs::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io("syncing " + dir.string(), "open", dir, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(io("syncing " + dir.string(), "flush", dir, errno));
  return {};
}

// Looks in the data directory, in profiles/<name> and in orgs/<org>/<inner>; files lying directly
// in orgs/<org> are not taken. Other folders are not entered, so earlier snapshots and kept-aside
// files never become part of a new snapshot. Sorting makes the result independent of the order in
// which the file system lists entries.
std::vector<fs::path> snapshot_files(const fs::path& data_dir) {
  std::vector<fs::path> out;
  add_files(data_dir, {}, out);
  for (const auto& profile : folders_in(data_dir / "profiles")) add_files(data_dir, fs::path("profiles") / profile, out);
  for (const auto& org : folders_in(data_dir / "orgs"))
    for (const auto& inner : folders_in(data_dir / "orgs" / org)) add_files(data_dir, fs::path("orgs") / org / inner, out);
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t snapshot_bytes(const fs::path& data_dir) {
  std::uint64_t total = 0;
  for (const auto& rel : snapshot_files(data_dir)) {
    std::error_code ec;
    auto size = fs::file_size(data_dir / rel, ec);
    // A file that vanished since the listing, or whose size cannot be read, counts as nothing and
    // does not fail the sum.
    if (!ec) total += size;
  }
  return total;
}

bool has_snapshot(const fs::path& data_dir, std::string_view id) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(data_dir / kSnapshotsDir / std::string(id), ec));
}

UpdateResult<void> take_snapshot(const fs::path& data_dir, std::string_view id) {
  // A completed snapshot is never taken again: a second call for the same id, made when the data
  // may have changed, keeps the first copy.
  if (has_snapshot(data_dir, id)) return {};
  const fs::path root = data_dir / kSnapshotsDir;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(io("creating " + root.string(), "mkdir", root, ec.value()));
  const fs::path partial = root / (std::string(id) + ".partial");
  fs::remove_all(partial, ec);
  fs::create_directories(partial, ec);
  if (ec) return std::unexpected(io("creating " + partial.string(), "mkdir", partial, ec.value()));
  // Built inside a lambda so that each early return passes through the one clean-up below.
  auto built = [&]() -> UpdateResult<void> {
    std::vector<std::string> list;
    for (const auto& rel : snapshot_files(data_dir)) {
      // The names are stored as JSON text, which is UTF-8, so other bytes could not be read back
      // as the same path. One such name fails the whole snapshot instead of being left out
      // unnoticed.
      if (!base::is_valid_utf8(rel.native())) return std::unexpected(UpdateError{"path contains invalid UTF-8 characters", {}});
      if (auto c = copy_durably(data_dir / rel, partial / "files" / rel); !c)
        return std::unexpected(UpdateError{"copying " + rel.string() + ": " + c.error().display(), {}});
      list.push_back(rel.native());
    }
    if (auto w = write_durably(partial / "files.json", json::to_text(list)); !w) return w;
    if (auto s = sync_dir(partial); !s) return s;
    // The rename marks the snapshot complete, so it comes after the copies, the list and the flush
    // of their folder.
    if (::rename(partial.c_str(), (root / std::string(id)).c_str()) != 0)
      return std::unexpected(io("completing the snapshot", "rename", partial, errno));
    return {};
  }();
  if (!built) {
    fs::remove_all(partial, ec);
    return built;
  }
  // Makes the rename itself durable. A failure is reported although the folder already has its
  // final name.
  return sync_dir(root);
}

std::optional<std::string> surviving_snapshot(const fs::path& data_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / kSnapshotsDir, ec)) {
    const std::string name = entry.path().filename().native();
    std::error_code sec;
    // With several snapshots present, the first one the file system lists is returned; that order
    // is not defined.
    if (!name.ends_with(".partial") && entry.is_directory(sec) && !entry.is_symlink(sec)) return name;
  }
  return std::nullopt;
}

void discard_snapshots(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path root = data_dir / kSnapshotsDir;
  if (!fs::exists(fs::symlink_status(root, ec))) return;
  fs::remove_all(root, ec);
  if (!ec) (void)sync_dir(data_dir);
}

void discard_kept_aside(const fs::path& data_dir, const std::optional<std::string>& keep) {
  const fs::path root = data_dir / kKeptAsideDir;
  std::error_code ec;
  // Only a real folder is looked into: a link there is removed itself.
  if (!fs::is_directory(fs::symlink_status(root, ec))) {
    if (fs::is_symlink(fs::symlink_status(root, ec))) fs::remove(root, ec);
    return;
  }
  std::optional<fs::path> kept;
  // `keep` counts only if it lies directly in the kept-aside folder: "update-kept-aside/42" spares
  // "42", while a bare "42" or a deeper path spares nothing.
  if (keep && fs::path(*keep).parent_path() == kKeptAsideDir) kept = fs::path(*keep).filename();
  bool removed = false;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (kept && entry.path().filename() == *kept) continue;
    std::error_code rec;
    fs::remove_all(entry.path(), rec);
    removed = removed || !rec;
  }
  if (!kept) {
    // fs::remove deletes a folder only when it is empty, so an entry that could not be removed
    // above keeps the folder in place.
    fs::remove(root, ec);
    if (!ec) (void)sync_dir(data_dir);
  } else if (removed) {
    (void)sync_dir(root);
  }
}

// Can be run again after a failure part-way: files already restored are simply written once more,
// and keep_aside leaves what the earlier attempt kept.
UpdateResult<std::string> restore_snapshot(const fs::path& data_dir, std::string_view id) {
  const fs::path snapshot = data_dir / kSnapshotsDir / std::string(id);
  auto text = base::read_file(snapshot / "files.json");
  if (!text) return std::unexpected(UpdateError{"reading the backup's list", text.error()});
  auto listed = json::read_text<std::vector<std::string>>(*text);
  if (!listed) return std::unexpected(UpdateError{"reading the backup's list: " + listed.error().display(), {}});
  std::vector<fs::path> list;
  // The whole list is checked before the first file is moved, so a refused path leaves the data as
  // it was.
  for (const auto& name : *listed) {
    fs::path rel(name);
    if (!safe_relative(rel)) return std::unexpected(UpdateError{"reading the backup's list: refused the path " + name, {}});
    list.push_back(rel);
  }
  // Moves and writes below start from this handle. The data directory itself may be reached
  // through a link; the folders under it may not.
  base::UniqueFd root(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(io("opening the data folder", "open", data_dir, errno));
  const fs::path aside_rel = fs::path(kKeptAsideDir) / std::string(id);

  // Moves the new version's file at `rel` into the kept-aside folder; a file
  // already kept there by an earlier attempt is never replaced.
  auto keep_aside = [&](const fs::path& rel) -> UpdateResult<void> {
    base::UniqueFd from(open_dir_at(root.get(), rel.parent_path(), false));
    if (from.get() < 0 || !exists_at(from.get(), rel.filename().native())) return {};
    base::UniqueFd to(open_dir_at(root.get(), aside_rel / rel.parent_path(), true));
    if (to.get() < 0) return std::unexpected(io("keeping " + rel.string() + " aside", "mkdir", aside_rel / rel, errno));
    // By a second attempt the file at `rel` may be the copy the first one restored, while the one
    // kept aside is what the new version wrote.
    if (exists_at(to.get(), rel.filename().native())) return {};
    if (::renameat(from.get(), rel.filename().c_str(), to.get(), rel.filename().c_str()) != 0)
      return std::unexpected(io("keeping " + rel.string() + " aside", "rename", rel, errno));
    ::fsync(to.get());
    ::fsync(from.get());
    return {};
  };

  for (const auto& rel : list) {
    // Has to come before the rename below, which would overwrite the new version's file.
    if (auto k = keep_aside(rel); !k) return std::unexpected(k.error());
    base::UniqueFd dir(open_dir_at(root.get(), rel.parent_path(), true));
    if (dir.get() < 0) return std::unexpected(io("restoring " + rel.string(), "open", rel.parent_path(), errno));
    const fs::path copy = snapshot / "files" / rel;
    base::UniqueFd src(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (src.get() < 0) return std::unexpected(io("restoring " + rel.string(), "open", copy, errno));
    // Lies in the target's own folder, so the rename replaces the target in one step. For "x.json"
    // it is ".x.json.restoring", which covered_name refuses, so a leftover is not mistaken for
    // data.
    const std::string temp = "." + rel.filename().native() + ".restoring";
    if (auto c = copy_fd_to(src.get(), dir.get(), temp, rel); !c)
      return std::unexpected(UpdateError{"restoring " + rel.string() + ": " + c.error().display(), {}});
    if (::renameat(dir.get(), temp.c_str(), dir.get(), rel.filename().c_str()) != 0)
      return std::unexpected(io("restoring " + rel.string(), "rename", rel, errno));
    if (::fsync(dir.get()) != 0) return std::unexpected(io("restoring " + rel.string(), "flush", rel.parent_path(), errno));
  }
  // Files the snapshot did not have were made by the new version: kept aside.
  for (const auto& rel : snapshot_files(data_dir)) {
    // This also catches a -wal or -journal file the old database did not have; left beside the
    // restored database, SQLite would take it as belonging to it.
    if (std::find(list.begin(), list.end(), rel) != list.end()) continue;
    if (auto k = keep_aside(rel); !k) return std::unexpected(k.error());
  }
  std::error_code ec;
  if (fs::exists(data_dir / aside_rel, ec))
    TAVIK_LOG_WARN(kTarget, "what the new version wrote is kept aside", {"folder", (data_dir / aside_rel).string()});
  // Returned even if nothing had to be moved, so the folder named here need not exist.
  return aside_rel.string();
}

}  // namespace tavik::update::transaction
