// The preview service end to end: a real development server started as
// this process's child with a chat's origin, found by discovery, probed,
// published, and reached through the proxy by its host name.
#include <gtest/gtest.h>

#include <signal.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "preview/dev_server.hpp"
#include "preview/proxy.hpp"
#include "preview/service.hpp"
#include "preview/tcp_table.hpp"
#include "support/eventually.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::preview {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using tavik::testing::eventually;

using testing::DevServer;
using testing::fresh_chat;

struct ServiceFixture : ::testing::Test {
  const std::string chat = fresh_chat();
  testing::TempDir data;
  testing::TempDir project_root;
  fs::path project = fs::canonical(project_root.path()) / "shop";
  testing::Runtime pool{4};
  std::shared_ptr<Service> service;

  void SetUp() override {
    fs::create_directories(project);
    auto created = Service::create(data / "previews.json", "dev-1", "Studio");
    ASSERT_TRUE(created) << created.error().display();
    service = *created;
    Scope scope;
    scope.chats = std::make_shared<ChatFolders>(std::vector{std::pair{chat, project}});
    scope.active = true;
    service->start([scope] { return scope; }, pool.executor(), pool.executor(), 0);
    ASSERT_TRUE(eventually([&] { return service->catalog()->snapshot().proxy_port != kPreferredProxyPort; }));
  }
  void TearDown() override {
    if (service) service->stop();
  }
  std::uint16_t proxy_port() { return service->catalog()->snapshot().proxy_port; }
  std::optional<proto::PreviewService> published(std::uint16_t port) {
    for (auto& s : service->catalog()->snapshot().services)
      if (s.port == port) return s;
    return std::nullopt;
  }
};

http::response<http::string_body> get(tcp::socket& socket, const std::string& host, const std::string& target,
                                      http::fields extra = {}) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  for (auto& f : extra) req.set(f.name_string(), f.value());
  req.set(http::field::host, host);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res;
}

tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return s;
}

