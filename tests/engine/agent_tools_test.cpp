#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "doc/schema.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/mcp_post.hpp"
#include "engine/run/agent_tools.hpp"
#include "method_fixture.hpp"
#include "engine/methods/method_table.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions_fixture.hpp"
#include "json/json.hpp"
#include "mcp/http.hpp"
#include "mcp/tools.hpp"
#include "rpc/caller.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "base/file.hpp"

namespace tavik::engine {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::MethodFixture;

using Pool = tavik::testing::Runtime;

std::shared_ptr<const rpc::MethodPolicy> engine_policy() { return std::make_shared<const MethodTable>(engine_methods()); }

// The engine's RPC as far as these tests need it: answers every method with
// the chat of the agent that called it.
class WhoCalls : public rpc::RpcService {
 public:
  rpc::Task<rpc::HandleResult> handle(std::string, json::Value) override {
    const rpc::Caller who = rpc::caller();
    std::string name = "person";
    if (const rpc::Agent* agent = who.agent()) name = "agent:" + agent->chat.value_or("<none>");
    co_return rpc::RpcReply::single(json::to_value(name));
  }
};

TEST(AgentToolsFactory, ToolsCallTheEngineAsTheGrantsChatThroughTheAgentGuard) {
  Pool pool;
  auto factory = agent_tools_factory(std::make_shared<WhoCalls>(), engine_policy(), pool.executor());
  struct Case {
    mcp::Origin origin;
    std::string caller;
  };
  const Case cases[] = {
      {mcp::Origin{"c1", "d1", false, false}, R"("agent:c1")"},
      // No chat id: the guard still binds the agent, to the empty chat.
      {mcp::Origin{std::nullopt, "d1", true, true}, R"("agent:")"},
  };
  for (const auto& c : cases) {
    auto tools = factory(c.origin);
    ASSERT_NE(tools, nullptr);
    EXPECT_EQ(tools->origin(), c.origin);
    auto who = pool.run(tools->client().request("EngineInfo", json::Value()));
    ASSERT_TRUE(who) << who.error();
    EXPECT_EQ(json::to_text(**who), c.caller);
    auto refused = pool.run(tools->client().request("StopEngine", json::Value()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "StopEngine: StopEngine isn't open to agents: only the person can do that, in Tavik");
  }
}

TEST(BindAgentEndpoint, HandsTheBoundEndpointToTheSessionsEngine) {
  tavik::testing::LogCapture logs;
  Pool pool;
  TestSessions engine({.device_id = "d1"});
  auto& sessions = engine.engine;
  pool.run(bind_agent_endpoint(pool.executor(), std::make_shared<WhoCalls>(), engine_policy(), *sessions, "tavik_engine"));
  auto server = sessions->mcp_server();
  ASSERT_NE(server, nullptr);
  EXPECT_NE(server->port(), 0);
  auto listening = logs.with_message("agent MCP endpoint listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].field("port"), std::to_string(server->port()));
  EXPECT_TRUE(logs.with_message("agent MCP endpoint not served; agents get `tavik mcp`").empty());
  sessions->set_mcp_server(nullptr);
}

TEST(BindAgentEndpoint, AFailedBindIsLoggedOnceUnderTheCallersTargetAndTheRunGoesOn) {
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t taken = holder.local_endpoint().port();
  for (std::string_view target : {"tavik_engine::deferred", "tavik_engine"}) {
    tavik::testing::LogCapture logs;
    Pool pool;
    TestSessions engine({.device_id = "d1"});
    auto& sessions = engine.engine;
    pool.run(bind_agent_endpoint(pool.executor(), std::make_shared<WhoCalls>(), engine_policy(), *sessions, target,
                                 AgentEndpointAddress{"127.0.0.1", taken}));
    EXPECT_EQ(sessions->mcp_server(), nullptr);
    auto warned = logs.with_message("agent MCP endpoint not served; agents get `tavik mcp`");
    ASSERT_EQ(warned.size(), 1u) << target;
    EXPECT_EQ(warned[0].level, base::LogLevel::Warn);
    EXPECT_EQ(warned[0].target, target);
    EXPECT_EQ(warned[0].field("error"), "Address already in use");
    EXPECT_TRUE(logs.with_message("agent MCP endpoint listening").empty());
  }
}

// --- the endpoint under one agent's load -------------------------------------

namespace beast = boost::beast;
namespace http = beast::http;

// A tool call on a connection of its own, sent at once; its reply is read
// only when asked for, so a client that never asks leaves it unread.
class Call {
 public:
  Call(std::uint16_t port, const std::string& token, std::string_view tool, std::string_view arguments, int id = 1)
      : stream_(io_) {
    // A small receive buffer keeps what the client does not read with the
    // engine.
    stream_.socket().open(tcp::v4());
    stream_.socket().set_option(asio::socket_base::receive_buffer_size(4096));
    stream_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
                 std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}";
    req.prepare_payload();
    http::write(stream_, req);
    parser_.body_limit(boost::none);
  }
  // Waits for the head of the response: the call is under way.
  void begun() { http::read_header(stream_, buffer_, parser_); }
  std::string reply() {
    beast::error_code ec;
    http::read(stream_, buffer_, parser_, ec);
    if (ec) return "failed: " + ec.message();
    return parser_.get().body();
  }
  // Ends the connection, so that a reply waited for in another thread
  // ends too.
  void drop() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
};

// A call's reply, waited for in another thread within a generous bound, so
// a call left hanging fails the test instead of holding it.
std::string answered(std::uint16_t port, const std::string& token, std::string tool, std::string arguments) {
  auto res = std::async(std::launch::async, [=] {
    try {
      return Call(port, token, tool, arguments).reply();
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  });
  if (res.wait_for(120s) != std::future_status::ready) return "no answer";
  return res.get();
}

// The agents' endpoint of an assembled engine with the mock agent, bound as
// the engine binds it, and chats: "big" holds a message of many tool calls,
// whose transcript renders into a reply of megabytes.
class AgentEndpointLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* chat : {"reader", "other", "big", "busy"}) {
      const std::string params = R"({"op":"createChat","chatId":")" + std::string(chat) + R"(","deviceId":")" + engine_.services().device_id + R"(","config":{"harness":"mock","sandbox":"workspace-write","access":"auto"}})";
      ASSERT_EQ(engine_.call("Mutate", params), R"({"ok":true})") << params;
    }
    auto handle = engine_.services().chat_docs->open_local("big");
    ASSERT_TRUE(handle) << handle.error().display();
    doc::SessionMessageEntry entry;
    entry.id = "m1";
    entry.role = doc::MessageRole::Assistant;
    entry.created_at = 1'750'000'000'000;
    entry.device_id = engine_.services().device_id;
    for (int i = 0; i < 8000; ++i) {
      doc::MessagePart::Tool tool;
      tool.id = "t" + std::to_string(i);
      tool.call.value = proto::ToolCall::Exec{.command = "grep -rn pattern-" + std::to_string(i) + " src/engine"};
      tool.resolved = true;
      tool.output = "src/engine/module.cpp:" + std::to_string(i) + ": " + std::string(150, 'x');
      entry.parts.push_back(doc::MessagePart{std::move(tool)});
    }
    auto pushed = (*handle)->doc()->push_message(entry);
    ASSERT_TRUE(pushed) << pushed.error().display();
    (*handle)->publish_messages();

    sessions_ = engine_.services().sessions;
    engine_.runtime().block_on(
        bind_agent_endpoint(engine_.runtime().executor(), engine_.dispatcher(), table_, *sessions_, "tavik_engine"));
    server_ = sessions_->mcp_server();
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    grants_.clear();
    server_.reset();
    if (sessions_) sessions_->set_mcp_server(nullptr);
  }
  const std::string& grant(std::string chat) {
    auto g = server_->grant(mcp::Origin{std::move(chat), engine_.services().device_id, false, false});
    EXPECT_TRUE(g);
    grants_.push_back(std::make_unique<mcp::Grant>(std::move(*g)));
    return grants_.back()->token();
  }

