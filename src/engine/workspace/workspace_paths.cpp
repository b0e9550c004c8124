/*
 * Parses and checks workspace paths, resolves them on disk without passing through links, and
 * provides the small handle, stat and read helpers that file operations build on. Parsing looks at
 * text alone and turns it into a list of names. The resolvers then check each component with lstat
 * and compare the canonical result with the root, while open_parent_directory walks the names by
 * handle for callers about to change something. Git's own files are guarded twice: by the name
 * .git in the text, and by what a folder holds on disk.
 */
#include "engine/workspace/workspace_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/hash.hpp"
#include "base/id.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "store/workspace_files.hpp"

namespace tavik::engine {
namespace fs = std::filesystem;
namespace {

// Folds A to Z by hand, so the result does not depend on the locale. Bytes of non-ASCII characters
// must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The "/"-separated pieces of a relative path; empty pieces are dropped.
std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    // Without a further slash the rest becomes empty, which ends the loop. "a//b/" gives "a" and
    // "b". The pieces are views into the caller's text and must not outlive it.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// Whether `path` lies in or at `root`, component by component.
bool within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    // Comparing components instead of text keeps "/w/ab" from counting as inside "/w/a".
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

std::string system_text(int code) { return std::error_code(code, std::system_category()).message(); }

WorkspaceFilesError io_failure(int code) { return WorkspaceFilesError::failed(system_text(code)); }

// Only ENOENT means not found. Other codes, such as EACCES, stay failures with the system's text.
WorkspaceFilesError not_found_or_failure(int code) {
  if (code == ENOENT) return WorkspaceFilesError::not_found("file not found");
  return io_failure(code);
}

// Checks the text alone and never touches the disk. The first broken rule decides the error.
WorkspaceFilesResult<WorkspaceRelativePath> WorkspaceRelativePath::parse(std::string_view text, bool allow_empty) {
  using E = WorkspaceFilesError;
  if (text.empty()) {
    if (allow_empty) return WorkspaceRelativePath{};
    return std::unexpected(E::invalid("path must not be empty"));
  }
  if (text.size() > kMaxPathBytes) return std::unexpected(E::invalid("path is too long"));
  // The explicit length of 3 brings the NUL byte into the set; built from the literal alone, the
  // view would end before it.
  if (text.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
    return std::unexpected(E::invalid("path contains an invalid character"));
  if (text.front() == '/') return std::unexpected(E::invalid("path must be workspace-relative"));
  const auto names = pieces(text);
  {
    // The raw split sees "." and ".." wherever they stand.
    std::string_view rest = text;
    while (true) {
      const auto slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      if (segment == "." || segment == "..") return std::unexpected(E::invalid("path must not contain . or .."));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  WorkspaceRelativePath out;
  // The text is kept as it was sent while the names drop empty pieces: "a//b" keeps that text, but
  // its wire_path is "a/b". Callers that want one spelling compare the two.
  out.text_ = std::string(text);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!base::is_valid_utf8(names[i])) return std::unexpected(E::invalid("path must be UTF-8"));
    // Applies to every component and in any letter case, since on a volume that ignores case
    // ".GIT" opens the same folder.
    if (ascii_iequals(names[i], ".git")) return std::unexpected(E::invalid(".git paths are not accessible"));
    // Tested before the name is added, so exactly kMaxPathComponents names are accepted and the
    // next one is refused.
    if (i == kMaxPathComponents) return std::unexpected(E::invalid("path has too many components"));
    out.names_.emplace_back(names[i]);
  }
  return out;
}

// Runs none of parse's checks, so the names must come from a parsed path or be built by the
// caller. An empty list is allowed and gives the empty path.
WorkspaceRelativePath WorkspaceRelativePath::from_names(std::vector<std::string> names) {
  WorkspaceRelativePath out;
  out.names_ = std::move(names);
  out.text_ = out.wire_path();
  return out;
}

std::string WorkspaceRelativePath::wire_path() const {
  std::string out;
  for (const auto& name : names_) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

WorkspaceFilesResult<std::string> relative_wire_path(std::string_view relative) {
  auto wire = store::relative_wire_path(relative);
  if (!wire) {
    // Invalid stays Invalid, and each other kind from the store becomes Unsupported.
    const auto kind = wire.error().kind == store::WorkspaceFilesError::Kind::Invalid
                          ? WorkspaceFilesError::Kind::Invalid
                          : WorkspaceFilesError::Kind::Unsupported;
    return std::unexpected(WorkspaceFilesError{kind, std::move(wire.error().message)});
  }
  return std::move(*wire);
}

// The flag is true when the path was valid UTF-8 as given. When false, the text holds replacement
// characters and is fit for display, not for finding the file again.
WorkspaceFilesResult<ShownPath> shown_wire_path(std::string_view relative) {
  if (base::is_valid_utf8(relative)) return ShownPath{TAVIK_TRY(relative_wire_path(relative)), true};
  return ShownPath{TAVIK_TRY(relative_wire_path(base::decode_utf8_lossy(relative))), false};
}

// Decodes lossily, so it accepts bytes that parse would refuse. "a/.GIT/x" counts, "a/.github"
// does not.
bool has_git_component(std::string_view path) {
  for (auto piece : pieces(path)) {
    if (ascii_iequals(base::decode_utf8_lossy(piece), ".git")) return true;
  }
  return false;
}

namespace {

// A repository's git folder: its HEAD with its objects and refs, or (a
// linked worktree's own) with the common folder it names.
bool is_git_folder(const fs::path& folder) {
  struct stat st {};
  // A file marker may also be a link, but a folder marker must be a real folder, because lstat
  // does not look through links.
  auto has = [&](const char* name, bool folder_wanted) {
    if (::lstat((folder / name).c_str(), &st) != 0) return false;
    return folder_wanted ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
  };
  if (!has("HEAD", false)) return false;
  return has("commondir", false) || (has("objects", true) && has("refs", true));
}

}  // namespace

// Finds git's hooks and config even where no component is called .git. For root "/w" and names
// "bare", "hooks", "x", the walk reaches "hooks" with `folder` at "/w/bare", and the answer is
// true if that folder looks like a git folder. The root's own components are included, as the
// workspace may itself lie inside one.
bool in_git_controls(const fs::path& root, const std::vector<std::string>& names) {
  std::vector<std::string> all;
  for (const auto& part : root.relative_path())
    if (!part.empty()) all.push_back(part.string());
  all.insert(all.end(), names.begin(), names.end());
  fs::path folder = root.root_path().empty() ? fs::path("/") : root.root_path();
  // `folder` is the path before all[at]; it is extended only after that component has been judged.
  for (std::size_t at = 0; at < all.size(); folder /= all[at++]) {
    const std::size_t rest = all.size() - at;
    // Anything at or below "hooks" counts, but the config names count only as the last component.
    // The name test comes first, so the disk is read only for matching names.
    const bool controls = ascii_iequals(all[at], "hooks") ||
                          (rest == 1 && (ascii_iequals(all[at], "config") || ascii_iequals(all[at], "config.worktree")));
    if (controls && is_git_folder(folder)) return true;
  }
  return false;
}

// Must match what new_temporary_save_name builds. The names a rename uses for its detour start
// differently and are not recognised here.
bool is_temporary_save_name(std::string_view name) {
  return name.starts_with(".tavik-save-") && name.ends_with(".tmp");
}

std::string new_temporary_save_name() { return ".tavik-save-" + base::new_id() + ".tmp"; }

// Returns the link status of a regular file reached without passing through any link. Each
// component is checked in turn, so the error can say whether the path ends at a link or runs
// through one.
WorkspaceFilesResult<struct stat> resolve_regular_file(const fs::path& root, std::string_view relative) {
  using E = WorkspaceFilesError;
  const auto names = pieces(relative);
  fs::path buffer = root;
  struct stat st {};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    if (names[i] == "." || names[i] == "..") return std::unexpected(E::invalid("invalid file component"));
    buffer /= std::string(names[i]);
    if (::lstat(buffer.c_str(), &st) != 0) return std::unexpected(not_found_or_failure(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(E::unsupported(last ? "path is a symlink" : "path traverses a symlink"));
    if (!last && !S_ISDIR(st.st_mode)) return std::unexpected(E::unsupported("file parent is not a directory"));
    if (last && !S_ISREG(st.st_mode)) return std::unexpected(E::unsupported("path is not a regular file"));
  }
  std::error_code ec;
  const fs::path real = fs::canonical(buffer, ec);
  if (ec) return std::unexpected(io_failure(ec.value()));
  // `root` is compared as given, unlike in resolve_workspace_directory, so it has to be canonical
  // already; otherwise files inside it are reported as escaped.
  if (!within(root, real)) return std::unexpected(E::outside("file escaped workspace"));
  if (::lstat(real.c_str(), &st) != 0) return std::unexpected(io_failure(errno));
  return st;
}

// An empty `relative` resolves to the root itself. The result is the canonical path.
WorkspaceFilesResult<fs::path> resolve_workspace_directory(const fs::path& root, std::string_view relative) {
  using E = WorkspaceFilesError;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(io_failure(ec.value()));
  fs::path buffer = root;
  for (auto name : pieces(relative)) {
    if (name == "." || name == "..") return std::unexpected(E::invalid("invalid directory component"));
    buffer /= std::string(name);
    struct stat st {};
    // A missing folder is reported as a failure, not as not found, and mutations turn that into an
    // invalid destination.
    if (::lstat(buffer.c_str(), &st) != 0) return std::unexpected(io_failure(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(E::unsupported("symlink directories cannot be traversed"));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(E::unsupported("directory path is not a directory"));
  }
  const fs::path real = fs::canonical(buffer, ec);
  if (ec) return std::unexpected(io_failure(ec.value()));
  // The component checks and canonical() run at different moments, so the final place is compared
  // with the root once more. Both sides are canonical, so a root reached through a link still
  // matches.
  if (!within(real_root, real)) return std::unexpected(E::outside("directory escaped workspace"));
  return real;
}

// Mode and status change time are left out, so a chmod alone keeps the identity, whereas it
// changes mutation_revision.
bool same_file_identity(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<base::Timestamp> modified_at(const struct stat& st) {
  // The range is checked before the cast to 32 bits, so an odd value from a file system gives no
  // time instead of a wrong one.
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999'999'999) return std::nullopt;
  return base::Timestamp{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::string content_hash(std::string_view bytes) { return base::sha256_hex(bytes); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor that is being kept.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so its destructor closes nothing and each descriptor has one
    // owner.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// For names "a", "b", "c" it opens the root, then "a", then "b", and returns the handle of "b";
// "c" is only checked and left to the caller. O_NOFOLLOW guards just the last component of a path,
// which is why each folder is opened on its own.
std::expected<UniqueFd, int> open_parent_directory(const fs::path& root, const std::vector<std::string>& names) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd dir(::open(root.c_str(), kFlags));
  if (!dir) return std::unexpected(errno);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string& name = names[i];
    // A slash inside a name would let openat cross several folders at once and follow links in
    // between.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::unexpected(EINVAL);
    UniqueFd next(::openat(dir.get(), name.c_str(), kFlags));
    if (!next) return std::unexpected(errno);
    // Assigning closes the previous folder, so at most two handles are open however deep the path
    // is.
    dir = std::move(next);
  }
  if (!names.empty()) {
    const std::string& last = names.back();
    if (last.empty() || last == "." || last == ".." || last.find('/') != std::string::npos) return std::unexpected(EINVAL);
  }
  return dir;
}

std::expected<std::string, int> read_all(int fd, std::size_t cap) {
  std::string out;
  char buffer[64 * 1024];
  while (out.size() < cap) {
    // With a cap of 100000 the reads ask for at most 65536 and then 34464 bytes. A result of
    // exactly `cap` bytes does not tell whether the file goes on.
    const std::size_t want = std::min(sizeof buffer, cap - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void sync_directory(int dirfd) {
  // Repeats only after an interruption. Any other error ends the loop unreported, so callers
  // cannot learn whether the sync succeeded.
  while (::fsync(dirfd) != 0 && errno == EINTR) {
  }
}

bool is_protected_root(const fs::path& root) {
  std::error_code ec;
  const fs::path real = fs::canonical(root, ec);
  // A root that cannot be resolved is judged by its text as given.
  const fs::path& judged = ec ? root : real;
  // "/" has no part after the root, so it is protected whatever HOME says.
  if (!judged.has_relative_path()) return true;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  const fs::path real_home = fs::canonical(home, ec);
  // Only the home folder itself matches; folders inside it are not protected. If HOME cannot be
  // resolved the answer is false.
  return !ec && real_home == judged;
}

}  // namespace tavik::engine
