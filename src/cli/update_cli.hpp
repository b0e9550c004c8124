#pragma once
// The command line's share of self-update: `update [--check]`, which finds
// the newest release and installs it the way this copy is installed, and
// `update-watchdog`, the process that watches a new version on trial.
#include <string>
#include <string_view>

#include "cli/failure.hpp"

namespace tavik::cli::update_cli {

// `update [--check]` against the release service at `edge_url`. With
// `check` and a newer release the process exits with status 1.
[[nodiscard]] CliResult<void> run_update(const std::string& edge_url, bool check);

// `update-watchdog`.
[[nodiscard]] CliResult<void> run_watchdog();

// Whether the engine's user service is running (`systemctl --user
// is-active`): the command then hands the update to it.
bool service_running();

// Told about a crash of a long-running process: a trial engine notes it for
// the rollback.
void note_trial_panicked(std::string_view panic_text);

}  // namespace tavik::cli::update_cli
