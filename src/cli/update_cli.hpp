#pragma once
// The command line's share of self-update: the `update` and
// `update-watchdog` subcommands and what they ask of the running service.
// The updater itself is not part of the engine yet; these entry points give
// the commands a clear refusal until it is.
#include <string>
#include <string_view>

#include "cli/failure.hpp"

namespace tavik::cli::update_cli {

// `update [--check]` against the release service at `edge_url`.
[[nodiscard]] CliResult<void> run_update(const std::string& edge_url, bool check);

// `update-watchdog`.
[[nodiscard]] CliResult<void> run_watchdog();

// Whether the engine runs as an installed system service; never claimed.
bool service_running();

// Told about a crash of a long-running process, so that a running update
// trial can be marked as failed. Nothing to mark while updates do not exist.
void note_trial_panicked(std::string_view panic_text);

}  // namespace tavik::cli::update_cli
