/*
 * Drives the standard-stream server through real file descriptors, and its engine client through a
 * real loopback connection, and compares the text that comes back. The client tests vary the token
 * file, the chat environment and the port, and read from the reply whom the engine took the caller
 * for. For the line loop, two helpers put the whole input in a file, run the blocking server on a
 * second thread and read the output file once it has returned. One helper starts from a config,
 * the other takes a ready catalogue, so that a test can decide how long a tool runs. Requests
 * finish in no fixed order, so replies to several at once are matched by id or as a set.
 */
#include "mcp/stdio.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mcp/config.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/line_text.hpp"
#include "mcp_support.hpp"
#include "rpc/caller.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/server.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::mcp {
namespace {

using namespace tavik::mcp::testing;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;

// Answers every call with who made it, as the engine's guard saw it.
class WhoIsCalling : public rpc::RpcService {
 public:
  // The method and its arguments play no part in the answer. An agent tied to no chat shows as
  // "agent:-", so that text proves both that the token was accepted and that no chat came with it.
  rpc::Task<rpc::HandleResult> handle(std::string, json::Value) override {
    rpc::Caller c = rpc::caller();
    std::string who = c.is_person() ? "person" : "agent:" + c.agent()->chat.value_or("-");
    co_return rpc::RpcReply::single(json::to_value(who));
  }
};

// Opens EngineInfo, the one method these tests call, to agents.
class EngineInfoOpen : public rpc::MethodPolicy {
 public:
  // Any other method name yields false here, so a new test that calls one as an agent has to open
  // it first.
  rpc::MethodTraits traits(std::string_view method) const override {
    return {.open_to_agents = method == "EngineInfo"};
  }
  std::optional<std::string> lane(std::string_view, const json::Node&) const override { return std::nullopt; }
};

// A real RPC server on a loopback port, with the tokens of a real data
// directory, as the engine would run it.
struct LoopbackEngine {
  Runtime rt{3};
  TempDir data;
  rpc::IpcTokens tokens;
  std::uint16_t port = 0;

  // The tokens are issued before the server starts, because the server and the clients' data
  // directory must hold the same ones. Port 0 lets the system pick a free port, which has to be
  // read before the listener is moved into the server task. That task is detached, so nothing here
  // waits for it, and trouble in it shows only through the calls a test makes.
  LoopbackEngine() {
    tokens = *rpc::issue_tokens(data.path());
    auto listener = rpc::Listener::bind_loopback(rt.executor(), 0);
    port = listener->port();
    asio::co_spawn(rt.executor(),
                   rpc::serve_ws_listener_scoped(std::move(*listener), std::make_shared<WhoIsCalling>(),
                                                 std::make_shared<EngineInfoOpen>(), tokens),
                   asio::detached);
  }

