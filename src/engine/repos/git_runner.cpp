#include "engine/repos/git_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "engine/core/disposable_worker.hpp"
#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "harness/process/child.hpp"
#include "harness/shell_env.hpp"

extern char** environ;

namespace tavik::engine::repos {

namespace fs = std::filesystem;
namespace process = harness::process;
using Clock = std::chrono::steady_clock;

namespace {

// What git itself clears before it works in another repository (`git
// rev-parse --local-env-vars`), and every variable that feeds it
// configuration from outside the repository's own files: set in the
// engine's environment, any of them would point every call at one
// repository, index or object store whatever folder it runs in.
constexpr std::string_view kClearedVariables[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR",     "GIT_CONFIG",
    "GIT_CONFIG_COUNT",                 "GIT_CONFIG_GLOBAL",  "GIT_CONFIG_NOSYSTEM",
    "GIT_CONFIG_PARAMETERS",            "GIT_CONFIG_SYSTEM",  "GIT_DIR",
    "GIT_GRAFT_FILE",                   "GIT_IMPLICIT_WORK_TREE", "GIT_INDEX_FILE",
    "GIT_INTERNAL_SUPER_PREFIX",        "GIT_NO_REPLACE_OBJECTS", "GIT_OBJECT_DIRECTORY",
    "GIT_PREFIX",                       "GIT_REPLACE_REF_BASE", "GIT_SHALLOW_FILE",
    "GIT_WORK_TREE",
};

// After git exits, how long its output pipes may stay open (held by a
// helper it left running) before the runner stops reading them.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);
constexpr std::size_t kReadChunk = 64 * 1024;
// After the kill, how long the runner waits to reap the child before a
// thread of its own takes over (a child stuck in the kernel on a hung
// volume dies only when the volume answers).
constexpr auto kReapAfterKill = std::chrono::seconds(2);

thread_local std::shared_ptr<GitStop> current_stop;

std::string subcommand(const std::vector<std::string>& args) { return args.empty() ? "?" : args.front(); }

std::string trimmed_text(std::string_view bytes) {
  return std::string(base::trim_white_space(base::decode_utf8_lossy(bytes)));
}

std::string start_failure(const GitCall& call, int code) {
  std::string list = "[";
  for (const auto& arg : call.args) list += (list.size() > 1 ? ", " : "") + debug_quoted(arg);
  list += "]";
  const std::string where = call.folder ? "Some(" + debug_quoted(call.folder->string()) + ")" : "None";
  return "git " + list + " in " + where + " failed to start: " + std::system_category().message(code);
}

// The runner's own failures, apart from git's: the call could not be
// started (with the errno) or was ended by the runner.
using RunFailure = GitRunFailure;

// "2 min", "30 s" or "300 ms": the largest unit that says it exactly.
std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Kills the child's whole session and reaps it; a child that does not go in
// time is handed to a thread that reaps it whenever it goes.
void kill_and_reap(process::Child child, int pidfd) {
  child.signal_group(SIGKILL);
  child.signal(SIGKILL);
  const auto until = Clock::now() + kReapAfterKill;
  while (Clock::now() < until) {
    auto done = child.try_wait();
    if (!done || *done) return;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, 50);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::thread([child = std::move(child)]() mutable {
    while (true) {
      auto done = child.try_wait();
      if (!done || *done) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }).detach();
}

// The child's environment for a git call: no repository, index or
// configuration but its folder's own, and never a prompt.
void prepare_git_env(process::Command& cmd) {
  for (auto name : kClearedVariables) cmd.remove_env(std::string(name));
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_")) cmd.remove_env(name);
  }
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
}

// Where git looks for hooks in a run that must start none: a path under
// /dev/null names no file, so every hook git looks for there is missing.
// Nothing is made for it, so nothing is left behind, and nobody else can
// put a hook there.
constexpr std::string_view kNoHooks = "/dev/null";

// Whether the git on PATH reads configuration from `GIT_CONFIG_COUNT` (2.31
// and later); asked once.
bool git_reads_config_count() {
  static const bool reads = [] {
    ChildRun run;
    run.name = "git version";
    run.program = "git";
    run.args = {"version"};
    run.limit = std::chrono::seconds(30);
    run.programs = RepositoryPrograms::AsPlainGit;  // runs in no repository
    auto out = exec_child(run);
    if (!out || !out->status.success()) return false;
    int major = 0, minor = 0;
    if (std::sscanf(out->out.c_str(), "git version %d.%d", &major, &minor) != 2) return false;
    return major > 2 || (major == 2 && minor >= 31);
  }();
  return reads;
}

void add_config(std::vector<std::pair<std::string, std::string>>& pairs, std::string key, std::string value) {
  pairs.emplace_back(std::move(key), std::move(value));
}

using FilterNames = std::expected<std::vector<std::string>, std::string>;

// One listing of the filter drivers of `folder`, as `filter_names` tells.
FilterNames list_filter_names(const fs::path& folder,
                              const std::vector<std::pair<std::string, std::string>>& base) {
  ChildRun run;
  run.name = "git config";
  run.program = "git";
  run.args = {"config", "--null", "--name-only", "--get-regexp", "^filter\\..*\\.(clean|smudge|process)$"};
  run.cwd = folder;
  run.limit = kGitQueryLimit;
  run.out_cap = std::size_t{4} << 20;
  run.fail_over_cap = true;
  run.git_env = true;
  // Hooks and the monitor neutralised; `git config` runs no filter.
  run.programs = RepositoryPrograms::AsPlainGit;
  run.env.emplace_back("GIT_CONFIG_COUNT", std::to_string(base.size()));
  for (std::size_t i = 0; i < base.size(); ++i) {
    run.env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), base[i].first);
    run.env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), base[i].second);
  }
  std::set<std::string> names;
  auto listed = exec_child(run);
  if (!listed) {
    // A git that cannot start here fails the run it was for the same way.
    if (listed.error().kind == ChildFailure::Kind::SpawnFailed) return std::vector<std::string>{};
    return std::unexpected("reading the repository's filter drivers: " + listed.error().message);
  }
  // `git config --get-regexp` exits 1 when no key matches.
  const bool none = !listed->status.signalled && listed->status.code == 1 && listed->out.empty();
  if (!listed->status.success() && !none) {
    const std::string err = listed->err.substr(0, listed->err.find('\n'));
    return std::unexpected("reading the repository's filter drivers: " +
                           (err.empty() ? "git config " + listed->status.display() : err));
  }
  {
    std::string_view rest = listed->out;
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      const std::string_view key = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto last = key.rfind('.');
      if (key.starts_with("filter.") && last != std::string_view::npos && last > 7)
        names.emplace(key.substr(7, last - 7));
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// The names of the filter drivers the configuration of `folder` defines
// (includes followed), read without running anything. Kept two seconds per
// folder, since a diff runs git several times in a row: a driver added in
// between can only come from a writer of the repository's configuration,
// who can start programs anyway. Calls for a folder whose listing is under
// way wait for that listing instead of starting their own (a checkout's
// diff starts several git calls at once); one that failed, which may have
// been stopped with its own caller's job, is not shared. A listing that
// cannot be read whole is a failure, never "no drivers": the git run it
// was for does not start.
FilterNames filter_names(const fs::path& folder,
                         const std::vector<std::pair<std::string, std::string>>& base) {
  static std::mutex mutex;
  static std::map<fs::path, std::pair<Clock::time_point, std::vector<std::string>>> cache;
  static std::map<fs::path, std::shared_future<FilterNames>> running;
  std::shared_future<FilterNames> under_way;
  std::promise<FilterNames> mine;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(folder); it != cache.end() && Clock::now() - it->second.first < std::chrono::seconds(2))
      return it->second.second;
    if (auto it = running.find(folder); it != running.end())
      under_way = it->second;
    else
      running.emplace(folder, mine.get_future().share());
  }
  if (under_way.valid()) {
    try {
      if (const FilterNames& shared = under_way.get()) return shared;
    } catch (const std::future_error&) {
      // The listing's caller went without an answer.
    }
    return list_filter_names(folder, base);
  }
  // The listing under way is this call's until it ends, however it ends.
  struct Running {
    const fs::path& folder;
    ~Running() {
      std::lock_guard lock(mutex);
      running.erase(folder);
    }
  } ends{folder};
  FilterNames out = list_filter_names(folder, base);
  if (out) {
    std::lock_guard lock(mutex);
    if (cache.size() > 256) cache.clear();
    cache[folder] = {Clock::now(), *out};
  }
  mine.set_value(out);
  return out;
}

