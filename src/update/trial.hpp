#pragma once
// The life of an update transaction around its trial: the request with its
// disk-space check, the trial's registration in the process that runs it,
// the notes through which a failing trial tells the rollback why, and the
// commit or rollback that ends every trial.
//
//   request_within        requested      (the running engine)
//   start of the old one  trial          (snapshot, watchdog, hand-over)
//   commit_trial          updated        (the new version, once healthy)
//   roll_back             restoring, rolledBack (the old version, after the
//                                        watchdog brought it back)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/error.hpp"
#include "update/layout.hpp"
#include "update/transaction.hpp"

namespace tavik::update::transaction {

inline constexpr std::chrono::seconds kTrialAllowance{600};
// The reason a request ends with when the engine could not be restarted
// into the update.
inline constexpr std::string_view kRestartFailedReason =
    "Vessik couldn't restart to install the update, so nothing changed.";

// Records a new update request (phase "requested") unless one is open or
// the disks cannot hold a rollback snapshot.
[[nodiscard]] UpdateResult<Transaction> request_within(const std::filesystem::path& data_dir, const Layout& layout,
                                                       std::string_view from, std::string_view target,
                                                       RestartMode restart, std::chrono::seconds allowance);
// Whether the data directory and `install_dir` have room for the snapshot
// and `extra` bytes of the new release.
[[nodiscard]] UpdateResult<void> ensure_room(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& install_dir, std::uint64_t extra);
[[nodiscard]] UpdateResult<void> check_room(std::uint64_t free, std::uint64_t needed);
// The trial allowance for a snapshot of `snapshot` bytes (TAVIK_UPDATE_TRIAL_SECS overrides it).
std::uint64_t trial_deadline_secs(std::uint64_t snapshot, std::chrono::seconds allowance);

// What a process running a new version on trial knows of its trial.
struct TrialRegistration {
  Layout layout;
  std::string id;
  std::string version;
  std::filesystem::path data_dir;
  std::chrono::steady_clock::time_point deadline;
};

void register_trial(TrialRegistration trial);
std::optional<TrialRegistration> current_trial();
bool in_trial();

// The note the rollback reads to learn why the trial ended.
void note_trial_failure(const std::filesystem::path& data_dir, std::string_view text);
void note_trial_panicked(std::string_view message);
// Notes that this trial engine is being stopped from outside; from then on
// `trial_stopping` is true and nothing may commit or fail the trial.
void note_trial_interrupted();
bool trial_stopping();

// How long a trial that proved itself keeps running on trial before it
// commits: 5 s, or TAVIK_UPDATE_SETTLE_SECS when that holds a number (tests
// keep a trial uncommitted with it while they stop it).
std::chrono::seconds trial_settle_time();
// Waits `span`, or until the trial is being stopped; whether it is.
bool stopped_within(std::chrono::milliseconds span);

// Whether the trial process of `tx` is alive and within its deadline.
bool still_being_tried(const Transaction& tx);
// The step for `exe` in the data directory's transaction, 255 when there is
// none or the executable cannot be placed.
std::uint8_t step_for_exe(const std::filesystem::path& data_dir, const std::filesystem::path& exe);

// Makes the version on trial the installed one and finishes the update;
// does nothing once the trial is being stopped (see `trial_stopping`).
[[nodiscard]] UpdateResult<void> commit_trial();
[[nodiscard]] UpdateResult<void> settle_committed(const std::filesystem::path& data_dir, std::string_view id);
void tidy_latest(const std::filesystem::path& data_dir);
// Puts the data back as it was before the trial and finishes the update as
// rolled back. The caller holds the engine's instance lock.
[[nodiscard]] UpdateResult<void> roll_back(const std::filesystem::path& data_dir, Transaction tx);

}  // namespace tavik::update::transaction
