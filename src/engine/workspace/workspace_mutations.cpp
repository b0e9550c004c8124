/*
 * Carries out moves, creations and deletions of workspace entries and turns each result into the
 * reply for its request. A request passes through checks first: its operation id, path spelling,
 * git controls and parent folder, and, for an existing entry, its kind and revision. The cancel
 * flag is then read one last time, and only after that does the disk change, through handles of
 * the parent folder. Folder deletes share one walker with the surveys: a first pass only looks, a
 * second one removes. Helpers report errno values, and the blocking operations translate them into
 * a refusal with a reason and a message.
 */
#include "engine/workspace/workspace_mutations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/hash.hpp"
#include "base/id.hpp"
#include "base/utf8.hpp"

namespace tavik::engine {
namespace fs = std::filesystem;
namespace {

using R = WorkspaceMutationRejection;

std::unexpected<MutationRefusal> refuse(R reason, std::string message) {
  return std::unexpected(MutationRefusal{reason, std::move(message)});
}

// Maps path errors to refusal reasons. Failed becomes InvalidDestination, and that is how a
// missing parent folder is reported: resolve_workspace_directory passes every lstat errno through
// io_failure. SourceMissing for an entry that is itself gone comes from from_errno instead.
MutationRefusal from_error(const WorkspaceFilesError& e) {
  using K = WorkspaceFilesError::Kind;
  R reason = R::InvalidDestination;
  switch (e.kind) {
    case K::Invalid: reason = R::InvalidPath; break;
    case K::Outside: reason = R::WorkspaceChanged; break;
    case K::NotFound: reason = R::SourceMissing; break;
    case K::Unsupported: reason = R::Unsupported; break;
    case K::Failed: reason = R::InvalidDestination; break;
  }
  return {reason, e.message};
}

// Codes not listed here fall back to InvalidDestination, with the system's own text as the
// message. EXDEV counts as Unsupported because a rename cannot cross file systems and nothing here
// copies instead.
MutationRefusal from_errno(int code) {
  R reason = R::InvalidDestination;
  switch (code) {
    case ENOENT: reason = R::SourceMissing; break;
    case EACCES:
    case EPERM: reason = R::PermissionDenied; break;
    case EEXIST:
    case ENOTEMPTY: reason = R::DestinationExists; break;
    case EXDEV:
    case ENOTSUP: reason = R::Unsupported; break;
    default: break;
  }
  return {reason, system_text(code)};
}

// The id plays no part in the disk work; outcome() echoes it in the reply, so only its length is
// bounded, to 1 through 128 bytes.
bool valid_operation_id(const std::string& id) { return !id.empty() && id.size() <= 128; }

// A parsed path whose wire form is exactly what was sent.
MutationResult<WorkspaceRelativePath> canonical_path(const std::string& text, std::string_view spelling_message) {
  // An empty text is refused here, so a path that gets through has at least one name. parent_of
  // and the calls to names().back() depend on that.
  auto path = WorkspaceRelativePath::parse(text, false);
  if (!path) return std::unexpected(from_error(path.error()));
  // The parser drops empty pieces, so "a//b" and "a/" both parse, yet their wire forms are "a/b"
  // and "a". Comparing with the sent text refuses them, which leaves one spelling per entry in
  // requests and replies.
  if (path->wire_path() != text) return refuse(R::InvalidPath, std::string(spelling_message));
  return std::move(*path);
}

// "a/b/c" gives "a/b", and "a" gives the empty string, which resolve_workspace_directory takes as
// the root itself. The path must hold at least one name, as pop_back on an empty list is
// undefined.
std::string parent_of(const WorkspaceRelativePath& path) {
  std::vector<std::string> names = path.names();
  names.pop_back();
  return WorkspaceRelativePath::from_names(std::move(names)).wire_path();
}

std::string display_name(const std::string& name) { return base::decode_utf8_lossy(name); }

// An entry that passed the checks, with the link status they were made on. A move keeps that
// status as a fallback for its reply.
struct Source {
  WorkspaceRelativePath path;
  struct stat st {};
  bool directory = false;
};

// Shared first half of move and delete: checks the path, then that the entry on disk is still the
// one the client saw. It changes nothing.
MutationResult<Source> resolve_mutation_source(const fs::path& root, const std::string& text,
                                               const std::string& expected_revision,
                                               proto::WorkspaceEntryKind expected_kind) {
  auto path = canonical_path(text, "Path must use canonical workspace-relative spelling");
  if (!path) return std::unexpected(std::move(path.error()));
  if (in_git_controls(root, path->names())) return refuse(R::Unsupported, std::string(kGitControls));
  // Only the outcome of this check matters here; the folder it returns is dropped, since the
  // mutation later opens the parent again by handle.
  if (auto parent = resolve_workspace_directory(root, parent_of(*path)); !parent)
    return std::unexpected(from_error(parent.error()));
  Source source{std::move(*path)};
  const fs::path full = root / source.path.wire_path();
  // lstat describes the name itself, so a link is seen as a link and refused below instead of
  // being judged by its target.
  if (::lstat(full.c_str(), &source.st) != 0) return std::unexpected(from_errno(errno));
  if (!S_ISDIR(source.st.st_mode) && !S_ISREG(source.st.st_mode))
    return refuse(R::Unsupported, "Links and special files cannot be mutated");
  source.directory = S_ISDIR(source.st.st_mode);
  const auto kind = source.directory ? proto::WorkspaceEntryKind::Directory : proto::WorkspaceEntryKind::File;
  // An empty revision is refused too, so a client cannot skip the comparison by leaving it out. An
  // entry replaced by another kind gets the same answer as one that was edited.
  if (kind != expected_kind || expected_revision.empty() || mutation_revision(source.st) != expected_revision)
    return refuse(R::SourceChanged, "Entry changed; refresh before trying again");
  return source;
}

// Renames within two folder handles, never replacing an existing name.
int rename_exclusive(const fs::path& root, const WorkspaceRelativePath& from, const WorkspaceRelativePath& to) {
  // Returns 0 or an errno. Both parent folders are opened one component at a time, and the rename
  // then uses only the last names, so no link further up the path is followed.
  auto from_dir = open_parent_directory(root, from.names());
  if (!from_dir) return from_dir.error();
  auto to_dir = open_parent_directory(root, to.names());
  if (!to_dir) return to_dir.error();
  // RENAME_NOREPLACE makes the kernel check for the destination and rename in one step, failing
  // with EEXIST. A separate existence check would leave a gap in which another process could
  // create the name.
  if (::syscall(SYS_renameat2, from_dir->get(), from.names().back().c_str(), to_dir->get(), to.names().back().c_str(),
                RENAME_NOREPLACE) != 0)
    return errno;
  return 0;
}

// Folds ASCII letters only; other characters must match by code point. "Readme" and "README" are
// equal, while "É" and "é" are not.
bool lower_equal(const std::string& a, const std::string& b) {
  auto lower = [](std::string_view s) {
    std::string out;
    std::string_view rest = s;
    while (!rest.empty()) {
      auto c = base::decode_utf8(rest);
      if (!c) {
        // A byte that does not decode is written as the replacement character and skipped alone,
        // so the loop moves on through malformed names.
        out += "\xEF\xBF\xBD";
        rest.remove_prefix(1);
        continue;
      }
      char32_t l = *c;
      if (l < 0x80) l = static_cast<char32_t>(std::tolower(static_cast<int>(l)));
      // Each code point is written as a decimal number and a comma, so neighbouring numbers cannot
      // run together: "ab" becomes "97,98,".
      out += std::to_string(static_cast<std::uint32_t>(l)) + ",";
    }
    return out;
  };
  return lower(a) == lower(b);
}

// A rename that differs from its source only in letter case, on a volume
// that ignores case: the name is moved aside first, then onto its new
// spelling.
MutationResult<void> rename_entry(const fs::path& root, const WorkspaceRelativePath& source,
                                  const WorkspaceRelativePath& destination) {
  // The plain rename is enough in the usual case. Only EEXIST leads on to the checks below, since
  // on a volume that ignores case the new spelling already finds the source itself.
  const int first = rename_exclusive(root, source, destination);
  if (first == 0) return {};
  if (first != EEXIST) return std::unexpected(from_errno(first));
  const auto exists = [&] { return std::unexpected(from_errno(EEXIST)); };
  // The detour is for a new spelling within one folder. An existing name in another folder is a
  // real conflict.
  if (parent_of(source) != parent_of(destination)) return exists();
  const std::string& a = source.names().back();
  const std::string& b = destination.names().back();
  if (a == b || !lower_equal(a, b)) return exists();
  struct stat sa {}, sb {};
  if (::lstat((root / source.wire_path()).c_str(), &sa) != 0 || ::lstat((root / destination.wire_path()).c_str(), &sb) != 0)
    return exists();
  // Both spellings must lead to the same inode on the same device; otherwise the destination is a
  // different entry and must not be touched.
  if (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino || S_ISLNK(sa.st_mode) || S_ISLNK(sb.st_mode)) return exists();
  {
    const fs::path parent = root / parent_of(source);
    DIR* dir = ::opendir(parent.c_str());
    if (!dir) return exists();
    bool taken = false;
    while (dirent* e = ::readdir(dir)) {
      // Two hard links named "a" and "A" on a volume that respects case also share an inode. The
      // listing tells them apart: there the exact destination name is present as an entry of its
      // own, while on a volume that ignores case only the old spelling is listed.
      if (b == e->d_name) taken = true;
    }
    ::closedir(dir);
    if (taken) return exists();
  }
  // Not a save's temporary name: should the rename stop half-way, the
  // message names this entry, and listings must show it.
  std::vector<std::string> aside = source.names();
  aside.back() = ".tavik-rename-" + base::new_id();
  const auto temp = WorkspaceRelativePath::from_names(std::move(aside));
  // Until this step succeeds nothing has changed, so a failure is reported as an ordinary refusal.
  if (int e = rename_exclusive(root, source, temp); e != 0) return std::unexpected(from_errno(e));
  const int onto = rename_exclusive(root, temp, destination);
  if (onto == 0) return {};
  // The entry now sits under the temporary name, so the old name is put back before reporting. If
  // that works, the client gets the error of the second rename; if not, the message has to say
  // where the entry is.
  const int back = rename_exclusive(root, temp, source);
  if (back == 0) return std::unexpected(from_errno(onto));
  return refuse(R::PartialFailure, "Rename could not complete (" + system_text(onto) + ") or restore its original name (" +
                                       system_text(back) + "); recover the entry at " + temp.wire_path());
}

// How deep inside a deleted folder the walk goes: it holds one descriptor
// per level, and a deeper tree is refused before anything is removed.
constexpr std::size_t kDeleteDepthLimit = 4096;

struct FolderEntry {
  std::string name;
  bool is_dir = false;
};

// The entries of the open folder `dirfd`; an errno on failure.
int list_entries(int dirfd, std::vector<FolderEntry>& out) {
  // fdopendir takes over the descriptor it is given and closedir closes it. Working on a copy
  // keeps `dirfd` open for the openat and unlinkat calls that follow the listing.
  const int copy = ::dup(dirfd);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int e = errno;
    ::close(copy);
    return e;
  }
  // The copy shares the reading position of `dirfd`, which an earlier
  // listing may have left at the end.
  ::rewinddir(dir);
  // The whole folder is read before the caller acts on any entry, so removing names cannot disturb
  // the reading. Names created afterwards are not in the list.
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not fill in the type, so it is looked up without following links. If
    // the lookup fails the entry counts as no folder, and the walk passes it to `leaf`.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(FolderEntry{std::string(name), is_dir});
  }
  ::closedir(dir);
  return 0;
}