// Whether a git run with `args` only reads commits and refs: one of the
// subcommands below, first, with no option but those listed for it (words
// that are no option name revisions, or paths after "--"). Git starts a
// filter driver only when it turns a file's content between the working
// tree and the objects (checkout, add, status, a diff against the working
// tree); none of these reads a file's content, so they need no listing of
// the drivers to be kept from starting one. An option not known here makes
// the run one that is given the drivers.
bool reads_only_commits_and_refs(const std::vector<std::string>& args) {
  struct Reader {
    std::string_view subcommand;
    std::initializer_list<std::string_view> options;   // whole
    std::initializer_list<std::string_view> prefixed;  // followed by "=" and a value
  };
  static constexpr std::string_view kRevisions[] = {"--branches", "--remotes", "--tags",
                                                    "--all",      "--not",     "--stdin"};
  static const Reader readers[] = {
      {"log",
       {"--topo-order", "--date-order", "--no-color", "--no-decorate", "--no-show-signature", "--no-patch",
        "--no-walk"},
       {"--no-walk=", "--skip=", "--max-count=", "--format="}},
      {"rev-list", {"--count", "--parents", "--left-right", "--topo-order"}, {"--max-count="}},
      {"for-each-ref", {}, {"--format=", "--sort=", "--count="}},
      {"rev-parse",
       {"--verify", "--quiet", "--show-toplevel", "--git-dir", "--git-common-dir", "--absolute-git-dir",
        "--show-prefix", "--is-inside-work-tree", "--symbolic-full-name", "--abbrev-ref", "--end-of-options"},
       {"--path-format="}},
  };
  if (args.empty()) return false;
  const auto reader = std::ranges::find(readers, args.front(), &Reader::subcommand);
  if (reader == std::ranges::end(readers)) return false;
  const bool takes_revisions = reader->subcommand == "log" || reader->subcommand == "rev-list";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") break;
    if (!a.starts_with('-')) continue;
    if (std::ranges::find(reader->options, a) != reader->options.end()) continue;
    if (takes_revisions && std::ranges::find(kRevisions, a) != std::ranges::end(kRevisions)) continue;
    if (std::ranges::any_of(reader->prefixed, [&](std::string_view p) { return a.starts_with(p); })) continue;
    return false;
  }
  return true;
}

