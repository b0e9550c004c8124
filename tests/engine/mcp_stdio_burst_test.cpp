// The standard-stream `tavik-engine mcp` mode of a chat under a burst: an
// agent that writes a thousand tool calls at once to a real headless
// engine has every one of them answered, as the engine answers a single
// one, and the mode ends once its input has ended and its calls are done.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/agent_side.hpp"
#include "engine/engine_process.hpp"
#include "json/json.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using testing::person_call;

constexpr std::string_view kChat = "c-burst";

class McpStdioBurst : public testing::EngineProcessTest {
 protected:
  std::string person(std::string method, std::string params) {
    return testing::agent_side_runtime().block_on(person_call(port_, tmp_.path(), std::move(method), std::move(params)));
  }

  void make_chat() {
    const auto device = json::parse(person("LocalDevice", "{}"));
    ASSERT_TRUE(device && (*device)->find("deviceId"));
    const std::string device_id((*device)->find("deviceId")->as_string());
    ASSERT_EQ(person("Mutate", R"({"op":"createChat","chatId":")" + std::string(kChat) + R"(","deviceId":")" +
                                   device_id + R"("})"),
              R"({"ok":true})");
  }

  // Runs the chat's `mcp` mode with `calls` whoami lines as its whole input,
  // all there at once; what it printed and how it ended.
  tavik::testing::ProcessResult burst(std::size_t calls) {
    const fs::path input = tmp_.path() / ("burst-" + std::to_string(calls) + ".jsonl");
    {
      std::ofstream out(input);
      for (std::size_t id = 0; id < calls; ++id)
        out << R"({"jsonrpc":"2.0","id":)" << id
            << R"(,"method":"tools/call","params":{"name":"whoami","arguments":{}}})" << '\n';
    }
    tavik::testing::ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
    // A mode that does not end by itself is stopped, and fails the test.
    return tavik::testing::run_process(
        {"/usr/bin/timeout", "240", "/bin/sh", "-c", "exec \"$0\" mcp < \"$1\"", tavik::testing::engine_binary(),
         input.string()},
        {{"TAVIK_DATA_DIR", tmp_.path().string()},
         {"TAVIK_IPC_PORT", std::to_string(port_)},
         {"TAVIK_CHAT_ID", std::string(kChat)}});
  }
};

TEST_F(McpStdioBurst, EveryCallOfABurstIsAnsweredAndTheModeEndsWithItsInput) {
  start({"headless"});
  make_chat();

  // Sixteen times the mode's own bound: without the bound, most of these
  // calls wait on the engine past their deadline.
  {
    constexpr std::size_t calls = 1000;
    const auto r = burst(calls);
    EXPECT_EQ(r.exit_code, 0) << "the mode did not end by itself\n" << r.err.substr(0, 4000);

    std::vector<int> answers(calls, 0);
    std::map<std::string, std::size_t> failures;  // a tool failure's text: how often
    std::size_t strays = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      auto reply = json::parse(line);
      const json::Node* id = reply ? (*reply)->find("id") : nullptr;
      const json::Node* result = reply ? (*reply)->find("result") : nullptr;
      if (!id || id->kind() != json::Kind::Unsigned || id->as_unsigned() >= calls || !result) {
        ++strays;
        continue;
      }
      ++answers[id->as_unsigned()];
      const json::Node* is_error = result->find("isError");
      if (is_error && is_error->is_bool() && is_error->as_bool()) {
        ++failures[std::string(result->find("content")->items()[0].find("text")->as_string())];
      } else if (const json::Node* chat = result->find("structuredContent")->find("chat");
                 !chat || !chat->find("id") || chat->find("id")->as_string() != kChat) {
        ++failures["does not name the calling chat: " + line.substr(0, 300)];
      }
    }
    std::size_t unanswered = 0, twice = 0;
    for (int n : answers) {
      unanswered += n == 0;
      twice += n > 1;
    }
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(strays, 0u);
    for (const auto& [text, n] : failures) ADD_FAILURE() << n << " calls failed: " << text;
  }
}

}  // namespace
}  // namespace tavik::engine
