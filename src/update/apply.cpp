/*
 * Switches an install to a staged release and clears away what earlier switches left. New content
 * is prepared under a hidden name beside its destination and then renamed or exchanged into place,
 * with the process id in the temporary names. Removal of versions, stages and old bundles goes
 * through a scan of /proc, so that a folder some process is seen to run from stays. External
 * programs go through one runner, which can be interrupted by a stop signal; the service restart
 * uses it too.
 */
#include "update/apply.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/executable.hpp"
#include "platform/proc_stat.hpp"
#include "platform/subprocess.hpp"
#include "update/channel.hpp"
#include "update/install.hpp"
#include "update/release.hpp"
#include "update/tied_child.hpp"
#include "update/transaction.hpp"
#include "update/version.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tavik_update";

// Ends the temporary names; leftover_maker reads it back from ".current-" and ".prune-" names to
// learn whether the maker still lives.
std::string pid_text() { return std::to_string(::getpid()); }

// The error number is a parameter because cleanup between the failing call and the report may
// overwrite errno.
UpdateError system_failure(std::string context, std::string op, const fs::path& path, int code) {
  return UpdateError{std::move(context), base::io_error_from_errno(std::move(op), path, code)};
}

bool plain_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Flushes the directory itself, so that removed entries stay removed after a power loss. Best
// effort: a folder that cannot be opened is skipped.
void sync_folder(const fs::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// The running executable's folder name, resolved.
std::optional<std::string> running_folder_name() {
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::canonical(*exe, ec);
  // When the link cannot be resolved, the path as reported still gives a folder name.
  if (ec) resolved = *exe;
  return resolved.parent_path().filename().native();
}

}  // namespace

namespace {

UpdateError run_failure(const std::string& program, const std::vector<std::string>& args,
                        const std::string& status, const std::string& err) {
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  return UpdateError{fmt::format("{} {} failed ({}): {}", program, joined, status,
                                 base::trim_white_space(base::decode_utf8_lossy(err))),
                     {}};
}

// `run` with a stop, looked at in slices until the child has ended. What
// the program says goes to a file of its own, read once it has ended: a
// pipe would have to be read while it runs, or the program would wait on
// it.
UpdateResult<void> run_stoppable(const std::string& program, const std::vector<std::string>& args,
                                 const StopSignal& stop) {
  constexpr std::size_t kErrLimit = 65536;
  constexpr auto kSlice = std::chrono::milliseconds(50);
  // Looked at before anything is started, so an already raised stop launches no program.
  if (stop.raised()) return std::unexpected(UpdateError{std::string(kStoppedMessage), {}});
  // An anonymous memory file: it has no name to clean up and goes away with its last descriptor.
  base::UniqueFd err(::memfd_create("run-errors", MFD_CLOEXEC));
  if (err.get() < 0)
    return std::unexpected(system_failure("running " + program, "memfd_create", program, errno));
  auto child = TiedChild::start(program, args, {-1, -1, err.get()});
  if (!child) return std::unexpected(std::move(child.error()));
  for (;;) {
    // The stop is checked before each wait, so it wins over a child that ended during the previous
    // slice.
    if (stop.raised()) {
      child->kill();
      return std::unexpected(UpdateError{std::string(kStoppedMessage), {}});
    }
    if (auto status = child->ended_within(kSlice)) {
      if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
      std::string said(kErrLimit, '\0');
      // Reads from offset 0 whatever the file position is, since the child's writes may have moved
      // a shared one. At most the first 65536 bytes reach the error message.
      const ssize_t n = ::pread(err.get(), said.data(), said.size(), 0);
      said.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      return std::unexpected(run_failure(program, args, wait_status_text(*status), said));
    }
  }
}

}  // namespace

UpdateResult<void> run(const std::string& program, const std::vector<std::string>& args,
                       const StopSignal* stop) {
  if (stop) return run_stoppable(program, args, *stop);
  auto out = platform::run_program(program, args);
  if (!out) return std::unexpected(system_failure("running " + program, "spawn", program, out.error()));
  if (!out->status.success())
    return std::unexpected(run_failure(program, args, out->status.display(), out->err));
  return {};
}

