#pragma once
// The command line's share of self-update: the `update` and
// `update-watchdog` subcommands and what they ask of the running service.
// This engine does not download or apply updates: both commands end with a
// failure that says so, and a crash has no update trial to mark.
#include <string>
#include <string_view>

#include "cli/failure.hpp"

namespace tavik::cli::update_cli {

// `update [--check]` against the release service at `edge_url`.
[[nodiscard]] CliResult<void> run_update(const std::string& edge_url, bool check);

// `update-watchdog`.
[[nodiscard]] CliResult<void> run_watchdog();

// Whether the engine runs as an installed system service: always false, so
// an update never expects to restart the engine through the service manager.
bool service_running();

// Told about a crash of a long-running process; does nothing, as this engine
// is never the one under an update trial.
void note_trial_panicked(std::string_view panic_text);

}  // namespace tavik::cli::update_cli