TEST_F(ServiceFixture, ADevelopmentServerIsPublishedProxiedAndGoneWhenItStops) {
  DevServer server(project, "chat:" + chat);
  ASSERT_TRUE(eventually([&] { return published(server.port()).has_value(); }));
  const auto preview = *published(server.port());
  EXPECT_EQ(preview.hostname, "studio.shop.localhost");
  EXPECT_EQ(preview.chat_id, chat);
  EXPECT_TRUE(preview.tavik_owned);
  EXPECT_EQ(preview.pid, static_cast<std::uint32_t>(server.pid()));
  EXPECT_EQ(preview.project_cwd, project.string());
  EXPECT_EQ(preview.name, "HTTP server");
  EXPECT_TRUE(preview.process.starts_with("python3")) << preview.process;

  asio::io_context io;
  const std::string host = preview.hostname + ":" + std::to_string(proxy_port());
  {
    // Two requests on one kept-alive connection; the host name is matched
    // without regard to case, and what Connection names is not passed on.
    auto socket = connect_to(io, proxy_port());
    http::fields extra;
    extra.set(http::field::connection, "keep-alive, X-Trace");
    extra.set("X-Trace", "1");
    auto first = get(socket, "Studio.Shop.localhost:" + std::to_string(proxy_port()), "/a", extra);
    EXPECT_EQ(first.result_int(), 200);
    EXPECT_EQ(first.body(), "hello /a host=" + host + " fwd=" + host + " proto=http trace=None");
    auto second = get(socket, host, "/redirect");
    EXPECT_EQ(second.result_int(), 302);
    EXPECT_EQ(second[http::field::location], "http://" + host + "/login?x=1");
    auto streamed = get(socket, host, "/stream");
    EXPECT_EQ(streamed.body(), "one two three") << "a body of unknown length reaches the client whole";
    auto after = get(socket, host, "/b");
    EXPECT_EQ(after.result_int(), 200) << "the connection stays usable after it";
  }
  {
    auto socket = connect_to(io, proxy_port());
    http::request<http::string_body> post{http::verb::post, "/upload", 11};
    post.set(http::field::host, host);
    post.body() = std::string(200000, 'x');
    post.prepare_payload();
    http::write(socket, post);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.body(), "got " + std::string(200000, 'x'));
  }
  {
    // Refusals are plain-text 502s.
    struct Case {
      std::string host;
      std::string target;
      std::string body;
    };
    const Case cases[] = {
        {"studio.other.localhost:" + std::to_string(proxy_port()), "/",
         "This preview is not running. Start the project's dev server and try again."},
        {"studio.shop.localhost", "/", "incorrect preview proxy port"},
        {"127.0.0.1:" + std::to_string(server.port()), "/", "incorrect preview proxy port"},
        {host, "http://127.0.0.1:" + std::to_string(server.port()) + "/", "only origin-form HTTP requests are supported"},
    };
    for (const auto& c : cases) {
      auto socket = connect_to(io, proxy_port());
      auto res = get(socket, c.host, c.target);
      EXPECT_EQ(res.result_int(), 502) << c.host;
      EXPECT_EQ(res.body(), c.body) << c.host;
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(res[http::field::cache_control], "no-store");
    }
  }
  {
    // Each request on a kept-alive connection is routed by its own host
    // header, however the one before it went.
    auto socket = connect_to(io, proxy_port());
    const std::string bad = "studio shop.localhost:" + std::to_string(proxy_port());
    struct Step {
      std::string host;
      int status;
      std::string body;  // its start; a parser's own text is not looked at
    };
    const Step steps[] = {
        {host, 200, "hello /"},
        {bad, 502, ""},
        {host, 200, "hello /"},
        {"studio.other.localhost:" + std::to_string(proxy_port()), 502, "This preview is not running."},
        {bad, 502, ""},
        {bad, 502, ""},
        {host, 200, "hello /"},
    };
    for (const auto& step : steps) {
      auto res = get(socket, step.host, "/");
      EXPECT_EQ(res.result_int(), step.status) << step.host;
      EXPECT_TRUE(res.body().starts_with(step.body)) << step.host << ": " << res.body();
      if (step.host == bad) {
        EXPECT_FALSE(res.body().starts_with("This preview")) << res.body();
      }
    }
  }
  {
    // A WebSocket is bridged to the server and echoed back.
    beast::websocket::stream<tcp::socket> ws(connect_to(io, proxy_port()));
    ws.handshake(host, "/ws");
    ws.write(asio::buffer(std::string("ping through the proxy")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "ping through the proxy");
    ws.close(beast::websocket::close_code::normal);
  }
  {
    // CONNECT to the preview's name opens a tunnel into the proxy itself.
    auto socket = connect_to(io, proxy_port());
    const std::string connect = "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    asio::write(socket, asio::buffer(connect));
    asio::streambuf head;
    asio::read_until(socket, head, "\r\n\r\n");
    std::string status(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + 15);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    head.consume(head.size());
    auto res = get(socket, host, "/tunnelled");
    EXPECT_TRUE(res.body().starts_with("hello /tunnelled")) << res.body();

    auto refused = connect_to(io, proxy_port());
    const std::string other = "CONNECT studio.other.localhost:1 HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(refused, asio::buffer(other));
    beast::flat_buffer buffer;
    http::response<http::string_body> r;
    http::read(refused, buffer, r);
    EXPECT_EQ(r.body(), "unknown preview CONNECT target");
  }

  server.stop();
  {
    // Before the next scan the route is still there, but its process is
    // gone: refused, and a scan is asked for.
    auto socket = connect_to(io, proxy_port());
    auto res = get(socket, host, "/");
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_TRUE(res.body() == "preview process changed; waiting for rediscovery" ||
                res.body() == "This preview is not running. Start the project's dev server and try again.")
        << res.body();
  }
  EXPECT_TRUE(eventually([&] { return service->catalog()->snapshot().services.empty(); }));
}

// Whether this machine's TCP connection from loopback port `local` to
// `remote` has been closed by the other end.
bool closed_by_peer(std::uint16_t local, std::uint16_t remote) {
  const auto row = testing::tcp_row(local, remote);
  return row && row->state == testing::kTcpCloseWait;
}

