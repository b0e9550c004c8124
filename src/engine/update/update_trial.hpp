#pragma once
// The engine's side of an update transaction ("update-transaction.json" in
// the data directory). At every start `boot` decides what this process is:
// the old version that starts the trial (snapshot, watchdog, hand-over to the
// new executable), the new version on trial, the new version after a
// commit, an old version that rolls back, or an unrelated one. Once a trial
// engine serves, `prove_and_commit` checks that it reads its data and
// answers the person's RPC on its port, and commits the update.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "update/install.hpp"

namespace tavik::engine {
class Updater;
}

namespace tavik::engine::update_trial {

inline constexpr std::string_view kTransactionFile = "update-transaction.json";
// The exit status of a trial that gave up: the watchdog brings the old
// version back.
inline constexpr int kTrialFailedStatus = 75;

// The start-of-run step of the update transaction for this process. Does not
// return when it hands this process over to a new version.
[[nodiscard]] EngineResult<void> boot(const std::filesystem::path& data_dir);

// The phase of the data directory's update transaction ("requested",
// "trial", "restoring", "updated", "rolledBack", "failed"), or none.
std::optional<std::string> phase(const std::filesystem::path& data_dir);

// True while this process is the engine under trial.
bool in_trial();

// Fails with "Vessik is finishing an update. Try again in a moment." while
// an update is in its trial or restoring phase and this engine is not the
// one under trial.
[[nodiscard]] EngineResult<void> guard(const std::filesystem::path& data_dir);

// Records that the engine on trial is being stopped from outside.
void note_trial_interrupted();

struct Proof {
  std::optional<std::uint16_t> port;  // where the engine answers RPC
  std::weak_ptr<Updater> updater;
  // Reads what the engine keeps (its chat list); a failure fails the trial.
  std::function<EngineResult<void>()> read_data;
  // Run once committed: recover the sessions the trial left alone and let
  // queued messages be delivered again.
  std::function<void()> after_commit;
};
// Proves a trial engine works and commits its update, on a thread of its
// own; does nothing when this process is not on trial.
void prove_and_commit(Proof proof = {});

// Ends a failed trial: notes the reason and exits with kTrialFailedStatus.
[[noreturn]] void fail_trial(const std::filesystem::path& data_dir, std::string_view reason);

// True when the engine runs under a service manager.
inline bool running_as_installed_service() { return update::running_as_installed_service(); }

}  // namespace tavik::engine::update_trial
