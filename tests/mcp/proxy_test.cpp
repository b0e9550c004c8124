/*
 * Checks the relay that carries an agent's JSON-RPC lines to an HTTP endpoint and writes the
 * answers back, one JSON text per line. The tests parse the target URL, relay one request, run the
 * whole mode over a pipe or a file, and run the loop that listens for tool list changes. The peer
 * is the real server on a loopback port, an endpoint that holds its requests until released, or
 * one that plays back fixed response bytes. Output goes to a real file that the tests read back as
 * lines. Tests of the whole mode must set the URL and token variables before `run` starts, because
 * it takes its settings from the environment.
 */
#include "mcp/proxy.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp/http.hpp"
#include "mcp/line_text.hpp"
#include "mcp_support.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::mcp::proxy {
namespace {

using namespace tavik::mcp::testing;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;

// Starts the failures where no whole HTTP response could be read: a refused connection, silence,
// or broken framing. A response that was read but held no reply is reported with its HTTP status
// instead.
constexpr std::string_view kCantReach = "the Tavik engine can't be reached: ";
constexpr std::string_view kForgotten = "the Tavik engine no longer knows this agent's run (it restarted?)";

// `id` is spliced in as raw JSON, so a string id must bring its own quotes: `R"("1")"` gives
// `"id":"1"`, while `1` gives the number. `message` is not escaped either, so it must hold no
// quotes, backslashes or control characters.
std::string failure_line(std::string_view id, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":-32603,"message":")" +
         std::string(message) + R"("}})";
}

// Standard output as a real file the test reads back.
struct OutFile {
  // The declaration order matters: members are initialised from top to bottom, so the directory
  // exists before the file is opened in it, and the descriptor is open before `Output` takes it.
  TempDir dir;
  int fd = ::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  std::shared_ptr<Output> out = std::make_shared<Output>(fd);
  ~OutFile() { ::close(fd); }
  // Opens the file anew by its path on each call, so a test can poll it while `run` writes through
  // `fd`. `lines_of` records a failure if the text ends inside a line, so polling counts on each
  // line arriving together with its line feed.
  std::vector<std::string> lines() const { return lines_of(read_file(dir / "out")); }
};

