/*
 * Starts a detached process that guards an update trial, runs that process's watch loop, and
 * replaces the engine by the new version. `prepare_watchdog` must come before `hand_over`: it
 * passes the engine's process id, start time and arguments through the environment, and the exec
 * that follows keeps that id and start time, so the watched process becomes the trial itself.
 * `run_watchdog` then polls the stored transaction and the process side by side. It leaves quietly
 * once the transaction is no longer on trial, kills a trial past its deadline, and starts the
 * installed version after the trial process has gone.
 */
#include "update/watchdog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "platform/executable.hpp"
#include "platform/subprocess.hpp"
#include "platform/spawn.hpp"
#include "update/apply.hpp"
#include "update/trial.hpp"
#include "update/version.hpp"

extern char** environ;

namespace tavik::update::transaction {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tavik_update::transaction";
constexpr auto kPoll = std::chrono::milliseconds(250);

// Atomic because the handler may interrupt the loop at any point; the handler does nothing but set
// it, and the loop reads it at its next turn.
std::atomic<bool> g_terminated{false};  // set by the watchdog's SIGTERM handler

void on_sigterm(int) { g_terminated.store(true); }

// A signal cuts nanosleep short and leaves the rest in `left`, so the loop sleeps on for the full
// span. 1500 ms becomes 1 s and 500,000,000 ns.
void sleep_for(std::chrono::milliseconds d) {
  timespec left{static_cast<time_t>(d.count() / 1000), static_cast<long>((d.count() % 1000) * 1'000'000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The pointers lead into the strings of `v`, which must therefore outlive the result and stay
// unchanged. The closing null is the end mark that exec and spawn calls look for.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Inherited entries whose name is in `extra` are dropped before the new ones are added. Otherwise
// the name would stand twice in the block, and a lookup could find the old value.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

enum class Spawn { SigtermBlocked, OwnGroup };

// Starts `argv` (a path, or a name on the search path) with `envs`, standard
// input from the null device; the error number, 0 on success.
int spawn(std::vector<std::string> argv, std::vector<std::string> envs, Spawn how, pid_t& pid) {
  auto args = c_strings(argv);
  auto envp = c_strings(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (how == Spawn::SigtermBlocked) {
    sigset_t mask;
    sigemptyset(&mask);
    // The blocked mask passes through the shell to the watchdog, as a signal mask survives both
    // fork and exec.
    sigaddset(&mask, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  } else {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new process group, so signals sent to the watchdog's
    // group don't reach the engine it starts.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  int rc = platform::spawn_program(&pid, argv.front().c_str(), &fa, &attr, args.data(), envp.data(), true);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int fd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)); }

// Shows only that the program can be run. Whether a user manager answers is learnt when the scope
// is tried, which is why a plain attempt follows it.
bool systemd_run_available() {
  auto out = platform::run_program("systemd-run", {"--version"});
  return out && out->status.success();
}

}  // namespace

BootOptions BootOptions::for_this_process() {
  BootOptions boot;
  // The kernel separates the arguments by zero bytes: "engine\0--port\0008\0" holds three, of
  // which the last two are kept for the relaunch. Empty arguments are kept as well. If the file
  // can't be read, the relaunch has no arguments.
  auto cmdline = base::read_file("/proc/self/cmdline");
  if (cmdline) {
    std::vector<std::string> args;
    for (std::size_t start = 0; start < cmdline->size();) {
      auto end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      args.push_back(cmdline->substr(start, end - start));
      start = end + 1;
    }
    if (!args.empty()) boot.relaunch_args.assign(args.begin() + 1, args.end());
  }
  return boot;
}

// Returns once the intermediate shell has ended, not when the watch does. The shell puts the
// watchdog in the background and exits, so the watchdog is no child of this process and nobody
// here has to reap it.
UpdateResult<void> prepare_watchdog(const fs::path& data_dir, const BootOptions& boot, const Transaction& tx) {
  auto running = platform::current_executable();
  if (!running)
    return std::unexpected(UpdateError{"finding this executable", base::io_error_from_errno("readlink", "/proc/self/exe", running.error())});
  fs::path exe = *running;
  std::error_code ec;
  // When the path no longer names a regular file, the layout's current binary of the same file
  // name is started in its place.
  if (!fs::is_regular_file(exe, ec)) exe = exe.has_filename() ? tx.layout.current_binary(exe.filename().native()) : exe;

  // The word after the script becomes $0, so "$@" starts at the executable. Paths and arguments
  // are passed as separate words and need no quoting.
  std::vector<std::string> shell = {"/bin/sh", "-c", "\"$@\" </dev/null & exit 0", "tavik-update-watch", exe.string()};
  shell.insert(shell.end(), boot.watchdog_args.begin(), boot.watchdog_args.end());
  // Started by systemd, the engine lives in its unit, which ends every
  // process in it when the engine stops: the watchdog gets a scope of its
  // own, or failing that (no user manager to ask) runs beside the engine.
  const auto* service = std::get_if<RestartMode::Service>(&tx.restart.value);
  const char* invocation = std::getenv("INVOCATION_ID");
  std::vector<std::vector<std::string>> attempts;
  // INVOCATION_ID is set by systemd for the processes of a unit; without it a scope would serve no
  // purpose. The scoped attempt goes first and the plain one stays as the fallback.
  if (service && service->unit != "tavik-cloud.service" && invocation && *invocation && systemd_run_available()) {
    std::vector<std::string> scoped = {"systemd-run", "--user", "--scope", "--collect", "--quiet"};
    scoped.insert(scoped.end(), shell.begin(), shell.end());
    attempts.push_back(std::move(scoped));
  }
  attempts.push_back(shell);
  // The arguments travel as JSON so that spaces and empty ones survive. A start time of 0 stands
  // for unknown, and the watchdog then reads it for itself.
  std::vector<std::string> envs = environment_with({
      {"TAVIK_UPDATE_WATCH_ID", tx.id},
      {"TAVIK_UPDATE_WATCH_PID", std::to_string(::getpid())},
      {"TAVIK_UPDATE_WATCH_DATA", data_dir.string()},
      {"TAVIK_UPDATE_WATCH_ARGS", json::to_text(boot.relaunch_args)},
      {"TAVIK_UPDATE_WATCH_START", std::to_string(process_start_time(::getpid()).value_or(0))},
  });
  std::optional<UpdateError> failed;
  for (const auto& argv : attempts) {
    // SIGTERM stays blocked until the watchdog has its handler, so one sent
    // in between is held rather than fatal.
    pid_t pid = -1;
    int rc = spawn(argv, envs, Spawn::SigtermBlocked, pid);
    if (rc != 0) {
      failed = UpdateError{"starting the update watchdog", base::io_error_from_errno("spawn", argv.front(), rc)};
      continue;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR)
        return std::unexpected(
            UpdateError{"starting the update watchdog", base::io_error_from_errno("wait", argv.front(), errno)});
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    platform::ExitStatus st{!WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)};
    failed = UpdateError{"the update watchdog didn't start: " + st.display(), {}};
  }
  // `failed` is set by now: there is at least the plain attempt, and an attempt that doesn't
  // return leaves its error here.
  return std::unexpected(*failed);
}

// The handler is installed before SIGTERM is unblocked. In the other order, a signal held since
// the spawn would end the process at once by its default action.
UpdateResult<void> run_watchdog() {
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &mask, nullptr);

  auto id = env("TAVIK_UPDATE_WATCH_ID");
  if (!id || !base::is_valid_utf8(*id)) return std::unexpected(UpdateError{"no update to watch", {}});
  auto pid_text = env("TAVIK_UPDATE_WATCH_PID");
  auto pid = pid_text && base::is_valid_utf8(*pid_text) ? parse_decimal_u64(*pid_text) : std::nullopt;
  if (!pid || *pid > UINT32_MAX) return std::unexpected(UpdateError{"no process to watch", {}});
  auto data = env("TAVIK_UPDATE_WATCH_DATA");
  if (!data) return std::unexpected(UpdateError{"no data directory", {}});
  const fs::path data_dir(*data);
  std::vector<std::string> relaunch;
  // Arguments that don't parse are not fatal: the installed version is then relaunched without
  // any, which is better than leaving nothing running.
  if (auto args = env("TAVIK_UPDATE_WATCH_ARGS"); args && base::is_valid_utf8(*args))
    if (auto parsed = json::read_text<std::vector<std::string>>(*args)) relaunch = std::move(*parsed);
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(UpdateError{"finding this executable", base::io_error_from_errno("readlink", "/proc/self/exe", exe.error())});
  if (!exe->has_filename()) return std::unexpected(UpdateError{"this executable has no name", {}});
  const std::string name = exe->filename().native();

  // The trial process as it was when the watch began: a process with the
  // same id but another start time is someone else.
  const int trial = static_cast<int>(*pid);
  std::optional<unsigned long long> start;
  if (auto given = env("TAVIK_UPDATE_WATCH_START"); given && parse_decimal_u64(*given) && *parse_decimal_u64(*given) != 0)
    start = *parse_decimal_u64(*given);
  else
    start = process_start_time(trial);
  base::UniqueFd pidfd;
  if (start && process_start_time(trial) == start) pidfd = base::UniqueFd(pidfd_open(trial));
  // A changed start time means the id was reused. A pidfd becomes readable when its process exits,
  // so a poll without waiting tells; without a pidfd, signal 0 asks whether the id exists. A
  // zombie still has an id and a start time but counts as gone.
  auto alive = [&] {
    if (!start || process_start_time(trial) != start) return false;
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return false;  // it has exited
    } else if (::kill(trial, 0) != 0) {
      return false;
    }
    return !process_is_zombie(trial);
  };

  std::optional<Clock::time_point> deadline;
  std::optional<Clock::time_point> dead_since;
  for (;;) {
    auto tx = read(data_dir);
    // Checked afresh on each turn, so a commit, a rollback or a newer transaction ends the watch,
    // even during the waits after the trial's death.
    if (!tx || tx->id != *id || tx->phase != Phase::Trial) return {};
    if (!deadline) {
      // What is left of the allowance, from the wall clock once; from then
      // on only monotonic time counts.
      const std::int64_t elapsed = std::max<std::int64_t>(0, now_millis() - tx->trial_started_at.value_or(tx->requested_at));
      const std::int64_t left = std::max<std::int64_t>(0, static_cast<std::int64_t>(tx->deadline_secs) * 1000 - elapsed);
      deadline = Clock::now() + std::chrono::milliseconds(left);
    }
    if (alive()) {
      // Told to stop while the trial lives, the watchdog leaves it running and steps aside.
      if (g_terminated.load()) return {};
      if (Clock::now() >= *deadline) {
        const std::uint64_t minutes = std::max<std::uint64_t>(1, tx->deadline_secs / 60);
        // The note is written before the kill, so the reason is on disk when the rollback looks
        // for it. The loop goes on after the kill: a later turn finds the process gone and brings
        // the installed version back.
        note_trial_failure(data_dir, fmt::format("The new version didn't finish starting within {} min.", minutes));
        TAVIK_LOG_ERROR(kTarget, "update trial missed its deadline; stopping it", {"pid", trial});
        std::fputs("tavik-update: the update trial missed its deadline; stopping it\n", stderr);
        if (pidfd.get() >= 0)
          pidfd_kill(pidfd.get());
        else if (process_start_time(trial) == start)
          ::kill(trial, SIGKILL);
      }
      sleep_for(kPoll);
      continue;
    }
    if (!dead_since) dead_since = Clock::now();
    if (std::holds_alternative<RestartMode::Relaunch>(tx->restart.value)) {
      // Waits a second while still reading the transaction, so a change of phase recorded around
      // the exit is seen before anything is started.
      if (Clock::now() - *dead_since < std::chrono::seconds(1)) {
        sleep_for(kPoll);
        continue;
      }
      std::vector<std::string> argv = {tx->layout.current_binary(name).string()};
      argv.insert(argv.end(), relaunch.begin(), relaunch.end());
      pid_t child = -1;
      int rc = spawn(argv, environment_with({}), Spawn::OwnGroup, child);
      if (rc != 0)
        std::fputs(("tavik-update: couldn't start the previous version: " + std::string(std::strerror(rc)) + "\n").c_str(),
                   stderr);
      return {};
    }
    const std::string unit = std::get<RestartMode::Service>(tx->restart.value).unit;
    // Gives the service manager 15 s to bring the unit back by itself, which shows as a change in
    // the transaction. A SIGTERM ends this wait early and the unit is asked for at once.
    if (!g_terminated.load() && Clock::now() - *dead_since < std::chrono::seconds(15)) {
      sleep_for(kPoll);
      continue;
    }
    auto query = systemctl_query(unit);
    std::vector<std::string> qargs(query.begin() + 1, query.end());
    qargs.insert(qargs.end(), {"show", unit, "-p", "Job", "--value"});
    auto job = platform::run_program(query.front(), qargs);
    if (job) {
      std::string_view out = base::trim_white_space(job->out);
      // A job other than 0 means the manager already has something queued for the unit, so a
      // second request isn't sent. If the query itself can't run, the start is requested anyway.
      if (!out.empty() && out != "0") return {};
    }
    auto action = systemctl_action(unit);
    std::vector<std::string> aargs(action.begin() + 1, action.end());
    // With --no-block the request returns once the start is queued, and the watchdog needn't wait
    // for the engine to come up.
    aargs.insert(aargs.end(), {"--no-block", "start", unit});
    auto started = platform::run_program(action.front(), aargs);
    if (!started || !started->status.success())
      std::fputs(("tavik-update: couldn't ask the service manager to start " + unit + "\n").c_str(), stderr);
    return {};
  }
}

// All strings are built before the exec, which returns only on failure. On success the process id
// stays the same, which keeps the watchdog's view of the trial valid. For a bundle or folder
// layout, the new version learns the installed place from TAVIK_INSTALLED_AT.
UpdateError hand_over(const fs::path&, const BootOptions& boot, const Transaction& tx, const fs::path& exe) {
  std::vector<std::string> argv = {exe.string()};
  argv.insert(argv.end(), boot.relaunch_args.begin(), boot.relaunch_args.end());
  std::vector<std::pair<std::string, std::string>> extra;
  if (auto* b = std::get_if<Layout::MacBundle>(&tx.layout.value)) extra.emplace_back("TAVIK_INSTALLED_AT", b->bundle.string());
  if (auto* f = std::get_if<Layout::WindowsFolder>(&tx.layout.value))
    extra.emplace_back("TAVIK_INSTALLED_AT", f->directory.string());
  std::vector<std::string> envs = environment_with(extra);
  auto args = c_strings(argv);
  auto envp = c_strings(envs);
  // The new engine opens its own listeners, stores and logs.
  platform::close_inherited_at_exec();
  ::execve(argv.front().c_str(), args.data(), envp.data());
  return UpdateError{"starting " + exe.string(), base::io_error_from_errno("exec", exe, errno)};
}

}  // namespace tavik::update::transaction
