/*
 * Checks how the engine's settings are read from environment variables, with a default for an
 * unusable port, a data folder derived from HOME, and an error when neither folder variable helps.
 * Nested blocks lay further variables over the ones set before them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "cli/engine_commands.hpp"
#include "support/scoped_env.hpp"

namespace tavik::cli::engine_commands {
namespace {

using tavik::testing::ScopedEnv;

TEST(HarnessFromEnv, OnlyTheWordMockSelectsTheMockHarness) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // White space around the word is ignored, but letter case counts.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},      {"mock", true},    {" \tmock \n", true},
      {"MOCK", false},       {"mocks", false}, {"codex", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TAVIK_HARNESS", c.value);
    EXPECT_EQ(harness_from_env(), c.want) << c.value.value_or("<unset>");
  }
}

TEST(EngineConfigFromEnv, GathersTheEngineSettings) {
  ScopedEnv dir("TAVIK_DATA_DIR", "/srv/tavik");
  ScopedEnv edge("TAVIK_EDGE_URL", " https://edge.example.test ");
  // A leading plus is accepted in a port number.
  ScopedEnv port("TAVIK_IPC_PORT", "+0");
  ScopedEnv harness("TAVIK_HARNESS", "mock");
  auto config = engine_config_from_env();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->data_dir, "/srv/tavik");
  // The blanks stay: the address isn't trimmed.
  EXPECT_EQ(config->edge_url, " https://edge.example.test ");
  EXPECT_EQ(config->ipc_port, 0);
  EXPECT_TRUE(config->mock_harness);
  {
    // 70000 is above 65535, the highest port, and leads to the default instead of an error.
    ScopedEnv bad_port("TAVIK_IPC_PORT", "70000");
    ScopedEnv no_dir("TAVIK_DATA_DIR", "");
    ScopedEnv home("HOME", "/home/me");
    auto fallback = engine_config_from_env();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->ipc_port, 27754);
    EXPECT_EQ(fallback->data_dir, "/home/me/.vessik");
  }
  {
    ScopedEnv no_dir("TAVIK_DATA_DIR", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    auto none = engine_config_from_env();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "HOME not set");
  }
}

}  // namespace
}  // namespace tavik::cli::engine_commands