TEST(ProxyTarget, LoopbackUrlsOnly) {
  struct Case {
    std::string_view url;
    std::optional<Target> want;
    std::string_view error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787/mcp", Target{"127.0.0.1", 8787, "/mcp"}, ""},
      {"http://localhost:8787", Target{"localhost", 8787, "/"}, ""},
      {"http://localhost:+80/a/b?x=1", Target{"localhost", 80, "/a/b?x=1"}, ""},
      {"https://127.0.0.1:8787/mcp", std::nullopt, "not an http:// URL: https://127.0.0.1:8787/mcp"},
      {"127.0.0.1:8787", std::nullopt, "not an http:// URL: 127.0.0.1:8787"},
      {"http://127.0.0.1/mcp", std::nullopt, "no port in http://127.0.0.1/mcp"},
      {"http://127.0.0.2:8787/mcp", std::nullopt, "refusing a non-loopback MCP endpoint: http://127.0.0.2:8787/mcp"},
      {"http://[::1]:8787/mcp", std::nullopt, "refusing a non-loopback MCP endpoint: http://[::1]:8787/mcp"},
      {"http://LOCALHOST:8787/mcp", std::nullopt, "refusing a non-loopback MCP endpoint: http://LOCALHOST:8787/mcp"},
      {"http://evil@127.0.0.1:8787/", std::nullopt, "refusing a non-loopback MCP endpoint: http://evil@127.0.0.1:8787/"},
      {"http://127.0.0.1:65536/mcp", std::nullopt, "invalid port number: 65536"},
      {"http://127.0.0.1:/mcp", std::nullopt, "invalid port number: "},
  };
  for (const auto& c : cases) {
    auto got = target_from_url(c.url);
    if (c.want) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().display();
      EXPECT_EQ(*got, *c.want) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

// --- against the engine's own endpoint -----------------------------------------

struct Endpoint {
  // Declared first so that it is destroyed last: the server and the grant, which were made on this
  // runtime, go before it does.
  Runtime rt;
  std::shared_ptr<McpHttpServer> server;
  std::optional<Grant> grant;
  Target target;

  Endpoint() {
    auto factory = std::make_shared<RecordingFactory>();
    // Port 0 lets the system pick a free port, and `target` is then built from the port the server
    // reports.
    server = *rt.run(McpHttpServer::bind_with(rt.executor(), "127.0.0.1", 0, RecordingFactory::over(factory, rt.executor())));
    grant.emplace(*server->grant(Origin{"chat-1", "dev-1", false, false}));
    target = Target{"127.0.0.1", server->port(), "/mcp"};
  }
};

TEST(ProxyRelay, RequestsReachTheEndpointWithTheGrant) {
  Endpoint e;
  struct Case {
    std::string token;
    std::string line;
    std::string id;
    std::vector<std::string> want;
  };
  // The `id` column is the request's id as JSON text. It goes to `relay_request` as a parsed value
  // beside the line, so that a failure can be addressed to the request it belongs to.
  const Case cases[] = {
      {e.grant->token(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "1",
       {R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"}},
      {e.grant->token(), R"({"jsonrpc":"2.0","id":"x","method":"nope"})", R"("x")",
       {R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"unknown method: nope"}})"}},
      // A token the endpoint does not know: its refusal names no request,
      // so only what it means for this one goes to the agent.
      {std::string(64, '0'), R"({"jsonrpc":"2.0","id":2,"method":"ping"})", "2", {failure_line("2", kForgotten)}},
      // A request whose own id is null does get the refusal.
      {std::string(64, '0'), R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "null",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing or wrong token"}})"}},
  };
  for (const auto& c : cases) {
    OutFile out;
    relay_request(e.target, c.token, c.line, value(c.id), out.out);
    // The file is read straight after the call, so `relay_request` must have written its answer
    // before it returns.
    EXPECT_EQ(out.lines(), c.want) << c.line;
  }
}

// An id that is present but null still gets its failure line. Only the start of the message is
// compared, because the rest tells why the connection failed.
TEST(ProxyRelay, AnEndpointOutOfReachFailsTheRequest) {
  OutFile out;
  relay_request(Target{"localhost", closed_port(), "/mcp"}, "t", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
                value("null"), out.out);
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":")" +
                                   std::string(kCantReach)))
      << lines[0];
}