  MethodFixture engine_;
  std::shared_ptr<const MethodTable> table_ = std::make_shared<const MethodTable>(engine_methods());
  std::shared_ptr<SessionsEngine> sessions_;
  std::shared_ptr<mcp::McpHttpServer> server_;
  std::vector<std::unique_ptr<mcp::Grant>> grants_;
};

constexpr std::string_view kBigRead = R"({"chat":"big","limit":500,"include_tools":true})";

TEST_F(AgentEndpointLoad, OneAgentsBigReadsLeaveAnotherChatAnswered) {
  const std::string reader = grant("reader");
  const std::string other = grant("other");
  // More big reads than the agent may run at once, their replies unread.
  std::vector<std::unique_ptr<Call>> reads;
  for (int i = 0; i < 12; ++i)
    reads.push_back(std::make_unique<Call>(server_->port(), reader, "read_chat", kBigRead));
  const std::string who = answered(server_->port(), other, "whoami", "{}");
  EXPECT_TRUE(who.starts_with(R"({"jsonrpc":"2.0","id":1,"result":)")) << who.substr(0, 200);
  EXPECT_TRUE(who.find(R"("structuredContent":{"chat":{"id":"other",)") != std::string::npos) << who.substr(0, 400);
  // The reads were built whole all the same. They are read all at once:
  // which of them the engine took up first is its own affair, and those it
  // has not may wait for the others' replies to be read.
  std::vector<std::future<std::string>> replies;
  for (auto& read : reads) replies.push_back(std::async(std::launch::async, [&call = *read] { return call.reply(); }));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "read " << i << " unanswered";
      for (auto& read : reads) read->drop();
    }
    const std::string reply = replies[i].get();
    EXPECT_TRUE(reply.find("src/engine/module.cpp:7999") != std::string::npos) << i << ": " << reply.substr(0, 400);
  }
}

