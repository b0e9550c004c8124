/*
 * Sets environment variables for the length of a scope and checks what McpConfig::from_env makes
 * of them. Each check calls from_env again while its variables are set, so a result kept from an
 * earlier call would fail.
 */
#include "mcp/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace tavik::mcp {
namespace {

using tavik::testing::ScopedEnv;

TEST(McpConfig, PortReadsAsAnUnsignedDecimalOrFallsBack) {
  struct Case {
    std::optional<std::string> raw;
    std::uint16_t want;
  };
  // One leading plus is allowed, but no spaces, sign alone or hexadecimal. 65536 falls back to
  // 27754 instead of wrapping round to 0, while a written 0 is kept.
  const Case cases[] = {
      {"8080", 8080},    {"+8080", 8080}, {"0", 0},          {"65535", 65535}, {std::nullopt, 27754},
      {"", 27754},       {"+", 27754},    {"-1", 27754},     {"65536", 27754}, {" 8080", 27754},
      {"8080 ", 27754},  {"80a", 27754},  {"0x50", 27754},   {"\xff", 27754},
  };
  for (const auto& c : cases) {
    ScopedEnv port("TAVIK_IPC_PORT", c.raw);
    EXPECT_EQ(McpConfig::from_env().ipc_port, c.want) << c.raw.value_or("<unset>");
  }
}

TEST(McpConfig, DataDirectoryOnlyWhenNotEmpty) {
  {
    // A null pointer leaves the variable unset, as opposed to empty in the next block.
    ScopedEnv dir("TAVIK_DATA_DIR", nullptr);
    EXPECT_EQ(McpConfig::from_env().data_dir, std::nullopt);
  }
  {
    ScopedEnv dir("TAVIK_DATA_DIR", "");
    EXPECT_EQ(McpConfig::from_env().data_dir, std::nullopt);
  }
  {
    // Taken as the raw bytes the environment holds, valid text or not.
    ScopedEnv dir("TAVIK_DATA_DIR", "/tmp/da\xfft a");
    EXPECT_EQ(McpConfig::from_env().data_dir, std::filesystem::path("/tmp/da\xfft a"));
  }
}

TEST(McpConfig, OriginComesFromTheAgentsEnvironment) {
  ScopedEnv chat("TAVIK_CHAT_ID", "chat-1");
  ScopedEnv device("TAVIK_DEVICE_ID", "dev-1");
  // The two flags differ, so reading one for the other would show.
  ScopedEnv side("TAVIK_SIDE_CHATS_ONLY", "1");
  ScopedEnv waits("TAVIK_WAITS_ON_BACKGROUND", "0");
  Origin want{"chat-1", "dev-1", true, false};
  EXPECT_EQ(McpConfig::from_env().origin, want);
}

}  // namespace
}  // namespace tavik::mcp
