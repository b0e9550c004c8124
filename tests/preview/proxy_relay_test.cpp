// Answers through the real proxy from a server of this test's own whose
// writes it times: each piece of an answer goes out only once the proxy
// has read everything before it, so the proxy meets an answer that is not
// whole yet with nothing more to read, at every cut the cases make.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "preview/catalog.hpp"
#include "preview/discovery.hpp"
#include "preview/proxy.hpp"
#include "preview/proxy_fixture.hpp"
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

// What the server does for one request: writes `pieces` in order, each
// after the proxy has read all before it, then closes the connection when
// `close_after`, or resets it at once after the last piece when
// `reset_after`.
struct Script {
  std::vector<std::string> pieces;
  bool close_after = false;
  bool reset_after = false;
  // Called with a piece's index before it goes out, past the first.
  std::function<void(std::size_t)> before_piece;
};

// A development server of this process: answers each request it reads,
// on whatever connection, with the next script.
class TimedServer {
 public:
  TimedServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~TimedServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends the accept
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
  }
  std::uint16_t port() const { return port_; }
  void answer_next(Script s) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(s));
  }
  // Whether every piece went out after the proxy had read the ones before.
  bool timed() const { return timed_; }
  // The proxy's ports of the connections reset so far.
  std::vector<std::uint16_t> reset_ports() const {
    std::lock_guard lock(mutex_);
    return reset_ports_;
  }

 private:
  // Each connection on a thread of its own: the proxy may open another
  // one while one it keeps sits idle.
  void run() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      open_.push_back(s->native_handle());
      connections_.emplace_back([this, s] {
        serve(*s);
        std::lock_guard lock(mutex_);
        std::erase(open_, s->native_handle());
        boost::system::error_code ignored;
        s->close(ignored);
      });
    }
  }
  void serve(tcp::socket& s) {
    const auto proxy_port = s.remote_endpoint().port();
    std::string read;
    for (;;) {
      // A request's head, then its body.
      while (read.find("\r\n\r\n") == std::string::npos) {
        char bytes[4096];
        boost::system::error_code ec;
        const auto n = s.read_some(asio::buffer(bytes), ec);
        if (ec) return;
        read.append(bytes, n);
      }
      const std::string request_head = read.substr(0, read.find("\r\n\r\n") + 4);
      read.erase(0, request_head.size());
      ++heads_;
      if (!read_body(s, request_head, read)) return;
      Script script;
      {
        std::lock_guard lock(mutex_);
        if (scripts_.empty()) return;
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
      for (std::size_t i = 0; i < script.pieces.size(); ++i) {
        if (i > 0) {
          // All sent so far has reached the proxy's side and been read,
          // or the proxy has closed its side.
          const bool drained = testing::eventually([&] {
            const auto ours = testing::tcp_row(port_, proxy_port);
            const auto theirs = testing::tcp_row(proxy_port, port_);
            return !ours || !theirs || (ours->tx == 0 && theirs->rx == 0);
          });
          if (!drained) timed_ = false;
          if (script.before_piece) script.before_piece(i);
        }
        boost::system::error_code ec;
        asio::write(s, asio::buffer(script.pieces[i]), ec);
        if (ec) return;
      }
      if (script.reset_after) {
        // Right after the last piece, so that the reset mostly reaches the
        // proxy with it.
        {
          std::lock_guard lock(mutex_);
          reset_ports_.push_back(proxy_port);
        }
        boost::system::error_code ignored;
        s.set_option(asio::socket_base::linger(true, 0), ignored);
        {
          std::lock_guard lock(mutex_);
          std::erase(open_, s.native_handle());
        }
        s.close(ignored);
        return;
      }
      if (script.close_after) return;
    }
  }

  // Reads the body a request head announces, a length or chunks (the
  // chunks' sizes not checked, only the last one's end), leaving in `read`
  // what comes after it.
  static bool read_body(tcp::socket& s, const std::string& head, std::string& read) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t need = 0;
    const bool chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
    if (const auto at = lower.find("content-length: "); at != std::string::npos)
      need = std::stoul(lower.substr(at + 16));
    auto whole = [&] {
      if (!chunked) return read.size() >= need;
      const auto end = read.find("0\r\n\r\n");
      if (end == std::string::npos || (end != 0 && read.compare(end - 2, 2, "\r\n") != 0)) return false;
      need = end + 5;
      return true;
    };
    while (!whole()) {
      char bytes[4096];
      boost::system::error_code ec;
      const auto n = s.read_some(asio::buffer(bytes), ec);
      if (ec) return false;
      read.append(bytes, n);
    }
    read.erase(0, need);
    return true;
  }

 public:
  // Request heads read so far.
  std::atomic<int> heads_{0};

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;  // guards the fields below
  std::deque<Script> scripts_;
  std::vector<int> open_;
  std::vector<std::uint16_t> reset_ports_;
  std::vector<std::thread> connections_;
  std::atomic<bool> timed_{true};
  std::thread thread_;
};