// Upstream connections outlive their exchange and serve later requests,
// but only one exchange at a time and only while the server keeps them.
TEST_F(ServiceFixture, UpstreamConnectionsAreReusedButNeverShared) {
  DevServer server(project, "chat:" + chat);
  ASSERT_TRUE(eventually([&] { return published(server.port()).has_value(); }));
  asio::io_context io;
  const std::string host = published(server.port())->hostname + ":" + std::to_string(proxy_port());
  auto peer = [&](tcp::socket& s) {
    auto res = get(s, host, "/peer");
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return res.body();
  };
  std::string first;
  {
    auto a = connect_to(io, proxy_port());
    first = peer(a);
    EXPECT_EQ(peer(a), first) << "one upstream connection carries a client connection's requests";
    EXPECT_EQ(get(a, host, "/chunked").body(), "one two three");
    EXPECT_EQ(peer(a), first) << "kept after a chunked answer";
    // The client's Connection: close ends its own connection, not the
    // upstream one.
    http::fields close;
    close.set(http::field::connection, "close");
    EXPECT_EQ(get(a, host, "/peer", close).body(), first);
    char byte;
    boost::system::error_code ec;
    EXPECT_EQ(asio::read(a, asio::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }
  {
    auto b = connect_to(io, proxy_port());
    EXPECT_EQ(peer(b), first) << "the next client connection takes the idle one";
    EXPECT_EQ(get(b, host, "/drop").body(), "dropped");
    const std::string fresh = peer(b);
    EXPECT_NE(fresh, first) << "a connection the server dropped is not used again";
  }
  {
    // The server closes a kept connection while it sits idle: an upload,
    // which cannot simply go again, goes on a fresh one.
    auto e = connect_to(io, proxy_port());
    const std::string port = peer(e);
    EXPECT_EQ(get(e, host, "/drop").body(), "dropped");
    ASSERT_TRUE(eventually([&] { return closed_by_peer(static_cast<std::uint16_t>(std::stoi(port)), server.port()); }))
        << "the proxy's end of the dropped connection";
    http::request<http::string_body> post{http::verb::post, "/upload", 11};
    post.set(http::field::host, host);
    post.body() = "after the drop";
    post.prepare_payload();
    http::write(e, post);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(e, buffer, res);
    EXPECT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(res.body(), "got after the drop");
  }
  {
    // Two clients at once: the second cannot wait for the first one's
    // connection, and each reads its own answer.
    auto c = connect_to(io, proxy_port());
    auto d = connect_to(io, proxy_port());
    auto send = [&](tcp::socket& s, const std::string& target) {
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, host);
      http::write(s, req);
    };
    auto answer = [](tcp::socket& s) {
      beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(s, buffer, res);
      return res.body();
    };
    send(c, "/slow/c");
    send(d, "/slow/d");
    EXPECT_EQ(answer(d), "/slow/d");
    EXPECT_EQ(answer(c), "/slow/c");
    EXPECT_NE(peer(c), peer(d));
  }
}

// A connection remembers its route between requests; a change in the
// catalogue reaches the connection's next request either way.
TEST_F(ServiceFixture, AKeptAliveConnectionFollowsTheCatalogue) {
  std::string host;
  asio::io_context io;
  std::optional<tcp::socket> socket;
  {
    DevServer server(project, "chat:" + chat);
    ASSERT_TRUE(eventually([&] { return published(server.port()).has_value(); }));
    host = published(server.port())->hostname + ":" + std::to_string(proxy_port());
    socket = connect_to(io, proxy_port());
    EXPECT_EQ(get(*socket, host, "/a").result_int(), 200);
    server.stop();
    service->request_scan();
    ASSERT_TRUE(eventually([&] { return service->catalog()->snapshot().services.empty(); }));
  }
  auto gone = get(*socket, host, "/b");
  EXPECT_EQ(gone.result_int(), 502);
  EXPECT_EQ(gone.body(), "This preview is not running. Start the project's dev server and try again.");

  DevServer again(project, "chat:" + chat);
  service->request_scan();
  ASSERT_TRUE(eventually([&] { return published(again.port()).has_value(); }));
  auto back = get(*socket, host, "/c");
  EXPECT_EQ(back.result_int(), 200) << back.body();
  EXPECT_TRUE(back.body().starts_with("hello /c")) << back.body();
}

// Reads one message from `socket`, giving up after a while so that a
// proxy that never answers fails the test instead of hanging it.
http::response<http::string_body> answer_within(tcp::socket& socket, beast::flat_buffer& buffer) {
  http::response_parser<http::string_body> p;
  while (!p.is_done()) {
    boost::system::error_code ec;
    if (buffer.size() == 0) {
      pollfd ready{socket.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 30'000) != 1) ec = asio::error::timed_out;
    }
    if (!ec) http::read_some(socket, buffer, p, ec);
    if (ec) {
      ADD_FAILURE() << "no answer: " << ec.message();
      break;
    }
  }
  return p.release();
}

// Interim answers (103 Early Hints) reach the client before the answer
// itself, which still comes, and the connection's next request gets its
// own answer.
TEST_F(ServiceFixture, EarlyHintsComeBeforeTheAnswerItself) {
  DevServer server(project, "chat:" + chat);
  ASSERT_TRUE(eventually([&] { return published(server.port()).has_value(); }));
  const std::string host = published(server.port())->hostname + ":" + std::to_string(proxy_port());
  asio::io_context io;
  auto socket = connect_to(io, proxy_port());
  const std::string two = "GET /hints HTTP/1.1\r\nHost: " + host + "\r\n\r\nGET /after HTTP/1.1\r\nHost: " + host +
                          "\r\n\r\n";
  asio::write(socket, asio::buffer(two));
  beast::flat_buffer buffer;
  auto hints = answer_within(socket, buffer);
  EXPECT_EQ(hints.result_int(), 103);
  EXPECT_EQ(hints[http::field::link], "</style.css>; rel=preload");
  auto final = answer_within(socket, buffer);
  EXPECT_EQ(final.result_int(), 200);
  EXPECT_EQ(final.body(), "final");
  auto after = answer_within(socket, buffer);
  EXPECT_TRUE(after.body().starts_with("hello /after")) << after.body();
}

// Chunked uploads reach the server as the client sent them, the empty one
// with exactly one last chunk.
TEST_F(ServiceFixture, ChunkedUploadsArriveAsSent) {
  DevServer server(project, "chat:" + chat);
  ASSERT_TRUE(eventually([&] { return published(server.port()).has_value(); }));
  const std::string host = published(server.port())->hostname + ":" + std::to_string(proxy_port());
  struct Case {
    std::string body;  // as sent, chunked
    std::string want;
  };
  const Case cases[] = {
      {"0\r\n\r\n", "got "},
      {"5\r\nhello\r\n0\r\n\r\n", "got hello"},
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "got abcde"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto socket = connect_to(io, proxy_port());
    const std::string head = "POST /upload HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    asio::write(socket, asio::buffer(head + c.body));
    beast::flat_buffer buffer;
    auto res = answer_within(socket, buffer);
    EXPECT_EQ(res.result_int(), 200) << c.body;
    EXPECT_EQ(res.body(), c.want) << c.body;
  }
}

// A body larger than the sockets hold passes whole and in order, both the
// upload and the answer, however the writes on the way are cut.
TEST_F(ServiceFixture, LargeBodiesPassWholeBothWays) {
  DevServer server(project, "chat:" + chat);
  ASSERT_TRUE(eventually([&] { return published(server.port()).has_value(); }));
  const std::string host = published(server.port())->hostname + ":" + std::to_string(proxy_port());
  std::string body(6 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
  asio::io_context io;
  auto socket = connect_to(io, proxy_port());
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.set(http::field::host, host);
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  http::read(socket, buffer, p);
  EXPECT_EQ(p.get().result_int(), 200);
  ASSERT_EQ(p.get().body().size(), body.size() + 4);
  EXPECT_TRUE(p.get().body() == "got " + body) << "the body came changed";
}

// The proxy serves at most so many connections at once. While every one is
// busy (here waiting for an answer that has not been long in coming), one
// more is still served: the request that has waited longest gives way.
TEST_F(ServiceFixture, AConnectionPastTheLimitTakesTheSlotOfTheLongestWaitWhileAllAreBusy) {
  DevServer server(project, "chat:" + chat);
  ASSERT_TRUE(eventually([&] { return published(server.port()).has_value(); }));
  const std::string host = published(server.port())->hostname + ":" + std::to_string(proxy_port());
  asio::io_context io;
  auto served = [&](tcp::socket& s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer("GET /a HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    if (!ec) http::read(s, buffer, res, ec);
    return !ec && res.body().starts_with("hello /a");
  };
  const std::string never = "GET /never HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  // Asked of the server directly, not through the proxy.
  auto waiting = [&] {
    auto direct = connect_to(io, server.port());
    return get(direct, "localhost", "/waiting").body();
  };
  std::vector<tcp::socket> held;
  for (std::size_t i = 0; i < kProxyConnectionLimit; ++i) {
    held.push_back(connect_to(io, proxy_port()));
    asio::write(held.back(), asio::buffer(never));
    // Each waits at the server before the next comes, so that the first
    // has waited longest.
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return waiting() == "1"; }));
    }
  }
  ASSERT_TRUE(eventually([&] { return waiting() == std::to_string(kProxyConnectionLimit); }));
  auto newcomer = connect_to(io, proxy_port());
  EXPECT_TRUE(served(newcomer)) << "a new connection is served while every slot is busy";
  EXPECT_TRUE(eventually([&] { return waiting() == std::to_string(kProxyConnectionLimit - 1); }))
      << "one wait gave way";
  char byte;
  boost::system::error_code ec;
  asio::read(held.front(), asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the longest wait was the one closed";
}

// A server of another program on a given port of 127.0.0.1, run as the
// user nobody when this test may start one (root here), otherwise as this
// user; either way it is not in the preview's process tree.
class Impostor {
 public:
  static constexpr std::string_view kAnswer = "not the preview's server";
  explicit Impostor(std::uint16_t port) {
    const bool as_nobody = ::geteuid() == 0 && ::getpwnam("nobody") != nullptr && fs::exists("/usr/sbin/runuser") &&
                           fs::exists("/usr/bin/python3");
    const std::string script =
        "import http.server, socket, sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    protocol_version = 'HTTP/1.1'\n"
        "    def log_message(self, *a): pass\n"
        "    def do_GET(self):\n"
        "        b = b\"" + std::string(kAnswer) + "\"\n"
        "        self.send_response(200); self.send_header('Content-Length', str(len(b))); self.end_headers()\n"
        "        self.wfile.write(b)\n"
        "s = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H)\n"
        "print('ready', flush=True)\n"
        "s.serve_forever()\n";
    std::vector<std::string> args;
    if (as_nobody) args = {"/usr/sbin/runuser", "-u", "nobody", "--", "/usr/bin/python3"};
    else args = {testing::program_on_path("python3")};
    args.insert(args.end(), {"-c", script, std::to_string(port)});
    as_nobody_ = as_nobody;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path_env = "PATH=/usr/bin:/bin";
    char* envp[] = {path_env.data(), nullptr};
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own, so runuser's child ends with it.
      setpgid(0, 0);
      dup2(out[1], 1);
      close_range(3, ~0U, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (chdir("/") != 0) _exit(127);
      execve(argv[0], argv.data(), envp);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[16] = {};
    ready_ = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
  }
  ~Impostor() {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  bool as_nobody() const { return as_nobody_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool as_nobody_ = false;
};

// The preview's server closes its listener but goes on running, and
// another program listens on the same port: requests under the preview's
// name never reach that program.
TEST_F(ServiceFixture, AnotherProgramOnTheSamePortIsNeverServedUnderThePreviewsName) {
  DevServer server(project, "chat:" + chat);
  ASSERT_TRUE(eventually([&] { return published(server.port()).has_value(); }));
  const std::string host = published(server.port())->hostname + ":" + std::to_string(proxy_port());
  asio::io_context io;
  {
    auto direct = connect_to(io, server.port());
    EXPECT_EQ(get(direct, "localhost", "/unlisten").body(), "closing");
  }
  ASSERT_TRUE(eventually([&] {
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()), ec);
    return ec == asio::error::connection_refused;
  })) << "the server stopped listening";
  Impostor other(server.port());
  ASSERT_TRUE(other.ready()) << "the other program could not listen on the port";
  if (!other.as_nobody()) std::cerr << "no other user to run as here; the other program runs as this user\n";

  auto socket = connect_to(io, proxy_port());
  auto res = get(socket, host, "/");
  EXPECT_NE(res.body(), Impostor::kAnswer);
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_TRUE(res.body() == "preview process changed; waiting for rediscovery" ||
              res.body() == "This preview is not running. Start the project's dev server and try again.")
      << res.body();
}

TEST_F(ServiceFixture, ServersOfOtherChatsAndWithoutOriginAreNotPreviews) {
  DevServer mine(project, "chat:" + chat);
  DevServer other(project, "chat:" + fresh_chat());
  ASSERT_TRUE(eventually([&] { return published(mine.port()).has_value(); }));
  EXPECT_FALSE(published(other.port()));
  EXPECT_EQ(service->catalog()->snapshot().services.size(), 1u);
}

TEST(PreviewService, TheBackoffOfUnchangedScans) {
  EXPECT_EQ(unchanged_delay(1), 4s);
  EXPECT_EQ(unchanged_delay(2), 8s);
  EXPECT_EQ(unchanged_delay(3), 16s);
  EXPECT_EQ(unchanged_delay(4), 30s);
  EXPECT_EQ(unchanged_delay(8), 30s);
}

// While an agent works, each change of its chat's run asks for a scan, and
// a pass reads the whole process table: asking does not bring the next pass
// forward then, each pass keeps the pace the timings give.
TEST(PreviewService, WhileSomethingIsActiveAskingForScansKeepsThePace) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<Clock::time_point> passes;  // guarded by mutex
  auto count = [&] {
    std::lock_guard lock(mutex);
    return passes.size();
  };
  testing::TempDir data;
  testing::Runtime pool{2};
  auto service = *Service::create(data / "previews.json", "dev-1", "Studio");
  const ScanTimings timings{100ms, 100ms};
  service->start(
      [&] {
        std::lock_guard lock(mutex);
        passes.push_back(Clock::now());
        Scope scope;
        scope.active = true;
        return scope;
      },
      pool.executor(), pool.executor(), 0, timings);
  ASSERT_TRUE(eventually([&] { return count() >= 1; }));
  for (std::size_t seen = 1; seen <= 8; ++seen) {
    for (int i = 0; i < 5; ++i) service->request_scan();
    ASSERT_TRUE(eventually([&] { return count() > seen; }));
  }
  service->stop();
  std::lock_guard lock(mutex);
  for (std::size_t i = 1; i < passes.size(); ++i) EXPECT_GE(passes[i] - passes[i - 1], timings.interval) << i;
}

// With nothing active the scans back off while they find the same; a scan
// asked for then runs at once, so a server a chat starts meanwhile is
// published, and one that stops is gone, without waiting out the backoff.
TEST(PreviewService, AScanAskedForInTheBackoffFindsAndLosesAServerAtOnce) {
  const std::string chat = fresh_chat();
  testing::TempDir data;
  testing::TempDir root;
  const fs::path project = fs::canonical(root.path());
  std::atomic<std::size_t> passes{0};
  testing::Runtime pool{2};
  auto service = *Service::create(data / "previews.json", "dev-1", "Studio");
  auto published = [&](std::uint16_t port) {
    for (const auto& s : service->catalog()->snapshot().services)
      if (s.port == port) return true;
    return false;
  };
  DevServer first(project, "chat:" + chat);
  service->start(
      [&] {
        ++passes;
        Scope scope;
        scope.chats = std::make_shared<ChatFolders>(std::vector{std::pair{chat, project}});
        return scope;
      },
      pool.executor(), pool.executor(), 0, ScanTimings{20ms, 1h});
  ASSERT_TRUE(eventually([&] { return published(first.port()); }));
  // The first pass, then four that found the same: the next wait is the
  // hour-long cap.
  ASSERT_TRUE(eventually([&] { return passes.load() >= 5; }));

  DevServer second(project, "chat:" + chat);
  service->request_scan();
  EXPECT_TRUE(eventually([&] { return published(second.port()); }));
  second.stop();
  service->request_scan();
  EXPECT_TRUE(eventually([&] { return !published(second.port()); }));
  EXPECT_TRUE(published(first.port()));
  service->stop();
}

TEST(PreviewService, ATakenPortMovesTheProxyToAnother) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  testing::TempDir data;
  testing::Runtime pool{2};
  auto service = *Service::create(data / "previews.json", "dev-1", "Studio");
  service->start([] { return Scope{}; }, pool.executor(), pool.executor(), port);
  ASSERT_TRUE(eventually([&] {
    auto snap = service->catalog()->snapshot();
    return snap.proxy_port != kPreferredProxyPort && snap.proxy_port != port;
  }));
  EXPECT_FALSE(service->catalog()->snapshot().error);
  service->stop();
}

}  // namespace
}  // namespace tavik::preview
