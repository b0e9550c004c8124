#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "base/file.hpp"
#include "mcp/http.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp_support.hpp"
#include "support/eventually.hpp"
#include "test_tools.hpp"
#include "support/log_capture.hpp"
#include "support/open_file_limit.hpp"

namespace tavik::mcp {
namespace {

using namespace testing;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Response = http::response<http::string_body>;

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";

// What a test sends; unless a test says otherwise, what a well-behaved
// agent sends: its ping, with the loopback Host and its bearer token.
constexpr std::string_view kOmit = "<omit>";
struct Req {
  std::string body_ = std::string(kPing);
  std::optional<std::string> host_;  // "127.0.0.1:<port>" unless given; kOmit leaves it out
  std::optional<std::string> auth_;  // "Bearer <token>" unless given; kOmit leaves it out
  http::verb verb_ = http::verb::post;
  std::string target_ = "/mcp";
  std::vector<std::pair<std::string, std::string>> extra_;

  Req body(std::string v) const { auto r = *this; r.body_ = std::move(v); return r; }
  Req host(std::string v) const { auto r = *this; r.host_ = std::move(v); return r; }
  Req auth(std::string v) const { auto r = *this; r.auth_ = std::move(v); return r; }
  Req verb(http::verb v) const { auto r = *this; r.verb_ = v; return r; }
  Req target(std::string v) const { auto r = *this; r.target_ = std::move(v); return r; }
  Req header(std::string k, std::string v) const { auto r = *this; r.extra_.emplace_back(std::move(k), std::move(v)); return r; }
};

// One keep-alive connection to the endpoint.
class Connection {
 public:
  Connection(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)), stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  Response send(const Req& r) {
    http::request<http::string_body> req{r.verb_, r.target_, 11};
    std::string host = r.host_.value_or("127.0.0.1:" + std::to_string(port_));
    if (host != kOmit) req.set(http::field::host, host);
    std::string auth = r.auth_.value_or("Bearer " + token_);
    if (auth != kOmit) req.set(http::field::authorization, auth);
    req.set(http::field::content_type, "application/json");
    for (const auto& [k, v] : r.extra_) req.set(k, v);
    req.body() = r.body_;
    req.prepare_payload();
    http::write(stream_, req);
    Response res;
    http::read(stream_, buffer_, res);
    return res;
  }

  tcp::socket& socket() { return stream_.socket(); }

 private:
  std::uint16_t port_;
  std::string token_;
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

class McpHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = std::make_shared<RecordingFactory>();
    auto bound = rt.run(McpHttpServer::bind_with(rt.executor(), "127.0.0.1", 0,
                                                 RecordingFactory::over(recorder, rt.executor())));
    ASSERT_TRUE(bound) << bound.error().display();
    server = std::move(*bound);
  }
  void TearDown() override { server.reset(); }

  Grant grant(Origin origin = Origin{"c1", "d1", false, false}) {
    auto g = server->grant(std::move(origin));
    EXPECT_TRUE(g);
    return std::move(*g);
  }
  Response send(const std::string& token, const Req& r) { return Connection(server->port(), token).send(r); }

  Runtime rt;
  std::shared_ptr<RecordingFactory> recorder;
  std::shared_ptr<McpHttpServer> server;
};

std::string refusal(std::string_view message) {
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":")" + std::string(message) + R"("}})";
}

TEST(McpHttpBind, ListensOnAFreeLoopbackPortAndSaysWhich) {
  tavik::testing::LogCapture logs;
  Runtime rt;
  auto bound = rt.run(McpHttpServer::bind_with(rt.executor(), "127.0.0.1", 0, RecordingFactory::over(
                                                   std::make_shared<RecordingFactory>(), rt.executor())));
  ASSERT_TRUE(bound) << bound.error().display();
  const std::uint16_t port = (*bound)->port();
  EXPECT_NE(port, 0);
  auto listening = logs.with_message("agent MCP endpoint listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].level, base::LogLevel::Info);
  EXPECT_EQ(listening[0].target, "tavik_mcp::http");
  EXPECT_EQ(listening[0].field("port"), std::to_string(port));
  EXPECT_EQ(listening[0].fields.size(), 1u);
}

TEST(McpHttpBind, FailsWithTheBindErrorWhenThePortIsTaken) {
  Runtime rt;
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t taken = holder.local_endpoint().port();
  auto bound = rt.run(McpHttpServer::bind_with(rt.executor(), "127.0.0.1", taken, RecordingFactory::over(
                                                   std::make_shared<RecordingFactory>(), rt.executor())));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().display(), "Address already in use");
}

TEST_F(McpHttp, RefusesRequestsThatDoNotGuardThemselves) {
  auto g = grant();
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string name;
    Req req;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // A browser page is refused before its Host or token is looked at.
      {"origin null", Req().host("evil.example").auth(std::string(kOmit)).header("Origin", "null"),
       403, refusal("origin not allowed")},
      {"origin with token", Req().header("origin", "http://127.0.0.1:" + port), 403, refusal("origin not allowed")},
      {"host without port", Req().host("localhost"), 403, refusal("host not allowed")},
      {"host other port", Req().host("127.0.0.1:1"), 403, refusal("host not allowed")},
      {"host by name", Req().host("evil.example:" + port), 403, refusal("host not allowed")},
      {"no host", Req().host(std::string(kOmit)), 403, refusal("host not allowed")},
      {"trailing slash", Req().target("/mcp/"), 404, ""},
      {"root", Req().auth(std::string(kOmit)).target("/"), 404, ""},
      {"get", Req().body("").verb(http::verb::get), 405, ""},
      {"delete", Req().body("").verb(http::verb::delete_), 405, ""},
      {"no token", Req().auth(std::string(kOmit)), 401, refusal("missing or wrong token")},
      {"wrong token", Req().auth("Bearer " + std::string(64, 'a')), 401, refusal("missing or wrong token")},
      {"small b", Req().auth("bearer " + g.token()), 401, refusal("missing or wrong token")},
      {"bearer alone", Req().auth("Bearer "), 401, refusal("missing or wrong token")},
      {"token prefix", Req().auth("Bearer " + g.token().substr(0, 63)), 401,
       refusal("missing or wrong token")},
  };
  for (const auto& c : cases) {
    auto res = send(g.token(), c.req);
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res.body(), c.body) << c.name;
    if (c.status == 405) {
      EXPECT_EQ(res[http::field::allow], "POST") << c.name;
    }
    if (c.status == 401) {
      EXPECT_EQ(res[http::field::www_authenticate], "Bearer") << c.name;
    }
  }
  EXPECT_TRUE(recorder->seen().empty());  // no refused request made a tool set
}

TEST_F(McpHttp, AdmitsTheLoopbackNamesAndTheTokenInTheirAllowedSpellings) {
  auto g = grant();
  const std::string port = std::to_string(server->port());
  const std::vector<Req> admitted = {
      Req().host("LOCALHOST:" + port),
      Req().host("  127.0.0.1:" + port + " "),
      Req().host("[::1]:" + port),
      Req().auth("Bearer   " + g.token() + "  "),
      Req().target("/mcp?session=1"),
  };
  for (const auto& r : admitted) {
    auto res = send(g.token(), r);
    EXPECT_EQ(res.result_int(), 200u) << r.host_.value_or("-") << " " << r.target_;
    EXPECT_EQ(res.body(), kPong);
    EXPECT_EQ(res[http::field::content_type], "application/json");
  }
}

