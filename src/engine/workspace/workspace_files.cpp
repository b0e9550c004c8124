/*
 * Reads workspace files for an editor and saves them back by compare-and-swap, and hands out the
 * gates and locks that keep writers apart. A read looks the file up, opens it through real
 * folders, reads it and looks it up again, then sorts the bytes by encoding and line ending. Its
 * hash covers the raw bytes, and a save must present that hash to replace the file. A save takes a
 * snapshot, fills and flushes a temporary file, takes a second snapshot and only then renames. The
 * blocking functions take no lock themselves, so the caller holds the gate and the file lock
 * around them.
 */
#include "engine/workspace/workspace_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "engine/workspace/workspace_search.hpp"
#include "engine/workspace/checkout_watch.hpp"

namespace tavik::engine {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tavik_engine::workspace_files";

// A weak table's live entry for `key`, or a new one stored in its place.
std::shared_ptr<async::RwGate> live_gate(std::unordered_map<std::string, std::weak_ptr<async::RwGate>>& table,
                                         const std::string& key) {
  // The caller holds the mutex of `table`: two callers finding the entry expired at once would
  // otherwise each make a gate and not exclude each other. The table keeps only a weak pointer, so
  // the gate lasts as long as the callers keep what is returned.
  auto& slot = table[key];
  if (auto gate = slot.lock()) return gate;
  auto gate = async::RwGate::create();
  slot = gate;
  return gate;
}

// --- reading -----------------------------------------------------------------

struct Lines {
  // A CR LF pair counts once, in `crlf`, and in neither of the lone counts: "a\r\nb\rc\n" gives 1,
  // 1 and 1.
  std::size_t crlf = 0, lone_cr = 0, lone_lf = 0;
};

Lines count_lines(std::string_view text) {
  Lines n;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++n.crlf;
        ++i;
      } else {
        ++n.lone_cr;
      }
    } else if (text[i] == '\n') {
      ++n.lone_lf;
    }
  }
  return n;
}

// Drops a CR only when an LF follows it, so a lone CR would stay. `classify` calls it just for
// text whose line breaks are all CR LF, which makes the change reversible when the file is saved.
std::string lf_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The UTF-8 byte order mark. It is left out of the text an editor gets and remembered as
// `Utf8Bom`; `encode_write_text` puts it back.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Describes a file from its status alone. Text, hash and line ending stay unset, and the encoding
// is `Unsupported` because no bytes were looked at.
WorkspaceFileText non_editable_file(std::string wire, const struct stat& st, WorkspaceReadOnlyReason reason) {
  WorkspaceFileText out;
  out.path = std::move(wire);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified_at = modified_at(st);
  out.encoding = WorkspaceFileEncoding::Unsupported;
  out.read_only_reason = reason;
  return out;
}

// Fills in encoding, line ending, text and read-only reason from the raw bytes; path, hash, size
// and time are the caller's. Binary and badly encoded files get no text, while files that are too
// large or have mixed line endings keep theirs and are only marked read-only.
void classify(std::string_view bytes, WorkspaceFileText& out) {
  // Tested before the encoding because NUL is itself valid UTF-8. Latin text in UTF-16 therefore
  // counts as binary, since every other byte of it is zero.
  if (bytes.find('\0') != std::string_view::npos) {
    out.encoding = WorkspaceFileEncoding::Binary;
    out.read_only_reason = WorkspaceReadOnlyReason::Binary;
    return;
  }
  std::string_view body = bytes;
  const bool bom = body.starts_with(kBom);
  if (bom) body.remove_prefix(kBom.size());
  if (!base::is_valid_utf8(body)) {
    out.encoding = WorkspaceFileEncoding::Unsupported;
    out.read_only_reason = WorkspaceReadOnlyReason::UnsupportedEncoding;
    return;
  }
  out.encoding = bom ? WorkspaceFileEncoding::Utf8Bom : WorkspaceFileEncoding::Utf8;
  const Lines n = count_lines(body);
  // Only a file with CR LF throughout is shown with plain LF, because a save can restore that
  // exactly. With a single lone CR or LF the original places could not be told afterwards, so the
  // text is kept byte for byte and called mixed.
  if (n.crlf > 0 && n.lone_cr == 0 && n.lone_lf == 0) {
    out.line_ending = WorkspaceLineEnding::Crlf;
    out.text = lf_only(body);
  } else {
    if (n.crlf > 0 || n.lone_cr > 0) {
      out.line_ending = WorkspaceLineEnding::Mixed;
    } else if (n.lone_lf > 0) {
      out.line_ending = WorkspaceLineEnding::Lf;
    } else {
      out.line_ending = WorkspaceLineEnding::None;
    }
    out.text = std::string(body);
  }
  // Size is judged on the raw bytes, mark and CRs included, and wins over mixed line endings. A 2
  // MiB text is thus shown in full but read-only.
  if (bytes.size() > kEditableLimit) {
    out.read_only_reason = WorkspaceReadOnlyReason::TooLarge;
  } else if (out.line_ending == WorkspaceLineEnding::Mixed) {
    out.read_only_reason = WorkspaceReadOnlyReason::MixedLineEndings;
  }
}

