#pragma once
// `daemon install|uninstall|start|stop|restart|status`: the headless engine
// as a per-user background service. It runs the executable that installed
// it (the installer's engine through its `current` link, so that the unit
// starts whichever version is installed), with the environment captured at
// install time, and writes its output to "daemon.log" in the data directory.
// Each operation prints its own report on standard output.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/failure.hpp"

namespace tavik::cli::daemon {

// The variables copied into the service's environment, in this order.
inline constexpr const char* kCapturedEnv[] = {
    "PATH",          "TAVIK_DATA_DIR",   "TAVIK_EDGE_URL",         "TAVIK_EDGE_TOKEN",
    "TAVIK_ORG_ID",  "TAVIK_WORKOS_CLIENT_ID", "TAVIK_WORKOS_API_BASE", "TAVIK_IPC_PORT",
    "TAVIK_CALLBACK_PORT", "TAVIK_HARNESS", "TAVIK_DEVICE_NAME",
    // What the engine's updates read: the unit restarts itself by its own
    // name and keeps its release feed and update settings.
    "TAVIK_SERVICE_UNIT",  "TAVIK_DEVICE_PLATFORM", "TAVIK_RELEASES_URL", "TAVIK_AUTO_UPDATE",
    "TAVIK_LOG",
};

// Those of `kCapturedEnv` that are set to valid UTF-8 (empty included).
std::vector<std::pair<std::string, std::string>> captured_env();

CliResult<void> install(const std::filesystem::path& data_dir);
CliResult<void> uninstall();
CliResult<void> start();
CliResult<void> stop();
CliResult<void> restart();
CliResult<void> status();

}  // namespace tavik::cli::daemon