TEST_F(McpHttp, ReadsTheBodyAsOneJsonRpcMessage) {
  auto g = grant();
  struct Case {
    std::string body;
    unsigned status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, refusal("expected one JSON-RPC object")},
      {"7", 400, refusal("expected one JSON-RPC object")},
      {R"({"id":1})", 400, refusal("expected a request or notification")},
      {R"({"id":1,"method":2})", 400, refusal("expected a request or notification")},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", 400, refusal("expected a request or notification")},
      // "jsonrpc" is not looked at.
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 200, std::string(kPong)},
      {R"({"id":1,"method":"ping"})", 200, std::string(kPong)},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"anything/else","params":7})", 202, ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", 200,
       R"({"jsonrpc":"2.0","id":null,"result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"server/discover"})", 200,
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"unknown method: server/discover"}})"},
      {R"({"jsonrpc":"2.0","id":"y","method":"subscriptions/listen"})", 200,
       R"({"jsonrpc":"2.0","id":"y","error":{"code":-32601,"message":"unknown method: subscriptions/listen"}})"},
  };
  for (const auto& c : cases) {
    auto res = send(g.token(), Req().body(c.body));
    EXPECT_EQ(res.result_int(), c.status) << c.body;
    EXPECT_EQ(res.body(), c.want) << c.body;
  }
  auto bad = send(g.token(), Req().body("{nope"));
  EXPECT_EQ(bad.result_int(), 400u);
  auto reply = value(bad.body());
  EXPECT_EQ(reply->find("error")->find("code")->as_negative(), -32700);
  EXPECT_TRUE(reply->find("error")->find("message")->as_string().starts_with("parse error: ")) << bad.body();

  // JSON nests at most 128 deep: the message object and 127 arrays pass.
  auto nested = [](int arrays) {
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}";
  };
  EXPECT_EQ(send(g.token(), Req().body(nested(127))).body(), kPong);
  auto deep = send(g.token(), Req().body(nested(128)));
  EXPECT_EQ(deep.result_int(), 400u);
  EXPECT_TRUE(value(deep.body())->find("error")->find("message")->as_string().starts_with(
      "parse error: recursion limit exceeded"))
      << deep.body();
}

TEST_F(McpHttp, BodiesUpToTheLimitAreRead) {
  auto g = grant();
  std::string at_limit(kPing);
  at_limit.resize(kHttpBodyLimit, ' ');
  auto res = send(g.token(), Req().body(at_limit));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), kPong);

  std::string over = at_limit + " ";
  auto refused = send(g.token(), Req().body(over));
  EXPECT_EQ(refused.result_int(), 413u);
  EXPECT_EQ(refused.body(), refusal("request too large"));
}

TEST_F(McpHttp, EachGrantMakesItsToolSetOnceWithItsOrigin) {
  const Origin first{"c1", "d1", false, true};
  const Origin second{std::nullopt, "d2", true, false};
  auto a = grant(first);
  auto b = grant(second);
  EXPECT_NE(a.token(), b.token());
  EXPECT_EQ(a.token().size(), 64u);
  EXPECT_TRUE(recorder->seen().empty());  // made on first use, not at the grant

  Connection on_a(server->port(), a.token());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(on_a.send(Req()).body(), kPong);
  EXPECT_EQ(send(a.token(), Req()).body(), kPong);  // another connection, same grant
  // The grant's tool set answers for its origin: the waiting paragraph only
  // reaches the agent in a chat that waits on background work.
  auto init_a = value(on_a.send(Req().body(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})")).body());
  EXPECT_TRUE(init_a->find("result")->find("instructions")->as_string().find("`wait_on_background`") !=
              std::string_view::npos);
  auto init_b = value(send(b.token(), Req().body(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})")).body());
  EXPECT_TRUE(init_b->find("result")->find("instructions")->as_string().ends_with("(or `create_chat`)."));

  auto seen = recorder->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], first);
  EXPECT_EQ(seen[1], second);
}

TEST_F(McpHttp, ADroppedGrantsTokenIsRefused) {
  auto kept = grant(Origin{"kept", std::nullopt, false, false});
  std::optional<Grant> dropped = grant(Origin{"dropped", std::nullopt, false, false});
  const std::string token = dropped->token();
  EXPECT_EQ(send(token, Req()).result_int(), 200u);

  // Moving the handle keeps the grant; only its end revokes it.
  Grant moved = std::move(*dropped);
  dropped.reset();
  EXPECT_EQ(send(token, Req()).result_int(), 200u);
  { Grant gone = std::move(moved); }
  EXPECT_EQ(send(token, Req()).result_int(), 401u);
  EXPECT_EQ(send(kept.token(), Req()).result_int(), 200u);
}

TEST_F(McpHttp, AConnectionIsRefusedOnceTheGrantItPresentedIsDropped) {
  auto kept = grant(Origin{"kept", std::nullopt, false, false});
  std::optional<Grant> dropped = grant(Origin{"dropped", std::nullopt, false, false});
  Connection c(server->port(), dropped->token());
  ASSERT_EQ(c.send(Req()).result_int(), 200u);
  ASSERT_EQ(c.send(Req()).result_int(), 200u);
  dropped.reset();
  EXPECT_EQ(c.send(Req()).result_int(), 401u);
  EXPECT_EQ(send(kept.token(), Req()).result_int(), 200u);
}

TEST_F(McpHttp, AGrantOutlivingItsServerIsHarmless) {
  auto g = grant();
  server.reset();
}

TEST_F(McpHttp, NeverLogsTokens) {
  tavik::testing::LogCapture logs;
  auto g = grant();
  send(g.token(), Req().body(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  send(g.token(), Req().body(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  send(g.token(), Req().auth("Bearer " + g.token() + "x"));
  auto events = logs.events();
  EXPECT_FALSE(logs.with_message("agent MCP: legacy initialize").empty());
  for (const auto& e : events) {
    EXPECT_EQ(e.message.find(g.token()), std::string::npos) << e.message;
    for (const auto& [name, v] : e.fields) EXPECT_EQ(v.find(g.token()), std::string::npos) << e.message << " " << name;
  }
}

// What an agent says of itself is logged as a short excerpt, and greetings
// past a few per window are counted, not written: no agent can flood the
// log with them or rotate other lines out of it.
TEST_F(McpHttp, AnAgentsGreetingsAreLoggedShortAndCounted) {
  tavik::testing::LogCapture logs;
  auto g = grant();
  const std::string big(1 << 20, 'x');
  const std::vector<Req> greetings = {
      Req().body(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + big +
                 R"(","clientInfo":{"name":")" + big + R"(","version":"1"}}})"),
      Req()
          .body(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{)"
                R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                R"("io.modelcontextprotocol/clientInfo":{"name":")" +
                big + R"("}}}})")
          .header("MCP-Protocol-Version", "2026-07-28")
          .header("Mcp-Method", "server/discover"),
  };
  Connection c(server->port(), g.token());
  for (const Req& greeting : greetings)
    for (int i = 0; i < 20; ++i) EXPECT_EQ(c.send(greeting).result_int(), 200u);
  for (std::string_view message : {"agent MCP: legacy initialize", "agent MCP: modern discover"}) {
    auto lines = logs.with_message(message);
    EXPECT_EQ(lines.size(), base::RepeatedLog::kPerWindow) << message;
    for (const auto& e : lines)
      for (const auto& [name, v] : e.fields) EXPECT_LE(v.size(), 256u) << message << " " << name;
  }
  std::size_t logged = 0;
  for (const auto& e : logs.events())
    for (const auto& [name, v] : e.fields) logged += v.size();
  EXPECT_LT(logged, 16u * 1024) << "of 40 greetings of a MiB and more each";
}

