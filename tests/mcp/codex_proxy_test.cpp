// The real Codex agent (CODEX_EXECUTABLE), run as the engine runs it, starts
// the real `tavik-engine mcp-proxy` as its MCP server; the proxy carries
// the agent's discovery, listing and tool call to an agents' endpoint on a
// loopback port, and the tool's answer comes back into the turn. Codex
// speaks the modern protocol generation first, so this also shows the
// proxy mirroring its headers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "async/run_on.hpp"
#include "harness/codex/app_server.hpp"
#include "harness/codex/catalog.hpp"
#include "harness/codex/run_session.hpp"
#include "mcp/http.hpp"
#include "mcp_support.hpp"
#include "support/model_provider.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::mcp {
namespace {

using namespace tavik::mcp::testing;
using proto::AgentEvent;

// What the endpoint's one tool was called with, across threads.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> arguments;
  std::vector<std::optional<std::string>> chats;
};
Calls& calls() {
  static Calls c;
  return c;
}

rpc::Task<ToolOutcome> echo(Tools& tools, json::Value arguments) {
  {
    std::lock_guard lock(calls().mutex);
    calls().arguments.push_back(text(arguments));
    calls().chats.push_back(tools.origin().chat_id);
  }
  const json::Node* said = arguments->find("text");
  std::string reply =
      R"({"echoed":")" + std::string(said && said->is_string() ? said->as_string() : "") + R"("})";
  co_return value(reply);
}

std::shared_ptr<Tools> echo_tools(asio::any_io_executor ex, const Origin& origin) {
  ToolHandler handler;
  handler.definition.name = "echo";
  handler.definition.description = "Says back the text it is given.";
  handler.definition.input_schema =
      value(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
  handler.run = echo;
  auto client = rpc::memory_client(ex, std::make_shared<StandInEngine>());
  return std::make_shared<Tools>(
      Tools::with_catalogue(Tavik::with_client(std::move(client), origin), {handler}));
}

struct LiveRun {
  async::Receiver<harness::RunItem> events;
  async::Sender<harness::SteerMessage> steering;
  std::shared_ptr<harness::OnceSignal> stop = std::make_shared<harness::OnceSignal>();
  harness::TurnControl turn;
};

class CodexThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("CODEX_EXECUTABLE");
    if (!exe || !std::filesystem::exists(exe)) GTEST_SKIP() << "CODEX_EXECUTABLE is not set or missing";
    codex_ = exe;
    provider_.start();
    harness::codex::use_provider(provider_.base_url(), "/bin/echo", {"test-token"});
    if (harness::codex::provider_overrides() !=
        harness::codex::provider_override_texts(provider_.base_url(), "/bin/echo", {"test-token"}))
      GTEST_SKIP() << "another provider was set in this process first (each test runs alone under ctest)";
    std::filesystem::create_directories(home_.path() / "codex-home");
    std::filesystem::create_directories(home_.path() / "work");
  }

  harness::codex::RunEnv run_env() const {
    return {{"CODEX_HOME", (home_.path() / "codex-home").string()},
            {"RUST_BACKTRACE", "0"},
            {"NO_COLOR", "1"},
            {"RUST_LOG", "warn"}};
  }

  std::unique_ptr<LiveRun> start(proto::RunRequest req) {
    auto run = std::make_unique<LiveRun>();
    auto server = harness::codex::spawn_app_server(runtime_.executor(), codex_, req, run_env());
    if (!server) {
      ADD_FAILURE() << server.error().display();
      return nullptr;
    }
    auto [tx, rx] = async::make_channel<harness::RunItem>(harness::kRunEventsCapacity);
    auto [steer_tx, steer_rx] = async::make_channel<harness::SteerMessage>(16);
    run->events = std::move(rx);
    run->steering = std::move(steer_tx);
    harness::RunContext context{
        std::move(steer_rx), run->stop, run->turn, [](std::vector<proto::UserInputQuestion>) {
          auto [slot_tx, slot_rx] = async::make_slot<std::vector<proto::UserInputAnswer>>();
          slot_tx.send({});
          return std::move(slot_rx);
        }};
    harness::codex::RunSessionInputs inputs;
    inputs.executable = codex_;
    inputs.request = std::move(req);
    inputs.run_env = run_env();
    harness::codex::start_run_session(runtime_.executor(), std::move(inputs), std::move(*server),
                                      std::move(tx), std::move(context));
    return run;
  }

  // Events up to and including the turn's Done (none when the stream ends
  // first or nothing comes for two minutes).
  std::vector<AgentEvent> until_done(LiveRun& run) {
    std::vector<AgentEvent> out;
    auto task =
        [](async::Receiver<harness::RunItem>& rx) -> boost::asio::awaitable<std::optional<harness::RunItem>> {
      co_return co_await rx.recv();
    };
    for (;;) {
      auto item = runtime_.run(async::within(task(run.events), 120s), 125s);
      if (!item || !*item || !**item) {
        ADD_FAILURE() << "the turn did not end with a Done";
        return out;
      }
      out.push_back(***item);
      if (std::holds_alternative<AgentEvent::Done>(out.back().value)) return out;
    }
  }

  Runtime runtime_{3};
  tavik::testing::ModelProvider provider_;
  tavik::testing::CacheDir home_;
  tavik::testing::ScopedEnv data_dir_{"TAVIK_DATA_DIR", (home_.path() / "data").string()};
  std::filesystem::path codex_;
};

