#pragma once
// The engine's share of an update transaction ("update-transaction.json" in
// the data directory). This engine installs no update itself, so it is
// never the one under trial; an update left in progress by an installer
// keeps a normal engine from starting over it.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/error.hpp"
#include "update/install.hpp"

namespace tavik::engine::update_trial {

inline constexpr std::string_view kTransactionFile = "update-transaction.json";

// The start-of-run step of the update transaction for this process.
[[nodiscard]] inline EngineResult<void> boot(const std::filesystem::path&) { return {}; }

// The phase of the data directory's update transaction ("requested",
// "trial", "restoring", "updated", "rolledBack", "failed"), or none.
std::optional<std::string> phase(const std::filesystem::path& data_dir);

// True while this process is the engine under trial.
inline bool in_trial() { return false; }

// Fails with "Vessik is finishing an update. Try again in a moment." while
// an update is in its trial or restoring phase and this engine is not the
// one under trial.
[[nodiscard]] EngineResult<void> guard(const std::filesystem::path& data_dir);

// Records a running trial as failed with the reason "interrupted:".
inline void note_trial_interrupted() {}
// A version under trial that got this far commits its update.
inline void prove_and_commit() {}
// True when the engine runs under a service manager.
inline bool running_as_installed_service() { return update::running_as_installed_service(); }

}  // namespace tavik::engine::update_trial