// The open file below `root`, reached through real folders and refusing a
// final link, checked to be the file `expected` describes.
struct OpenedFile {
  // `st` comes from the open handle, not from the path, so it describes the file that will really
  // be read.
  UniqueFd fd;
  struct stat st {};
};

WorkspaceFilesResult<OpenedFile> open_checked(const fs::path& root, const WorkspaceRelativePath& path,
                                              const struct stat& expected, std::string_view changed) {
  auto dir = open_parent_directory(root, path.names());
  if (!dir) return std::unexpected(not_found_or_failure(dir.error()));
  OpenedFile file;
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the file's place since
  // the lookup. O_NOFOLLOW makes a link in the last place fail instead of being followed.
  file.fd = UniqueFd(::openat(dir->get(), path.names().back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.fd) return std::unexpected(not_found_or_failure(errno));
  if (::fstat(file.fd.get(), &file.st) != 0) return std::unexpected(io_failure(errno));
  // The lookup and the open are separate steps, and another file may have got the name between
  // them. `changed` is the caller's wording for that case.
  if (!same_file_identity(expected, file.st)) return std::unexpected(WorkspaceFilesError::failed(std::string(changed)));
  return file;
}

// Bytes and status of one version of the file: looked up before and after
// the read with the same identity and the size of what was read.
struct StableBytes {
  // The status is that of the lookup after the read.
  struct stat st {};
  std::string bytes;
};

// One attempt at a consistent read. An empty optional means the file changed meanwhile and the
// caller may try again; an error is final.
WorkspaceFilesResult<std::optional<StableBytes>> read_once(const fs::path& root, const WorkspaceRelativePath& path,
                                                           std::size_t cap) {
  auto before = resolve_regular_file(root, path.text());
  if (!before) return std::unexpected(std::move(before.error()));
  auto file = open_checked(root, path, *before, "file changed while it was being read; retry");
  if (!file) {
    // This outcome is recognised by its message, so the text here and the one handed to
    // `open_checked` above must stay identical, or a changed file would end the read instead of
    // being retried.
    if (file.error().kind == WorkspaceFilesError::Kind::Failed &&
        file.error().message == "file changed while it was being read; retry")
      return std::optional<StableBytes>();
    return std::unexpected(std::move(file.error()));
  }
  auto bytes = read_all(file->fd.get(), cap);
  if (!bytes) return std::unexpected(io_failure(bytes.error()));
  auto after = resolve_regular_file(root, path.text());
  if (!after) return std::unexpected(std::move(after.error()));
  // The length is compared as well as the identity: if 100 bytes were read and the file now has
  // 120, the bytes are not one whole version of it.
  if (!same_file_identity(*before, *after) || bytes->size() != static_cast<std::size_t>(after->st_size))
    return std::optional<StableBytes>();
  return std::optional<StableBytes>(StableBytes{*after, std::move(*bytes)});
}

}  // namespace

// --- the service ---------------------------------------------------------------

