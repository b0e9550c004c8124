#include "cli/engine_commands.hpp"

#include "cli/logging.hpp"

namespace tavik::cli::engine_commands {
namespace {

CliResult<void> not_yet(const char* what) {
  return std::unexpected(Failure{std::string(what) + " is not available yet", {}});
}

}  // namespace

CliResult<void> run_engine_command(EngineCommand command) {
  switch (command) {
    case EngineCommand::Headless: return not_yet("the headless engine");
    case EngineCommand::Engine: return run_background();
    case EngineCommand::AccessToken: return not_yet("the access-token command");
    case EngineCommand::Mcp: return not_yet("the MCP server");
  }
  return not_yet("this engine command");
}

CliResult<void> run_background() {
  logging::init_logging(true, "engine", false);
  logging::long_running_setup();
  return not_yet("the background engine");
}

CliResult<void> run_mcp_proxy() { return not_yet("the MCP proxy"); }

}  // namespace tavik::cli::engine_commands