TEST_F(McpHttp, IdleKeptAliveConnectionsHoldNoServingSlot) {
  auto g = grant();
  std::vector<std::unique_ptr<Connection>> idle;
  for (std::size_t i = 0; i < HttpLimits{}.serving + 8; ++i) {
    idle.push_back(std::make_unique<Connection>(server->port(), g.token()));
    ASSERT_EQ(idle.back()->send(Req()).body(), kPong);
  }
  EXPECT_EQ(send(g.token(), Req()).body(), kPong);
}

// --- connection limits ---------------------------------------------------------

// Whether the server closes the connection on `fd`, waiting for it at most
// 20 s; the connection must have nothing left to read.
bool closed_by_server(int fd) {
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A raw client socket, for connections that never finish a request. Port 0
// leaves it unconnected.
struct RawClient {
  explicit RawClient(std::uint16_t port, const char* from = "127.0.0.1") {
    fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
    if (port != 0) connect(port);
  }
  void connect(std::uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void send(std::string_view bytes) const { EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  bool closed_by_server() const { return mcp::closed_by_server(fd.get()); }
  // What the server sends until it ends with `end` or closes, waiting at
  // most 20 s for each part.
  std::string read_until(std::string_view end) const {
    timeval limit{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string out;
    char chunk[4096];
    while (!out.ends_with(end)) {
      const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whether the server has closed the connection, without waiting.
  bool hung_up() const {
    char c;
    const ssize_t n = ::recv(fd.get(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Whether the server has sent something, without waiting.
  bool answered() const {
    char c;
    return ::recv(fd.get(), &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
  }
  // Whether the connection is open with nothing to read, without waiting.
  bool open_and_quiet() const {
    char c;
    return ::recv(fd.get(), &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  base::UniqueFd fd;
};

// The sockets this process has open, the endpoint's and its clients'.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

class McpHttpLimits : public ::testing::Test {
 protected:
  std::uint16_t start(HttpLimits limits) {
    auto bound = rt.run(McpHttpServer::bind_with(rt.executor(), "127.0.0.1", 0, RecordingFactory::over(
                                                     std::make_shared<RecordingFactory>(), rt.executor()), limits));
    EXPECT_TRUE(bound);
    server = std::move(*bound);
    auto g = server->grant(Origin{"c1", "d1", false, false});
    EXPECT_TRUE(g);
    grant.emplace(std::move(*g));
    return server->port();
  }
  // A well-behaved caller's ping on a connection of its own, waited for in
  // another thread so that a caller left hanging fails the test.
  std::string ping_answer() { return ping_answer(grant->token()); }
  std::string ping_answer(const std::string& token) {
    auto answer = std::async(std::launch::async, [port = server->port(), token] {
      try {
        return Connection(port, token).send(Req()).body();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    if (answer.wait_for(30s) != std::future_status::ready) return "no answer";
    return answer.get();
  }
  void TearDown() override {
    grant.reset();
    server.reset();
  }

  Runtime rt;
  std::shared_ptr<McpHttpServer> server;
  std::optional<Grant> grant;
};

TEST_F(McpHttpLimits, ACallerIsAnsweredWhile200StalledConnectionsAreOpen) {
  // Deadlines far longer than the test: only the room the lobby makes can
  // let the caller in. Every connection is stalled as soon as it waits.
  constexpr std::size_t kWaiting = 64;
  const auto port = start({.waiting = kWaiting, .arriving = 0ms, .head = 120s, .idle = 120s});
  std::vector<RawClient> stalled;
  for (int i = 0; i < 200; ++i) stalled.emplace_back(port);
  EXPECT_EQ(ping_answer(), kPong);

  // The lobby keeps the newest connections; the caller's own arrival pushed
  // out one more before it sent its head.
  const std::size_t kept = kWaiting - 1;
  for (std::size_t i = 0; i < stalled.size() - kept; ++i) EXPECT_TRUE(stalled[i].closed_by_server()) << i;
  for (std::size_t i = stalled.size() - kept; i < stalled.size(); ++i) EXPECT_TRUE(stalled[i].open_and_quiet()) << i;
}

TEST_F(McpHttpLimits, EveryRequestOfABurstFromTheLoopbackIsAnswered) {
  // Every agent connects from 127.0.0.1: a burst of whole requests, each
  // on a connection of its own and written at once, more of them than the
  // lobby holds. Each is served, or refused with an answer that says when
  // to come back; none is closed unanswered.
  struct Case {
    std::size_t connections;
    HttpLimits limits;
  };
  const Case cases[] = {
      {150, {}},
      {40, {.waiting = 8, .arriving = 120s}},
  };
  // The sockets counted below are the whole process's: a case counts its own
  // only once the endpoint before it has closed its listener, which it does on
  // its own thread after it is dropped.
  const std::size_t idle = open_sockets();
  for (const auto& [connections, limits] : cases) {
    SCOPED_TRACE(connections);
    ASSERT_TRUE(tavik::testing::eventually([&] { return open_sockets() <= idle; }))
        << "sockets left open by the case before: " << open_sockets() - idle;
    const auto port = start(limits);
    const std::string ping = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + grant->token() + "\r\nContent-Length: " +
                             std::to_string(kPing.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kPing);
    // Each head comes in two writes: all but its last byte once connected,
    // the rest once the endpoint has taken every connection in, as a
    // client's pool that opens its connections at once sends them.
    const std::size_t before = open_sockets();
    std::vector<RawClient> burst;
    for (std::size_t i = 0; i < connections; ++i) {
      burst.emplace_back(port);
      burst.back().send(std::string_view(ping).substr(0, ping.find("\r\n\r\n") + 3));
    }
    // Taken in: open on the endpoint's side, or closed by it.
    const auto hung_up = [&] {
      return static_cast<std::size_t>(
          std::count_if(burst.begin(), burst.end(), [](const RawClient& c) { return c.hung_up(); }));
    };
    ASSERT_TRUE(tavik::testing::eventually([&] { return open_sockets() + hung_up() >= before + 2 * connections; }))
        << "sockets before the burst " << before << ", open now " << open_sockets() << ", hung up " << hung_up();
    for (const RawClient& c : burst) c.send(std::string_view(ping).substr(ping.find("\r\n\r\n") + 3));
    std::size_t served = 0, refused = 0;
    for (std::size_t i = 0; i < burst.size(); ++i) {
      const std::string answer = burst[i].read_until(kPong);
      if (answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with(kPong)) {
        ++served;
      } else if (answer.starts_with("HTTP/1.1 429 ") && answer.find("Retry-After: ") != std::string::npos) {
        ++refused;
      } else {
        ADD_FAILURE() << "connection " << i << " got: " << (answer.empty() ? "nothing" : answer);
      }
    }
    EXPECT_EQ(served + refused, connections);
    TearDown();
  }
}

TEST_F(McpHttpLimits, TheLobbyPushesOutTheOldestStalledConnectionOfAnyAddress) {
  {
    const auto port = start({.waiting = 2, .arriving = 0ms, .head = 120s, .idle = 120s});
    // Arrival order: a1 a2 b1 a3, b1 from another address. b1 makes three
    // waiting and pushes out a1; a3 pushes out a2.
    RawClient a1(port), a2(port), b1(port, "127.0.0.2"), a3(port);
    EXPECT_TRUE(a1.closed_by_server());
    EXPECT_TRUE(a2.closed_by_server());
    EXPECT_TRUE(b1.open_and_quiet());
    EXPECT_TRUE(a3.open_and_quiet());
    TearDown();
  }
  // Connections that came within the time a head takes to arrive are not
  // stalled yet: none is pushed out.
  const auto port = start({.waiting = 2, .arriving = 120s, .head = 120s, .idle = 120s});
  RawClient a1(port), a2(port), a3(port), a4(port);
  Connection caller(port, grant->token());
  EXPECT_EQ(caller.send(Req()).body(), kPong);
  for (const RawClient* c : {&a1, &a2, &a3, &a4}) EXPECT_TRUE(c->open_and_quiet());
}

TEST_F(McpHttpLimits, ConnectionsWithoutAWholeHeadAreClosedAtTheirDeadline) {
  const auto port = start({.head = 200ms, .idle = 200ms});
  RawClient silent(port);
  RawClient partial(port);
  partial.send("POST /mcp HTTP/1.1\r\n");
  Connection kept_alive(port, grant->token());
  ASSERT_EQ(kept_alive.send(Req()).body(), kPong);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(partial.closed_by_server());
  EXPECT_TRUE(closed_by_server(kept_alive.socket().native_handle()));
}

TEST_F(McpHttpLimits, AKeptAliveConnectionsNextHeadHasTheHeadDeadlineOnceItBegins) {
  // The idle deadline is far longer than the test; the head's is not.
  const auto port = start({.head = 200ms, .idle = 120s});
  Connection kept_alive(port, grant->token());
  ASSERT_EQ(kept_alive.send(Req()).body(), kPong);
  ASSERT_EQ(kept_alive.send(Req()).body(), kPong);
  const std::string_view begun = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:";
  ASSERT_EQ(::send(kept_alive.socket().native_handle(), begun.data(), begun.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(begun.size()));
  EXPECT_TRUE(closed_by_server(kept_alive.socket().native_handle()));
}

TEST_F(McpHttpLimits, AdmittedRequestsWaitForAServingSlot) {
  const auto port = start({.serving = 2});
  // Each holder is seen served once, so it sits waiting for its next request,
  // then sends a head whose body it holds back: admitted, it keeps a slot.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nAuthorization: Bearer " + grant->token() + "\r\nContent-Length: " +
                           std::to_string(kPing.size()) + "\r\n\r\n";
  std::vector<std::unique_ptr<Connection>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<Connection>(port, grant->token()));
    ASSERT_EQ(holders.back()->send(Req()).body(), kPong);
    asio::write(holders.back()->socket(), asio::buffer(head));
  }
  std::this_thread::sleep_for(200ms);  // lets the holders' heads be admitted first

  auto waiting = std::async(std::launch::async, [&] { return Connection(port, grant->token()).send(Req()).body(); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  asio::write(holders[0]->socket(), asio::buffer(kPing));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), kPong);
}

// A request head with the grant's token whose body never comes whole.
std::string slow_body_head(std::uint16_t port, const std::string& token) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Length: 100000\r\n\r\n{";
}

TEST_F(McpHttpLimits, AGrantsSlowBodiesHoldOnlyItsShareOfTheEndpoint) {
  // Deadlines far longer than the test: only the grant's shares can let
  // another grant in, and its own surplus is refused at once.
  const auto port = start({.serving = 4, .serving_per_grant = 2, .open_per_grant = 6, .head = 120s, .idle = 120s,
                           .body = 120s});
  auto other = server->grant(Origin{"c2", "d1", false, false});
  ASSERT_TRUE(other);
  std::vector<RawClient> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back(port);
    slow.back().send(slow_body_head(port, grant->token()));
  }
  // Six are under way; the two past that share are refused, whichever
  // arrived last, and so is the grant's next request.
  ASSERT_TRUE(tavik::testing::eventually([&] {
    return std::count_if(slow.begin(), slow.end(), [](const RawClient& c) { return c.answered(); }) == 2;
  }));
  for (const RawClient& c : slow) {
    if (!c.answered()) continue;
    const std::string answer = c.read_until(refusal("too many requests at once"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with(refusal("too many requests at once"))) << answer;
  }
  auto own = Connection(port, grant->token()).send(Req());
  EXPECT_EQ(own.result_int(), 429u);
  EXPECT_EQ(own[http::field::retry_after], "1");
  EXPECT_EQ(own.body(), refusal("too many requests at once"));

  // Of the six, two hold serving slots and four wait for one of them; the
  // other grant is served from the slots left.
  EXPECT_EQ(ping_answer(other->token()), kPong);
  EXPECT_EQ(std::count_if(slow.begin(), slow.end(), [](const RawClient& c) { return c.open_and_quiet(); }), 6);
}

TEST_F(McpHttpLimits, ABodyNotWholeByItsDeadlineIsAnswered408AndClosed) {
  const auto port = start({.serving = 1, .head = 120s, .idle = 120s, .body = 300ms});
  RawClient slow(port);
  slow.send(slow_body_head(port, grant->token()));
  const std::string answer = slow.read_until(refusal("request body too slow"));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with(refusal("request body too slow"))) << answer;
  // The one serving slot is free again.
  EXPECT_EQ(ping_answer(), kPong);
}

TEST_F(McpHttpLimits, FailedAcceptsArePausedAndReportedOncePerBurst) {
  tavik::testing::LogCapture logs;
  const auto port = start({});
  RawClient queued(0);
  {
    // No descriptor is left below the lowered limit: the server's accepts
    // fail while the client's connection waits in the system's queue.
    tavik::testing::ScopedOpenFileLimit none(tavik::testing::no_descriptor_left());
    ASSERT_TRUE(none.lowered());
    queued.connect(port);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(none.lift());
  }
  EXPECT_EQ(ping_answer(), kPong);

  auto failed = logs.with_message("mcp http: accept failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::LogLevel::Warn);
  EXPECT_EQ(failed[0].field("error"), "Too many open files");
  // A pause that doubles from 10 ms up to 1 s allows about seven tries in
  // half a second and one a second after that, however slow the machine;
  // without pauses there would be thousands.
  const auto count = std::stoul(failed[0].field("failures"));
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 50u);
}

// --- generations of clients -------------------------------------------------

// A modern request: the version in "_meta", mirrored with the method (and
// the tool name) into headers unless a test says otherwise.
std::string modern_body(std::string_view method, std::string_view params = "{}", std::string_view version = "2026-07-28",
                        std::string_view id = "1") {
  auto p = value(params);
  std::string out = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) +
                    R"(","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":")" + std::string(version) + "\"}";
  for (const auto& m : p->members()) out += ",\"" + std::string(m.name()) + "\":" + json::to_text(m.value);
  return out + "}}";
}

Req modern(std::string_view method, std::string_view params = "{}") {
  return Req()
      .body(modern_body(method, params))
      .header("MCP-Protocol-Version", "2026-07-28")
      .header("Mcp-Method", std::string(method));
}

std::string header_error(std::string_view message) {
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":")" + std::string(message) + R"("}})";
}

TEST_F(McpHttp, LegacyAndModernRequestsFollowTheirOwnRules) {
  auto g = grant();
  const std::string call = R"({"name":"echo","arguments":{}})";
  struct Case {
    std::string name;
    Req req;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // Legacy: the header version is checked, except on initialize.
      {"legacy initialize, odd header",
       Req().body(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})")
           .header("MCP-Protocol-Version", "1999-01-01"),
       200, ""},
      {"legacy list, odd header", Req().body(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")
                                      .header("MCP-Protocol-Version", "1999-01-01"),
       400, refusal("unsupported MCP-Protocol-Version: 1999-01-01")},
      {"legacy list, modern header", Req().body(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")
                                         .header("MCP-Protocol-Version", "2026-07-28"),
       400, refusal("unsupported MCP-Protocol-Version: 2026-07-28")},
      {"legacy list, legacy header", Req().body(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")
                                         .header("MCP-Protocol-Version", "2025-11-25"),
       200, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"},
      // Modern: the version must be one this endpoint speaks.
      {"modern, legacy version",
       Req().body(modern_body("tools/list", "{}", "2025-06-18")).header("MCP-Protocol-Version", "2025-06-18"), 400,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"2025-06-18"}}})"},
      {"modern, empty version", Req().body(modern_body("tools/list", "{}", "")), 400, ""},
      // Its headers must mirror the body.
      {"no version header", Req().body(modern_body("tools/list")).header("Mcp-Method", "tools/list"), 400,
       header_error("Missing MCP-Protocol-Version header")},
      {"other version header",
       Req().body(modern_body("tools/list")).header("MCP-Protocol-Version", "2025-11-25").header("Mcp-Method", "tools/list"),
       400, header_error("Header mismatch: MCP-Protocol-Version '2025-11-25' does not match body '2026-07-28'")},
      {"no method header", Req().body(modern_body("tools/list")).header("MCP-Protocol-Version", "2026-07-28"), 400,
       header_error("Missing Mcp-Method header")},
      {"other method header",
       Req().body(modern_body("tools/list")).header("MCP-Protocol-Version", "2026-07-28").header("Mcp-Method", "Tools/list"),
       400, header_error("Header mismatch: Mcp-Method 'Tools/list' does not match body 'tools/list'")},
      {"no name header", modern("tools/call", call), 400, header_error("Missing Mcp-Name header")},
      {"other name header", modern("tools/call", call).header("Mcp-Name", "fail"), 400,
       header_error("Header mismatch: Mcp-Name header value 'fail' does not match body value 'echo'")},
      {"base64 name, not the alphabet", modern("tools/call", call).header("Mcp-Name", "=?base64?ZW*obw==?="), 400,
       header_error("Malformed Mcp-Name header")},
      {"base64 name, other name", modern("tools/call", call).header("Mcp-Name", "=?base64?ZmFpbA==?="), 400,
       header_error("Header mismatch: Mcp-Name header value 'fail' does not match body value 'echo'")},
      // Methods of the old generation are not served to the new one.
      {"modern ping", modern("ping"), 404,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: ping"}})"},
      {"modern initialize", modern("initialize"), 404,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: initialize"}})"},
      {"modern setLevel", modern("logging/setLevel"), 404,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: logging/setLevel"}})"},
      {"modern unknown", modern("prompts/get", R"({"name":"p"})").header("Mcp-Name", "p"), 404,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: prompts/get"}})"},
      // Replies are decorated; a tool list carries the cache hints too.
      {"modern tools/list", modern("tools/list"), 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[],"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tavik","version":"0.0.8"}},"ttlMs":30000,"cacheScope":"private"}})"},
      {"modern prompts/list", modern("prompts/list"), 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[],"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tavik","version":"0.0.8"}}}})"},
  };
  for (const auto& c : cases) {
    auto res = send(g.token(), c.req);
    EXPECT_EQ(res.result_int(), c.status) << c.name << ": " << res.body();
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body) << c.name;
    }
  }
}

// Requests one after another on one kept-alive connection, each written
// out whole; each is judged by its own headers and body alone, whatever the
// ones before it carried.
TEST_F(McpHttp, EachRequestOfAConnectionStandsOnItsOwn) {
  auto g = grant();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + g.token() + "\r\n";
  auto request = [&](std::string_view headers, std::string_view body) {
    return "POST /mcp HTTP/1.1\r\n" + host + auth + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  const std::string list = modern_body("tools/list");
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})";
  auto hex = [](std::size_t n) {
    char digits[16];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, n, 16).ptr);
  };
  std::string padded(kPing);
  padded.resize(100'000, ' ');
  struct Step {
    std::string name;
    std::string request;
    unsigned status;
    std::string body;  // its start, or the whole of it when it is an event stream's end
  };
  const std::string tools = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[])";
  const std::string unknown_tool = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool: echo"}})";
  const std::vector<Step> steps = {
      {"modern, headers mirrored, names in any case",
       request("mcp-PROTOCOL-version: 2026-07-28\r\nMCP-METHOD: tools/list\r\n", list), 200, tools},
      {"modern, no headers", request("", list), 400, header_error("Missing MCP-Protocol-Version header")},
      {"a second version header is not looked at",
       request("MCP-Protocol-Version: 2026-07-28\r\nMCP-Protocol-Version: 1999-01-01\r\nMcp-Method: tools/list\r\n",
               list),
       200, tools},
      {"nor a second method header",
       request("MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: ping\r\nMcp-Method: tools/list\r\n", list), 400,
       header_error("Header mismatch: Mcp-Method 'ping' does not match body 'tools/list'")},
      {"a big body", request("", padded), 200, std::string(kPong)},
      {"then a small one", request("", kPing), 200, std::string(kPong)},
      {"events accepted", request("Accept: application/json, text/event-stream\r\n", call), 200,
       "event: message\ndata: " + unknown_tool},
      {"then not", request("", call), 200, unknown_tool},
      {"a chunked body", "POST /mcp HTTP/1.1\r\n" + host + auth + "Transfer-Encoding: chunked\r\n\r\n5\r\n" +
                             std::string(kPing.substr(0, 5)) + "\r\n" + hex(kPing.size() - 5) + "\r\n" +
                             std::string(kPing.substr(5)) + "\r\n0\r\n\r\n",
       200, std::string(kPong)},
      {"then one with a length", request("", kPing), 200, std::string(kPong)},
      // Only the first Host and token count.
      {"a second host", request("Host: evil.example\r\n", kPing), 200, std::string(kPong)},
      {"a first host that is not allowed",
       "POST /mcp HTTP/1.1\r\nHost: evil.example\r\n" + host + auth + "Content-Length: 5\r\n\r\nhello", 403,
       refusal("host not allowed")},
  };
  tcp::socket socket(rt.executor());
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
  beast::flat_buffer buffer;
  for (const auto& step : steps) {
    asio::write(socket, asio::buffer(step.request));
    Response res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), step.status) << step.name << ": " << res.body();
    EXPECT_TRUE(res.body().starts_with(step.body)) << step.name << ": " << res.body();
  }
  // A refusal before the body ends the connection.
  beast::error_code ec;
  Response after;
  http::read(socket, buffer, after, ec);
  EXPECT_EQ(ec, http::error::end_of_stream);
}

