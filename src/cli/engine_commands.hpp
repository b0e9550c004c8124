#pragma once
// The process modes that run the engine or talk to it: the background
// engine the desktop application starts, the engine commands the command
// line hands back, and the MCP proxy agents start. Each returns the mode's
// result.
#include <cstdint>
#include <filesystem>

#include "cli/command_line.hpp"
#include "cli/failure.hpp"
#include "engine/run/engine.hpp"

namespace tavik::cli::engine_commands {

// Runs an engine command in this process: headless (0), background (1),
// access token (2), the standard-stream MCP server (3).
[[nodiscard]] CliResult<void> run_engine_command(EngineCommand command);

// The engine configuration from the environment: TAVIK_DATA_DIR (or
// ~/.vessik), TAVIK_EDGE_URL, TAVIK_IPC_PORT and TAVIK_HARNESS, read in that
// order. Fails only without a data directory ("HOME not set").
[[nodiscard]] CliResult<engine::EngineConfig> engine_config_from_env();

// True when TAVIK_HARNESS, trimmed of white space, is exactly "mock".
bool harness_from_env();

// Prints the signed-in account's access token, asked of the engine on
// 127.0.0.1:`port`, and nothing else on standard output.
[[nodiscard]] CliResult<void> access_token(const std::filesystem::path& data_dir, std::uint16_t port);

// The background mode: sets up the "engine" log and the crash hook, then
// runs the engine.
[[nodiscard]] CliResult<void> run_background();

// The standard-stream-to-HTTP MCP proxy. Sets up no logging: its standard
// output is the protocol.
[[nodiscard]] CliResult<void> run_mcp_proxy();

}  // namespace tavik::cli::engine_commands
