#include "cli/update_cli.hpp"

namespace tavik::cli::update_cli {

CliResult<void> run_update(const std::string&, bool) {
  return std::unexpected(Failure{"updating is not available yet", {}});
}

CliResult<void> run_watchdog() {
  return std::unexpected(Failure{"the update watchdog is not available yet", {}});
}

bool service_running() { return false; }

void note_trial_panicked(std::string_view) {}

}  // namespace tavik::cli::update_cli