UpdateResult<void> apply_headless(const fs::path& root, std::string_view version) {
  const fs::path folder = root / managed_dir(version);
  std::error_code ec;
  // symlink_status does not follow a link, so a "tavik" that is itself a link counts as present. A
  // failed lookup counts as absent.
  if (!fs::exists(fs::symlink_status(folder / "tavik", ec)))
    return std::unexpected(UpdateError{folder.string() + " is not a staged install", {}});
  // Made in the same folder as `current`, since rename replaces atomically only within one file
  // system. A link left under this name is unlinked first, because symlink refuses an existing
  // name.
  const fs::path temp = root / (".current-" + pid_text());
  ::unlink(temp.c_str());
  if (::symlink(folder.c_str(), temp.c_str()) != 0)
    return std::unexpected(system_failure("creating current symlink", "symlink", temp, errno));
  if (::rename(temp.c_str(), (root / "current").c_str()) != 0) {
    // Saved before the unlink, which may change errno.
    int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(system_failure("swapping current symlink", "rename", root / "current", code));
  }
  return {};
}

UpdateResult<void> swap_in_bundle(const fs::path& incoming, const fs::path& bundle) {
  // Both paths must exist and lie on one file system. Afterwards `incoming` names the previous
  // bundle, and there is no moment at which `bundle` is missing.
  if (::syscall(SYS_renameat2, AT_FDCWD, incoming.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(system_failure("swapping in the new app", "rename", bundle, errno));
  if (!bundle.has_parent_path()) return std::unexpected(UpdateError{"app bundle has no parent directory", {}});
  if (!plain_name(bundle.filename())) return std::unexpected(UpdateError{"app bundle has no name", {}});
  const fs::path old = bundle.parent_path() / ("." + bundle.filename().native() + ".old-" + pid_text());
  std::error_code ec;
  // The result is not consulted: the new bundle is already in place, and if this rename fails the
  // previous one simply stays at `incoming`.
  fs::rename(incoming, old, ec);
  return {};
}

UpdateResult<void> apply_mac_app(const fs::path& staged, const fs::path& bundle) {
  if (!bundle.has_parent_path()) return std::unexpected(UpdateError{"app bundle has no parent directory", {}});
  if (!plain_name(bundle.filename())) return std::unexpected(UpdateError{"app bundle has no name", {}});
  const fs::path parent = bundle.parent_path();
  // Both hidden names are siblings of the bundle, which keeps the later renames within one folder.
  // For "Name.app" and process 4711 they are ".Name.app.new-4711" and ".Name.app.old-4711".
  const fs::path fresh = parent / ("." + bundle.filename().native() + ".new-" + pid_text());
  const fs::path old = parent / ("." + bundle.filename().native() + ".old-" + pid_text());
  // The target must not exist: cp would copy the staged folder into an existing one instead of
  // creating it under this name.
  remove_quietly(fresh);
  if (auto copied = run("cp", {"-a", staged.string(), fresh.string()}); !copied) {
    remove_quietly(fresh);
    return copied;
  }
  // Up to here the installed bundle is untouched, so failures only need to discard the copy.
  // Between this rename and the next no bundle stands at the installed path.
  if (::rename(bundle.c_str(), old.c_str()) != 0) {
    int code = errno;
    remove_quietly(fresh);
    return std::unexpected(system_failure("moving the current app aside", "rename", bundle, code));
  }
  if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
    // The old bundle is moved back before the copy is discarded, and the error reported is that of
    // the failed install, not of the cleanup.
    int code = errno;
    ::rename(old.c_str(), bundle.c_str());
    remove_quietly(fresh);
    return std::unexpected(system_failure("installing the new app bundle", "rename", bundle, code));
  }
  // Comes last, once the new bundle is in place. The copy just set aside goes too, unless a
  // process still runs from it.
  prune_retired_mac_bundles(bundle);
  return {};
}

bool process_runs_from(const fs::path& dir) {
  char resolved[PATH_MAX];
  // The exe links hold resolved absolute paths, so the folder is resolved as well before
  // comparing; if that fails, the path is used as given.
  const std::string folder = ::realpath(dir.c_str(), resolved) ? std::string(resolved) : dir.string();
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool any = false, found = false;
  while (dirent* entry = ::readdir(proc)) {
    std::string_view name = entry->d_name;
    // Process entries are the all-digit names; the rest of /proc is passed over.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    any = true;
    char exe[4096];
    const std::string link = "/proc/" + std::string(name) + "/exe";
    // The kernel reports the executable's present path, so a process started before its folder was
    // renamed is found under the new name. prune_installed_versions relies on this.
    ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    if (base::path_is_within(fs::path(std::string(exe, static_cast<std::size_t>(n))), fs::path(folder))) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  // A /proc without a single process entry tells nothing, so the answer is yes and callers keep
  // the folder.
  return found || !any;
}

// Process ids are reused; the same id with a different start time is a different process.
std::optional<unsigned long long> process_start_time(int pid) {
  auto stat = platform::read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

bool process_is_zombie(int pid) {
  auto stat = platform::read_proc_stat(pid);
  return stat && stat->state == 'Z';
}

int older_versions_kept() { return on_cloud() ? 0 : 1; }

// Everything is measured against `current`: if it is no link, names no parsable version or leads
// to no engine binary, nothing is removed. With current 1.4.0, keep 1 and folders 1.3.0, 1.2.0 and
// 1.1.0, the last two go. Folders newer than current stay unless named by `drop`.
std::vector<std::string> prune_installed_versions(const fs::path& root, int keep, const std::optional<std::string>& drop) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::path target = fs::read_symlink(root / "current", ec);
  if (ec) return removed;
  const std::string current = target.filename().native();
  if (!plain_name(current) || !base::is_valid_utf8(current)) return removed;
  // Looks under the link's last name inside `root`, so a link to some other place does not pass
  // for a version here unless a folder of that name exists.
  if (!fs::is_regular_file(root / current / "tavik", ec)) return removed;
  auto current_version = parse_version(current);
  if (!current_version) return removed;
  const auto running = running_folder_name();

  std::vector<std::string> doomed;
  std::vector<std::pair<Version, std::string>> older;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::error_code sec;
    if (!entry.is_directory(sec) || entry.is_symlink(sec)) continue;
    const std::string name = entry.path().filename().native();
    // An unknown running folder is an empty optional, which equals no name and so excludes
    // nothing.
    if (!base::is_valid_utf8(name) || name.starts_with(".stage-") || name == current || name == running) continue;
    auto v = parse_version(name);
    if (!v) continue;
    // Tested before the version comparison, so a newer version can be dropped too, and a dropped
    // one does not use up a `keep` place.
    if (drop && name == *drop) {
      doomed.push_back(name);
    } else if (*v < *current_version) {
      older.emplace_back(*v, name);
    }
  }
  std::sort(older.begin(), older.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // After the newest-first sort, the first `keep` entries are skipped; a negative `keep` counts as
  // 0.
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < older.size(); ++i)
    doomed.push_back(older[i].second);

  for (const auto& name : doomed) {
    // Renamed aside first: nothing can be started from the folder while it
    // is looked at, so a process found later is one that ran before.
    const fs::path folder = root / name;
    const fs::path aside = root / (".prune-" + name + "-" + pid_text());
    if (::rename(folder.c_str(), aside.c_str()) != 0) continue;
    if (process_runs_from(aside)) {
      ::rename(aside.c_str(), folder.c_str());
      continue;
    }
    std::error_code rec;
    fs::remove_all(aside, rec);
    // Only a complete removal is reported. What a failed one leaves keeps its ".prune-" name,
    // which leftover_maker recognises.
    if (!rec) removed.push_back(name);
  }
  if (!removed.empty()) {
    sync_folder(root);
    std::string names;
    for (const auto& n : removed) names += (names.empty() ? "" : ", ") + n;
    TAVIK_LOG_INFO(kTarget, "removed engine versions no longer needed", {"removed", names});
  }
  return removed;
}

// For ".stage-1.2.0-4711.unverified" the suffix is cut first, then the digits after the last dash
// give 4711. The last dash is used because the middle part may contain dashes itself.
std::optional<pid_t> leftover_maker(std::string_view name) {
  if (!name.starts_with(".stage-") && !name.starts_with(".prune-") && !name.starts_with(".current-"))
    return std::nullopt;
  if (name.starts_with(".stage-") && name.ends_with(".unverified"))
    name.remove_suffix(std::string_view(".unverified").size());
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  long long pid = 0;
  for (char c : name.substr(dash + 1)) {
    if (c < '0' || c > '9' || pid > INT32_MAX / 10) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  // Zero is no process: kill(0, …) would address the caller's own group.
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

void strip_cloud_unused_installed(const fs::path& root) {
  if (!on_cloud()) return;
  std::error_code ec;
  bool removed = false;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    // Signal 0 only tests for existence. A refusal for lack of permission still means a live
    // process, so just ESRCH counts as gone.
    auto pid = leftover_maker(entry.path().filename().native());
    // This process's own may be in use right now; a live maker's are.
    if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code sec;
    const bool link = fs::is_symlink(entry.symlink_status(sec));
    // Links skip this check because process_runs_from resolves its argument: a left-over
    // ".current-" link would be judged by the version it names, and a running engine there would
    // keep it.
    if (!link && process_runs_from(entry.path())) continue;
    // A link goes itself; what it names is never followed.
    fs::remove_all(entry.path(), sec);
    removed = removed || !sec;
  }
  if (removed) sync_folder(root);
}

void prune_stale_stages(const fs::path& dir, std::string_view keep) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // Compares the bare entry name, so `keep` must be a name and not a path.
    if (entry.path().filename().native() == keep) continue;
    if (!process_runs_from(entry.path())) remove_quietly(entry.path());
  }
}