TEST_F(AgentEndpointLoad, AnAgentWaitingOnManyTurnsStillReads) {
  // A turn that runs for ten minutes.
  ASSERT_EQ(engine_.call("QueueMessage", R"({"chatId":"busy","text":"/stream 600"})").find("error"),
            std::string::npos);
  ASSERT_TRUE(tavik::testing::eventually([&] { return sessions_->has_live_turn("busy"); }));
  const std::string reader = grant("reader");
  // More waits than the agent may have calls running, each under way.
  std::vector<std::unique_ptr<Call>> waits;
  for (int i = 0; i < 10; ++i) {
    waits.push_back(std::make_unique<Call>(server_->port(), reader, "wait_for_turn", R"({"chat":"busy"})"));
    waits.back()->begun();
  }
  const std::string read = answered(server_->port(), reader, "read_chat", R"({"chat":"big","limit":1})");
  EXPECT_TRUE(read.find(R"("structuredContent":{"chatId":"big",)") != std::string::npos) << read.substr(0, 400);
  EXPECT_TRUE(read.find(R"("returned":1,)") != std::string::npos) << read.substr(0, 400);
}

// The agents' endpoint of an assembled engine, bound with one tool call at
// a time per grant, and a chat in full access whose agent runs commands.
class AgentEndpointCancels : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::canonical(tmp_.path());
    const std::string params = R"({"op":"createChat","chatId":"runner","deviceId":")" +
                               engine_.services().device_id + R"(","cwd":")" + folder_.string() +
                               R"(","config":{"harness":"mock","sandbox":"workspace-write","access":"full-access"}})";
    ASSERT_EQ(engine_.call("Mutate", params), R"({"ok":true})") << params;
    ASSERT_TRUE(tavik::testing::eventually([&] {
      auto chats = engine_.services().workspace->watch_chats();
      const auto list = chats.borrow();
      return std::ranges::any_of(*list, [&](const proto::Chat& c) { return c.id == "runner"; });
    }));
    auto ex = engine_.runtime().executor();
    auto bound = engine_.runtime().block_on(mcp::McpHttpServer::bind_with(
        ex, ex, "127.0.0.1", 0, agent_tools_factory(engine_.dispatcher(), table_, ex),
        mcp::HttpLimits{.calls_per_grant = 1}));
    ASSERT_TRUE(bound) << bound.error().display();
    server_ = std::move(*bound);
    auto g = server_->grant(mcp::Origin{"runner", engine_.services().device_id, false, false});
    ASSERT_TRUE(g);
    grant_ = std::make_unique<mcp::Grant>(std::move(*g));
  }
  void TearDown() override {
    grant_.reset();
    server_.reset();
  }
  // Posts a notification for the grant; the status answered.
  unsigned notify(std::string_view body) {
    return tavik::testing::post_to_mcp(server_->port(), "Bearer " + grant_->token(), body);
  }

  tavik::testing::TempDir tmp_;
  std::filesystem::path folder_;
  MethodFixture engine_;
  std::shared_ptr<const MethodTable> table_ = std::make_shared<const MethodTable>(engine_methods());
  std::shared_ptr<mcp::McpHttpServer> server_;
  std::unique_ptr<mcp::Grant> grant_;
};