// What the first Connection header says decides whether a connection is
// kept, as HTTP/1.1 and 1.0 have it.
TEST_F(McpHttp, TheFirstConnectionHeaderDecidesWhetherTheConnectionStays) {
  auto g = grant();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + g.token() + "\r\n";
  struct Case {
    std::string version;
    std::string connection;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"1.1", "", true},
      {"1.1", "Connection: close\r\n", false},
      {"1.1", "connection: Keep-Alive, CLOSE\r\n", false},
      {"1.1", "Connection: keep-alive\r\nConnection: close\r\n", true},
      {"1.1", "Connection: close\r\nConnection: keep-alive\r\n", false},
      {"1.0", "", false},
      {"1.0", "Connection: keep-alive\r\n", true},
      {"1.0", "Connection: upgrade\r\nConnection: keep-alive\r\n", false},
  };
  for (const auto& c : cases) {
    tcp::socket socket(rt.executor());
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
    const std::string request = "POST /mcp HTTP/" + c.version + "\r\n" + host + auth + c.connection +
                                "Content-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" + std::string(kPing);
    // Twice: a connection kept answers both; one that is not, only the first.
    asio::write(socket, asio::buffer(request + request));
    beast::flat_buffer buffer;
    Response first;
    http::read(socket, buffer, first);
    EXPECT_EQ(first.body(), kPong) << c.version << " " << c.connection;
    beast::error_code ec;
    Response second;
    http::read(socket, buffer, second, ec);
    EXPECT_EQ(!ec && second.body() == kPong, c.kept) << c.version << " " << c.connection << ec.message();
  }
}