  // Builds a new value on each call, so a test can change the port, directory or origin of its own
  // copy and leave the running engine as it is.
  McpConfig config() const {
    McpConfig c;
    c.data_dir = data.path();
    c.ipc_port = port;
    return c;
  }
};

// One call through the engine client the standard-stream server makes for
// `config`, as the tools make it.
std::string ask(Runtime& rt, McpConfig config) {
  // The config is passed as a parameter and not captured: a coroutine keeps its parameters in its
  // own frame, while captures belong to the lambda object, which a suspended coroutine does not
  // keep alive.
  return rt.run([](McpConfig c) -> rpc::Task<std::string> {
    Tavik tavik = Tavik::connecting(c.ipc_port, c.data_dir, c.origin);
    auto reply = co_await tavik.request("EngineInfo", json::Value());
    // A failure is returned as text too, so a test can match a reply and a reason in the same way.
    co_return reply ? text(*reply) : reply.error().display();
  }(std::move(config)));
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". An empty `part` matches at each position and at the end, which gives the length plus
// one.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(StdioEngineClient, ReachesTheEngineAsTheAgent) {
  LoopbackEngine engine;
  {
    // No chat: the agents' own token from the data directory.
    ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
    // Both variables are pinned in each block, so a test run that was itself started from inside a
    // chat cannot lend its identity to the client.
    ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
    EXPECT_EQ(ask(engine.rt, engine.config()), R"("agent:-")");
  }
  {
    // An agent in a chat presents that chat's grant, as the engine hands it out.
    TempDir grant_dir;
    ASSERT_TRUE(rpc::write_token(grant_dir / "grant", rpc::agent_grant(engine.tokens.agent, "chat-a")));
    ScopedEnv chat("TAVIK_CHAT_ID", "chat-a");
    ScopedEnv file("TAVIK_IPC_TOKEN_FILE", (grant_dir / "grant").string());
    McpConfig config = engine.config();
    // Has to come after the two variables are set, since the origin is taken from the environment
    // as it stands at this moment.
    config.origin = Origin::from_env();
    EXPECT_EQ(ask(engine.rt, config), R"("agent:chat-a")");
  }
  {
    // A chat id without that chat's grant proves nothing: the engine refuses.
    TempDir grant_dir;
    // The grant is a genuine one made from this engine's agent token, but for another chat than
    // the environment names. Only the pairing of chat and grant is wrong.
    ASSERT_TRUE(rpc::write_token(grant_dir / "grant", rpc::agent_grant(engine.tokens.agent, "chat-b")));
    ScopedEnv chat("TAVIK_CHAT_ID", "chat-a");
    ScopedEnv file("TAVIK_IPC_TOKEN_FILE", (grant_dir / "grant").string());
    McpConfig config = engine.config();
    config.origin = Origin::from_env();
    std::string reply = ask(engine.rt, config);
    EXPECT_NE(reply, R"("agent:chat-a")");
    // 401 is the HTTP status for missing or wrong credentials, so it tells a refusal by a running
    // engine from an engine that could not be reached.
    EXPECT_NE(reply.find("401"), std::string::npos) << reply;
  }
}

TEST(StdioEngineClient, AnEngineOutOfReachFailsEveryCallWithTheReason) {
  LoopbackEngine engine;
  ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);

  // A stale agents' token: the hint names the file that was read, never the
  // person's token file, and the cause is named once.
  TempDir stale;
  ASSERT_TRUE(rpc::write_token(stale / "ipc-token-agent", std::string(64, '0')));
  McpConfig refused = engine.config();
  // Only the data directory changes. The port is still that of the running engine, so the failure
  // comes from the token and not from the connection.
  refused.data_dir = stale.path();
  const std::string url = "ws://127.0.0.1:" + std::to_string(engine.port);
  std::string reply = ask(engine.rt, refused);
  EXPECT_NE(reply.find("no Tavik engine reachable at " + url + " ("), std::string::npos) << reply;
  EXPECT_NE(reply.find((stale / "ipc-token-agent").string()), std::string::npos) << reply;
  // The bare name is a prefix of "ipc-token-agent", so without the space after it this search
  // would also hit the agents' file, which the line above requires.
  EXPECT_EQ(reply.find((stale / "ipc-token").string() + " "), std::string::npos) << reply;
  // A cause wrapped at two levels would repeat this prefix. None at all is allowed, because not
  // every cause has to carry it.
  EXPECT_LE(count_of(reply, "transport:"), 1u) << reply;
  EXPECT_TRUE(reply.ends_with(") — is Tavik running?")) << reply;

  McpConfig nobody = engine.config();
  // The reverse of the case above: the token is good and nothing listens on the port. The message
  // keeps the same frame around a different cause.
  nobody.ipc_port = closed_port();
  reply = ask(engine.rt, nobody);
  EXPECT_NE(reply.find("no Tavik engine reachable at ws://127.0.0.1:" + std::to_string(nobody.ipc_port) + " ("),
            std::string::npos)
      << reply;
  EXPECT_LE(count_of(reply, "transport:"), 1u) << reply;
  EXPECT_TRUE(reply.ends_with(") — is Tavik running?")) << reply;
}

// --- the line loop ------------------------------------------------------------