// The configuration that keeps a git run with `args` in `folder` from
// starting the repository's programs, as `GIT_CONFIG_*` pairs; a failure
// text when it cannot be given.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> neutralising_env(
    const std::optional<fs::path>& folder, const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> pairs;
  add_config(pairs, "core.hooksPath", std::string(kNoHooks));
  add_config(pairs, "core.fsmonitor", "false");
  // Nor does it look inside a submodule, whose own configuration names
  // programs the listing below never sees: no diff run in it, no summary of
  // its log, no recursion into it.
  add_config(pairs, "diff.submodule", "short");
  add_config(pairs, "status.submoduleSummary", "false");
  add_config(pairs, "submodule.recurse", "false");
  if (folder && !reads_only_commits_and_refs(args)) {
    bool split_names = false;
    auto names = filter_names(*folder, pairs);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
      split_names = split_names || name.find('=') != std::string::npos;
      for (const char* what : {"clean", "smudge", "process"}) add_config(pairs, "filter." + name + "." + what, "");
      add_config(pairs, "filter." + name + ".required", "false");
    }
    if (split_names && !git_reads_config_count())
      return std::unexpected(std::string("this git cannot be kept from running a filter whose name holds \"=\": "
                                         "git 2.31 or later is needed"));
  }
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(pairs.size()));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), std::move(pairs[i].first));
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), std::move(pairs[i].second));
  }
  return env;
}

