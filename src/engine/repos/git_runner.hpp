#pragma once
// The one way this engine runs git: the command line found on PATH, as a
// child process whose output is read to the end.
//
//   auto top = repos::run_git(folder, {"rev-parse", "--show-toplevel"});          // blocking
//   auto out = repos::run_git(repos::GitCall{folder, {"fetch", "--all"}, repos::kGitTransferLimit});
//
// Every child runs:
//   - in a session (and process group) of its own, so it can never prompt on
//     the engine's terminal and its helpers (ssh, remote helpers) go with it
//     when it is stopped;
//   - with standard input on the null device, `GIT_TERMINAL_PROMPT=0`, and
//     without the variables that would point it at another repository, index
//     or configuration than its folder's own (`GIT_DIR`, `GIT_WORK_TREE`,
//     `GIT_INDEX_FILE`, `GIT_OBJECT_DIRECTORY`, `GIT_CONFIG_*` and the rest of
//     what git itself counts as repository-local);
//   - under a time limit (short for queries, long for transfers), after which
//     it is killed with its process group;
//   - with its standard output capped: a child that prints more is killed
//     and the call fails, so no answer can exhaust the engine's memory;
//   - stopped (killed) as soon as the job it runs for is stopped (`GitStop`;
//     `git_blocking` in "engine/repos/git_job.hpp" stops it when the waiting
//     task is cancelled).
//
// The calls block the calling thread; tasks run them on the runtime's
// blocking pool through `git_blocking`.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <expected>

#include "engine/core/error.hpp"
#include "platform/subprocess.hpp"

namespace tavik::engine::repos {

// A query (rev-parse, log, branch, status...).
inline constexpr std::chrono::milliseconds kGitQueryLimit = std::chrono::minutes(2);
// Clone, fetch, and what rewrites a working tree (checkout, worktree add).
inline constexpr std::chrono::milliseconds kGitTransferLimit = std::chrono::minutes(30);
// Standard output kept of one call; more fails the call.
inline constexpr std::size_t kGitOutputCap = std::size_t{256} << 20;
// Standard error kept of one call; the rest is read and dropped.
inline constexpr std::size_t kGitErrorCap = std::size_t{64} << 10;

// Asks the git children of a job to stop. Thread-safe; once stopped, it stays
// stopped, and every later call under it fails without starting git.
class GitStop {
 public:
  GitStop();
  ~GitStop();
  GitStop(const GitStop&) = delete;
  GitStop& operator=(const GitStop&) = delete;

  void stop();
  bool stopped() const;
  // Readable once stopped; for the runner's wait.
  int wait_fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Every call on this thread from now until the scope ends runs under `stop`
// (besides the call's own limit). Scopes nest; the innermost holds.
class GitStopScope {
 public:
  explicit GitStopScope(std::shared_ptr<GitStop> stop);
  ~GitStopScope();
  GitStopScope(const GitStopScope&) = delete;
  GitStopScope& operator=(const GitStopScope&) = delete;