// Serves `input` as the whole of standard input and returns what the server
// wrote, line by line.
std::vector<std::string> serve(LoopbackEngine& engine, const std::string& input) {
  TempDir dir;
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The server blocks until its input ends, so it gets a thread of its own and the wait below can
  // have a limit. A future from std::async joins its thread when destroyed, and `done` is declared
  // last, so what the lambda holds by reference outlives the server.
  auto done = std::async(std::launch::async, [&] { run_stdio(engine.config(), engine.rt.executor(), {in, out}); });
  if (done.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the server did not end");
  ::close(in);
  ::close(out);
  // Read only after the server has returned, so replies written after the end of input are
  // included.
  return lines_of(read_file(dir / "out"));
}

TEST(ServeStdio, AnswersEachLineAndEndsWithItsInput) {
  LoopbackEngine engine;
  ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
  // Eleven lines that draw seven replies. The two blank lines, the notification and the object
  // with id 9, which is a response and not a request, get none. Four requests are answered under
  // their own ids, and the three malformed lines under a null id.
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-03-26\"}}\n"
      "\n"
      "   \t \n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"two\",\"method\":\"tools/list\"}\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"no/such\"}\n"
      "{not json\n"
      "[1,2]\n"
      "{\"jsonrpc\":\"2.0\",\"params\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}";  // no final line feed
  auto lines = serve(engine, input);

  // Requests are answered as they finish; the loop's own replies keep
  // their order.
  std::map<std::string, std::string> by_id;
  std::vector<std::string> unaddressed;
  for (const auto& line : lines) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    // The id is kept as JSON text, so the string id keeps its quotes and is looked up below as
    // "two" with them, while 1, 3 and 4 are bare.
    std::string id = text(json::Value::copy_of(*(*v)->find("id")));
    if (id == "null") unaddressed.push_back(line);
    else by_id[id] = line;
  }
  ASSERT_EQ(lines.size(), 7u) << input;
  // Settled before the map is indexed, because operator[] would quietly add an empty entry for a
  // missing id. Two replies with the same id would also leave fewer than four.
  ASSERT_EQ(by_id.size(), 4u);

  auto init = value(by_id["1"]);
  const json::Node& result = *init->find("result");
  EXPECT_EQ(result.find("protocolVersion")->as_string(), "2025-03-26");
  EXPECT_EQ(text(json::Value::copy_of(*result.find("serverInfo"))), R"({"name":"tavik","version":"0.0.8"})");
  EXPECT_EQ(result.find("instructions")->as_string(), jsonrpc::instructions(false, false));
  // The tools of a server that speaks for no chat.
  const json::Value list_reply = value(by_id[R"("two")"]);
  const auto listed = list_reply->find("result")->find("tools")->items();
  ASSERT_EQ(listed.size(), 21u) << by_id[R"("two")"];
  EXPECT_EQ(listed.front().find("name")->as_string(), "whoami");
  EXPECT_EQ(by_id["3"], R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: no/such"}})");
  // This request came without a line feed: the end of input completes a line just as a line feed
  // does.
  EXPECT_EQ(by_id["4"], R"({"jsonrpc":"2.0","id":4,"result":{}})");

  ASSERT_EQ(unaddressed.size(), 3u);
  EXPECT_TRUE(unaddressed[0].starts_with(
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )"))
      << unaddressed[0];
  // `[1,2]` is valid JSON, so it gets past the parser and fails on its shape, with -32600 where
  // the broken line before it got -32700.
  EXPECT_EQ(unaddressed[1],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}})");
  EXPECT_EQ(unaddressed[2], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})");
}

TEST(ServeStdio, DamagedTextIsParsedWithReplacementCharacters) {
  LoopbackEngine engine;
  // The bytes FF and FE never occur in UTF-8. Each becomes U+FFFD, written EF BF BD, before the
  // line is parsed, so the request is still answered, but under the altered id and not the bytes
  // that were sent.
  auto lines = serve(engine, "{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\",\"method\":\"x\xfe\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"jsonrpc\":\"2.0\",\"id\":\"a\xEF\xBF\xBD\",\"error\":{\"code\":-32601,"
                      "\"message\":\"unknown method: x\xEF\xBF\xBD\"}}");
}

TEST(ServeStdio, RequestsStillRunningAtTheEndOfInputAreAllAnswered) {
  // More requests than the reply queue holds, all read before most are
  // answered: every one must still reach the output before the server ends.
  LoopbackEngine engine;
  std::string input;
  for (int i = 0; i < 300; ++i) input += R"({"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(i) + "}\n";
  auto lines = serve(engine, input);
  // A set, since the order of replies is not fixed. A lost reply leaves it short of 300, and a
  // damaged one fails the lookup of its number below.
  std::set<std::string> seen(lines.begin(), lines.end());
  ASSERT_EQ(seen.size(), 300u);
  for (int i = 0; i < 300; ++i)
    EXPECT_TRUE(seen.count(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})")) << i;
}

