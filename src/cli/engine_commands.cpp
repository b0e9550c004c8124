/*
 * Runs the engine commands in this process, mostly with settings read from the environment.
 * `run_engine_command` picks a runner; the headless, access-token and MCP ones each create a
 * runtime that lives until they return, while the background mode is left to `background::run`.
 * `engine_config_from_env` is the shared source of engine settings, and errors of the lower layers
 * come back as a `Failure`. The access token is asked of an engine that is already running rather
 * than produced here.
 */
#include "cli/engine_commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "cli/background.hpp"
#include "cli/logging.hpp"
#include "engine/core/runtime.hpp"
#include "json/json.hpp"
#include "mcp/config.hpp"
#include "mcp/proxy.hpp"
#include "mcp/stdio.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "rpc/client.hpp"

namespace tavik::cli::engine_commands {
namespace {

Failure failure_of(const engine::EngineError& e) { return Failure{e.display(), {}}; }

// Takes its arguments by value because a coroutine keeps them in its frame, where references could
// outlast what they name. The message tells the failures apart: no connection, a failed call, or a
// reply whose token is missing or not a string.
engine::Task<CliResult<std::string>> ask_access_token(std::filesystem::path data_dir, std::uint16_t port) {
  auto client = co_await rpc::connect_engine(port, data_dir);
  if (!client)
    co_return std::unexpected(
        Failure{fmt::format("no engine listening on 127.0.0.1:{} ({})", port, client.error().display()), {}});
  auto reply = co_await client->call("AccessToken", json::parse_own("{}"));
  if (!reply) co_return std::unexpected(Failure{"no Vessik access token: " + reply.error().display(), {}});
  const json::Node* token = (*reply)->find("token");
  if (!token || !token->is_string()) co_return std::unexpected(Failure{"the engine returned no access token", {}});
  co_return std::string(token->as_string());
}

[[nodiscard]] CliResult<void> run_headless() {
  auto runtime = engine::Runtime::create();
  if (!runtime) return std::unexpected(failure_of(runtime.error()));
  auto config = TAVIK_TRY(engine_config_from_env());
  auto result = engine::Engine::run(**runtime, std::move(config));
  if (!result) return std::unexpected(failure_of(result.error()));
  return {};
}

// The agent's MCP server on this process's standard streams. Without a data
// directory the agent token can still come from TAVIK_IPC_TOKEN_FILE, so a
// missing HOME does not stop the server.
[[nodiscard]] CliResult<void> run_mcp() {
  // Two workers: the requests and the engine connection's reader. The line
  // loop reads on this thread.
  auto runtime = engine::Runtime::create(2);
  if (!runtime) return std::unexpected(failure_of(runtime.error()));
  auto config = mcp::McpConfig::from_env();
  // A directory set by `from_env` wins; the platform's is looked up only to fill the gap, and
  // failing to find it is no error.
  if (!config.data_dir)
    if (auto dir = platform::paths::data_dir()) config.data_dir = std::move(*dir);
  mcp::run_stdio(std::move(config), (*runtime)->executor());
  return {};
}

[[nodiscard]] CliResult<void> run_access_token() {
  // Only the directory and port are used; both follow this process's environment, so the engine
  // asked is the one listening on that port.
  auto config = TAVIK_TRY(engine_config_from_env());
  return access_token(config.data_dir, config.ipc_port);
}

}  // namespace

CliResult<void> run_engine_command(EngineCommand command) {
  switch (command) {
    case EngineCommand::Headless: return run_headless();
    case EngineCommand::Engine: return run_background();
    case EngineCommand::AccessToken: return run_access_token();
    case EngineCommand::Mcp: return run_mcp();
  }
  return std::unexpected(Failure{"unknown engine command", {}});
}

// Only the exact word counts once ASCII white space is cut from both ends: "mock" with a trailing
// newline gives true, "Mock" or an unset variable false.
bool harness_from_env() {
  const char* raw = std::getenv("TAVIK_HARNESS");
  if (!raw || !platform::env::is_valid_utf8(raw)) return false;
  std::string_view v(raw);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v == "mock";
}

CliResult<engine::EngineConfig> engine_config_from_env() {
  auto dir = platform::paths::data_dir();
  // The data directory is the one setting here whose failure is passed on; the rest are assigned
  // without a check.
  if (!dir) return std::unexpected(Failure{dir.error().message, {}});
  engine::EngineConfig config;
  config.data_dir = std::move(*dir);
  config.edge_url = platform::env::edge_url_from_env();
  config.ipc_port = platform::env::ipc_port_from_env();
  config.mock_harness = harness_from_env();
  return config;
}

CliResult<void> access_token(const std::filesystem::path& data_dir, std::uint16_t port) {
  // Two workers: the call and the connection's reader.
  auto runtime = engine::Runtime::create(2);
  if (!runtime) return std::unexpected(failure_of(runtime.error()));
  // The client is gone (and the connection closed) once the task has ended.
  auto token = TAVIK_TRY((*runtime)->block_on(ask_access_token(data_dir, port)));
  std::string line = token + "\n";
  std::size_t written = 0;
  // A write may take part of the line: with 5 bytes of which 3 are taken, the next call starts at
  // offset 3 with 2 left. A call interrupted by a signal is repeated from the same offset.
  while (written < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Failure{"writing the access token", {std::strerror(errno)}});
    written += static_cast<std::size_t>(n);
  }
  return {};
}

CliResult<void> run_background() { return background::run(); }

// Stays outside `run_engine_command`, since no `EngineCommand` names it; a caller has to call it
// directly.
CliResult<void> run_mcp_proxy() {
  auto result = mcp::proxy::run();
  if (!result) return std::unexpected(Failure{result.error().display(), {}});
  return {};
}

}  // namespace tavik::cli::engine_commands