void prune_retired_mac_bundles(const fs::path& bundle) {
  if (!bundle.has_parent_path() || !plain_name(bundle.filename())) return;
  const std::string name = bundle.filename().native();
  const std::string old_prefix = "." + name + ".old-", new_prefix = "." + name + ".new-";
  // An unfinished transaction may still need its incoming bundle, whose name can match the
  // prefixes below.
  std::optional<fs::path> protected_path;
  if (auto dir = channel::data_dir())
    if (auto tx = transaction::read(*dir); tx && !transaction::is_finished(tx->phase))
      if (auto* b = std::get_if<Layout::MacBundle>(&tx->layout.value)) protected_path = b->incoming;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(bundle.parent_path(), ec)) {
    const std::string entry_name = base::decode_utf8_lossy(entry.path().filename().native());
    if (!entry_name.starts_with(old_prefix) && !entry_name.starts_with(new_prefix)) continue;
    // A textual comparison after removing "." and doubled slashes; links are not resolved.
    if (protected_path && entry.path().lexically_normal() == protected_path->lexically_normal()) continue;
    if (!process_runs_from(entry.path())) remove_quietly(entry.path());
  }
}

std::string service_unit() {
  // A value that is not UTF-8 or is only white space counts as unset.
  if (const char* unit = std::getenv("TAVIK_SERVICE_UNIT");
      unit && base::is_valid_utf8(unit) && !base::trim_white_space(unit).empty())
    return unit;
  if (on_cloud()) return "tavik-cloud.service";
  return "tavik.service";
}