// `data` as one chunk of a chunked body.
std::string fmt_chunk(const std::string& data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

struct ProxyRelay : ProxyInFront {
  TimedServer server;

  void SetUp() override {
    fs::create_directories(project);
    // The listener is this process's own.
    Listener l;
    l.command = {"node", "server.js"};
    l.addr = SocketAddress::ipv4({127, 0, 0, 1}, server.port());
    l.pid = static_cast<std::uint32_t>(::getpid());
    serve(std::move(l), proxy_connections(stop, 1));
  }
  // The answer to a GET (or another request without a body) on `s`;
  // none when the connection ended first (`ended`) or nothing came.
  std::optional<http::response<http::string_body>> get(tcp::socket& s, std::string_view method = "GET",
                                                       std::string_view fields = "") {
    ended = false;
    asio::write(s, asio::buffer(std::string(method) + " /a HTTP/1.1\r\nHost: " + host + "\r\n" +
                                std::string(fields) + "\r\n"));
    return next_answer(s);
  }
  std::optional<http::response<http::string_body>> next_answer(tcp::socket& s) {
    http::response_parser<http::string_body> p;
    while (!p.is_done()) {
      if (buffer.size() == 0 && !readable(s)) return std::nullopt;
      boost::system::error_code ec;
      http::read_some(s, buffer, p, ec);
      if (ec) {
        ended = true;
        return std::nullopt;
      }
    }
    return p.release();
  }
  beast::flat_buffer buffer;  // what the client has read past its last answer
  bool ended = false;
};

// An answer passes whole however it is cut, and the connections on both
// sides go on with the next request.
TEST_F(ProxyRelay, AnswersPassWholeHoweverTheServerCutsThem) {
  const std::string body = "hello from the development server";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 33\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {"at once", {head + body}, body},
      {"the body after its head", {head, body}, body},
      {"the head itself cut", {head.substr(0, 20), head.substr(20), body}, body},
      {"part of the body with its head", {head + body.substr(0, 5), body.substr(5)}, body},
      {"the body in pieces", {head, body.substr(0, 1), body.substr(1, 16), body.substr(17)}, body},
      {"no body", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, ""},
      {"a large body after its head",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", std::string(50000, 'a'),
        std::string(50000, 'b')},
       std::string(50000, 'a') + std::string(50000, 'b')},
      {"a large body with its head, in pieces across the relay's",
       {"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(1000, 'a'), std::string(70000, 'b'),
        std::string(129000, 'c')},
       std::string(1000, 'a') + std::string(70000, 'b') + std::string(129000, 'c')},
      {"a chunked body in pieces",
       {chunked, "21\r\n" + body.substr(0, 10), body.substr(10) + "\r\n", "0\r\n\r\n"},
       body},
  };
  auto client = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.answer_next({c.pieces});
    auto res = get(client);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), c.expected);
    EXPECT_TRUE(res->keep_alive());
  }
  EXPECT_TRUE(server.timed()) << "the proxy did not read what it was sent";
}

// A server that ends its connection within an answer's body, closing or
// resetting it, leaves the client without an answer: its connection ends
// too, as soon as the proxy meets the end.
TEST_F(ProxyRelay, AnAnswerCutOffEndsTheClientsConnection) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n";
  const std::string large = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool reset;
  };
  const Case cases[] = {
      {"closed after the head", {head}, false},
      {"closed within the body", {head + "hello"}, false},
      {"closed after a piece of the body", {head, "hello"}, false},
      {"reset after the head", {head}, true},
      {"reset within the body", {head + "hello"}, true},
      {"reset after a piece of the body", {head, "hello"}, true},
      {"reset within a large body", {large + std::string(50000, 'a')}, true},
      {"reset after a piece of a large body", {large, std::string(50000, 'a')}, true},
      {"closed within a large body", {large + std::string(50000, 'a')}, false},
      {"closed past a relay's piece of a large body",
       {large + std::string(1000, 'a'), std::string(70000, 'b')},
       false},
      {"closed one byte short of a large body", {large, std::string(99999, 'a')}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = connect();
    buffer.clear();
    server.answer_next({c.pieces, !c.reset, c.reset});
    EXPECT_FALSE(get(client));
    EXPECT_TRUE(ended) << "the client's connection did not end";
  }
  EXPECT_TRUE(server.timed());
}