// The mount a folder's handle lies on: its device, and the mount's own id
// where the kernel tells it (a bind mount of a folder of the same device
// differs only there).
struct MountPlace {
  std::uint64_t device = 0;
  std::uint64_t mount = 0;
  bool operator==(const MountPlace&) const = default;
};

std::optional<MountPlace> mount_place(int fd) {
  struct statx sx {};
  // The empty name with AT_EMPTY_PATH asks about the handle itself, not about a path that could be
  // swapped meanwhile. On failure errno is still that of statx, and walk_inside reads it right
  // after the call.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0) return std::nullopt;
  // The device numbers are packed into one value, major in the upper half: major 8 and minor 1
  // give 34359738369. Without a mount id from the kernel `mount` stays 0 on both sides, and the
  // comparison rests on the device alone.
  MountPlace out{(std::uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor, 0};
  if ((sx.stx_mask & STATX_MNT_ID) != 0) out.mount = sx.stx_mnt_id;
  return out;
}

// Walks everything inside the open folder `dirfd` depth first, through
// handles opened without following links, with no recursion and never into
// another file system: `leaf(fd, name)` for each entry that is no folder,
// `enter(name)` before going into a folder (true stops the walk, with
// ECANCELED), `left(fd, name)` for each folder once everything inside it is
// walked. Stops at the first errno either returns, with EXDEV at a folder
// on another mount (a delete would empty what is mounted there), or with
// ELOOP before entering a folder more than `kDeleteDepthLimit` levels down;
// the stop names the entry where it happened.
template <class Leaf, class Left, class Enter>
FolderWalkStop walk_inside(int dirfd, Leaf leaf, Left left, Enter enter) {
  // One open folder on the way down. `next` is the index after the entry being handled, so the
  // current entry is at next - 1, and 0 means none has been taken yet.
  struct Level {
    UniqueFd owned;  // none for `dirfd` itself
    int fd = -1;
    std::vector<FolderEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  // The entry each level is at: the path below `dirfd` where a walk stops.
  auto stop = [&levels](int error) {
    FolderWalkStop out{error, {}};
    for (const Level& level : levels) {
      // With the top level at "a" and the level below at "b", the path is "a/b". A level that has
      // taken no entry yet adds nothing.
      if (level.next == 0) break;
      if (!out.path.empty()) out.path += '/';
      out.path += level.entries[level.next - 1].name;
    }
    return out;
  };
  // The place of the starting folder is the reference; each folder is compared with it before the
  // walk lists it.
  const auto top = mount_place(dirfd);
  if (!top) return {errno, {}};
  levels.push_back(Level{UniqueFd(), dirfd, {}, 0});
  if (int e = list_entries(dirfd, levels.back().entries); e != 0) return {e, {}};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      // Popping closes the handle of the finished folder. `left` is then called with the parent's
      // handle and the folder's name there, which is what a removal needs. The starting folder has
      // no parent level, so the loop ends without calling `left` for it.
      levels.pop_back();
      if (levels.empty()) break;
      const Level& parent = levels.back();
      if (int e = left(parent.fd, parent.entries[parent.next - 1].name); e != 0) return stop(e);
      continue;
    }
    // `next` is advanced before the entry is handled, so stop() names this entry and the level
    // resumes after it.
    const FolderEntry& entry = level.entries[level.next++];
    if (!entry.is_dir) {
      if (int e = leaf(level.fd, entry.name); e != 0) return stop(e);
      continue;
    }
    // The starting folder is the first level, so a folder 4096 levels down is still entered, while
    // one at 4097 finds 4097 levels open and stops the walk.
    if (levels.size() > kDeleteDepthLimit) return stop(ELOOP);
    if (enter(entry.name)) return stop(ECANCELED);
    // O_NOFOLLOW with O_DIRECTORY makes the open fail if the name has been replaced by a link or a
    // file since the listing.
    UniqueFd sub(::openat(level.fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return stop(errno);
    const auto place = mount_place(sub.get());
    if (!place) return stop(errno);
    if (*place != *top) return stop(EXDEV);
    const int fd = sub.get();
    Level inner{std::move(sub), fd, {}, 0};
    // The entries are read before the level is pushed, so a failed listing stops with a path
    // ending at the folder that could not be read.
    if (int e = list_entries(fd, inner.entries); e != 0) return stop(e);
    levels.push_back(std::move(inner));  // `level` is not used past here
  }
  return {};
}

// False means go in: the answer of `enter` says whether to stop.
constexpr auto kGoInside = [](const std::string&) { return false; };

// Removes everything inside the open folder `dirfd`, depth first; links are
// removed as names.
int remove_contents(int dirfd) {
  // Other entries go with plain unlinkat and folders with AT_REMOVEDIR, the latter only after
  // everything listed inside is gone. A name added meanwhile makes the folder's removal fail with
  // ENOTEMPTY, which ends the walk with the rest still in place.
  return walk_inside(
             dirfd, [](int fd, const std::string& name) { return ::unlinkat(fd, name.c_str(), 0) == 0 ? 0 : errno; },
             [](int fd, const std::string& name) { return ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno; },
             kGoInside)
      .error;
}

// Where a delete of the open folder `dirfd` could not go: deeper than the
// walk goes, onto another file system, or an errno.
FolderWalkStop walk_before_delete(int dirfd) {
  const auto nothing = [](int, const std::string&) { return 0; };
  return walk_inside(dirfd, nothing, nothing, kGoInside);
}

MutationResult<WorkspaceEntry> entry_at(const fs::path& root, const WorkspaceRelativePath& path,
                                        proto::WorkspaceEntryKind kind, const struct stat* fallback) {
  struct stat st {};
  // After a move the entry is already at its new name, so a failed lstat must not turn the reply
  // into a refusal; the status taken before the move is reported instead. Without a fallback the
  // errno is returned.
  if (::lstat((root / path.wire_path()).c_str(), &st) != 0) {
    if (!fallback) return std::unexpected(from_errno(errno));
    st = *fallback;
  }
  WorkspaceEntry entry = workspace_entry(st, path.wire_path(), display_name(path.names().back()));
  entry.kind = kind;
  entry.mutation_revision = mutation_revision(st);
  return entry;
}

}  // namespace

int remove_folder_contents(int dirfd) {
  // The first pass only reads, so a limit it meets is reported while the tree is still whole. The
  // second pass lists the folders anew and repeats the same checks as it removes.
  if (int e = walk_before_delete(dirfd).error; e != 0) return e;
  return remove_contents(dirfd);
}

// Both entry callbacks do nothing, so the walk only reads and `stops_at` alone decides where it
// ends early.
FolderWalkStop survey_folder(int dirfd, const std::function<bool(const std::string& name)>& stops_at) {
  const auto nothing = [](int, const std::string&) { return 0; };
  return walk_inside(dirfd, nothing, nothing, stops_at);
}

// Hashes a fixed text of status fields. A 12-byte regular file might give
// "32768:100.5:none:12:false:2049:77:100:5", where 32768 is the file type. Listings and mutations
// have to build the same text, since resolve_mutation_source compares the digests for equality; a
// changed format turns revisions clients still hold into SourceChanged.
std::string mutation_revision(const struct stat& st) {
  auto time = [](const struct timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  // True only when no write bit is set for anyone: mode 0444 gives true, 0644 false. Other
  // permission changes show through the status change time at the end of the text.
  const bool read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  // Linux keeps no creation time in this record; the fixed text stands in.
  const std::string text = std::to_string(st.st_mode & S_IFMT) + ":" + time(st.st_mtim) + ":" + "none" + ":" +
                           std::to_string(st.st_size) + ":" + (read_only ? "true" : "false") + ":" +
                           std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                           std::to_string(st.st_ctim.tv_sec) + ":" + std::to_string(st.st_ctim.tv_nsec);
  return base::sha256_hex(text);
}

// A pipe or socket is reported as File but carries no size, since only regular files get one.
WorkspaceEntry workspace_entry(const struct stat& st, std::string wire, std::string name) {
  WorkspaceEntry entry;
  entry.path = std::move(wire);
  entry.name = std::move(name);
  if (S_ISDIR(st.st_mode)) {
    entry.kind = proto::WorkspaceEntryKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = proto::WorkspaceEntryKind::Symlink;
  } else {
    entry.kind = proto::WorkspaceEntryKind::File;
  }
  if (S_ISREG(st.st_mode)) entry.size = static_cast<std::uint64_t>(st.st_size);
  entry.modified_at = modified_at(st);
  // Tells whether the entry is something other than a regular file, so folders count as read-only
  // here. It does not look at permission bits, unlike the value inside mutation_revision.
  entry.read_only = !S_ISREG(st.st_mode);
  return entry;
}

// Checks both ends, then renames without replacing. Apart from a rename that could be neither
// finished nor undone, a refusal leaves the entry under its old name.
MutationResult<WorkspaceEntry> move_blocking(const fs::path& root, const proto::MoveWorkspaceEntryRequest& request,
                                             const CancelFlag& cancel) {
  if (!valid_operation_id(request.operation_id)) return refuse(R::InvalidPath, "Invalid operation identity");
  auto source = resolve_mutation_source(root, request.source_path, request.expected_source_revision, request.expected_kind);
  if (!source) return std::unexpected(std::move(source.error()));
  auto destination = canonical_path(request.destination_path, "Invalid destination spelling");
  if (!destination) return std::unexpected(std::move(destination.error()));
  if (in_git_controls(root, destination->names())) return refuse(R::Unsupported, std::string(kGitControls));
  const auto& s = source->path.names();
  const auto& d = destination->names();
  const bool same = s == d;
  // Compared name by name: moving folder "a/b" to "a/b/c" is refused, while "a/bc" is allowed
  // because "bc" differs from "b".
  const bool inside = source->directory && d.size() > s.size() && std::equal(s.begin(), s.end(), d.begin());
  if (same || inside) return refuse(R::InvalidDestination, "Cannot move an entry into itself");
  if (auto parent = resolve_workspace_directory(root, parent_of(*destination)); !parent)
    return std::unexpected(from_error(parent.error()));
  // Last look at the flag. Once the rename starts it runs to its end, so a cancelled move is one
  // that changed nothing.
  if (cancel.load(std::memory_order_acquire)) return refuse(R::Busy, "Move cancelled before execution");
  if (auto renamed = rename_entry(root, source->path, *destination); !renamed) return std::unexpected(renamed.error());
  return entry_at(root, *destination, request.expected_kind, &source->st);
}

// Creates an empty file or an empty folder. The parent folders must already exist.
MutationResult<WorkspaceEntry> create_blocking(const fs::path& root, const proto::CreateWorkspaceEntryRequest& request,
                                               const CancelFlag& cancel) {
  if (!valid_operation_id(request.operation_id)) return refuse(R::InvalidPath, "Invalid operation identity");
  if (request.kind == proto::WorkspaceEntryKind::Symlink) return refuse(R::Unsupported, "Links cannot be created");
  auto path = canonical_path(request.path, "Path must use canonical workspace-relative spelling");
  if (!path) return std::unexpected(std::move(path.error()));
  if (in_git_controls(root, path->names())) return refuse(R::Unsupported, std::string(kGitControls));
  if (auto parent = resolve_workspace_directory(root, parent_of(*path)); !parent)
    return std::unexpected(from_error(parent.error()));
  if (cancel.load(std::memory_order_acquire)) return refuse(R::Busy, "Create cancelled before execution");
  auto dir = open_parent_directory(root, path->names());
  auto created_failure = [](int code) {
    // For a creation ENOENT means that a folder on the way is missing, not a source, so it must
    // not go through from_errno, which would answer SourceMissing.
    if (code == ENOENT) return MutationRefusal{R::InvalidDestination, system_text(code)};
    return from_errno(code);
  };
  if (!dir) return std::unexpected(created_failure(dir.error()));
  const std::string& name = path->names().back();
  if (request.kind == proto::WorkspaceEntryKind::File) {
    // O_EXCL makes an existing name fail with EEXIST, even when it is a link, and so leaves its
    // content alone. The handle closes at the end of the block, since only the empty file is
    // wanted; the umask narrows the mode.
    UniqueFd fd(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(created_failure(errno));
  } else if (::mkdirat(dir->get(), name.c_str(), 0777) != 0) {
    return std::unexpected(created_failure(errno));
  }
  return entry_at(root, *path, request.kind, nullptr);
}

// Removes a file by its name, or a folder in two passes through an open handle.
MutationResult<void> delete_blocking(const fs::path& root, const proto::DeleteWorkspaceEntryRequest& request,
                                     const CancelFlag& cancel) {
  if (!valid_operation_id(request.operation_id)) return refuse(R::InvalidPath, "Invalid operation identity");
  auto source = resolve_mutation_source(root, request.path, request.expected_source_revision, request.expected_kind);
  if (!source) return std::unexpected(std::move(source.error()));
  // Asked even for an empty folder, since the content is not looked at before this point.
  if (source->directory && !request.recursive)
    return refuse(R::InvalidDestination, "Deleting a folder requires recursive confirmation");
  if (cancel.load(std::memory_order_acquire)) return refuse(R::Busy, "Delete cancelled before execution");
  auto dir = open_parent_directory(root, source->path.names());
  if (!dir) return std::unexpected(from_errno(dir.error()));
  const std::string& name = source->path.names().back();
  if (!source->directory) {
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return std::unexpected(from_errno(errno));
    return {};
  }
  // Both passes work through this handle, so they stay on the same folder even if its name is
  // changed meanwhile.
  UniqueFd folder(::openat(dir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::unexpected(from_errno(errno));
  // Measured before anything goes, so that a tree too deep is left whole.
  if (const auto stop = walk_before_delete(folder.get()); stop.error != 0) {
    if (stop.error == ELOOP)
      return refuse(R::Unsupported, "Folder is nested more than " + std::to_string(kDeleteDepthLimit) +
                                        " folders deep; nothing was deleted");
    if (stop.error == EXDEV)
      return refuse(R::Unsupported, "Another file system is mounted at " + source->path.wire_path() + "/" + stop.path +
                                        "; nothing was deleted");
    return std::unexpected(from_errno(stop.error));
  }
  int failure = remove_contents(folder.get());
  // The folder's own name goes last and only if everything inside went, as the kernel refuses to
  // remove a folder that is not empty.
  if (failure == 0 && ::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR) != 0) failure = errno;
  // Entries may already be gone by now, so the reason is PartialFailure whatever the errno was,
  // and the client is told to refresh.
  if (failure != 0)
    return refuse(R::PartialFailure, "Folder deletion did not complete; refresh to see remaining files: " + system_text(failure));
  return {};
}

namespace {

// Common end of the three operations. A refusal carries only the operation id, reason and message,
// while a success also carries the change for the checkout.
template <class Result>
WorkspaceMutationResult outcome(const std::string& checkout_id, const std::string& operation_id, Result result,
                        proto::WorkspaceFileChange change) {
  if (!result) return WorkspaceMutationResult{MutationRejected{operation_id, result.error().reason, result.error().message}};
  change.operation_id = operation_id;
  MutationApplied applied{operation_id, checkout_id, std::move(change), std::nullopt};
  // A delete has no value to take out of its result, so this line must not be compiled for it; its
  // reply names no entry.
  if constexpr (!std::is_void_v<typename Result::value_type>) applied.entry = std::move(*result);
  return WorkspaceMutationResult{std::move(applied)};
}

}  // namespace

WorkspaceMutationResult move_outcome(const std::string& checkout_id, const proto::MoveWorkspaceEntryRequest& request,
                             MutationResult<WorkspaceEntry> result) {
  // A rename is the one change that carries two paths, the new one first and then the old one.
  return outcome(checkout_id, request.operation_id, std::move(result),
                 {std::nullopt, proto::FileChangeKind::Renamed, request.destination_path, request.source_path});
}

WorkspaceMutationResult create_outcome(const std::string& checkout_id, const proto::CreateWorkspaceEntryRequest& request,
                               MutationResult<WorkspaceEntry> result) {
  return outcome(checkout_id, request.operation_id, std::move(result),
                 {std::nullopt, proto::FileChangeKind::Created, request.path, std::nullopt});
}

WorkspaceMutationResult delete_outcome(const std::string& checkout_id, const proto::DeleteWorkspaceEntryRequest& request,
                               MutationResult<void> result) {
  return outcome(checkout_id, request.operation_id, std::move(result),
                 {std::nullopt, proto::FileChangeKind::Removed, request.path, std::nullopt});
}

}  // namespace tavik::engine