TEST_F(McpHttp, DiscoveryAnswersTheGrantsInstructionsAndTheVersions) {
  auto g = grant(Origin{"c1", std::nullopt, true, true});
  auto res = send(g.token(), modern("server/discover"));
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  const std::string want =
      R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"capabilities":{"tools":{"listChanged":false}},"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tavik","version":"0.0.8"}},"instructions":)" +
      text(json::to_value(jsonrpc::instructions(true, true))) + R"(,"ttlMs":30000,"cacheScope":"private"}})";
  EXPECT_EQ(res.body(), want);
  EXPECT_EQ(recorder->seen().size(), 1u);  // made here, on first use
}

// --- streamed replies -------------------------------------------------------

// A connection that reads a streamed response as it comes.
class StreamClient {
 public:
  // A receive buffer given is set before connecting, which keeps the system
  // from growing it: what the client does not read stays with the server.
  StreamClient(std::uint16_t port, std::string token, std::optional<int> receive_buffer = std::nullopt)
      : port_(port), token_(std::move(token)), stream_(io_) {
    if (receive_buffer) {
      stream_.socket().open(tcp::v4());
      stream_.socket().set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    }
    stream_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  void start(const Req& r) {
    send(r);
    http::read_header(stream_, buffer_, *parser_);
  }
  // Sends the request only; its response is read whole by `rest`.
  void send(const Req& r) {
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::authorization, "Bearer " + token_);
    for (const auto& [k, v] : r.extra_) req.set(k, v);
    req.body() = r.body_;
    req.prepare_payload();
    beast::error_code ec;
    http::write(stream_, req, ec);
    parser_.emplace();
    parser_->body_limit(boost::none);
    if (ec) {
      // The server stopped reading: what it answered says why.
      beast::error_code read_ec;
      http::read(stream_, buffer_, *parser_, read_ec);
      throw std::runtime_error("the request could not be sent (" + ec.message() + "); the server answered " +
                               std::to_string(parser_->get().result_int()) + " " + parser_->get().body());
    }
  }
  const http::response<http::string_body>& head() { return parser_->get(); }