// A write to a pipe whose reader is gone fails with EPIPE instead of
// raising SIGPIPE, which would end the engine.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::expected<ChildOutput, ChildFailure> exec_child(const ChildRun& run) {
  const auto stop = current_stop;
  const std::string& name = run.name;
  if (stop && stop->stopped()) return std::unexpected(ChildFailure{ChildFailure::Kind::Stopped, 0, name + " was stopped"});

  process::Command cmd(run.program);
  cmd.args = run.args;
  cmd.cwd = run.cwd;
  cmd.stdin_mode = run.input ? process::Stdio::Pipe : process::Stdio::Null;
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_mode = process::Stdio::Pipe;
  // A session of its own: no terminal to prompt on, and one group to kill.
  cmd.new_session = true;
  // Every git child goes through here: this is the one place its
  // environment, and the neutralising of the repository's programs, is set.
  const bool git = run.git_env || run.program == "git";
  if (git) prepare_git_env(cmd);
  if (git && run.programs == RepositoryPrograms::Neutralised) {
    auto env = neutralising_env(run.cwd, run.args);
    if (!env) return std::unexpected(ChildFailure{ChildFailure::Kind::Refused, 0, name + ": " + env.error()});
    for (const auto& [key, value] : *env) cmd.set_env(key, value);
  }
  if (run.agent_env) {
    harness::apply_child_path(cmd);
    harness::apply_shell_env(cmd);
  }
  for (const auto& [key, value] : run.env) cmd.set_env(key, value);

  // The child's pipes are read here with poll; the context only lends them
  // an executor.
  boost::asio::io_context lender;
  auto spawned = process::Child::spawn(lender.get_executor(), cmd);
  if (!spawned)
    return std::unexpected(ChildFailure{ChildFailure::Kind::SpawnFailed, spawned.error().value(),
                                        name + " failed to start: " + spawned.error().message()});
  process::Child child = std::move(*spawned);
  base::UniqueFd pipes[2];
  if (auto out = child.take_stdout()) pipes[0] = base::UniqueFd(out->release());
  if (auto err = child.take_stderr()) pipes[1] = base::UniqueFd(err->release());
  base::UniqueFd input;
  if (run.input) {
    if (auto in = child.take_stdin()) input = base::UniqueFd(in->release());
    if (input.get() >= 0) set_nonblocking(input.get());
  }
  std::size_t written = 0;
  base::UniqueFd pidfd(open_pidfd(child.pid()));

  ChildOutput result;
  std::string* sinks[2] = {&result.out, &result.err};
  std::size_t got_so_far[2] = {0, 0};  // what the caps count
  const std::size_t caps[2] = {run.out_cap, run.err_cap};
  const auto deadline = Clock::now() + run.limit;
  std::optional<Clock::time_point> exited_at;
  std::optional<ChildFailure> failure;
  bool ended_at_cap = false;
  auto fail = [&](ChildFailure::Kind kind, std::string message) { failure = ChildFailure{kind, 0, std::move(message)}; };
  // A whole pipe's worth per read: a long log is drained in few wake-ups.
  std::unique_ptr<char[]> buf(new char[kReadChunk]);

  while (pipes[0].get() >= 0 || pipes[1].get() >= 0 || !exited_at) {
    const auto now = Clock::now();
    if (now >= deadline) {
      fail(ChildFailure::Kind::TimedOut, name + " did not finish within " + duration_text(run.limit));
      break;
    }
    if (exited_at && now - *exited_at >= kDrainAfterExit) break;
    auto wait_until = exited_at ? std::min(deadline, *exited_at + kDrainAfterExit) : deadline;
    pollfd fds[5];
    int count = 0;
    int slot_of[5] = {-1, -1, -1, -1, -1};
    for (int i = 0; i < 2; ++i) {
      if (pipes[i].get() < 0) continue;
      slot_of[count] = i;
      fds[count++] = pollfd{pipes[i].get(), POLLIN, 0};
    }
    const int input_slot = input.get() >= 0 ? count : -1;
    if (input_slot >= 0) fds[count++] = pollfd{input.get(), POLLOUT, 0};
    const int exit_slot = (!exited_at && pidfd.get() >= 0) ? count : -1;
    if (exit_slot >= 0) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
    const int stop_slot = stop ? count : -1;
    if (stop) fds[count++] = pollfd{stop->wait_fd(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait_until - now).count() + 1;
    // Without a pidfd the exit is looked for every few milliseconds.
    if (!exited_at && pidfd.get() < 0) left = std::min<long long>(left, 20);
    const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) {
      fail(ChildFailure::Kind::WaitFailed, name + " could not be waited for: " + std::system_category().message(errno));
      break;
    }
    if (stop_slot >= 0 && (fds[stop_slot].revents & POLLIN)) {
      fail(ChildFailure::Kind::Stopped, name + " was stopped");
      break;
    }
    if (input_slot >= 0 && fds[input_slot].revents) {
      // A child that closes its input early ends the writing, not the run.
      const std::string& bytes = *run.input;
      const ssize_t n = written < bytes.size() ? write_without_sigpipe(input.get(), bytes.data() + written, bytes.size() - written) : 0;
      if (n > 0) written += static_cast<std::size_t>(n);
      if (written >= bytes.size() || (n < 0 && errno != EAGAIN && errno != EINTR) ||
          (fds[input_slot].revents & (POLLERR | POLLHUP)))
        input.reset();
    }
    bool over_cap = false;
    for (int s = 0; s < count; ++s) {
      const int i = slot_of[s];
      if (i < 0 || !(fds[s].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(pipes[i].get(), buf.get(), kReadChunk);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        const std::size_t room = caps[i] > got_so_far[i] ? caps[i] - got_so_far[i] : 0;
        if (got > room) {
          if (i == 0 && run.fail_over_cap) {
            over_cap = true;
            break;
          }
          if (i == 0) {
            result.out_truncated = true;
            ended_at_cap = run.end_at_cap;
          }
        }
        const std::size_t kept = std::min(got, room);
        got_so_far[i] += kept;
        if (i == 0 && run.on_output) {
          if (kept > 0) run.on_output(std::string_view(buf.get(), kept));
        } else {
          sinks[i]->append(buf.get(), kept);
        }
        if (ended_at_cap) break;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipes[i].reset();
      }
    }
    if (ended_at_cap) break;
    if (over_cap) {
      fail(ChildFailure::Kind::OverCap, name + " printed more than " + std::to_string(run.out_cap) + " bytes");
      break;
    }
    if (!exited_at) {
      auto done = child.has_exited();
      if (!done || *done) exited_at = Clock::now();
    }
  }

  if (failure) {
    pipes[0].reset();
    pipes[1].reset();
    input.reset();
    kill_and_reap(std::move(child), pidfd.get());
    return std::unexpected(std::move(*failure));
  }
  input.reset();
  if (ended_at_cap) {
    // What is kept is all anybody reads: the child is not waited for.
    pipes[0].reset();
    pipes[1].reset();
    kill_and_reap(std::move(child), pidfd.get());
    result.status = platform::ExitStatus{.signalled = true, .code = SIGKILL};
    return result;
  }
  // The child has exited: reaping cannot block for long.
  while (true) {
    auto status = child.try_wait();
    if (!status)
      return std::unexpected(
          ChildFailure{ChildFailure::Kind::WaitFailed, 0, name + " could not be waited for: " + status.error().message()});
    if (*status) {
      result.status = **status;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return result;
}

namespace {

std::expected<GitOutput, RunFailure> run_child(const GitCall& call) {
  ChildRun run;
  run.name = "git " + subcommand(call.args);
  run.program = "git";
  run.args = call.args;
  run.cwd = call.folder;
  run.limit = call.limit;
  run.out_cap = call.output_cap;
  run.err_cap = kGitErrorCap;
  run.fail_over_cap = !call.cut_at_cap;
  run.end_at_cap = call.cut_at_cap;
  run.git_env = true;
  run.programs = call.programs;
  run.env = call.env;
  run.input = call.input;
  run.on_output = call.on_output;
  auto out = exec_child(run);
  if (!out) {
    if (out.error().kind == ChildFailure::Kind::SpawnFailed) return std::unexpected(RunFailure{out.error().start_errno, {}});
    return std::unexpected(RunFailure{0, std::move(out.error().message)});
  }
  return GitOutput{out->status, std::move(out->out), std::move(out->err), out->out_truncated};
}

}  // namespace

GitStop::GitStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

GitStop::~GitStop() {
  if (fd_ >= 0) ::close(fd_);
}

void GitStop::stop() {
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
}

bool GitStop::stopped() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

std::shared_ptr<GitStop> current_git_stop() { return current_stop; }

GitStopScope::GitStopScope(std::shared_ptr<GitStop> stop) : previous_(std::exchange(current_stop, std::move(stop))) {}
GitStopScope::~GitStopScope() { current_stop = std::move(previous_); }

EngineResult<GitOutput> exec_git(const GitCall& call) {
  auto out = run_child(call);
  if (!out) {
    if (out.error().start_errno != 0) return std::unexpected(EngineError::other(start_failure(call, out.error().start_errno)));
    return std::unexpected(EngineError::other(std::move(out.error().message)));
  }
  return std::move(*out);
}

std::expected<GitOutput, GitRunFailure> try_exec_git(const GitCall& call) { return run_child(call); }

EngineError git_failure(const GitOutput& out, std::string_view what) {
  std::string err = trimmed_text(out.err);
  if (!err.empty()) return EngineError::other("git: " + err);
  return EngineError::other("git " + std::string(what) + " failed (" + out.status.display() + ")");
}

EngineResult<std::string> run_git(const GitCall& call) {
  auto out = TAVIK_TRY(exec_git(call));
  if (!out.status.success()) return std::unexpected(git_failure(out, subcommand(call.args)));
  return trimmed_text(out.out);
}

EngineResult<std::string> run_git(const std::optional<fs::path>& folder, const std::vector<std::string>& args) {
  return run_git(GitCall{folder, args});
}

EngineResult<std::optional<std::string>> run_git_optional(const GitCall& call) {
  auto out = run_child(call);
  if (!out) {
    if (out.error().start_errno != 0)
      return std::unexpected(
          EngineError::other("git spawn failed: " + std::system_category().message(out.error().start_errno)));
    return std::unexpected(EngineError::other(std::move(out.error().message)));
  }
  if (out->status.success()) return std::optional<std::string>(trimmed_text(out->out));
  std::string err = trimmed_text(out->err);
  if (!out->status.signalled && out->status.code == 1 && err.empty()) return std::optional<std::string>();
  return std::unexpected(
      EngineError::other("git " + subcommand(call.args) + " failed (" + out->status.display() + "): " + err));
}

EngineResult<std::optional<std::string>> run_git_optional(const std::optional<fs::path>& folder,
                                                          const std::vector<std::string>& args) {
  return run_git_optional(GitCall{folder, args});
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

bool is_work_tree(const fs::path& folder) {
  auto out = run_git(folder, {"rev-parse", "--is-inside-work-tree"});
  return out && *out == "true";
}

bool path_reachable(const fs::path& path, std::chrono::milliseconds limit) {
  // No answer in time, or no thread to spare: unknown reads as unreachable.
  return disposable_worker<bool>(
             "path-probe",
             [path] {
               struct stat st {};
               return ::stat(path.c_str(), &st) == 0;
             },
             limit)
      .value_or(false);
}

namespace {

// One entry as git's search for a checkout saw it: its type and identity,
// its owner, and for a file when it last changed (a rewrite of a ".git"
// file or of a configuration changes its change time). An entry that is
// missing is remembered by its error.
struct Seen {
  int error = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  off_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Folders are seen without their times, which change with every entry made
// or removed in them.
Seen seen(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Seen{.error = errno};
  if (S_ISDIR(st.st_mode)) return Seen{.dev = st.st_dev, .ino = st.st_ino, .mode = st.st_mode, .uid = st.st_uid};
  return Seen{.dev = st.st_dev,
              .ino = st.st_ino,
              .mode = st.st_mode,
              .uid = st.st_uid,
              .size = st.st_size,
              .mtime = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
              .ctime = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::string first_line(const fs::path& file) {
  auto text = base::read_file(file);
  if (!text) return {};
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The entries git reads to find the checkout of `folder` (a real path) at
// `root` with its own git folder `git_dir`: in every folder from `folder` up
// to the root, a ".git" or "HEAD" that would end the search earlier; the
// root and its ".git"; the git folder, its configuration (which may move the
// working tree) and the common folder's. None when git's answer does not
// fit what is on disk (the checkout changed while git was asked, or a layout
// this does not follow): such an answer is not kept.
std::optional<std::vector<std::pair<fs::path, Seen>>> evidence(const fs::path& folder, const fs::path& root,
                                                               const fs::path& git_dir) {
  if (!base::path_is_within(folder, root)) return std::nullopt;
  std::vector<std::pair<fs::path, Seen>> out;
  auto note = [&](fs::path path) {
    Seen s = seen(path);
    out.emplace_back(std::move(path), s);
    return s;
  };
  for (fs::path at = folder; at != root; at = at.parent_path()) {
    if (!at.has_relative_path()) return std::nullopt;
    note(at);
    if (note(at / ".git").error != ENOENT || note(at / "HEAD").error != ENOENT) return std::nullopt;
  }
  note(root);
  const Seen dot_git = note(root / ".git");
  if (dot_git.error != 0) return std::nullopt;
  std::error_code ec;
  if (S_ISDIR(dot_git.mode)) {
    if (fs::canonical(root / ".git", ec) != git_dir || ec) return std::nullopt;
  } else if (S_ISREG(dot_git.mode)) {
    const std::string line = first_line(root / ".git");
    if (!line.starts_with("gitdir: ")) return std::nullopt;
    const fs::path named = fs::path(line.substr(8));
    if (fs::canonical(named.is_absolute() ? named : root / named, ec) != git_dir || ec) return std::nullopt;
  } else {
    return std::nullopt;
  }
  note(git_dir);
  note(git_dir / "config");
  note(git_dir / "config.worktree");
  if (note(git_dir / "commondir").error == 0) {
    const fs::path named = first_line(git_dir / "commondir");
    const fs::path common = fs::weakly_canonical(named.is_absolute() ? named : git_dir / named, ec);
    if (ec) return std::nullopt;
    note(common);
    note(common / "config");
  }
  return out;
}

// The entries git's search reads on its way from `folder` (a real path) up
// to the root when it finds no checkout there: each folder, and in it
// nothing that could be or name a git folder: no ".git" (or one that is a
// plain folder holding none of a git folder's own entries, which git passes
// by) and none of those entries in the folder itself. None when anything
// else is there or cannot be looked at: then git is asked.
std::optional<std::vector<std::pair<fs::path, Seen>>> evidence_of_none(const fs::path& folder) {
  static constexpr const char* kGitFolderEntries[] = {"HEAD", "objects", "refs"};
  std::vector<std::pair<fs::path, Seen>> out;
  const auto none_of_a_git_folder = [&](const fs::path& at) {
    return std::ranges::all_of(kGitFolderEntries, [&](const char* name) {
      const Seen s = seen(at / name);
      out.emplace_back(at / name, s);
      return s.error == ENOENT;
    });
  };
  for (fs::path at = folder;; at = at.parent_path()) {
    out.emplace_back(at, seen(at));
    const Seen dot_git = seen(at / ".git");
    out.emplace_back(at / ".git", dot_git);
    if (dot_git.error == 0 && !(S_ISDIR(dot_git.mode) && none_of_a_git_folder(at / ".git"))) return std::nullopt;
    if ((dot_git.error != 0 && dot_git.error != ENOENT) || !none_of_a_git_folder(at)) return std::nullopt;
    if (!at.has_relative_path()) return out;
  }
}

// The variables of the engine's own environment that steer git's search
// and reach the child (the ones naming a repository or working tree are
// cleared for every call): an answer holds only while they read as when
// git gave it.
using Steering = std::array<std::optional<std::string>, 2>;
Steering steering() {
  static constexpr const char* kNames[] = {"GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"};
  Steering out;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (const char* value = std::getenv(kNames[i])) out[i] = value;
  return out;
}

// Git's answers already given, by the real path of the folder asked about,
// with what git read to reach them: asked again while none of it changed,
// the answer comes without running git. The answer is a checkout, or git's
// complaint for a folder in none.
struct KnownAnswer {
  std::string root;
  std::string git_dir;
  std::optional<EngineError> refusal;
  Steering steering;
  std::vector<std::pair<fs::path, Seen>> evidence;
};
constexpr std::size_t kKnownAnswers = 1024;
std::mutex g_known_mutex;
std::map<std::string, KnownAnswer> g_known;

std::optional<KnownAnswer> known_answer(const std::string& folder, const Steering& steer) {
  std::optional<KnownAnswer> known;
  {
    std::lock_guard lock(g_known_mutex);
    if (auto it = g_known.find(folder); it != g_known.end()) known = it->second;
  }
  if (!known || known->steering != steer) return std::nullopt;
  for (const auto& [path, was] : known->evidence)
    if (seen(path) != was) return std::nullopt;
  return known;
}

void remember_answer(const std::string& folder, KnownAnswer known) {
  std::lock_guard lock(g_known_mutex);
  if (g_known.size() >= kKnownAnswers && !g_known.contains(folder)) g_known.clear();
  g_known.insert_or_assign(folder, std::move(known));
}

CheckoutIdentity identity_of(std::string_view device_id, std::string root, std::string git_dir) {
  CheckoutIdentity identity;
  identity.root = std::move(root);
  identity.git_dir = std::move(git_dir);
  std::string salted(device_id);
  salted += '\0';
  salted += base::decode_utf8_lossy(identity.git_dir);
  identity.id = base::sha256_hex(salted);
  return identity;
}

}  // namespace

EngineResult<CheckoutIdentity> checkout_identity(std::string_view device_id, const fs::path& folder) {
  std::error_code real_ec;
  const fs::path real = fs::canonical(folder, real_ec);
  const Steering steer = steering();
  if (!real_ec)
    if (auto known = known_answer(real.native(), steer)) {
      if (known->refusal) return std::unexpected(std::move(*known->refusal));
      return identity_of(device_id, known->root, known->git_dir);
    }
  const auto asked =
      TAVIK_TRY(exec_git(GitCall{folder, {"rev-parse", "--show-toplevel", "--path-format=absolute", "--git-dir"}}));
  if (!asked.status.success()) {
    EngineError refusal = git_failure(asked, "rev-parse");
    // Only git's own word that the folder is in no checkout is kept, and only
    // while nothing on the way up could make it one.
    if (!real_ec && !asked.status.signalled && asked.status.code == 128 &&
        trimmed_text(asked.err).starts_with("fatal: not a git repository"))
      if (auto none = evidence_of_none(real))
        remember_answer(real.native(), KnownAnswer{{}, {}, refusal, steer, std::move(*none)});
    return std::unexpected(std::move(refusal));
  }
  const std::string both = trimmed_text(asked.out);
  std::vector<std::string> lines;
  std::string_view rest = both;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::string top, git_dir;
  if (lines.size() == 2) {
    top = lines[0];
    git_dir = lines[1];
  } else {
    top = TAVIK_TRY(run_git(folder, {"rev-parse", "--show-toplevel"}));
    git_dir = TAVIK_TRY(run_git(folder, {"rev-parse", "--path-format=absolute", "--git-dir"}));
  }
  auto canonical = [](const std::string& text) {
    if (text.find('\0') != std::string::npos) return text;
    std::error_code ec;
    auto real = fs::canonical(fs::path(text), ec);
    return ec ? text : real.string();
  };
  CheckoutIdentity identity = identity_of(device_id, canonical(top), canonical(git_dir));
  if (!real_ec)
    if (auto seen_now = evidence(real, identity.root, identity.git_dir))
      remember_answer(real.native(),
                      KnownAnswer{identity.root, identity.git_dir, std::nullopt, steer, std::move(*seen_now)});
  return identity;
}

std::optional<fs::path> common_git_dir(const fs::path& git_dir) {
  std::error_code ec;
  const fs::path named = first_line(git_dir / "commondir");
  if (named.empty()) {
    auto real = fs::canonical(git_dir, ec);
    if (ec) return std::nullopt;
    return real;
  }
  auto real = fs::canonical(named.is_absolute() ? named : git_dir / named, ec);
  if (ec) return std::nullopt;
  return real;
}

std::vector<std::string> gitlink_paths(std::string_view staged) {
  constexpr std::string_view kGitlink = "160000 ";
  std::vector<std::string> out;
  while (!staged.empty()) {
    const auto end = staged.find('\0');
    const std::string_view entry = staged.substr(0, end);
    staged = end == std::string_view::npos ? std::string_view() : staged.substr(end + 1);
    const auto tab = entry.find('\t');
    if (entry.starts_with(kGitlink) && tab != std::string_view::npos) out.emplace_back(entry.substr(tab + 1));
  }
  return out;
}

std::vector<WorktreeEntry> list_worktrees(const fs::path& repo) {
  std::string text;
  if (auto z = exec_git(GitCall{repo, {"worktree", "list", "--porcelain", "-z"}}); z && z->status.success()) {
    text = std::move(z->out);
  } else if (auto lines = exec_git(GitCall{repo, {"worktree", "list", "--porcelain"}});
             lines && lines->status.success()) {
    // An older git without -z: one field a line.
    text = std::move(lines->out);
    std::ranges::replace(text, '\n', '\0');
  }
  std::vector<WorktreeEntry> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (field.starts_with("worktree ")) {
      out.push_back(WorktreeEntry{std::string(field.substr(9)), std::nullopt});
    } else if (field.starts_with("branch refs/heads/") && !out.empty()) {
      out.back().branch = std::string(field.substr(18));
    }
  }
  return out;
}

}  // namespace tavik::engine::repos