namespace {

// The engine's own data folders as searches compare them: canonical where
// they exist.
std::vector<std::filesystem::path> canonical_folders(std::vector<std::filesystem::path> folders) {
  // A folder that cannot be resolved stays in the list as it was given rather than being dropped.
  for (auto& folder : folders) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(folder, ec);
    if (!ec) folder = std::move(real);
  }
  return folders;
}

}  // namespace

WorkspaceFiles::WorkspaceFiles(std::shared_ptr<Repos> repos, std::shared_ptr<WorkspaceHost> workspace,
                               std::string device_id, std::vector<std::filesystem::path> data_folders,
                               std::filesystem::path save_notes)
    : repos_(std::move(repos)),
      workspace_(std::move(workspace)),
      device_id_(std::move(device_id)),
      search_(WorkspaceSearch::create(WorkspaceSearch::session_home(), {},
                                      canonical_folders(std::move(data_folders)))),
      save_notes_(std::move(save_notes)) {}

void WorkspaceFiles::shutdown() { checkout_watches_->shutdown(); }

std::optional<std::filesystem::path> WorkspaceFiles::space_root(const proto::Space& space) const {
  if (space.device_id != device_id_) return std::nullopt;
  return std::filesystem::path(space.path);
}

std::shared_ptr<async::RwGate> WorkspaceFiles::mutation_gate(const std::string& checkout_id) {
  std::lock_guard lock(gates_mutex_);
  // Swept at each call, under the same lock as the lookup, so the table holds little more than the
  // checkouts with a gate in use.
  std::erase_if(gates_, [](const auto& entry) { return entry.second.expired(); });
  return live_gate(gates_, checkout_id);
}

std::shared_ptr<async::RwGate> WorkspaceFiles::file_lock(const std::string& checkout_id, const std::string& file_key) {
  std::lock_guard lock(locks_mutex_);
  // Swept now and then so a long session does not keep a key per file ever
  // written.
  if (locks_.size() > 256) std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  // The NUL between the parts keeps different pairs apart: without it, "a" with "bc" and "ab" with
  // "c" would share one lock.
  return live_gate(locks_, checkout_id + '\0' + file_key);
}

void WorkspaceFiles::publish_mutation(const std::filesystem::path& root, const WorkspaceMutationResult& outcome) {
  // Watchers hear of an applied change as it is, and of a partial failure as a resync without
  // changes. Other rejections are not published.
  if (const auto* applied = std::get_if<MutationApplied>(&outcome.value)) {
    checkout_watches_->publish(root, false, {applied->change});
  } else if (const auto* rejected = std::get_if<MutationRejected>(&outcome.value);
             rejected->reason == WorkspaceMutationRejection::PartialFailure) {
    checkout_watches_->publish(root, true, {});
  }
}

// --- reading -------------------------------------------------------------------

WorkspaceFilesResult<WorkspaceFileText> read_file_blocking(const fs::path& root, const WorkspaceRelativePath& path,
                                                              const CancelFlag& cancel) {
  const std::string wire = path.wire_path();
  const fs::path full = root / path.text();
  auto first = resolve_regular_file(root, path.text());
  if (!first) {
    // The refusals are told apart by message, so these strings must match those of
    // `resolve_regular_file`. Links and special files become a read-only reply; any other refusal
    // is returned as an error.
    const auto& message = first.error().message;
    const bool link = message == "path is a symlink";
    if (link || message == "path is not a regular file") {
      struct stat st {};
      // lstat does not follow the link, so the size and time shown are the link's own and its
      // target is not touched.
      if (::lstat(full.c_str(), &st) != 0) return std::unexpected(io_failure(errno));
      return non_editable_file(wire, st, link ? WorkspaceReadOnlyReason::Symlink : WorkspaceReadOnlyReason::NotRegularFile);
    }
    return std::unexpected(std::move(first.error()));
  }
  // Past 8 MiB the file is not even opened: the reply has size and time but neither text nor hash.
  if (static_cast<std::uint64_t>(first->st_size) > kReadLimit) {
    WorkspaceFileText out = non_editable_file(wire, *first, WorkspaceReadOnlyReason::TooLarge);
    out.truncated = true;
    return out;
  }
  // A file that changes during the read gets one second try. One that keeps changing, such as a
  // busy log, then ends in the retry message instead of holding the worker. The cancel flag is
  // looked at before each try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (cancel.load(std::memory_order_acquire)) return std::unexpected(WorkspaceFilesError::failed("file read cancelled"));
    auto read = read_once(root, path, kReadLimit + 1);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) continue;
    WorkspaceFileText out;
    out.path = wire;
    // Hash and size are taken from the bytes on disk, with byte order mark and CRs, not from the
    // text in the reply. `write_file_blocking` hashes the same raw form, so the two can be
    // compared.
    out.content_hash = content_hash((*read)->bytes);
    out.modified_at = modified_at((*read)->st);
    out.size = (*read)->bytes.size();
    classify((*read)->bytes, out);
    return out;
  }
  return std::unexpected(WorkspaceFilesError::failed("file changed while it was being read; retry"));
}

