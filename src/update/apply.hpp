#pragma once
// Putting a staged release in place of the installed one, pruning what
// updates leave behind, restarting the engine through its service manager,
// and running the external programs all of it needs.
//
// macOS calls and what stands in for them here on Linux:
//   `ditto` (copying a bundle)            -> `cp -a`
//   `renamex_np` with RENAME_SWAP         -> `renameat2` with RENAME_EXCHANGE
//   `launchctl kickstart -k gui/UID/...`  -> `systemctl --user restart --no-block UNIT`
//   libproc's process list and paths      -> /proc/PID/exe
// A managed engine install switches versions by renaming a new `current`
// link over the old one, which the system does atomically.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/error.hpp"

namespace tavik::update {

class StopSignal;

// Runs `program` (found on the search path) with `args` and waits; a failure
// names the program, its arguments, its exit status and its trimmed error
// output. With a `stop`, the program runs as a tied child whose whole group
// is killed once `stop` is raised (looked at about every 50 ms), and the
// run fails with kStoppedMessage.
[[nodiscard]] UpdateResult<void> run(const std::string& program, const std::vector<std::string>& args,
                                     const StopSignal* stop = nullptr);

// Makes `version` the installed one: a new link ".current-PID" to its folder,
// renamed over `current`.
[[nodiscard]] UpdateResult<void> apply_headless(const std::filesystem::path& root, std::string_view version);
// Exchanges the incoming bundle with the installed one in one step, then
// moves the previous bundle aside as ".NAME.old-PID".
[[nodiscard]] UpdateResult<void> swap_in_bundle(const std::filesystem::path& incoming,
                                                const std::filesystem::path& bundle);
// Copies the staged bundle beside the installed one and renames it into
// place, keeping the old bundle aside until pruning.
[[nodiscard]] UpdateResult<void> apply_mac_app(const std::filesystem::path& staged,
                                               const std::filesystem::path& bundle);

// Whether some running process's executable lies inside `dir`; yes when the
// process list cannot be read.
bool process_runs_from(const std::filesystem::path& dir);

// The start time of process `pid` (clock ticks since boot), none when gone.
std::optional<unsigned long long> process_start_time(int pid);
// Whether process `pid` has ended and waits for its parent; false when it
// cannot be told.
bool process_is_zombie(int pid);

// 1, or 0 on a cloud device.
int older_versions_kept();
// Removes version folders of a managed install that are no longer needed:
// older than `current` beyond the `keep` newest, and `drop`. Never the
// current one, the one this process runs from, or one a process still runs
// from: each is renamed aside first, so that nothing can start from it
// while it is checked, and put back when a process is found. Returns the
// names removed.
std::vector<std::string> prune_installed_versions(const std::filesystem::path& root, int keep,
                                                  const std::optional<std::string>& drop);
// On a cloud device, removes from a managed install what nothing there
// uses: the left-overs of stagings, prunes and switches of `current` that
// were cut short (".stage-…", ".prune-…", ".current-…" made by processes
// that are gone). Elsewhere it does nothing.
void strip_cloud_unused_installed(const std::filesystem::path& root);
// The process that made a left-over ".stage-V-PID" (or its ".unverified"
// set-aside), ".prune-NAME-PID" or ".current-PID"; none for another name.
std::optional<pid_t> leftover_maker(std::string_view name);
// Removes every entry of `dir` but `keep` that no process runs from.
void prune_stale_stages(const std::filesystem::path& dir, std::string_view keep);
// Removes the hidden ".NAME.old-…" and ".NAME.new-…" siblings of a bundle,
// except the incoming copy of an open update.
void prune_retired_mac_bundles(const std::filesystem::path& bundle);

// The engine's service unit: TAVIK_SERVICE_UNIT, else "tavik-cloud.service"
// on a cloud device, else "tavik.service".
std::string service_unit();
// The start of a `systemctl` command line to ask about `unit`.
std::vector<std::string> systemctl_query(std::string_view unit);
// The start of a `systemctl` command line to change `unit`'s state.
std::vector<std::string> systemctl_action(std::string_view unit);
// Restarts the engine: the background mode's own restart when it set one,
// else through the service manager, whose command `stop` ends (see `run`).
[[nodiscard]] UpdateResult<void> restart_service(const StopSignal* stop = nullptr);

}  // namespace tavik::update