  // Reads until the body holds `what` or ends; the body so far.
  std::string read_until(std::string_view what) {
    beast::error_code ec;
    while (!parser_->is_done() && parser_->get().body().find(what) == std::string::npos) {
      http::read_some(stream_, buffer_, *parser_, ec);
      if (ec) break;
    }
    return parser_->get().body();
  }
  // The whole body, once the response ends.
  std::string rest() {
    http::read(stream_, buffer_, *parser_);
    return parser_->get().body();
  }
  bool done() const { return parser_->is_done(); }
  void close() { stream_.close(); }
  // Whether any byte of the body has arrived, read without waiting; for a
  // body not yet read from, and only to show that nothing came.
  bool anything_arrived() {
    if (buffer_.size() > 0) return true;
    stream_.socket().non_blocking(true);
    char byte = 0;
    boost::system::error_code ec;
    const std::size_t n = stream_.socket().receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    stream_.socket().non_blocking(false);
    return n > 0 || ec != asio::error::would_block;
  }

 private:
  std::uint16_t port_;
  std::string token_;
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
};

std::string sleep_call(std::string_view id, int ms, std::string_view meta = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":)" +
         std::to_string(ms) + "}" + std::string(meta) + "}}";
}

std::string slept(std::string_view id, int ms) {
  const std::string t = "slept " + std::to_string(ms) + " ms";
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"content":[{"type":"text","text":")" + t +
         R"("}],"structuredContent":{"result":")" + t + R"("},"isError":false}})";
}

constexpr std::string_view kEvents = "application/json, text/event-stream";

// The endpoint over the test tools, with keep-alives every 40 ms and
// progress every 100 ms.
class McpHttpStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpLimits limits;
    limits.keep_alive = 40ms;
    limits.progress = 100ms;
    auto bound = rt.run(McpHttpServer::bind_with(rt.executor(), "127.0.0.1", 0, test_tools_factory(rt.executor(), log),
                                                 limits));
    ASSERT_TRUE(bound) << bound.error().display();
    server = std::move(*bound);
    auto g = server->grant(Origin{"c1", "d1", false, false});
    ASSERT_TRUE(g);
    grant.emplace(std::move(*g));
  }
  void TearDown() override {
    grant.reset();
    server.reset();
  }
  StreamClient client() { return StreamClient(server->port(), grant->token()); }
  Response post(const Req& r) { return Connection(server->port(), grant->token()).send(r); }
  Response cancel(std::string_view id) {
    return post(Req().body(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                           std::string(id) + "}}"));
  }

  Runtime rt;
  std::shared_ptr<SleepLog> log = std::make_shared<SleepLog>();
  std::shared_ptr<McpHttpServer> server;
  std::optional<Grant> grant;
};

TEST_F(McpHttpStreams, AToolReplyIsJsonOrAnEventByWhatTheClientAccepts) {
  struct Case {
    std::string name;
    std::optional<std::string> accept;
    bool events;
    std::string token = R"("p")";
  };
  const Case cases[] = {
      {"no accept", std::nullopt, false},
      {"json alone", "application/json", false},
      {"events", std::string(kEvents), true},
      {"events, null token", std::string(kEvents), true, "null"},
      {"events, other case", "Text/Event-Stream", false},
  };
  for (const auto& c : cases) {
    auto s = client();
    Req r = Req().body(sleep_call("1", 250, R"(,"_meta":{"progressToken":)" + c.token + "}"));
    if (c.accept) r = r.header("Accept", *c.accept);
    s.start(r);
    EXPECT_EQ(s.head().result_int(), 200u) << c.name;
    EXPECT_TRUE(s.head().chunked()) << c.name;
    EXPECT_EQ(s.head()[http::field::content_type], c.events ? "text/event-stream" : "application/json") << c.name;
    const std::string body = s.rest();
    if (!c.events) {
      EXPECT_EQ(body, slept("1", 250)) << c.name;  // no keep-alives, no progress
      continue;
    }
    EXPECT_EQ(s.head()[http::field::cache_control], "no-cache");
    EXPECT_EQ(s.head()["x-accel-buffering"], "no");
    // Keep-alives and progress, then the reply as the last event.
    const std::string reply = "event: message\ndata: " + slept("1", 250) + "\n\n";
    ASSERT_TRUE(body.ends_with(reply)) << body;
    std::string before = body.substr(0, body.size() - reply.size());
    EXPECT_NE(before.find(": keep-alive\n\n"), std::string::npos) << body;
    EXPECT_NE(before.find(R"(event: message
data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + c.token +
                              R"(,"progress":1,"message":"still working"}})"),
              std::string::npos)
        << body;
  }
  EXPECT_EQ(log->finished, 5);
}