// Works in three steps: the spelling is checked, links are resolved, and the resolved path is
// placed either below the workspace or below "/". The result is the root and relative path that
// `read_file_blocking` expects.
WorkspaceFilesResult<AbsoluteRead> resolve_absolute_read(const fs::path& workspace_root, std::string_view absolute) {
  using E = WorkspaceFilesError;
  const auto refused = [] { return std::unexpected(E::invalid("path must be workspace-relative")); };
  // The length test refuses both the empty path and "/" alone.
  if (absolute.size() <= 1 || absolute.size() > 16'384 || absolute.starts_with("//") || absolute.ends_with('/') ||
      absolute.find_first_of("?\\") != std::string_view::npos)
    return refused();
  {
    std::string_view rest = absolute;
    while (!rest.empty()) {
      auto c = base::decode_utf8(rest);
      if (!c) break;  // invalid bytes are judged by the component rules
      if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return refused();
    }
    // Dot segments must be refused here, on the path as written, because canonicalising would
    // silently fold "/a/../b" into "/b".
    for (std::string_view r = absolute.substr(1);;) {
      const auto slash = r.find('/');
      const auto seg = r.substr(0, slash);
      if (seg == "." || seg == "..") return refused();
      if (slash == std::string_view::npos) break;
      r.remove_prefix(slash + 1);
    }
  }
  std::error_code ec;
  // Needs the file to exist. The checks further down see the resolved names, so a link that leads
  // into a ".git" folder is refused as well.
  const fs::path canonical = fs::canonical(fs::path(absolute), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::unexpected(E::not_found("file not found"));
    return std::unexpected(io_failure(ec.value()));
  }
  // The root is resolved too, or a workspace reached by a link would never match: with /w linking
  // to /data/w, the file /data/w/a.txt must come out as "a.txt". If that fails, the root is
  // compared as given.
  fs::path root = fs::canonical(workspace_root, ec);
  if (ec) root = workspace_root;
  AbsoluteRead out;
  out.canonical = canonical.string();
  fs::path remainder;
  const auto rel = canonical.lexically_relative(root);
  // With the root /w, /w/src/a.c gives "src/a.c" and lies inside. /x/b gives "../x/b" and is
  // placed as "x/b" below "/". The root folder itself gives "." and takes the second way too.
  if (!rel.empty() && *rel.begin() != ".." && rel != ".") {
    out.in_workspace = true;
    out.root = workspace_root;
    remainder = rel;
  } else {
    out.root = "/";
    remainder = canonical.relative_path();
  }
  // The remainder's names pass the same rules as a request's path.
  std::vector<std::string> names;
  for (const auto& part : remainder) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == ".." || name == "/") return refused();
    if (!base::is_valid_utf8(name)) return std::unexpected(E::invalid("path must be UTF-8"));
    if (has_git_component(name)) return std::unexpected(E::invalid(".git paths are not accessible"));
    // Tested before the name is added, so a path of exactly `kMaxPathComponents` names still
    // passes.
    if (names.size() == kMaxPathComponents) return std::unexpected(E::invalid("path has too many components"));
    names.push_back(name);
  }
  // Reached when a link leads to "/" itself, which leaves no names.
  if (names.empty()) return std::unexpected(E::invalid("path must not be empty"));
  out.relative = WorkspaceRelativePath::from_names(std::move(names));
  return out;
}

