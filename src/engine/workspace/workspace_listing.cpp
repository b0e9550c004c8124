// Listing one folder of a workspace, page by page, with stateless cursors:
// every page reads, sorts and fingerprints the folder again, and a cursor is
// served only while the folder still yields the same fingerprint.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "engine/workspace/workspace_mutations.hpp"
#include "json/json.hpp"
#include "proto/unicode.hpp"
#include "search/walker.hpp"

namespace tavik::engine {
namespace fs = std::filesystem;
namespace {

// Goes to the client as the hex of its JSON text and comes back with the next request. Beside the
// offset it carries the request it belongs to and the fingerprint, so a page can be checked with
// nothing stored here.
struct DirectoryCursor {
  std::uint8_t version = 1;
  std::string directory;
  bool include_ignored = false;
  std::uint64_t offset = 0;
  std::string fingerprint;

  static constexpr auto json = json::record<DirectoryCursor>(
      "DirectoryCursor", json::field<&DirectoryCursor::version>("version"),
      json::field<&DirectoryCursor::directory>("directory"),
      json::field<&DirectoryCursor::include_ignored>("includeIgnored"),
      json::field<&DirectoryCursor::offset, json::Usize>("offset"),
      json::field<&DirectoryCursor::fingerprint>("fingerprint"));
};

// Sort order of the kinds: folders, then files, then links. The last return is for a value outside
// the enum, which ranks as a file.
int kind_rank(proto::WorkspaceEntryKind kind) {
  switch (kind) {
    case proto::WorkspaceEntryKind::Directory: return 0;
    case proto::WorkspaceEntryKind::File: return 1;
    case proto::WorkspaceEntryKind::Symlink: return 2;
  }
  return 1;
}

// Writes a fixed eight bytes, lowest first, so the digest does not depend on the machine's byte
// order and neighbouring numbers cannot run together. 258 becomes 02 01 and six zero bytes.
void append_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// An entry collected from the folder: all that sorting and the
// fingerprint need, and the status its revision comes from. The revision,
// a digest, is taken only for the entries a page answers, not for the tens
// of thousands the rest of a large folder holds.
struct Collected {
  WorkspaceEntry entry;
  struct stat st {};
  bool revisable = false;  // neither a link nor a name no request can spell
};

// Digests path, kind, size and modification time of the entries in the order given, so the list
// has to be sorted first; otherwise the order in which the folder is read would change the result.
std::string fingerprint(const std::vector<Collected>& collected) {
  std::string input;
  for (const auto& c : collected) {
    const WorkspaceEntry& e = c.entry;
    input += e.path;
    // A file name cannot contain a NUL byte, so this marks where the path ends.
    input += '\0';
    input += static_cast<char>(e.kind == proto::WorkspaceEntryKind::Directory ? 0
                               : e.kind == proto::WorkspaceEntryKind::File    ? 1
                                                                              : 2);
    append_le(input, e.size.value_or(0));
    std::int64_t nanos = 0;
    if (e.modified_at) {
      const auto& t = *e.modified_at;
      // Keeps the product within 64 bits: the largest value divided by a billion is 9,223,372,036,
      // and taking one off leaves room for the nanoseconds. A time beyond the bound counts as 0,
      // like a missing one.
      constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
      if (t.seconds < kMaxSeconds && t.seconds > -kMaxSeconds) nanos = t.seconds * 1'000'000'000 + t.nanos;
    }
    append_le(input, static_cast<std::uint64_t>(nanos));
  }
  return base::sha256_hex(input);
}

}  // namespace

WorkspaceFilesResult<WorkspaceDirectoryListing> list_directory_blocking(
    const fs::path& root, const WorkspaceRelativePath& directory, bool include_ignored,
    const std::optional<std::string>& cursor, const CancelFlag& cancel, std::chrono::steady_clock::duration limit) {
  using E = WorkspaceFilesError;
  auto folder = resolve_workspace_directory(root, directory.text());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string dir_wire = directory.wire_path();

  WorkspaceDirectoryListing listing;
  listing.directory = dir_wire;
  std::vector<Collected> entries;
  std::optional<E> failure;
  bool cancelled = false;

  // Depth 1 stays with the folder's own entries. Hidden ones are listed in any case, ignored ones
  // only when the caller asks for them.
  search::WalkOptions options;
  options.max_depth = 1;
  options.respect_ignore = true;
  options.report_ignored = include_ignored;
  options.hidden = true;
  options.cancel = &cancel;
  options.deadline = std::chrono::steady_clock::now() + limit;
  const auto end = search::walk(
      *folder, options,
      [&](const search::WalkEntry& item) {
        // The cap and a failure stop the walk in the same way, so separate flags record which of
        // them ended it.
        if (cancel.load(std::memory_order_acquire)) {
          cancelled = true;
          return search::WalkStep::Stop;
        }
        // The walk reports names relative to the listed folder; the prefix makes them relative to
        // the workspace, so "main.cpp" in "src" becomes "src/main.cpp".
        const std::string relative = dir_wire.empty() ? item.relative : dir_wire + "/" + item.relative;
        if (has_git_component(relative)) return search::WalkStep::Continue;
        if (is_temporary_save_name(item.name)) return search::WalkStep::Continue;
        // Tested after the skips above, so git folders and temporary saves do not use up the cap.
        // A folder with exactly the cap is complete; a further entry sets `truncated`.
        if (entries.size() >= kDirectoryEntryCap) {
          listing.truncated = true;
          return search::WalkStep::Stop;
        }
        struct stat st {};
        // lstat describes a link itself, not its target. An entry that has vanished since the
        // folder was read is skipped, while other errors fail the whole listing.
        if (::lstat(item.path.c_str(), &st) != 0) {
          if (errno == ENOENT) return search::WalkStep::Continue;
          failure = io_failure(errno);
          return search::WalkStep::Stop;
        }
        auto shown = shown_wire_path(relative);
        if (!shown) {
          failure = std::move(shown.error());
          return search::WalkStep::Stop;
        }
        WorkspaceEntry entry = workspace_entry(st, std::move(shown->wire), base::decode_utf8_lossy(item.name));
        // Shown, but nothing may be done to it by a path that names another
        // entry or none: no revision, and read-only.
        if (!shown->exact) entry.read_only = true;
        entry.ignored = include_ignored && item.ignored;
        entries.push_back({std::move(entry), st, shown->exact && !S_ISLNK(st.st_mode)});
        return search::WalkStep::Continue;
      },
      [&](const search::WalkError& error) {
        // An error before the first entry fails the listing; after that the walk goes on with what
        // can be read.
        if (entries.empty()) {
          failure = E::failed(error.message);
          return false;
        }
        return true;
      });
  // Cancelling and running out of time discard what was gathered, unlike the cap, which still
  // answers with a truncated listing.
  if (cancelled || end == search::WalkEnd::Cancelled || end == search::WalkEnd::TimedOut) return std::unexpected(E::failed("directory listing cancelled"));
  if (failure) return std::unexpected(std::move(*failure));

  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  // Lower-casing once per entry spares doing it in each comparison; the index leads back to the
  // entry.
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(proto::unicode::lower(entries[i].entry.name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const auto& ea = entries[a.second].entry;
    const auto& eb = entries[b.second].entry;
    // Kind first, then the lower-cased name, then the path, which settles names that differ only
    // in case: "B.txt" comes before "b.txt". Pages depend on this order not varying with how the
    // folder is read.
    if (kind_rank(ea.kind) != kind_rank(eb.kind)) return kind_rank(ea.kind) < kind_rank(eb.kind);
    if (a.first != b.first) return a.first < b.first;
    return ea.path < eb.path;
  });
  std::vector<Collected> sorted;
  sorted.reserve(entries.size());
  // Entries are moved only after the sort, because the comparison reads them through their
  // indexes.
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
  const std::string print = fingerprint(sorted);

  std::size_t offset = 0;
  if (cursor) {
    std::string bytes;
    if (!base::unhex(*cursor, bytes)) return std::unexpected(E::invalid("invalid directory cursor"));
    auto decoded = json::read_text<DirectoryCursor>(bytes);
    if (!decoded) return std::unexpected(E::invalid("invalid directory cursor"));
    // An offset means something only for the same folder and the same ignore setting, since either
    // one changes the list it counts into.
    if (decoded->version != 1 || decoded->directory != dir_wire || decoded->include_ignored != include_ignored)
      return std::unexpected(E::invalid("directory cursor does not match this request; restart listing"));
    if (decoded->fingerprint != print)
      return std::unexpected(E::invalid("directory changed between pages; restart listing"));
    if (decoded->offset > sorted.size())
      return std::unexpected(E::invalid("directory cursor is out of range; restart listing"));
    offset = static_cast<std::size_t>(decoded->offset);
  }
  // With page size P and 2P + 1 entries, pages stop at P, 2P and 2P + 1, and the last one carries
  // no cursor.
  const std::size_t stop = std::min(offset + kDirectoryPageSize, sorted.size());
  listing.entries.reserve(stop - offset);
  for (std::size_t i = offset; i < stop; ++i) {
    auto& [entry, st, revisable] = sorted[i];
    if (revisable) entry.mutation_revision = mutation_revision(st);
    listing.entries.push_back(std::move(entry));
  }
  if (stop < sorted.size()) {
    // `stop` is the index of the first entry not yet answered, so the next page begins there
    // without gap or repeat.
    const std::string text = json::to_text(DirectoryCursor{1, dir_wire, include_ignored, stop, print});
    listing.next_cursor = base::hex(text);
  }
  return listing;
}

}  // namespace tavik::engine