// A client that closes its connection in good order while a large body
// is on its way ends that exchange alone, and the proxy goes on serving.
// Its side answers the next bytes with a reset, after which a write to it
// is a broken pipe: one that raised a signal would end the process.
TEST_F(ProxyRelay, AClientGoneWithinALargeBodyLeavesTheProxyServing) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n";
  std::atomic<bool> closed{false};
  std::uint16_t client_port = 0;
  server.answer_next({{head + std::string(100000, 'a'), std::string(100000, 'b'), std::string(100000, 'c')},
                      false,
                      false,
                      [&](std::size_t piece) {
                        // The rest of the body goes out once the proxy's
                        // side has seen the client close.
                        if (piece != 1) return;
                        (void)testing::eventually([&] {
                          if (!closed) return false;
                          const auto row = testing::tcp_row(bound->port, client_port);
                          return !row || row->state == testing::kTcpCloseWait;
                        });
                      }});
  {
    auto client = connect();
    client_port = client.local_endpoint().port();
    asio::write(client, asio::buffer("GET /a HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    // Everything the proxy passes on before the server's next piece is
    // read, so that the close goes out in good order, not as a reset.
    std::string read;
    std::vector<char> bytes(64 * 1024);
    for (;;) {
      const auto end = read.find("\r\n\r\n");
      if (end != std::string::npos && read.size() - (end + 4) >= 100000) break;
      ASSERT_TRUE(readable(client)) << "the first part of the body did not come";
      boost::system::error_code ec;
      const auto n = client.read_some(asio::buffer(bytes), ec);
      ASSERT_FALSE(ec) << ec.message();
      read.append(bytes.data(), n);
    }
    ASSERT_EQ(read.size() - (read.find("\r\n\r\n") + 4), 100000u);
    client.close();
    closed = true;
  }
  // The proxy meets the reset with the rest of the body and lets that
  // connection go.
  ASSERT_TRUE(testing::eventually([&] { return !testing::tcp_row(bound->port, client_port); }))
      << "the proxy kept the closed client's connection";
  server.answer_next({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  auto next = connect();
  auto res = get(next);
  ASSERT_TRUE(res) << (ended ? "the next client's connection ended" : "no answer came");
  EXPECT_EQ(res->body(), "ok");
}

// A server that resets its connection right after an interim answer gives
// the client the interim answer and then a 502, on a connection that goes
// on.
TEST_F(ProxyRelay, AResetAfterAnInterimAnswerIsAFailedAnswer) {
  auto client = connect();
  server.answer_next({{"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"}, false, true});
  auto interim = get(client);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 103u);
  auto res = next_answer(client);
  ASSERT_TRUE(res) << (ended ? "the client's connection ended" : "no answer came");
  EXPECT_EQ(res->result(), http::status::bad_gateway);
  server.answer_next({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  auto next = get(client);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body(), "ok");
}

// A WebSocket whose server resets its connection right after agreeing to
// the upgrade ends on the client's side too.
TEST_F(ProxyRelay, AWebSocketResetByItsServerEndsForTheClient) {
  auto client = connect();
  const std::string upgraded =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  server.answer_next({{upgraded}, false, true});
  auto res = get(client, "GET", "Connection: Upgrade\r\nUpgrade: websocket\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::switching_protocols);
  ASSERT_TRUE(readable(client)) << "the bridge stayed open";
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(client.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_TRUE(ec);
}

// A kept server connection that its server reset with the end of its last
// answer does not carry a request that may not go again once the proxy
// has seen the reset: that one goes on a new connection. (A reset that
// comes after such a request has gone is a failed answer.)
TEST_F(ProxyRelay, ARequestThatMayNotGoAgainSkipsAConnectionResetWithTheLastAnswer) {
  auto client = connect();
  server.answer_next({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"}, false, true});
  server.answer_next({{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"}});
  auto first = get(client);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "first");
  // The reset has reached the proxy's side: the kernel has ended that
  // connection, and its table no longer shows it.
  ASSERT_TRUE(testing::eventually([&] {
    const auto reset = server.reset_ports();
    return !reset.empty() && !testing::tcp_row(reset.back(), server.port());
  })) << "the reset did not reach the proxy's side";
  auto second = get(client, "POST", "Content-Length: 0\r\n");
  ASSERT_TRUE(second) << (ended ? "the client's connection ended" : "no answer came");
  EXPECT_EQ(second->body(), "second");
}

// What a server sends of an answer reaches the client as it comes, head
// first, however the answer's end is told: an event stream sending a few
// bytes at a time, a long poll's answer of known length, an answer read to
// its close. Each piece goes out only once the client has the one before.
TEST_F(ProxyRelay, StreamedAnswersPassPieceByPieceAsTheyCome) {
  const std::string one = "data: one\n\n", two = "data: two\n\n";
  auto framed = [](const std::string& event) { return fmt_chunk(event); };
  struct Case {
    const char* what;
    std::string head;
    std::function<std::string(const std::string&)> frame;
    std::string end;
    bool close_after;
  };
  const Case cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
       framed, "0\r\n\r\n", false},
      {"of known length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(one.size() + two.size()) + "\r\n\r\n",
       [](const std::string& e) { return e; }, "", false},
      {"read to its close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       [](const std::string& e) { return e; }, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server may still be waiting before the answer's end when the
    // client has both events and this case is over: it shares the count.
    const auto seen_by_client = std::make_shared<std::atomic<int>>(0);
    auto& seen = *seen_by_client;
    Script script{{c.head + c.frame(one), c.frame(two)}, c.close_after};
    if (!c.end.empty()) script.pieces.push_back(c.end);
    script.before_piece = [seen_by_client](std::size_t piece) {
      (void)testing::eventually(
          [&] { return *seen_by_client >= static_cast<int>(std::min<std::size_t>(piece, 2)); });
    };
    server.answer_next(std::move(script));
    auto client = connect();
    asio::write(client, asio::buffer("GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    std::string got;
    while (seen < 2) {
      ASSERT_TRUE(readable(client)) << "nothing more came after: " << got;
      char bytes[4096];
      boost::system::error_code ec;
      const auto n = client.read_some(asio::buffer(bytes), ec);
      ASSERT_FALSE(ec) << ec.message() << " after: " << got;
      got.append(bytes, n);
      const auto body = got.find("\r\n\r\n");
      if (body == std::string::npos) continue;
      if (seen == 0 && got.find(one, body) != std::string::npos) seen = 1;
      if (seen == 1 && got.find(two, body) != std::string::npos) seen = 2;
    }
  }
  EXPECT_TRUE(server.timed());
}

// A request's head reaches the server before its body has all come, and
// its body as it comes: a server may answer an upload, or start to, as it
// reads.
TEST_F(ProxyRelay, ARequestsHeadGoesOnBeforeItsBody) {
  struct Case {
    const char* what;
    std::string head;
    std::string start, rest;
  };
  const Case cases[] = {
      {"of known length", "Content-Length: 100010\r\n", "0123456789", std::string(100000, 'u')},
      {"chunked", "Transfer-Encoding: chunked\r\n", fmt_chunk("0123456789"), fmt_chunk(std::string(100000, 'u')) + "0\r\n\r\n"},
  };
  auto client = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = server.heads_;
    server.answer_next({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    asio::write(client, asio::buffer("POST /up HTTP/1.1\r\nHost: " + host + "\r\n" + c.head + "\r\n" + c.start));
    EXPECT_TRUE(testing::eventually([&] { return server.heads_ > before; }, 20s))
        << "the server did not have the head before the body's end";
    asio::write(client, asio::buffer(c.rest));
    auto res = next_answer(client);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "ok");
  }
}

// Fields a server sends after a chunked body are not made part of the
// answer's head: a browser would apply a cookie set there. Framing fields
// there (which a server must not send) are dropped as well, and the answer
// still arrives whole on a connection that goes on.
TEST_F(ProxyRelay, TrailersAfterAChunkedBodyDoNotJoinTheHead) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: set-cookie\r\n\r\n";
  auto client = connect();
  for (const std::string trailers :
       {"x-trailer: 1\r\nset-cookie: t=1\r\n\r\n", "content-length: 0\r\n\r\n", "Content-Length: 99\r\n\r\n",
        "transfer-encoding: chunked\r\n\r\n", "x-trailer: 1\r\ncontent-length: 5\r\nset-cookie: t=1\r\n\r\n"}) {
    SCOPED_TRACE(trailers);
    const std::vector<std::string> cuts[] = {
        {head + "5\r\nhello\r\n0\r\n" + trailers},
        {head + "5\r\nhello\r\n", "0\r\n" + trailers},
    };
    for (const auto& pieces : cuts) {
      server.answer_next({pieces});
      auto res = get(client);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body(), "hello");
      EXPECT_EQ(res->count(http::field::set_cookie), 0u);
      EXPECT_EQ(res->count("x-trailer"), 0u);
      EXPECT_TRUE(res->keep_alive());
    }
  }
  server.answer_next({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  auto next = get(client);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body(), "ok");
}

}  // namespace
}  // namespace tavik::preview