TEST_F(McpHttpStreams, ModernToolRepliesAreDecorated) {
  auto s = client();
  s.start(Req()
              .body(modern_body("tools/call", R"({"name":"echo","arguments":{"a":1}})"))
              .header("MCP-Protocol-Version", "2026-07-28")
              .header("Mcp-Method", "tools/call")
              .header("Mcp-Name", "=?base64?ZWNobw==?="));
  EXPECT_EQ(s.rest(),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\n  \"a\": 1\n}"}],"structuredContent":{"a":1},"isError":false,"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tavik","version":"0.0.8"}}}})");
  auto legacy = post(Req().body(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})"));
  EXPECT_EQ(legacy.body(),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\n  \"a\": 1\n}"}],"structuredContent":{"a":1},"isError":false}})");
  auto unknown = post(Req().body(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nosuch"}})"));
  EXPECT_EQ(unknown.result_int(), 200u);
  EXPECT_EQ(unknown.body(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"unknown tool: nosuch"}})");
}

TEST_F(McpHttpStreams, ACancelledCallEndsItsStreamWithoutAReply) {
  for (bool events : {false, true}) {
    auto s = client();
    Req r = Req().body(sleep_call("5", 60000));
    if (events) r = r.header("Accept", std::string(kEvents));
    s.start(r);
    ASSERT_TRUE(tavik::testing::eventually([&] { return log->started == (events ? 2 : 1); }));
    // The string "5" is another request's key.
    EXPECT_EQ(cancel(R"("5")").result_int(), 202u);
    EXPECT_EQ(cancel("5").result_int(), 202u);
    const std::string body = s.rest();
    EXPECT_EQ(body.find("event: message"), std::string::npos) << body;
    if (!events) {
      EXPECT_EQ(body, "");
    }
    EXPECT_EQ(log->abandoned, events ? 2 : 1);
  }
  EXPECT_EQ(log->finished, 0);
  // The connection serves on after a stream.
  auto s = client();
  s.start(Req().body(sleep_call("6", 1)));
  EXPECT_EQ(s.rest(), slept("6", 1));
}

TEST_F(McpHttpStreams, AClientThatHangsUpStopsItsCall) {
  {
    auto s = client();
    s.start(Req().body(sleep_call("7", 60000)));
    ASSERT_TRUE(tavik::testing::eventually([&] { return log->started == 1; }));
    s.close();
  }
  EXPECT_TRUE(tavik::testing::eventually([&] { return log->abandoned == 1; }));
  EXPECT_EQ(cancel("7").result_int(), 202u);  // finds nothing
  EXPECT_EQ(log->finished, 0);
}

TEST_F(McpHttpStreams, SubscriptionsAreAcknowledgedAndKeptAliveUntilTheGrantGoes) {
  const std::string listen = modern_body("subscriptions/listen", R"({"notifications":{"toolsListChanged":true}})", "2026-07-28", R"("l0")");
  const std::string plain = modern_body("subscriptions/listen", "{}", "2026-07-28", "11");
  auto headers = [](std::string body) {
    return Req().body(std::move(body)).header("MCP-Protocol-Version", "2026-07-28").header("Mcp-Method", "subscriptions/listen");
  };
  auto first = client();
  first.start(headers(listen));
  auto second = client();
  second.start(headers(plain));
  EXPECT_EQ(first.head()[http::field::content_type], "text/event-stream");
  auto ack = [](std::string_view id, std::string_view notifications) {
    return R"(event: message
data: {"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":)" +
           std::string(id) + R"(},"notifications":)" + std::string(notifications) + "}}\n\n";
  };
  std::string one = first.read_until(": keep-alive\n\n");
  EXPECT_TRUE(one.starts_with(ack(R"("l0")", R"({"toolsListChanged":true})"))) << one;
  EXPECT_TRUE(one.ends_with(": keep-alive\n\n"));
  std::string two = second.read_until(": keep-alive\n\n");
  EXPECT_TRUE(two.starts_with(ack("11", "{}"))) << two;

  // A call in flight too; dropping the grant ends them all.
  auto call = client();
  call.start(Req().body(sleep_call("8", 60000)));
  ASSERT_TRUE(tavik::testing::eventually([&] { return log->started == 1; }));
  grant.reset();
  first.rest();
  second.rest();
  EXPECT_EQ(call.rest(), "");
  EXPECT_TRUE(first.done() && second.done() && call.done());
  EXPECT_TRUE(tavik::testing::eventually([&] { return log->abandoned == 1; }));
}

TEST(McpHttpStreamSlots, OpenStreamsHoldNoServingSlot) {
  Runtime rt;
  auto log = std::make_shared<SleepLog>();
  HttpLimits limits;
  limits.serving = 1;
  auto bound = rt.run(McpHttpServer::bind_with(rt.executor(), "127.0.0.1", 0, test_tools_factory(rt.executor(), log),
                                               limits));
  ASSERT_TRUE(bound) << bound.error().display();
  auto server = std::move(*bound);
  auto granted = server->grant(Origin{"c1", std::nullopt, false, false});
  ASSERT_TRUE(granted);
  std::optional<Grant> grant(std::move(*granted));
  StreamClient listening(server->port(), grant->token());
  listening.start(Req()
                      .body(modern_body("subscriptions/listen"))
                      .header("MCP-Protocol-Version", "2026-07-28")
                      .header("Mcp-Method", "subscriptions/listen"));
  StreamClient calling(server->port(), grant->token());
  calling.start(Req().body(sleep_call("1", 60000)));
  ASSERT_TRUE(tavik::testing::eventually([&] { return log->started == 1; }));
  // The one slot is free for the next request.
  auto ping = std::async(std::launch::async, [&] { return Connection(server->port(), grant->token()).send(Req()).body(); });
  ASSERT_EQ(ping.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ping.get(), kPong);
  grant.reset();  // revoked: both streams end
  EXPECT_EQ(calling.rest(), "");
  listening.rest();
  server.reset();
}

// --- one grant's share of the tool calls ------------------------------------

// The endpoint over the paced test tools with two calls and three waits at
// once for a grant, and two grants.
class McpHttpCallShares : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = rt.run(McpHttpServer::bind_with(rt.executor(), "127.0.0.1", 0, paced_tools_factory(rt.executor(), log),
                                                 HttpLimits{.calls_per_grant = 2, .waits_per_grant = 3}));
    ASSERT_TRUE(bound) << bound.error().display();
    server = std::move(*bound);
    for (const char* chat : {"c1", "c2"}) {
      auto g = server->grant(Origin{chat, "d1", false, false});
      ASSERT_TRUE(g);
      grants.push_back(std::move(*g));
    }
  }
  void TearDown() override {
    grants.clear();
    server.reset();
  }
  const std::string& token(std::size_t grant) const { return grants[grant].token(); }
  // A request of the grant on a connection of its own, waited for in another
  // thread so that a caller left hanging fails the test.
  std::string answer(std::size_t grant, std::string body) {
    auto res = std::async(std::launch::async, [port = server->port(), t = token(grant), body = std::move(body)] {
      try {
        return Connection(port, t).send(Req().body(body)).body();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    if (res.wait_for(30s) != std::future_status::ready) return "no answer";
    return res.get();
  }

  Runtime rt;
  std::shared_ptr<SleepLog> log = std::make_shared<SleepLog>();
  std::shared_ptr<McpHttpServer> server;
  std::vector<Grant> grants;
};

constexpr std::string_view kEcho = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})";
constexpr std::string_view kEchoed =
    R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"{\n  \"a\": 1\n}"}],"structuredContent":{"a":1},"isError":false}})";