// Takes every request and holds it until released, then answers each with
// an empty result for its id. Told not to reply, it opens an event stream at
// once, as the endpoint does for a call, and ends it without a reply once
// released (as the endpoint ends a cancelled call).
class ReleasedEndpoint {
 public:
  explicit ReleasedEndpoint(bool reply = true) : reply_(reply) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so `bind` takes any free one and `getsockname` reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor's body, when every member is already initialised. That matters
    // because the mutex and the handler list are declared after `acceptor_` and the new thread
    // uses them at once.
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        // The destructor's `shutdown` makes the blocked `accept` fail, which is how this thread
        // ends.
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        // Each connection gets a thread of its own, so a request being held does not keep the next
        // one from being accepted and counted.
        handlers_.emplace_back([this, fd] { answer(fd); });
      }
    });
  }
  ~ReleasedEndpoint() {
    // The order keeps the shutdown from hanging: releasing wakes the handlers that wait, shutting
    // the listener down ends the acceptor, and only after joining it is the handler list final.
    release();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mutex_);
      // The threads are moved out under the lock and joined without it. A handler waking from its
      // wait needs `mutex_` again, so joining with the lock held would deadlock.
      handlers.swap(handlers_);
    }
    for (auto& t : handlers) t.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  Target target() const { return Target{"127.0.0.1", port_, "/mcp"}; }

  // Counts requests since construction, not since the last call: waiting for 2 and later for 3
  // waits for one more. A timeout is recorded as a failure and leaves only this helper, not the
  // calling test.
  void wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return received_ >= n; }));
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Never set back, so a request that arrives after the release is answered without being held.
    released_ = true;
    changed_.notify_all();
  }

 private:
  void answer(int fd) {
    std::string got;
    char buf[4096];
    // Reads only up to the first closing brace, which is enough because the test messages that
    // have an id carry it before any brace closes.
    while (got.find("}") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t at = got.find("\"id\":");
    // Cuts the id out as raw text. In `"id":1,"method"` the value starts 5 characters after `at`
    // and ends at the comma, which gives `1`; a string id keeps its quotes. A cancellation has
    // `"requestId":` but no `"id":`, so it counts as null.
    std::string id = at == std::string::npos ? "null" : got.substr(at + 5, got.find_first_of(",}", at) - at - 5);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
    if (!reply_) (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    {
      std::unique_lock lock(mutex_);
      // Counted only after the request was read and, without a reply, after the stream's head was
      // sent. `wait_for_requests` therefore means that the requests are really held here.
      ++received_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    // Neither form states a length, so closing the connection ends the body. The form without a
    // reply sends just an event stream comment, so the client sees a stream that ends without a
    // single event.
    std::string response = reply_ ? "HTTP/1.1 200 OK\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{}}"
                                  : ": keep-alive\n\n";
    (void)!::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  bool reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  // Guards `handlers_`, `received_` and `released_`. The fields set in the constructor before the
  // acceptor starts are only read afterwards and need no lock.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> handlers_;
  std::size_t received_ = 0;
  bool released_ = false;
};

// The endpoint takes the request but sends not even a status line, so it is the read timeout that
// ends the call. The message quotes the limit, 200 ms here.
TEST(ProxyRelay, AnEndpointThatFallsSilentFailsTheRequest) {
  ReleasedEndpoint endpoint;
  OutFile out;
  Limits limits;
  limits.read_timeout = 200ms;
  relay_request(endpoint.target(), "tok", R"({"jsonrpc":"2.0","id":4,"method":"ping"})", value("4"), out.out, {},
                limits);
  EXPECT_EQ(out.lines(),
            std::vector<std::string>{failure_line("4", std::string(kCantReach) + "the endpoint sent nothing for 200 ms")});
}

// Runs the mode on a pipe the test writes to, and ends its input once the
// expected number of lines has come out.
TEST(ProxyRun, RelaysLinesUntilTheInputEnds) {
  Endpoint e;
  OutFile out;
  // Set before the thread below starts, since `run` reads both variables from the environment.
  ScopedEnv url("TAVIK_MCP_URL", "http://localhost:" + std::to_string(e.server->port()) + "/mcp");
  ScopedEnv token("TAVIK_MCP_TOKEN", e.grant->token());
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  auto done = std::async(std::launch::async, [&] { return run(in[0], out.fd); });
  // Four of these ten lines produce output: the tool listing, the text that is not JSON, the one
  // nested 200 deep, and the ping with a null id. The carriage return and the spaces around a
  // message do no harm. Request 1 is cancelled further down, yet its answer is expected all the
  // same: a cancellation does not hold back an answer that does come.
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\r\n"
      "\n"
      "not json\n"
      "[1,2]\n"
      "42\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n"
      "{\"jsonrpc\":\"2.0\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\",\"params\":" + std::string(200, '[') +
      std::string(200, ']') + "}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":1}}\n"
      "  {\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}  \n";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  std::vector<std::string> lines;
  // Polls for up to 1000 × 10 ms, about ten seconds, with the pipe still open. This shows that
  // answers come out while input may still follow, not just at its end.
  for (int i = 0; i < 1000 && (lines = out.lines()).size() < 4; ++i) std::this_thread::sleep_for(10ms);
  ::close(in[1]);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  ::close(in[0]);
  // Read again after `run` has returned, so that a surplus line written late would show up as
  // well.
  lines = out.lines();

  // Requests run side by side and may finish in any order. Sorted as text, id 1 comes before null,
  // and among the null ids "error" comes before "result".
  std::sort(lines.begin(), lines.end());
  // Text that is not JSON (or nests too deep) gets the parse error; lines
  // with neither id nor method, and the agent's answer (id 5), go nowhere.
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})",
                       parse_error,
                       parse_error,
                       R"({"jsonrpc":"2.0","id":null,"result":{}})",
                   }));
}

