#include "mcp/config.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/env.hpp"

namespace tavik::mcp {

McpConfig McpConfig::from_env() {
  McpConfig config;
  // The path is taken byte for byte: a data directory need not be UTF-8.
  if (const char* dir = std::getenv("TAVIK_DATA_DIR"); dir && *dir) config.data_dir = std::filesystem::path(dir);
  config.ipc_port = platform::env::ipc_port_from_env();
  config.origin = Origin::from_env();
  return config;
}

}  // namespace tavik::mcp
