#pragma once
// What a checkout has changed, computed with git: the working tree (tracked
// changes and untracked files) against HEAD or a base, and one commit
// against its first parent. Each git output is capped; a capture cut
// anywhere says so (`truncated`), and its checksum tells two captures of the
// same diff apart from different ones.
//
// Git runs here in checkouts the person does not vouch for, in the
// background: it never runs a program of the repository's own. Every call
// turns off the file-system monitor hook, textconv and external diff
// drivers and every clean/smudge filter the configuration names, and takes
// no optional locks (the person's own git never finds `index.lock` taken
// by a diff). At most a few diff git processes run at once in the engine.
//
// Blocking: callers run these on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/repos/git_runner.hpp"
#include "proto/entities.hpp"

namespace tavik::engine::diff {

// The id git gives the empty tree: the base of a checkout without a commit.
inline constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::size_t kIdCap = 256;
inline constexpr std::size_t kListCap = std::size_t{2} << 20;   // name-status, numstat, status, blobs
inline constexpr std::size_t kPatchCap = std::size_t{3} << 20;  // the patch, and untracked content
inline constexpr std::string_view kTruncatedMarker = "\n# Tavik diff truncated\n";
// What ends a commit's cut patch instead.
inline constexpr std::string_view kCommitTruncatedMarker = "\n# Milvane diff truncated\n";

struct CappedOutput {
  std::string out;
  bool truncated = false;
};

// git in `cwd` with the protections above, the output cut at `cap`. A child
// stopped at the cap is no failure. Failures: "git: <its message>", "git
// exited <status>" when it gives none, or the runner's own.
// `env` is set for git after the runner's clearing (a private object store).
using GitEnv = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] EngineResult<CappedOutput> run_git_capped(const std::filesystem::path& cwd,
                                                        const std::vector<std::string>& args, std::size_t cap,
                                                        const GitEnv& env = {});

// git in `cwd` with the protections above and `env`, `input` on its
// standard input, its output kept whole: the runs that build a snapshot.
// Fails with the runner's text when git does not start or end; how it
// exited is the caller's to read.
[[nodiscard]] EngineResult<repos::GitOutput> run_snapshot_git(const std::filesystem::path& cwd,
                                                              const std::vector<std::string>& args, const GitEnv& env,
                                                              std::optional<std::string> input = std::nullopt);

struct DiffCapture {
  std::string branch;         // "HEAD" when detached or unknown
  bool branch_known = false;  // the branch query answered
  std::optional<std::string> head;
  std::vector<proto::DiffFileSummary> files;
  std::string checksum;
  std::string patch;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool truncated = false;
  std::string status;  // the raw porcelain status of a working-tree capture
  bool status_truncated = false;
};

// The working tree against `base` (a commit id the caller verified), or
// against HEAD (the empty tree before the first commit).
[[nodiscard]] EngineResult<DiffCapture> capture_diff(const std::filesystem::path& cwd,
                                                     const std::optional<std::string>& base);
// What `commit` (verified) changed over its first parent.
[[nodiscard]] EngineResult<DiffCapture> capture_commit_diff(const std::filesystem::path& cwd,
                                                            const std::string& commit);
// What changed from tree (or commit) `from` to `to`, both found through
// `env`'s object store; `head` in the record is `from`.
[[nodiscard]] EngineResult<DiffCapture> capture_tree_diff(const std::filesystem::path& cwd, const std::string& from,
                                                          const std::string& to, const GitEnv& env);
// The parsed porcelain status of a working-tree capture: one entry a path,
// sorted by path, and `complete` only when every record was read whole and
// understood (a path that is no UTF-8 is left out); its revision is
// `git_status_revision`'s. The checkout and device are left to the caller.
proto::CheckoutGitStatus parse_git_status(const DiffCapture& capture);
proto::CheckoutGitStatus parse_git_status(std::string_view status, bool truncated);
// Lower-case hex SHA-256 of the files as compact JSON and one byte, 1 for a
// complete status and 0 for a partial one: equal for equal statuses only.
std::string git_status_revision(const std::vector<proto::GitFileStatus>& files, bool complete);
// "no merge base with <ref>" when the histories share nothing.
[[nodiscard]] EngineResult<std::string> merge_base(const std::filesystem::path& cwd, const std::string& base_commit,
                                                   std::string_view shown_ref);
// The commit's first parent; the empty tree for a root commit or on failure.
std::string parent_commit(const std::filesystem::path& cwd, const std::string& commit);
// The file at `path` as stored in `revision`, cut at 2 MiB.
[[nodiscard]] EngineResult<CappedOutput> read_blob(const std::filesystem::path& cwd, const std::string& revision,
                                                   const std::string& path, const GitEnv& env = {});

// git's -z output: split at NUL bytes, decoded (invalid UTF-8 replaced);
// `nul_fields` drops empty pieces, `nul_pieces` keeps them.
std::vector<std::string> nul_fields(std::string_view bytes);
std::vector<std::string> nul_pieces(std::string_view bytes);
std::vector<proto::DiffFileSummary> parse_name_status(std::string_view output);
void apply_numstat(std::vector<proto::DiffFileSummary>& files, std::string_view output);
bool has_non_utf8_status_path(std::string_view status);
// The patch text that adds `path` with `text` as its content (a last line
// without its line feed written like the others).
std::string untracked_patch(const std::string& path, const std::string& text);
// The patch of the working tree against `base` (a commit id) limited to
// `paths`, each taken literally (no pathspec magic), made as a capture's
// patch is: its text is that of those paths' part of the capture's.
[[nodiscard]] EngineResult<CappedOutput> file_patch(const std::filesystem::path& cwd, const std::string& base,
                                                    const std::vector<std::string>& paths);
// Whether `piece` (the whole patch of some paths, decoded as a capture's
// is) is exactly those paths' part of `patch`: found at the first header
// of its first path, and followed by the end or by another path's header.
bool patch_holds_piece(std::string_view patch, std::string_view piece);
// A path as it stands in a "diff --git" header: as it is, or quoted and
// escaped as a JSON string when it holds white space, a quote or a
// backslash.
std::string quote_diff_path(std::string_view path);
[[nodiscard]] EngineResult<std::string> diff_checksum(std::string_view branch, std::string_view head,
                                                      std::string_view patch,
                                                      const std::vector<proto::DiffFileSummary>& files,
                                                      bool truncated);

// The paths of a porcelain status: changed (with the sources of renames and
// copies) and untracked, each sorted and without repeats.
struct StatusPaths {
  std::vector<std::string> changed;
  std::vector<std::string> untracked;
};
StatusPaths status_paths(std::string_view status);

// Consecutive runs of `paths` whose lengths (plus one each) stay within
// `limit`; a path longer than that alone.
std::vector<std::vector<std::string>> path_batches(const std::vector<std::string>& paths, std::size_t limit);

// The path when it is relative and plain names only; "diff path escapes
// checkout" otherwise.
[[nodiscard]] EngineResult<std::string> validate_diff_path(std::string_view path);

}  // namespace tavik::engine::diff