TEST(ProxyRun, CallsInFlightAreAnsweredBeforeTheEndAndTheirNumberIsCapped) {
  OutFile out;
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ReleasedEndpoint endpoint;
  ScopedEnv url("TAVIK_MCP_URL", "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/mcp");
  ScopedEnv token("TAVIK_MCP_TOKEN", "tok");
  Limits limits;
  limits.max_requests = 2;
  auto done = std::async(std::launch::async, [&] { return run(in[0], out.fd, limits); });
  // The last line is kMaxMessageBytes + 2 bytes long, nearly all of it spaces. Trimmed it would be
  // a single character, so the refusal shows that the limit applies to the line as it was read.
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})" "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})" "\n"
                            R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})" "\n"
                            + std::string(kMaxMessageBytes + 1, ' ') + "x\n";
  // Needs its own thread: the pipe cannot hold 16 MiB, so the write blocks until `run` has read
  // most of it. Closing the write end afterwards is what ends the input.
  std::thread writer([&] {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  // Both calls reach the endpoint; the third is refused at once, the long
  // line too, while the first two still run.
  endpoint.wait_for_requests(2);
  std::vector<std::string> lines;
  for (int i = 0; i < 1000 && (lines = out.lines()).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  writer.join();
  // The writer has closed the pipe by now and both calls are still held, so `run` has to be
  // waiting for them. Releasing the endpoint any earlier would make this check meaningless.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "the end of input did not wait";
  endpoint.release();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  ::close(in[0]);
  lines = out.lines();
  ASSERT_EQ(lines.size(), 4u);
  // The two refusals have fixed places because they were seen in the file before the release, and
  // they come in the order of the input. The two answers race each other, so only the lines from
  // index 2 on are sorted.
  EXPECT_EQ(lines[0], failure_line("3", "too many requests in flight: at most 2 at once"));
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"request too large"}})");
  std::sort(lines.begin() + 2, lines.end());
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST(ProxyRun, ARequestTheAgentCancelledGetsNoFailureWhenItsAnswerDoesNotCome) {
  OutFile out;
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ReleasedEndpoint endpoint(false);
  ScopedEnv url("TAVIK_MCP_URL", "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/mcp");
  ScopedEnv token("TAVIK_MCP_TOKEN", "tok");
  auto done = std::async(std::launch::async, [&] { return run(in[0], out.fd); });
  const std::string calls = R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})" "\n"
                            R"({"jsonrpc":"2.0","id":"1","method":"tools/call"})" "\n";
  ASSERT_EQ(::write(in[1], calls.data(), calls.size()), static_cast<ssize_t>(calls.size()));
  // Both calls must be in flight before the cancellation is written, or it might not meet the
  // request it names.
  endpoint.wait_for_requests(2);
  // The number 1 is cancelled; the string "1" is another request.
  const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n";
  ASSERT_EQ(::write(in[1], cancel.data(), cancel.size()), static_cast<ssize_t>(cancel.size()));
  // The third request is the cancellation itself, which is passed on to the endpoint. Waiting for
  // it also makes sure that `run` has read it before the streams end.
  endpoint.wait_for_requests(3);
  ::close(in[1]);
  endpoint.release();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  ::close(in[0]);
  // Both streams end without a reply, but only the string "1" gets a failure. The cancelled number
  // 1 gets none, so ids are compared by their JSON type too, and the notification has no id to
  // answer.
  EXPECT_EQ(out.lines(), std::vector<std::string>{failure_line(R"("1")", "the Tavik engine answered HTTP 200")});
}

TEST(ProxyRun, TheEndOfInputDoesNotWaitForTheAgentsOwnSubscription) {
  OutFile out;
  ReleasedEndpoint endpoint(false);
  ScopedEnv url("TAVIK_MCP_URL", "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/mcp");
  ScopedEnv token("TAVIK_MCP_TOKEN", "tok");
  TempDir dir;
  { std::ofstream(dir / "in", std::ios::binary) << R"({"jsonrpc":"2.0","id":"sub","method":"subscriptions/listen"})" "\n"; }
  // A file reaches its end right after the one line, so the input is over while the subscription
  // is still open.
  int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  // The endpoint holds the subscription open until the end of the test.
  auto done = std::async(std::launch::async, [&] { return run(in, out.fd); });
  endpoint.wait_for_requests(1);
  // Nothing has released the endpoint yet: its destructor does that when the test ends. If `run`
  // waited here as it does for a tool call, this would time out.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  ::close(in);
}