// A tool that waits the "ms" of its arguments, then answers "done".
rpc::Task<ToolOutcome> wait_a_while(Tools&, json::Value arguments) {
  // Without "ms" the wait is zero and the timer fires at once.
  const json::Node* ms = arguments->find("ms");
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::milliseconds(ms ? static_cast<std::int64_t>(ms->as_number()) : 0));
  // The call is suspended here and does not block its thread, so other requests go on while it
  // waits, however long "ms" is.
  co_await timer.async_wait(asio::use_awaitable);
  co_return json::to_value(std::string("done"));
}

std::shared_ptr<Tools> waiting_tools(Runtime& rt) {
  ToolHandler slow;
  slow.definition.name = "slow";
  slow.definition.description = "waits";
  slow.definition.input_schema = value(R"({"type":"object"})");
  slow.run = wait_a_while;
  auto client = rpc::memory_client(rt.executor(), std::make_shared<StandInEngine>());
  return std::make_shared<Tools>(
      Tools::with_catalogue(Tavik::with_client(std::move(client), Origin{}), {std::move(slow)}));
}

// Serves `input` with `tools` and returns what was written, line by line.
std::vector<std::string> serve_tools(Runtime& rt, std::shared_ptr<Tools> tools, const std::string& input,
                                     std::chrono::milliseconds progress_every = jsonrpc::kProgressEvery) {
  TempDir dir;
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Enters one layer below run_stdio: the tools are handed in and not made from a config, and the
  // progress interval can be shortened so that a test need not wait for the usual one.
  auto done = std::async(std::launch::async,
                         [&] { jsonrpc::serve_stdio(tools, rt.executor(), {in, out}, progress_every); });
  if (done.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the server did not end");
  ::close(in);
  ::close(out);
  return lines_of(read_file(dir / "out"));
}

TEST(ServeStdio, ACancelledCallIsNeverAnswered) {
  Runtime rt(3);
  // Were the cancellation missed, the call would hold the server a minute
  // past its input.
  auto lines = serve_tools(rt, waiting_tools(rt),
                           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"ms":60000}}})"
                           "\n"
                           R"({"jsonrpc":"2.0","id":"1","method":"tools/call","params":{"name":"slow","arguments":{"ms":10}}})"
                           "\n"
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
                           "\n"
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
                           "\n"
                           R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                           "\n");
  // The ping may overtake the call that waits 10 ms, so the two replies are looked up and not
  // compared by position.
  std::set<std::string> seen(lines.begin(), lines.end());
  // Five lines in, two replies out. The cancelled call and both notifications leave nothing
  // behind, and repeating the cancellation draws no error.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(seen.count(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
  // The string "1" is another request than the number 1.
  EXPECT_TRUE(seen.count(R"({"jsonrpc":"2.0","id":"1","result":{"content":[{"type":"text","text":"done"}],)"
                         R"("structuredContent":{"result":"done"},"isError":false}})"))
      << lines.size();
}

TEST(ServeStdio, ACallRunningAtTheEndOfInputIsAnsweredAfterItsProgress) {
  Runtime rt(3);
  auto lines = serve_tools(
      rt, waiting_tools(rt),
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow","arguments":{"ms":1000},"_meta":{"progressToken":"tok"}}})"
      "\n",
      10ms);
  // At 10 ms apart, a call of 1000 ms leaves room for about a hundred progress lines. Only one is
  // required besides the reply, because timers on a busy machine may run late.
  ASSERT_GE(lines.size(), 2u);
  // Being last is part of the check: no progress may follow the reply it belongs to.
  EXPECT_EQ(lines.back(), R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"done"}],)"
                          R"("structuredContent":{"result":"done"},"isError":false}})");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i], R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok","progress":)" +
                            std::to_string(i + 1) + R"(,"message":"still working"}})");
}