TEST_F(McpHttpCallShares, AGrantsCallsBeyondItsShareWaitTheirTurnWhileOthersAreServed) {
  StreamClient one(server->port(), token(0)), two(server->port(), token(0)), third(server->port(), token(0));
  one.start(Req().body(sleep_call("1", 60000)));
  two.start(Req().body(sleep_call("2", 60000)));
  ASSERT_TRUE(tavik::testing::eventually([&] { return log->started == 2; }));
  // The third is under way, its head sent, but its tool waits.
  third.start(Req().body(sleep_call("3", 1)));
  EXPECT_EQ(third.head().result_int(), 200u);
  EXPECT_EQ(answer(1, std::string(kEcho)), kEchoed);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log->started, 2);

  // A call that ends gives its turn to the one waiting.
  EXPECT_EQ(Connection(server->port(), token(0))
                .send(Req().body(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"))
                .result_int(),
            202u);
  EXPECT_EQ(third.rest(), slept("3", 1));
  EXPECT_EQ(one.rest(), "");
  EXPECT_EQ(log->finished, 1);
}

std::string call_of(std::string_view tool, std::string_view id, int ms) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":{"ms":)" + std::to_string(ms) + "}}}";
}

TEST_F(McpHttpCallShares, WaitsHoldNoTurnAndOnlyTheirOwnPlaces) {
  // More waits than the grant has turns, all waiting at once...
  StreamClient one(server->port(), token(0)), two(server->port(), token(0)), three(server->port(), token(0));
  one.start(Req().body(call_of("wait", "1", 60000)));
  two.start(Req().body(call_of("wait", "2", 60000)));
  three.start(Req().body(call_of("wait", "3", 60000)));
  ASSERT_TRUE(tavik::testing::eventually([&] { return log->started == 3; }));
  // ...while the same agent's calls still run, two at once.
  StreamClient working(server->port(), token(0));
  working.start(Req().body(call_of("sleep", "5", 60000)));
  ASSERT_TRUE(tavik::testing::eventually([&] { return log->started == 4; }));
  EXPECT_EQ(answer(0, std::string(kEcho)), kEchoed);

  // A wait past the grant's three places waits for one.
  StreamClient fourth(server->port(), token(0));
  fourth.start(Req().body(call_of("wait", "4", 1)));
  EXPECT_EQ(fourth.head().result_int(), 200u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log->started, 4);
  EXPECT_EQ(Connection(server->port(), token(0))
                .send(Req().body(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"))
                .result_int(),
            202u);
  EXPECT_EQ(fourth.rest(), slept("4", 1));
  EXPECT_EQ(one.rest(), "");
}

TEST_F(McpHttpCallShares, AFinishedWaitTakesATurnToWriteItsReply) {
  // Both turns are held by calls that run on.
  StreamClient one(server->port(), token(0)), two(server->port(), token(0));
  one.start(Req().body(call_of("sleep", "1", 60000)));
  two.start(Req().body(call_of("sleep", "2", 60000)));
  ASSERT_TRUE(tavik::testing::eventually([&] { return log->started == 2; }));
  // The wait runs without a turn, but its reply waits for one.
  StreamClient waiting(server->port(), token(0));
  waiting.start(Req().body(call_of("wait", "3", 1)));
  ASSERT_TRUE(tavik::testing::eventually([&] { return log->finished == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waiting.anything_arrived());
  EXPECT_EQ(Connection(server->port(), token(0))
                .send(Req().body(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"))
                .result_int(),
            202u);
  EXPECT_EQ(waiting.rest(), slept("3", 1));
  EXPECT_EQ(one.rest(), "");
}

TEST_F(McpHttpCallShares, RepliesLeftUnreadKeepTheirCallsTurns) {
  // Each reply holds the echoed text twice, and is larger than what the
  // system buffers for a connection whose client reads nothing; still below
  // the reply cap, so it leaves whole.
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t low = 0, initial = 0, most = 0;
  wmem >> low >> initial >> most;
  const std::size_t echoed = (most + 1'048'576) / 2;
  if (2 * echoed + 1024 > jsonrpc::kReplyLimit) GTEST_SKIP() << "sockets here buffer more than a whole reply";
  const std::string big = std::string(echoed, 'x');
  auto big_call = [&](std::string_view id) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
           R"(,"method":"tools/call","params":{"name":"echo","arguments":{"s":")" + big + R"("}}})";
  };
  // Each connects just before it sends: a connection left without a request
  // while the other's reply is built would meet the server's deadline for a
  // request's head.
  StreamClient unread_one(server->port(), token(0), 4096);
  unread_one.start(Req().body(big_call("1")));
  StreamClient unread_two(server->port(), token(0), 4096);
  unread_two.start(Req().body(big_call("2")));

  // Both replies wait for their readers and hold the grant's two turns: its
  // next call waits, while another grant's is served.
  StreamClient third(server->port(), token(0));
  third.start(Req().body(sleep_call("3", 1)));
  EXPECT_EQ(answer(1, std::string(kEcho)), kEchoed);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log->started, 0);

  // Read, a reply gives its turn back.
  const std::string reply = unread_one.rest();
  EXPECT_TRUE(reply.starts_with(R"({"jsonrpc":"2.0","id":1,"result":)")) << reply.substr(0, 100);
  EXPECT_GT(reply.size(), 2 * echoed);
  EXPECT_EQ(third.rest(), slept("3", 1));
  unread_two.close();
}

// --- heavy calls -------------------------------------------------------------

TEST(McpHttpBuilders, HeavyCallsRunApartFromTheThreadsThatServe) {
  // One thread serves; two build heavy replies.
  Runtime serving(1), builders(2);
  auto log = std::make_shared<SleepLog>();
  struct Release {
    SleepLog& log;
    void operator()() {
      if (!done) log.release.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
    bool done = false;
  } release{*log};
  auto bound = serving.run(McpHttpServer::bind_with(serving.executor(), builders.executor(), "127.0.0.1", 0,
                                                    paced_tools_factory(serving.executor(), log), HttpLimits{}));
  ASSERT_TRUE(bound) << bound.error().display();
  std::shared_ptr<McpHttpServer> server = std::move(*bound);
  auto reader = server->grant(Origin{"c1", "d1", false, false});
  auto other = server->grant(Origin{"c2", "d1", false, false});
  ASSERT_TRUE(reader && other);
  constexpr std::string_view kHold = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"hold"}})";
  constexpr std::string_view kHeld =
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"held"}],"structuredContent":{"result":"held"},"isError":false}})";

  // One chat's heavy calls hold every builder...
  StreamClient first(server->port(), reader->token()), second(server->port(), reader->token());
  first.send(Req().body(std::string(kHold)));
  second.send(Req().body(std::string(kHold)));
  ASSERT_TRUE(tavik::testing::eventually([&] { return log->holding == 2; }));
  // ...while another chat, and the same one, are answered.
  for (const std::string& token : {other->token(), reader->token()}) {
    auto res = std::async(std::launch::async, [port = server->port(), token] {
      return Connection(port, token).send(Req().body(std::string(kEcho))).body();
    });
    ASSERT_EQ(res.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(res.get(), kEchoed);
  }
  release();
  EXPECT_EQ(first.rest(), kHeld);
  EXPECT_EQ(second.rest(), kHeld);
  server.reset();
}

}  // namespace
}  // namespace tavik::mcp