TEST_F(CodexThroughProxy, ATurnCallsTheEndpointsToolThroughTheProxy) {
  {
    std::lock_guard lock(calls().mutex);
    calls().arguments.clear();
    calls().chats.clear();
  }
  auto ex = runtime_.executor();
  auto server = *runtime_.run(McpHttpServer::bind_with(
      ex, "127.0.0.1", 0, [ex](const Origin& origin) { return echo_tools(ex, origin); }));
  auto grant = server->grant(Origin{"chat-7", "dev-1", false, false});
  ASSERT_TRUE(grant);

  proto::RunRequest req;
  req.prompt = R"(call it [[mcp: echo {"text":"through the proxy"}]])";
  req.cwd = (home_.path() / "work").string();
  req.model = harness::codex::catalog_models().front().id;
  req.reasoning = proto::ReasoningLevel::Low;
  req.access = proto::AccessMode::FullAccess;
  // The stdio form of the server, as agents get it when they cannot speak
  // HTTP: the engine's own executable in its proxy mode.
  req.mcp = proto::McpServer{
      .name = "tavik",
      .command = tavik::testing::engine_binary(),
      .args = {"mcp-proxy"},
      .env = {{"TAVIK_MCP_URL", "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp"},
              {"TAVIK_MCP_TOKEN", grant->token()}},
      .http = std::nullopt};

  auto run = start(std::move(req));
  ASSERT_TRUE(run);
  auto turn = until_done(*run);
  std::string answer;
  for (const auto& e : turn)
    if (auto* d = std::get_if<AgentEvent::TextDelta>(&e.value)) answer += d->text;

  {
    std::lock_guard lock(calls().mutex);
    ASSERT_EQ(calls().arguments.size(), 1u) << answer;
    EXPECT_EQ(calls().arguments[0], R"({"text":"through the proxy"})");
    // The tool acts for the chat of the grant the proxy presented.
    EXPECT_EQ(calls().chats[0], "chat-7");
  }
  // The tool's answer went back to the model as the call's output.
  EXPECT_NE(answer.find("Tool finished. Output:"), std::string::npos) << answer;
  EXPECT_NE(answer.find("through the proxy"), std::string::npos) << answer;
  auto* done = std::get_if<AgentEvent::Done>(&turn.back().value);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, proto::DoneStatus::Completed) << done->error.value_or("");

  run->steering = {};
}

}  // namespace
}  // namespace tavik::mcp
