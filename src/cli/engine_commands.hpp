#pragma once
// The process modes that run the engine or talk to it: the background
// engine the desktop application starts, the engine commands the command
// line hands back, and the MCP proxy agents start. Each returns the mode's
// result; the engine they need is still being assembled, so for now each
// refuses clearly, after the set-up its mode always does first.
#include "cli/command_line.hpp"
#include "cli/failure.hpp"

namespace tavik::cli::engine_commands {

// Runs an engine command in this process: headless (0), background (1),
// access token (2), the standard-stream MCP server (3).
CliResult<void> run_engine_command(EngineCommand command);

// The background mode: sets up the "engine" log and the crash hook, then
// runs the engine.
CliResult<void> run_background();

// The standard-stream-to-HTTP MCP proxy. Sets up no logging: its standard
// output is the protocol.
CliResult<void> run_mcp_proxy();

}  // namespace tavik::cli::engine_commands