TEST(ProxyRun, UnusableSettingsAndInputEndTheMode) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> token;
    std::string input;
    std::string error;
  };
  // A token that is set but is not valid UTF-8 is reported just like a missing one. In the last
  // case the first line is an answer from the agent, which is accepted and yields no output; the
  // byte 0xFF in the second line then ends the mode.
  const Case cases[] = {
      {std::nullopt, "t", "", "TAVIK_MCP_URL is not set"},
      {"http://127.0.0.1:1/mcp", std::nullopt, "", "TAVIK_MCP_TOKEN is not set"},
      {"http://127.0.0.1:1/mcp", "t\xff", "", "TAVIK_MCP_TOKEN is not set"},
      {"http://10.0.0.1:80/mcp", "t", "", "refusing a non-loopback MCP endpoint: http://10.0.0.1:80/mcp"},
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/mcp", "t", "{\"id\":5,\"result\":{}}\n\"bad\xff\"\n",
       "standard input is not UTF-8"},
  };
  for (const auto& c : cases) {
    ScopedEnv url("TAVIK_MCP_URL", c.url);
    ScopedEnv token("TAVIK_MCP_TOKEN", c.token);
    TempDir dir;
    { std::ofstream(dir / "in", std::ios::binary) << c.input; }
    int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    OutFile out;
    auto result = run(in, out.fd);
    ::close(in);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().display(), c.error);
    // These errors go back to the caller and never into the output, which carries nothing but
    // protocol lines.
    EXPECT_TRUE(out.lines().empty()) << c.error;
  }
}