// The first element is the program and the rest its leading arguments. The cloud unit belongs to
// the system manager, any other unit to the user's own.
std::vector<std::string> systemctl_query(std::string_view unit) {
  if (unit == "tavik-cloud.service") return {"systemctl"};
  return {"systemctl", "--user"};
}

std::vector<std::string> systemctl_action(std::string_view unit) {
  // Changing a system unit needs root; -n makes sudo fail at once instead of waiting for a
  // password.
  if (unit == "tavik-cloud.service") return {"sudo", "-n", "systemctl"};
  return {"systemctl", "--user"};
}

UpdateResult<void> restart_service(const StopSignal* stop) {
  // The hook runs ahead of both ways of restarting, since this process may not survive either.
  if (auto hook = BEFORE_RESTART.get()) (*hook)();
  // An empty result means no other restart took over, and the service manager is asked; otherwise
  // its outcome is final, with no fallback on error.
  if (auto managed = MANAGED_RESTART.call()) {
    if (!*managed) return std::unexpected(UpdateError{managed->error(), {}});
    return {};
  }
  // The service manager stops this process as part of the restart; without
  // --no-block the request could die with it before systemd has the job.
  const std::string unit = service_unit();
  auto command = systemctl_action(unit);
  // Splits program from arguments: for "tavik.service" this runs systemctl with --user restart
  // --no-block tavik.service.
  std::vector<std::string> args(command.begin() + 1, command.end());
  args.insert(args.end(), {"restart", "--no-block", unit});
  return run(command.front(), args, stop);
}

}  // namespace tavik::update
