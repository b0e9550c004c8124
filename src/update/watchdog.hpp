#pragma once
// The trial watchdog: a small process started from the same executable as
// `update-watchdog`, detached from the engine before the engine hands itself
// over to the new version. It ends the trial when the trial misses its
// deadline and brings the installed version back once the trial process is
// gone, by relaunching it or through the service manager.
//
// The deadline runs on the monotonic clock, which stands still while the
// machine sleeps: a sleep never kills a trial that was healthy. The trial
// process is known by a pidfd taken while its start time still matched, so a
// process id reused after the trial ended is never signalled.
//
// Under systemd the watchdog runs in a scope of its own (`systemd-run --user
// --scope`): stopping or restarting the engine's unit ends every process in
// the unit, and the watchdog must outlive the trial it watches.

#include <filesystem>
#include <string>
#include <vector>

#include "update/error.hpp"
#include "update/transaction.hpp"

namespace tavik::update::transaction {

struct BootOptions {
  std::vector<std::string> watchdog_args{"update-watchdog"};
  std::vector<std::string> relaunch_args;  // this process's arguments, without the program

  // Filled from the arguments the process was started with.
  static BootOptions for_this_process();
};

// Starts the detached watchdog for `tx`, just written in phase "trial".
[[nodiscard]] UpdateResult<void> prepare_watchdog(const std::filesystem::path& data_dir, const BootOptions& boot,
                                                  const Transaction& tx);
// The `update-watchdog` command; returns when the watch ends.
[[nodiscard]] UpdateResult<void> run_watchdog();
// Replaces this process by `exe` with the boot options' arguments; returns
// only the failure.
UpdateError hand_over(const std::filesystem::path& data_dir, const BootOptions& boot, const Transaction& tx,
                      const std::filesystem::path& exe);

}  // namespace tavik::update::transaction