WorkspaceFilesResult<WorkspaceFileText> read_absolute_file_blocking(const std::string& checkout_id,
                                                                       const AbsoluteRead& where,
                                                                       const CancelFlag& cancel) {
  auto read = read_file_blocking(where.root, where.relative, cancel);
  if (!read) return read;
  if (where.in_workspace) {
    read->checkout_id = checkout_id;
  } else {
    read->checkout_id.clear();
    read->path = where.canonical;
    // A reason found by the read is kept, so a binary file outside the workspace is still reported
    // as binary.
    if (!read->read_only_reason) read->read_only_reason = WorkspaceReadOnlyReason::OutsideWorkspace;
  }
  return read;
}

WorkspaceFilesResult<WorkspaceFileText> read_absolute_file_blocking(const std::string& checkout_id,
                                                                       const fs::path& root, std::string_view absolute,
                                                                       const CancelFlag& cancel) {
  auto where = resolve_absolute_read(root, absolute);
  if (!where) return std::unexpected(std::move(where.error()));
  return read_absolute_file_blocking(checkout_id, *where, cancel);
}

// --- writing -------------------------------------------------------------------

WorkspaceFilesResult<std::string> encode_write_text(const proto::WriteWorkspaceFileRequest& request) {
  using E = WorkspaceFilesError;
  if (request.text.find('\0') != std::string::npos) return std::unexpected(E::invalid("write text must not contain NUL bytes"));
  // With CR LF chosen, a CR already in the text would end up doubled, as "\r\r\n".
  if (request.text.find('\r') != std::string::npos)
    return std::unexpected(E::invalid("write text must use normalized LF line endings"));
  if (request.expected_content_hash.empty()) return std::unexpected(E::invalid("expectedContentHash must not be empty"));
  std::string out;
  if (request.encoding == proto::WorkspaceWritableEncoding::Utf8Bom) out += kBom;
  if (request.line_ending == proto::WorkspaceWritableLineEnding::Crlf) {
    for (char c : request.text) {
      if (c == '\n') out += '\r';
      out += c;
    }
  } else {
    out += request.text;
  }
  // Measured after the mark and CRs are added: a text of 1,048,576 bytes with one line break fits
  // with LF but is one byte over with CR LF.
  if (out.size() > kEditableLimit)
    return std::unexpected(E::unsupported("write exceeds the " + std::to_string(kEditableLimit) + "-byte editable limit"));
  return out;
}