TEST(ServeStdio, OversizedAndOverlyDeepMessagesAreRefused) {
  Runtime rt(2);
  std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  // The padding alone is as long as the limit, so the JSON around it is what takes the line over.
  huge += std::string(kMaxMessageBytes, 'x') + "\"}}";
  // Only a few hundred bytes and properly closed, so nothing but its depth of 200 arrays can be
  // the reason to refuse it.
  std::string deep = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":)" + std::string(200, '[') +
                     std::string(200, ']') + "}";
  auto lines = serve_tools(rt, waiting_tools(rt),
                           huge + "\n" + deep + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n");
  ASSERT_EQ(lines.size(), 3u);
  // The line did carry id 1, but it is refused for its size without its id being used, so the
  // reply goes out under null.
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"request too large"}})");
  EXPECT_TRUE(lines[1].starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: recursion limit exceeded)"))
      << lines[1];
  // The loop recovers from both refusals: the oversized line is consumed up to its line feed, and
  // the next request is read from its own start.
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

TEST(ServeStdio, KeepsReadingAfterTheReaderClosedItsEnd) {
  // Writing to a pipe that has no reader raises SIGPIPE, which ends the process by default. When
  // it is ignored, the write fails with EPIPE and the server can carry on. The setting holds for
  // the whole process and outlasts this test.
  std::signal(SIGPIPE, SIG_IGN);
  LoopbackEngine engine;
  TempDir dir;
  std::string input;
  for (int i = 0; i < 500; ++i) input += R"({"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(i) + "}\n";
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);
  // The reading end is already closed, so the very first reply fails to be written, with nearly
  // all of the 500 requests still to be read.
  auto done = std::async(std::launch::async,
                         [&] { run_stdio(engine.config(), engine.rt.executor(), {in, pipe_fds[1]}); });
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  // The expectation above does not stop the test when it fails. The server must have returned
  // before the offset of `in`, which moves as it reads, is compared and the descriptors are
  // closed.
  done.wait();
  // The whole input was consumed.
  EXPECT_EQ(::lseek(in, 0, SEEK_CUR), static_cast<off_t>(input.size()));
  ::close(in);
  ::close(pipe_fds[1]);
}

TEST(ServeStdio, AFailedReadIsLoggedAndEndsTheServer) {
  LoopbackEngine engine;
  TempDir dir;
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Has to exist before the server runs, or the warning would be missed.
  tavik::testing::LogCapture logs;
  // A directory opens for reading but cannot be read.
  int in = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
  // Runs on the test's own thread, since the first read fails and there is no input to wait for.
  run_stdio(engine.config(), engine.rt.executor(), {in, out});
  ::close(in);
  ::close(out);
  auto failed = logs.with_message("mcp: stdin failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::LogLevel::Warn);
  EXPECT_EQ(failed[0].target, "tavik_mcp::jsonrpc");
  EXPECT_EQ(failed[0].field("error"), std::strerror(EISDIR));
  // The failure goes to the log alone: no reply or error object is written for it.
  EXPECT_EQ(read_file(dir / "out"), "");
}

TEST(ServeStdio, TheMcpCommandServesItsStandardStreams) {
  Runtime rt;
  TempDir data;
  // Passed to the shell as `$0` and quoted there, so a path with spaces in it needs no escaping
  // inside the script.
  const std::string engine = tavik::testing::engine_binary();
  // The engine is not running: the server answers all the same.
  auto r = tavik::testing::run_process(
      {"/bin/sh", "-c",
       "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}' 'oops' | exec \"$0\" mcp",
       engine},
      {{"TAVIK_DATA_DIR", data.path().string()}, {"TAVIK_IPC_PORT", std::to_string(closed_port())}});
  // A pipeline ends with the status of its last command, which is the engine that `exec` put in
  // place of the shell, so this is the engine's own exit code.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  std::set<std::string> seen(lines.begin(), lines.end());
  // The tool list of a server that speaks for no chat.
  const auto listed = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.starts_with(R"({"jsonrpc":"2.0","id":1,)"); });
  ASSERT_NE(listed, lines.end()) << r.out;
  const json::Value list_reply = value(*listed);
  const auto tools = list_reply->find("result")->find("tools")->items();
  ASSERT_EQ(tools.size(), 21u) << *listed;
  EXPECT_EQ(tools.front().find("name")->as_string(), "whoami");
  EXPECT_EQ(tools.back().find("name")->as_string(), "list_commands");
  EXPECT_TRUE(seen.count(
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: expected value at line 1 column 1"}})"))
      << r.out;
}

}  // namespace
}  // namespace tavik::mcp