// Runs the real program to see how the error surfaces: exit code 1 and the message on standard
// error after "Error: ", with standard output left empty.
TEST(ProxyRun, TheExecutableReportsUnusableSettings) {
  auto r = tavik::testing::run_process({tavik::testing::engine_binary(), "mcp-proxy"},
                                       {{"TAVIK_MCP_URL", "https://127.0.0.1:1/mcp"}, {"TAVIK_MCP_TOKEN", "t"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: not an http:// URL: https://127.0.0.1:1/mcp\n");
}

// --- streamed and odd responses, from a stand-in endpoint --------------------------

// Answers each connection with the next canned response, after reading the
// whole request, and keeps the requests it read.
class CannedEndpoint {
 public:
  explicit CannedEndpoint(std::vector<std::string> responses) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Serves one connection per response, strictly in order, and then stops accepting. A test
    // therefore has to supply as many responses as it expects connections.
    thread_ = std::thread([this, responses = std::move(responses)] {
      for (const auto& response : responses) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // Needs no lock: only this thread touches the list until `requests()` has joined it.
        requests_.push_back(read_request(fd));
        // `send` may take just part of the data, so the rest is sent again until nothing is left
        // or the connection fails.
        for (std::string_view rest = response; !rest.empty();) {
          ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
      }
    });
  }
  ~CannedEndpoint() {
    ::shutdown(listener_, SHUT_RDWR);
    // Already joined if the test called `requests()`. Otherwise the `shutdown` above frees a
    // thread still waiting for a connection that never came.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  Target target() const { return Target{"127.0.0.1", port_, "/mcp"}; }
  // Valid once every response has been served.
  const std::vector<std::string>& requests() {
    // Joining makes the list complete and visible to the caller. It blocks for good if fewer
    // connections come than there are responses.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  // Returns as soon as the head and the announced body are there. It cannot read to the end of the
  // connection, because the client keeps it open while it waits for the response. If the peer
  // closes early, what has arrived so far is returned.
  static std::string read_request(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
      std::size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::size_t at = got.find("Content-Length: ");
        // "Content-Length: " is 16 characters long, and `stoul` stops at the first character that
        // is not a digit. Without the header the body counts as empty.
        std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= head + 4 + length) return got;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> requests_;
};

// Makes each piece a chunk of its own, with its size in hexadecimal: a piece of 16 bytes is
// written as "10", CRLF, the bytes, CRLF. No piece may be empty, since a chunk of size 0 marks the
// end of the body.
std::string chunked(std::initializer_list<std::string_view> pieces) {
  std::string out;
  char size[32];
  for (auto p : pieces) {
    std::snprintf(size, sizeof size, "%zx", p.size());
    out.append(size).append("\r\n").append(p).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// The id 7 has to match `kReply` and the `value("7")` passed to `relay_request`, since a message
// is the reply to a request only by its id.
constexpr std::string_view kRequest = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x"}})";
constexpr std::string_view kReply = R"({"jsonrpc":"2.0","id":7,"result":{}})";
constexpr std::string_view kProgress1 = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
constexpr std::string_view kProgress2 = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":2}})";

TEST(ProxyRelay, ReadsEveryWayTheEndpointMayAnswer) {
  const std::string sse_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string response;
    // Broken framing gives the `kCantReach` message with its cause. A response that is whole but
    // has no usable reply gives "answered HTTP" and the status. An error status alone is no
    // failure: a 401 whose body is the reply is passed on.
    std::vector<std::string> want;
  };
  // The first stream splits "data: " from its payload and one message across two chunks, and mixes
  // CRLF with LF. Its reply spans two data lines, which are joined and come out as one line. The
  // event that is not JSON and the one never closed by a blank line give no output. In the plain
  // body, the length is the reply plus 2, for the space before it and the line feed after it, and
  // neither reaches the output.
  const std::vector<Case> cases = {
      {"an event stream, cut anywhere",
       sse_head + chunked({": keep-alive\n\n", "data: ", std::string(kProgress1).substr(0, 20),
                           std::string(kProgress1).substr(20) + "\r\n\r\nevent: message\nid: 3\ndata: " +
                               std::string(kProgress2) + "\n\ndata: {\n",
                           "data: \"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n", "data: not json\n\n",
                           "data: {\"dangling\":true}\n"}),
       {std::string(kProgress1), std::string(kProgress2), std::string(kReply)}},
      {"a plain body with its length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\ncontent-length: +" + std::to_string(kReply.size() + 2) +
           "\r\n\r\n " + std::string(kReply) + "\n",
       {std::string(kReply)}},
      {"a plain body to the end of the connection", "HTTP/1.1 200 OK\r\n\r\n" + std::string(kReply),
       {std::string(kReply)}},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ntransfer-encoding: CHUNKED\r\n\r\n" +
           chunked({std::string(kReply).substr(0, 9), std::string(kReply).substr(9)}),
       {std::string(kReply)}},
      {"accepted without a reply", "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n",
       {failure_line("7", "the Tavik engine answered HTTP 202")}},
      {"a refusal that carries the reply",
       "HTTP/1.1 401 Unauthorized\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32600,\"message\":\"no\"}}",
       {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"no"}})"}},
      {"a reply that is not JSON", "HTTP/1.1 500 Oops\r\n\r\n<html>", {failure_line("7", "the Tavik engine answered HTTP 500")}},
      {"a bad status line", "garbage\r\n\r\n", {failure_line("7", std::string(kCantReach) + "bad status line: garbage")}},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {failure_line("7", std::string(kCantReach) + "bad chunk size: zz")}},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{}",
       {failure_line("7", std::string(kCantReach) + "the connection closed inside the body")}},
  };
  for (const auto& c : cases) {
    CannedEndpoint endpoint({c.response});
    OutFile out;
    relay_request(endpoint.target(), "tok", std::string(kRequest), value("7"), out.out);
    EXPECT_EQ(out.lines(), c.want) << c.name;
  }
}

TEST(ProxyRelay, SendsTheRequestByteForByte) {
  CannedEndpoint endpoint({"HTTP/1.1 200 OK\r\n\r\n" + std::string(kReply)});
  OutFile out;
  relay_request(endpoint.target(), "tok", std::string(kRequest), value("7"), out.out);
  ASSERT_EQ(endpoint.requests().size(), 1u);
  // Compares the whole request, so the order of the headers is fixed as well. The length counts
  // the bytes of the body, which is the agent's line unchanged.
  EXPECT_EQ(endpoint.requests()[0], "POST /mcp HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:" + std::to_string(endpoint.target().port) + "\r\n"
                                    "Authorization: Bearer tok\r\n"
                                    "Content-Type: application/json\r\n"
                                    "Accept: application/json, text/event-stream\r\n"
                                    "Content-Length: " + std::to_string(kRequest.size()) + "\r\n"
                                    "Connection: close\r\n"
                                    "\r\n" + std::string(kRequest));
}

TEST(ProxyRelay, ModernMessagesCarryTheHeadersMirroredFromTheirBody) {
  // The protocol version inside `_meta` is what turns the mirrored headers on. A `_meta` that
  // holds just a progress token does not.
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  using Headers = std::vector<Header>;
  struct Case {
    std::string message;
    Headers want;
  };
  // `Mcp-Name` comes from `params.name` for a tool call and from `params.uri` for a resource read;
  // a listing or a cancellation has none. The escaped name is 11 bytes in UTF-8, é taking two,
  // which makes 16 base64 characters with one "=" of padding. Its line break thus never reaches
  // the head, where it would start a new header.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}}},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo",)" + meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "echo"}}},
      // A name that cannot be a header value as it is goes in base64.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"\u00e9cho\r\nX: y",)" + meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?w6ljaG8NClg6IHk=?="}}},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"file:///a",)" + meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "resources/read"}, {"Mcp-Name", "file:///a"}}},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,)" + meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "notifications/cancelled"}}},
      // A method that would break the request's head is never written into it.
      {R"({"jsonrpc":"2.0","id":1,"method":"x\r\nEvil: 1","params":{)" + meta + "}}",
       {{"MCP-Protocol-Version", "2026-07-28"}}},
      // The older generation: nothing.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})", {}},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"progressToken":1}}})", {}},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.message);
    ASSERT_TRUE(parsed) << c.message;
    EXPECT_EQ(mirrored_headers(**parsed), c.want) << c.message;
  }

  // They go out after the fixed headers.
  CannedEndpoint endpoint({"HTTP/1.1 200 OK\r\n\r\n" + std::string(kReply)});
  OutFile out;
  const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x",)" + meta + "}}";
  relay_request(endpoint.target(), "tok", line, value("7"), out.out, mirrored_headers(*value(line)));
  ASSERT_EQ(endpoint.requests().size(), 1u);
  // The search text runs from the last fixed header to the blank line, so it also proves that
  // nothing stands between or after the mirrored headers.
  EXPECT_NE(endpoint.requests()[0].find("Connection: close\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                                        "Mcp-Method: tools/call\r\nMcp-Name: x\r\n\r\n"),
            std::string::npos)
      << endpoint.requests()[0];
  EXPECT_EQ(out.lines(), std::vector<std::string>{std::string(kReply)});
}

TEST(ProxyListen, RelaysToolListChangesUntilRefused) {
  const std::string stream =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunked({"data: {\"jsonrpc\":\"2.0\",\"id\":\"tavik-proxy-listen\",\"result\":{}}\n\n",
               "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\",\"params\":{\"x\":1}}\n\n",
               "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/other\"}\n\n"});
  // Two responses for two connections: the loop connects again after the first stream ends, and
  // the 403 makes it give up. Without that refusal `listen_loop` would have no reason to return
  // here.
  CannedEndpoint endpoint({stream, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
  OutFile out;
  listen_loop(endpoint.target(), "tok", out.out);
  // Of the three events just the list change reaches the agent, and without its `params`, so it is
  // not a copy of what was received. The reply to the proxy's own request stays hidden, as the
  // agent never sent that id.
  EXPECT_EQ(out.lines(), std::vector<std::string>{R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"});
  const auto& requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& first = requests[0];
  // The pattern ends with the blank line, so these two are the last headers and no `Mcp-Name`
  // follows them.
  EXPECT_NE(first.find("\r\nMCP-Protocol-Version: 2026-07-28\r\nMcp-Method: subscriptions/listen\r\n\r\n"),
            std::string::npos)
      << first;
  EXPECT_TRUE(first.ends_with(
      R"({"jsonrpc":"2.0","id":"tavik-proxy-listen","method":"subscriptions/listen","params":{"_meta":{)"
      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientInfo":{"name":"tavik-mcp-proxy","version":"0.0.8"},)"
      R"("io.modelcontextprotocol/clientCapabilities":{}},"notifications":{"toolsListChanged":true}}})"))
      << first;
}

}  // namespace
}  // namespace tavik::mcp::proxy