namespace {

struct EditableSnapshot {
  struct stat st {};
  std::string bytes;
};

// Status and content of the target as a save needs them, held to the 1 MiB limit. Unlike
// `read_once` it does not ask for another try: a file that changes in between is a `Failed` error,
// which `conflict_for` passes on as an error.
WorkspaceFilesResult<EditableSnapshot> editable_snapshot(const fs::path& root, const WorkspaceRelativePath& path) {
  auto first = resolve_regular_file(root, path.text());
  if (!first) return std::unexpected(std::move(first.error()));
  if (static_cast<std::uint64_t>(first->st_size) > kEditableLimit)
    return std::unexpected(WorkspaceFilesError::unsupported("file exceeds the editable limit"));
  constexpr std::string_view kChanged = "file changed while preparing write; retry";
  auto file = open_checked(root, path, *first, kChanged);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = read_all(file->fd.get(), kEditableLimit + 1);
  if (!bytes) return std::unexpected(io_failure(bytes.error()));
  auto second = resolve_regular_file(root, path.text());
  if (!second) return std::unexpected(std::move(second.error()));
  if (!same_file_identity(*first, *second) || static_cast<std::size_t>(second->st_size) != bytes->size())
    return std::unexpected(WorkspaceFilesError::failed(std::string(kChanged)));
  return EditableSnapshot{*second, std::move(*bytes)};
}

// Judges the file on disk, not the new content, by the rules `classify` uses: what it would show
// as binary, badly encoded or mixed may not be overwritten. Files with only LF, only CR LF or no
// line break pass.
WorkspaceFilesResult<void> check_writable_text(std::string_view bytes) {
  using E = WorkspaceFilesError;
  if (bytes.find('\0') != std::string_view::npos) return std::unexpected(E::unsupported("binary files are not writable"));
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  if (!base::is_valid_utf8(bytes)) return std::unexpected(E::unsupported("unsupported text encoding is not writable"));
  const Lines n = count_lines(bytes);
  if ((n.crlf > 0 && (n.lone_cr > 0 || n.lone_lf > 0)) || (n.crlf == 0 && n.lone_cr > 0))
    return std::unexpected(E::unsupported("mixed line endings are not writable"));
  return {};
}

// A snapshot failure that means the file moved on, as a conflict.
WorkspaceFilesResult<WorkspaceWriteResult> conflict_for(WorkspaceFilesError error) {
  using K = WorkspaceFilesError::Kind;
  // These conflicts carry no hash or time, since no snapshot was obtained.
  auto conflict = [](WorkspaceWriteConflict reason) {
    return WorkspaceWriteResult{WriteConflict{reason, std::nullopt, std::nullopt}};
  };
  if (error.kind == K::NotFound) return conflict(WorkspaceWriteConflict::Deleted);
  // `Unsupported` covers several cases that only the message separates, so "symlink" and "editable
  // limit" must stay in those messages. A file that outgrew the limit counts as changed.
  if (error.kind == K::Unsupported) {
    if (error.message.find("symlink") != std::string::npos) return conflict(WorkspaceWriteConflict::Replaced);
    if (error.message.find("editable limit") != std::string::npos) return conflict(WorkspaceWriteConflict::Changed);
    return conflict(WorkspaceWriteConflict::NotRegularFile);
  }
  return std::unexpected(std::move(error));
}

WorkspaceWriteResult changed(const EditableSnapshot& snapshot, std::string hash) {
  return WorkspaceWriteResult{WriteConflict{WorkspaceWriteConflict::Changed, std::move(hash), modified_at(snapshot.st)}};
}

// write may take fewer bytes than offered, so the rest is offered again until none is left; an
// interrupted call is repeated.
WorkspaceFilesResult<void> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_failure(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The file a save writes before it replaces the target, in the target's
// folder. Made without a name where the file system allows it: a save cut
// short by a crash then leaves nothing in the person's checkout for git to
// show, and the name it takes just before the rename over the target lives
// for two system calls only. Elsewhere it is named from the start. While it
// has a name, a note in the engine's own data says where, so that the next
// start removes what a crash left. Removed unless placed.
class SaveFile {
 public:
  static WorkspaceFilesResult<SaveFile> create(int dirfd, const fs::path& notes) {
    SaveFile file(dirfd, notes);
    file.fd_ = UniqueFd(::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file.fd_) return file;
    // These errors are taken to mean that the folder cannot hold a nameless file, and lead to the
    // named one. Others, such as a full disk or missing permission, end the save.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(io_failure(errno));
    std::string name = new_temporary_save_name();
    // Noted before the file exists: a crash between the two leaves a note without a file, which is
    // harmless, and not a file that nobody knows of.
    file.note(name);
    file.fd_ = UniqueFd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.fd_) return std::unexpected(io_failure(errno));
    // Set only once the open has succeeded. Had O_EXCL failed on a name already there, the
    // destructor would otherwise delete a file this save did not make.
    file.name_ = std::move(name);
    return file;
  }
  // Name and note are emptied in the source, so its destructor removes nothing when `create` hands
  // the object over.
  SaveFile(SaveFile&& other) noexcept
      : dirfd_(other.dirfd_),
        notes_(other.notes_),
        fd_(std::move(other.fd_)),
        name_(std::exchange(other.name_, {})),
        note_(std::exchange(other.note_, {})) {}
  SaveFile& operator=(SaveFile&&) = delete;
  ~SaveFile() {
    // The file goes before its note, so a crash in between can still be cleaned up at the next
    // start.
    if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
    forget_note();
  }

  int fd() const { return fd_.get(); }

  // Renames the file over `target` in the folder, naming it first when it
  // has no name yet, and closes it.
  WorkspaceFilesResult<void> place(const std::string& target) {
    if (name_.empty()) {
      std::string name = new_temporary_save_name();
      note(name);
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      // linkat gives the open file a name and fails if that name exists. It cannot replace the
      // target, hence the rename below. The second form does without /proc but may need a
      // privilege.
      if (::linkat(AT_FDCWD, self.c_str(), dirfd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
          ::linkat(fd_.get(), "", dirfd_, name.c_str(), AT_EMPTY_PATH) != 0)
        return std::unexpected(io_failure(errno));
      name_ = std::move(name);
    }
    if (::renameat(dirfd_, name_.c_str(), dirfd_, target.c_str()) != 0) return std::unexpected(io_failure(errno));
    // Cleared only after the rename: if that fails, the destructor still removes the temporary
    // file and its note.
    name_.clear();
    forget_note();
    fd_ = UniqueFd();
    return {};
  }

 private:
  SaveFile(int dirfd, const fs::path& notes) : dirfd_(dirfd), notes_(&notes) {}

  // Notes where `name` is about to appear: the folder's path, in a file of
  // the name's own. Not flushed: what it guards against is the engine's
  // crash, which leaves written pages to the system. Best effort: a save
  // is not refused for want of its note.
  void note(const std::string& name) {
    if (notes_->empty() || !base::create_private_dirs(*notes_)) return;
    char folder[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(dirfd_);
    const ssize_t length = ::readlink(self.c_str(), folder, sizeof folder);
    // readlink cuts a long path without saying so. A full buffer may hold only part of the path,
    // which could name another folder, so no note is written.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof folder) return;
    const fs::path path = *notes_ / name;
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return;
    // Remembered before the content is written, so a note that was only partly written is removed
    // as well.
    note_ = path;
    (void)write_fully(out.get(), std::string_view(folder, static_cast<std::size_t>(length)));
  }
  void forget_note() {
    if (!note_.empty()) ::unlink(note_.c_str());
    note_.clear();
  }

  // Borrowed, as is the path behind `notes_`: both must outlive this object. `write_file_blocking`
  // declares the folder's handle first, so it is closed last.
  int dirfd_;
  const fs::path* notes_;
  UniqueFd fd_;
  std::string name_;  // empty while it has none, and once placed
  fs::path note_;     // the note of name_, while there is one
};

}  // namespace

// The prefixes keep the two kinds of key from ever being equal. A link or folder has no regular
// file to identify and gets the path form too.
std::string file_lock_key(const fs::path& root, const WorkspaceRelativePath& path) {
  auto st = resolve_regular_file(root, path.text());
  if (st) return "inode:" + std::to_string(st->st_dev) + ":" + std::to_string(st->st_ino);
  return "path:" + path.wire_path();
}

WorkspaceFilesResult<WorkspaceWriteResult> write_file_blocking(const fs::path& root, const WorkspaceRelativePath& path,
                                                       const std::string& expected_hash, const std::string& bytes,
                                                       const CancelFlag& cancel, const fs::path& save_notes) {
  using E = WorkspaceFilesError;
  if (in_git_controls(root, path.names())) return std::unexpected(E::unsupported(std::string(kGitControls)));
  auto a = editable_snapshot(root, path);
  if (!a) return conflict_for(std::move(a.error()));
  // A file of an unwritable kind is an error here, not a conflict, even when its content has also
  // changed.
  TAVIK_TRY(check_writable_text(a->bytes));
  if (std::string hash = content_hash(a->bytes); hash != expected_hash) return changed(*a, std::move(hash));
  if (cancel.load(std::memory_order_acquire)) return std::unexpected(E::failed("file write cancelled"));
  if (path.names().empty()) return std::unexpected(E::failed("file has no parent directory"));

  // Everything from here on is relative to the folder's own handle, reached
  // without following a link: a link swapped in on the way cannot redirect
  // the temporary file or the rename outside the root.
  auto dir = open_parent_directory(root, path.names());
  if (!dir) return std::unexpected(not_found_or_failure(dir.error()));
  const std::string& name = path.names().back();
  auto out = TAVIK_TRY(SaveFile::create(dir->get(), save_notes));
  // The file was created 0600, and the rename would otherwise leave the target with that mode.
  // fchmod is not subject to the umask.
  if (::fchmod(out.fd(), a->st.st_mode & 07777) != 0) return std::unexpected(io_failure(errno));
  TAVIK_TRY(write_fully(out.fd(), bytes));
  // Flushed before the rename, so that after a power loss the name does not lead to content that
  // never reached the disk.
  if (::fsync(out.fd()) != 0) return std::unexpected(io_failure(errno));
  // The last look at the flag: from here on the save runs to its end.
  if (cancel.load(std::memory_order_acquire)) return std::unexpected(E::failed("file write cancelled"));

  // Writing and flushing take time in which another program may have saved the file, so the
  // comparison is repeated just before the rename.
  auto b = editable_snapshot(root, path);
  if (!b) return conflict_for(std::move(b.error()));
  TAVIK_TRY(check_writable_text(b->bytes));
  // The identity counts even when the content is equal: a file swapped for another with the same
  // bytes is also a conflict, and the hash reported may then equal the expected one.
  if (std::string hash = content_hash(b->bytes); hash != expected_hash || !same_file_identity(a->st, b->st))
    return changed(*b, std::move(hash));

  // The target must still be the file snapshot B saw inside this folder.
  struct stat here {};
  if (::fstatat(dir->get(), name.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0) return conflict_for(not_found_or_failure(errno));
  if (!same_file_identity(here, b->st)) return changed(*b, content_hash(b->bytes));
  TAVIK_TRY(out.place(name));
  // Flushes the folder, because the rename is a change to the folder and not to the file.
  sync_directory(dir->get());

  // The new file is already in place here. An error from this point on does not mean that the old
  // content is still there.
  auto written = resolve_regular_file(root, path.text());
  if (!written) return std::unexpected(std::move(written.error()));
  UniqueFd back(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!back) return std::unexpected(io_failure(errno));
  auto again = read_all(back.get(), kEditableLimit + 1);
  if (!again) return std::unexpected(io_failure(again.error()));
  const std::string hash = content_hash(*again);
  if (hash != content_hash(bytes)) return std::unexpected(E::failed("published file verification failed"));
  return WorkspaceWriteResult{
      FileWritten{WrittenWorkspaceFile{path.wire_path(), hash, static_cast<std::uint64_t>(written->st_size), modified_at(*written)}}};
}

void remove_files_of_cut_saves(const fs::path& save_notes) {
  std::vector<std::string> notes;
  std::error_code ec;
  // A missing notes folder sets `ec` and yields no entries. Files whose names do not have the form
  // of a save's are left alone.
  for (const auto& entry : fs::directory_iterator(save_notes, ec))
    if (is_temporary_save_name(entry.path().filename().native())) notes.push_back(entry.path().filename());
  if (notes.empty()) return;
  // The thread outlives this call, so it owns its copies of the path and the names.
  auto remove = [save_notes, notes = std::move(notes)] {
    for (const std::string& name : notes) {
      const fs::path note = save_notes / name;
      auto folder = base::read_file(note);
      if (folder) {
        // The name is the save's own (a fresh random id), so whatever the
        // folder's path leads to now, a file of that name there is ours.
        UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        // Only a regular file is removed. The note goes in any case, even if the folder could not
        // be opened, so each note is tried once.
        if (dir && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(dir.get(), name.c_str(), 0) == 0)
          TAVIK_LOG_INFO(kTarget, "removed the temporary file of a save a crash cut short", {"folder", *folder},
                         {"name", name});
      }
      ::unlink(note.c_str());
    }
  };
  try {
    std::thread(std::move(remove)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the notes stay for the next start.
  }
}

}  // namespace tavik::engine
