#pragma once
// What the standard-stream MCP server needs to know before it starts: where
// the engine listens, whose data directory holds its tokens, and the agent
// chat it serves. Read from the environment the engine gives an agent's MCP
// process.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "mcp/tavik.hpp"
#include "platform/env.hpp"

namespace tavik::mcp {

struct McpConfig {
  // TAVIK_DATA_DIR as the environment holds it, when set and not empty.
  std::optional<std::filesystem::path> data_dir;
  // TAVIK_IPC_PORT as an unsigned decimal (optional "+", digits only, at
  // most 65535); 27754 for anything else.
  std::uint16_t ipc_port = platform::env::kDefaultIpcPort;
  Origin origin;

  // Never fails: unusable values fall back to their defaults.
  static McpConfig from_env();
};

}  // namespace tavik::mcp
