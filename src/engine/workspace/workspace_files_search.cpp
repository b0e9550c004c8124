// The workspace's name and content searches: the index path, the walking
// fallback for ignored files, and the filters every hit passes.

#include <algorithm>

#include "base/result.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "engine/workspace/workspace_search.hpp"
#include "proto/unicode.hpp"
#include "search/walker.hpp"

namespace tavik::engine {
namespace fs = std::filesystem;
namespace {

// Larger limits are cut down to this without an error: a request for 500 hits is served as one for
// 200.
constexpr std::size_t kMaxLimit = 200;

// Text without a slash comes back whole; "src/a.cpp" gives "a.cpp", and a path ending in a slash
// gives an empty string.
std::string last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Orders better hits first: higher score, then shorter path, then byte order as the tie-break. It
// must stay a strict ordering, since the walk uses it for both the heap and the final sort. As the
// standard heap puts the greatest element on top, and the better hit counts as less here, the top
// is the worst hit held.
bool before(const WorkspaceNameMatch& a, const WorkspaceNameMatch& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
  return a.path < b.path;
}

bool keep_content_hit(const fs::path& root, const ContentMatch& hit) {
  if (is_temporary_save_name(last_segment(hit.path))) return false;
  if (has_git_component(hit.path)) return false;
  return !escapes_through_symlink(root, hit.path, false);
}

// With ignored files wanted, the tree is walked whole with every rule off.
WorkspaceFilesResult<std::vector<WorkspaceNameMatch>> walk_names(const WorkspaceSearch& search, const fs::path& root,
                                                                const std::string& query, std::size_t limit,
                                                                const CancelFlag& cancel) {
  // Names and paths are lowered the same way below, so case does not matter. The caller has
  // already refused a blank query, which would otherwise be a prefix of every name.
  const std::string q = proto::unicode::lower(base::trim_white_space(query));
  std::vector<WorkspaceNameMatch> held;  // a heap, the worst on top
  // The walk's callbacks can only steer the walk, so they leave their outcome in these two
  // variables, which are read once it has ended.
  std::optional<WorkspaceFilesError> failure;
  bool cancelled = false;
  search::WalkOptions options;
  options.respect_ignore = false;
  options.hidden = true;
  options.cancel = &cancel;
  // No deeper than a workspace path reaches: what lies below cannot be
  // named to the person, nor opened.
  options.max_depth = kMaxPathComponents;
  // Nor into the engine's own data.
  options.enter_folder = [&search](const fs::path& folder, std::string_view) { return !search.kept_out(folder); };
  const auto end = search::walk(
      root, options,
      [&](const search::WalkEntry& e) {
        if (cancel.load(std::memory_order_acquire)) {
          cancelled = true;
          return search::WalkStep::Stop;
        }
        // Anything below an overlong path is longer still, so the whole folder can be passed over.
        if (has_git_component(e.relative) || e.relative.size() > kMaxPathBytes) return search::WalkStep::SkipFolder;
        proto::WorkspaceEntryKind kind;
        switch (e.type) {
          case search::EntryType::Directory: kind = proto::WorkspaceEntryKind::Directory; break;
          case search::EntryType::File: kind = proto::WorkspaceEntryKind::File; break;
          case search::EntryType::Symlink: kind = proto::WorkspaceEntryKind::Symlink; break;
          default: return search::WalkStep::Continue;
        }
        const std::string name = base::decode_utf8_lossy(e.name);
        const std::string n = proto::unicode::lower(name);
        std::int64_t score;
        // For the query "main", "main.cpp" scores 2, "domain.cpp" scores 1, and "main/notes.txt"
        // scores 0 because only its path matches.
        if (n.starts_with(q)) {
          score = 2;
        } else if (n.find(q) != std::string::npos) {
          score = 1;
        } else if (proto::unicode::lower(base::decode_utf8_lossy(e.relative)).find(q) != std::string::npos) {
          score = 0;
        } else {
          return search::WalkStep::Continue;
        }
        // A path that cannot be shown ends the whole search with its error, and the hits held so
        // far are dropped.
        auto shown = shown_wire_path(e.relative);
        if (!shown) {
          failure = std::move(shown.error());
          return search::WalkStep::Stop;
        }
        if (is_temporary_save_name(last_segment(shown->wire))) return search::WalkStep::Continue;
        held.push_back({std::move(shown->wire), name, kind, score});
        std::push_heap(held.begin(), held.end(), before);
        // The heap grows to one past the limit, then loses its worst hit, so memory stays bounded
        // however large the tree is. The limit is at least 1 here, as the caller answers 0 itself.
        if (held.size() > limit) {
          std::pop_heap(held.begin(), held.end(), before);
          held.pop_back();
        }
        return search::WalkStep::Continue;
      },
      [&](const search::WalkError& error) {
        // A walk error becomes the search's answer only while nothing has been found; once a hit
        // is held, errors are passed over and the result may be partial.
        if (held.empty()) {
          failure = WorkspaceFilesError::failed(error.message);
          return false;
        }
        return true;
      });
  // Cancellation is tested first, so it wins over a failure recorded in the same walk.
  if (cancelled || end == search::WalkEnd::Cancelled)
    return std::unexpected(WorkspaceFilesError::failed("workspace search cancelled"));
  if (failure) return std::unexpected(std::move(*failure));
  // A heap only guarantees its top, so the hits still need sorting to come out best first.
  std::sort(held.begin(), held.end(), before);
  return held;
}

}  // namespace

// Blankness is judged on the trimmed query, but length on the query as given, so surrounding
// spaces count towards the maximum.
WorkspaceFilesResult<void> validate_workspace_search_query(std::string_view query) {
  if (base::trim_white_space(query).empty()) return std::unexpected(WorkspaceFilesError::invalid("query must not be empty"));
  std::size_t chars = 0;
  // Counts characters, not bytes: a two-byte "é" adds one. A successful decode moves the view
  // forward itself; a malformed byte is dropped by hand and counted as one, which keeps the loop
  // advancing.
  for (std::string_view rest = query; !rest.empty();) {
    if (!base::decode_utf8(rest)) rest.remove_prefix(1);
    ++chars;
  }
  if (chars > kMaxSearchQuery)
    return std::unexpected(
        WorkspaceFilesError::invalid("query must not exceed " + std::to_string(kMaxSearchQuery) + " characters"));
  return {};
}

WorkspaceFilesResult<std::vector<WorkspaceNameMatch>> search_workspace_blocking(WorkspaceSearch& search,
                                                                                const fs::path& root,
                                                                                const std::string& query,
                                                                                bool include_ignored, std::size_t limit,
                                                                                const CancelFlag& cancel) {
  // A blank query is let through to the index, but never to the walk. This runs before the limit
  // is looked at, so a bad query is an error even with a limit of 0.
  if (!base::trim_white_space(query).empty() || include_ignored) TAVIK_TRY(validate_workspace_search_query(query));
  limit = std::min(limit, kMaxLimit);
  if (limit == 0) return std::vector<WorkspaceNameMatch>{};
  if (include_ignored) return walk_names(search, root, query, limit, cancel);
  auto answer = search.search_names_within(root, query, limit, search::NameKind::Mixed, std::chrono::seconds(2));
  if (!answer) return std::unexpected(WorkspaceFilesError::failed("workspace search is unavailable: " + answer.error()));
  // The index call is not given the flag, so a cancellation made during it is noticed only here.
  if (cancel.load(std::memory_order_acquire)) return std::unexpected(WorkspaceFilesError::failed("workspace search cancelled"));
  std::vector<WorkspaceNameMatch> out;
  SymlinkEscapes escapes(root);
  // Hits keep the index's order. Those dropped here are not replaced, so fewer than the limit may
  // come back.
  for (auto& m : answer->matches) {
    if (is_temporary_save_name(last_segment(m.path))) continue;
    const auto checked = escapes.check(m.path, true);
    if (checked.escapes) continue;
    WorkspaceNameMatch hit;
    hit.score = m.score;
    hit.kind = m.is_dir ? proto::WorkspaceEntryKind::Directory : proto::WorkspaceEntryKind::File;
    // Being a link overrides the index's folder flag, so a link the index marks as a folder is
    // reported as a symlink.
    if (checked.is_link) hit.kind = proto::WorkspaceEntryKind::Symlink;
    // The index holds names as they are on disk.
    hit.path = base::decode_utf8_lossy(m.path);
    // Taken from the decoded path, so name and path agree even where malformed bytes were
    // replaced. The checks above need the undecoded path, which still matches the disk.
    hit.name = last_segment(hit.path);
    out.push_back(std::move(hit));
  }
  return out;
}

WorkspaceFilesResult<WorkspaceContentSearchResult> search_content_blocking(WorkspaceSearch& search, const fs::path& root,
                                                                     const proto::SearchWorkspaceContentRequest& request,
                                                                     const CancelFlag& cancel) {
  TAVIK_TRY(validate_workspace_search_query(request.query));
  const std::size_t limit = request.limit ? std::min<std::size_t>(*request.limit, kMaxLimit) : 100;
  // One file can't be allowed more hits than the whole search: with a limit of 2 and no per-file
  // limit, the default 3 becomes 2.
  const std::size_t per_file = std::min<std::size_t>(request.per_file_limit.value_or(3), limit);
  auto found = search.search_content(root, request.query, limit, per_file, &cancel);
  if (!found) return std::unexpected(WorkspaceFilesError::failed("workspace search is unavailable: " + found.error()));
  WorkspaceContentSearchResult out;
  // Both flags are the index's own; hits filtered out below do not set the truncated one.
  out.truncated = found->truncated;
  out.indexing = found->indexing;
  for (auto& m : found->matches) {
    if (!keep_content_hit(root, m)) continue;
    WorkspaceContentMatch match{base::decode_utf8_lossy(m.path), m.line, m.column, std::move(m.preview), {}};
    for (auto [start, end] : m.ranges) match.ranges.push_back({start, end});
    out.matches.push_back(std::move(match));
  }
  return out;
}

WorkspaceFilesResult<WorkspaceSearchWarmup> warm_search_blocking(WorkspaceSearch& search, const fs::path& root) {
  auto ready = search.warm(root);
  if (!ready) return std::unexpected(WorkspaceFilesError::failed("workspace search is unavailable: " + ready.error()));
  // An index that is not ready yet is a normal answer, reported as building; only a failed call
  // becomes an error.
  return WorkspaceSearchWarmup{*ready ? WorkspaceSearchState::Ready : WorkspaceSearchState::Building};
}

}  // namespace tavik::engine