 private:
  std::shared_ptr<GitStop> previous_;
};

// The stop the calls on this thread run under now (none outside a scope);
// work handed to another thread opens a `GitStopScope` with it there.
std::shared_ptr<GitStop> current_git_stop();

// Whether a git run may start the repository's own programs: its hooks
// (from .git/hooks or `core.hooksPath`), its filter drivers, its
// file-system monitor.
enum class RepositoryPrograms {
  // Everything the engine runs on its own (snapshots, diffs and their live
  // sync, status, history, titles, probes): the run carries, in the
  // environment's configuration (`GIT_CONFIG_COUNT`, whose keys git never
  // splits at "="), `core.hooksPath` set to /dev/null (where no
  // hook can be), `core.fsmonitor=false`, and every filter driver the folder's
  // configuration defines set to no command and not required. Nor does it
  // look inside a submodule, whose own configuration names programs of its
  // own (`diff.submodule=short`, no submodule summary, no recursion). A run that
  // only reads commits and refs (a log without patches, rev-list,
  // for-each-ref, rev-parse, each with options the runner knows read no
  // file's content) starts no filter and is not given the drivers, whose
  // listing takes a git run of its own. A git too old to read that form is
  // not run in a folder whose filter names hold "=".
  Neutralised,
  // The writes the person asks for (creating a worktree, switching a ref,
  // discarding changes, fetching) run them as plain git would.
  AsPlainGit,
};

// One call of git.
struct GitCall {
  // The child's current folder; the engine's own when none. The runner never
  // adds `-C` or any argument of its own.
  std::optional<std::filesystem::path> folder;
  std::vector<std::string> args;
  std::chrono::milliseconds limit = kGitQueryLimit;
  std::size_t output_cap = kGitOutputCap;
  // Past the cap, keep the first `output_cap` bytes, end git there and
  // answer with `truncated` set, instead of failing.
  bool cut_at_cap = false;
  // Set in the child's environment after the clearing above (a private
  // object store, for one).
  std::vector<std::pair<std::string, std::string>> env;
  RepositoryPrograms programs = RepositoryPrograms::Neutralised;
  // Written to standard input, which is then closed; none: the null device.
  std::optional<std::string> input;
  // Called on the calling thread with each piece of standard output as it
  // arrives: a long answer is read while git writes it, and not kept (the
  // answer's `out` stays empty; the cap still counts every byte).
  std::function<void(std::string_view)> on_output;
};

// What a child printed and how it ended: standard output as printed (not
// decoded), standard error up to `kGitErrorCap`.
struct GitOutput {
  platform::ExitStatus status;
  std::string out;
  std::string err;
  bool truncated = false;  // cut at the cap (`GitCall::cut_at_cap`)
};

// Runs git to its end. Failures, the call's arguments written in the
// developer's form: "git [\"a\", \"b\"] in Some(\"<folder>\") failed to start:
// <reason>" when git cannot run there (not installed, the folder missing);
// "git <subcommand> did not finish within <n> s" after the limit; "git
// <subcommand> printed more than <n> bytes"; "git <subcommand> was stopped"
// when its job was. The child is gone (killed when needed) on return.
[[nodiscard]] EngineResult<GitOutput> exec_git(const GitCall& call);

// As `exec_git`, with a failure to start told apart from the runner's
// other failures: its system error (`start_errno` not 0, `message`
// empty), or the runner's own text.
struct GitRunFailure {
  int start_errno = 0;
  std::string message;
};
[[nodiscard]] std::expected<GitOutput, GitRunFailure> try_exec_git(const GitCall& call);

// The failure of a git run that exited unsuccessfully: "git: <its standard
// error, trimmed>" when it said why, else "git <subcommand> failed
// (<status>)".
[[nodiscard]] EngineError git_failure(const GitOutput& out, std::string_view what);

// git's standard output, lossy UTF-8 with white space trimmed at both ends.
// Failures: those of `exec_git`; "git: <its standard error, trimmed>" when it
// fails and says why; else "git <subcommand> failed (exit status: <code>)"
// (a question mark for the subcommand of an empty list).
[[nodiscard]] EngineResult<std::string> run_git(const GitCall& call);
[[nodiscard]] EngineResult<std::string> run_git(const std::optional<std::filesystem::path>& folder,
                                                const std::vector<std::string>& args);

// As `run_git`, for questions git answers "no" to by exiting with 1 and
// printing nothing: that answer is none. Failures: "git spawn failed:
// <reason>" when git cannot run (the limit, cap and stop failures keep their
// own texts), "git <subcommand> failed (<status>): <standard error, trimmed>"
// for every other failed exit.
[[nodiscard]] EngineResult<std::optional<std::string>> run_git_optional(const GitCall& call);
[[nodiscard]] EngineResult<std::optional<std::string>> run_git_optional(
    const std::optional<std::filesystem::path>& folder, const std::vector<std::string>& args);

// One child run the runner's way (its own session, the limit, the caps, the
// stop of the job it runs for), for git and for the other command-line
// programs the engine asks (gh, ssh).
struct ChildRun {
  std::string name;  // "git status": what failure texts call the run
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Set last, over everything else; a later pair of one name wins.
  std::vector<std::pair<std::string, std::string>> env;
  // Written to standard input, which is then closed; none: the null device.
  std::optional<std::string> input;
  std::chrono::milliseconds limit = kGitQueryLimit;
  std::size_t out_cap = kGitOutputCap;
  std::size_t err_cap = kGitErrorCap;
  // Past `out_cap`: kill the child and fail (git), or read on, keep the
  // first `out_cap` bytes and say so (`out_truncated`).
  bool fail_over_cap = false;
  // With `fail_over_cap` false: once past `out_cap`, kill the child and
  // answer with what was kept instead of reading on.
  bool end_at_cap = false;
  // The cleared git environment of a git call. A run of the program "git"
  // always gets it, and `programs` holds for it.
  bool git_env = false;
  RepositoryPrograms programs = RepositoryPrograms::Neutralised;
  bool agent_env = false;  // the child PATH and login-shell variables agents get
  // As `GitCall::on_output`.
  std::function<void(std::string_view)> on_output;
};

struct ChildOutput {
  platform::ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;
};

struct ChildFailure {
  // Refused: not started, since it could not be kept from running the
  // repository's programs (`message` says why).
  enum class Kind { SpawnFailed, TimedOut, Stopped, OverCap, WaitFailed, Refused };
  Kind kind = Kind::SpawnFailed;
  int start_errno = 0;  // SpawnFailed: why the program did not start
  std::string message;
};

// Runs the child to its end; on every failure the child is gone (killed
// with its group when needed) on return.
[[nodiscard]] std::expected<ChildOutput, ChildFailure> exec_child(const ChildRun& run);

// Lower-case hexadecimal, two digits a byte.
std::string hex(std::string_view bytes);

// Whether `folder` lies inside a git working tree; false on any failure.
bool is_work_tree(const std::filesystem::path& folder);

// Whether the file system answers a metadata query for `path` within
// `limit`. The query runs on a thread of its own that is left behind when
// the volume hangs, so the caller never waits longer than the limit.
bool path_reachable(const std::filesystem::path& path,
                    std::chrono::milliseconds limit = std::chrono::seconds(2));

// A checkout as git sees it: canonical top folder and own git folder (a
// linked worktree's private folder, not the common one), and the identity
// published as `checkoutId`: hex SHA-256 of the device id, one NUL byte and
// the git folder. One path on two devices gives two identities; two
// worktrees of one repository give two; a path reached through a link gives
// the same.
struct CheckoutIdentity {
  std::string id;
  std::string root;
  std::string git_dir;
};

// Fails with git's own complaint outside a checkout. Git is asked once per
// folder: asked again, the answer comes from what git read to find the
// checkout (each ".git" on the way up, the git folder and its
// configuration), or to find none (every folder up to the root), without a
// process, as long as none of that changed.
[[nodiscard]] EngineResult<CheckoutIdentity> checkout_identity(std::string_view device_id,
                                                               const std::filesystem::path& folder);

// The folder shared by all worktrees of the repository whose git folder is
// `git_dir` (as git finds it: named by its "commondir" file, else the git
// folder itself), canonical; none when it does not exist.
std::optional<std::filesystem::path> common_git_dir(const std::filesystem::path& git_dir);

// The paths of the gitlinks (submodules) in the output of `git ls-files
// --stage -z`, as git printed them.
std::vector<std::string> gitlink_paths(std::string_view staged);

// One entry of `git worktree list --porcelain`.
struct WorktreeEntry {
  std::string path;
  std::optional<std::string> branch;  // short name
};

// The repository's worktrees as git lists them, the main one first; empty
// when git cannot tell.
std::vector<WorktreeEntry> list_worktrees(const std::filesystem::path& repo);

}  // namespace tavik::engine::repos