// A foreground command given up by its client, by a cancellation or by
// hanging up, stops: the grant's one call slot goes to the next call only
// once the command's shell is gone, and what the command was still to do
// never happens.
TEST_F(AgentEndpointCancels, AGivenUpCommandStopsBeforeItsCallSlotIsFree) {
  for (const bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hung up" : "cancelled");
    const std::string tag = hang_up ? "h" : "c";
    const std::filesystem::path pid_file = folder_ / (tag + ".pid");
    const std::filesystem::path marker = folder_ / (tag + ".done");
    Call running(server_->port(), grant_->token(), "run_command",
                 R"({"command":"echo $$ > )" + tag + ".pid.tmp && mv " + tag + ".pid.tmp " + tag +
                     R"(.pid && sleep 60; touch )" + tag + R"(.done","timeout_secs":120})",
                 5);
    ASSERT_TRUE(tavik::testing::eventually([&] { return std::filesystem::exists(pid_file); }, 30s));
    const std::string shell = base::read_file(pid_file).value_or("?");
    // Waits for the slot the running command holds.
    Call next(server_->port(), grant_->token(), "run_command",
              R"({"command":"test -e /proc/$(cat )" + tag + R"(.pid) && echo still-running || echo stopped"})", 6);
    next.begun();
    if (hang_up)
      running.drop();
    else
      EXPECT_EQ(notify(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})"), 202u);
    auto reply = std::async(std::launch::async, [&] { return next.reply(); });
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready) << "the next call never got the slot";
    const std::string got = reply.get();
    EXPECT_TRUE(got.find("stopped") != std::string::npos) << "shell " << shell << ": " << got;
    EXPECT_FALSE(std::filesystem::exists("/proc/" + shell)) << shell;
    EXPECT_FALSE(std::filesystem::exists(marker));
    if (!hang_up) {
      // The cancelled call's response ends without a reply.
      const std::string left = running.reply();
      EXPECT_TRUE(left.find("\"result\"") == std::string::npos) << left;
    }
  }
}

// --- what curl meets at the endpoint's edges ---------------------------------

// A real curl against the agents' endpoint of an assembled engine: requests
// at the edges of HTTP get the answer HTTP has for them, at once, not a
// connection closed or reset without a word, nor a wait on the client's own
// timer.
TEST(AgentEndpointCurl, RequestsAtTheEdgesOfHttpGetTheirAnswer) {
  MethodFixture engine;
  auto sessions = engine.services().sessions;
  engine.runtime().block_on(bind_agent_endpoint(engine.runtime().executor(), engine.dispatcher(),
                                                std::make_shared<const MethodTable>(engine_methods()), *sessions,
                                                "tavik_engine"));
  auto server = sessions->mcp_server();
  ASSERT_NE(server, nullptr);
  auto grant = server->grant(mcp::Origin{"c1", engine.services().device_id, false, false});
  ASSERT_TRUE(grant);
  tavik::testing::TempDir tmp;
  // A ping of two megabytes: curl asks to go on before it sends a body
  // that large.
  const auto big = tmp.path() / "big.json";
  {
    std::ofstream out(big);
    out << R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" << std::string(2'000'000, 'x') << R"("}})";
  }
  const auto padding = tmp.path() / "padding.txt";
  std::ofstream(padding) << "X-Padding: " << std::string(200'000, 'p') << "\n";
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp";
  const std::string bearer = "Authorization: Bearer " + grant->token();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string status;
    std::string seen;  // in curl's account of the exchange
  };
  const std::vector<Case> cases = {
      // curl would wait this long for the 100 before it sent the body anyway.
      {"a large body that expects 100-continue",
       {"-H", bearer, "-H", "Expect: 100-continue", "--expect100-timeout", "60", "--data-binary", "@" + big.string()},
       "200",
       "< HTTP/1.1 100 Continue"},
      {"a head of 200 KB",
       {"-H", bearer, "-H", "@" + padding.string(), "--data-binary", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
       "431",
       "request head too large"},
      {"Content-Length and chunked at once",
       {"-H", bearer, "-H", "Transfer-Encoding: chunked", "-H", "Content-Length: 40", "--data-binary",
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
       "400",
       "malformed request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-v", "--max-time", "120", "-o", "-", "-w",
                                     "\n%{http_code}", "-H", "Content-Type: application/json"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(url);
    const auto r = tavik::testing::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 3000);
    EXPECT_TRUE(r.out.ends_with("\n" + c.status)) << r.out.substr(0, 600) << "\n" << r.err.substr(0, 3000);
    EXPECT_TRUE((r.out + r.err).find(c.seen) != std::string::npos) << r.out.substr(0, 600) << "\n" << r.err.substr(0, 3000);
  }
  sessions->set_mcp_server(nullptr);
}

}  // namespace
}  // namespace tavik::engine
