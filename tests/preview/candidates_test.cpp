/*
 * Tests the probe that decides whether a local port speaks HTTP, first on status line prefixes
 * alone and then over real loopback connections. `FakeServer` runs a blocking accept loop on a
 * thread of its own and answers as its mode says, while the probe coroutine runs on a `Runtime`
 * and the test thread waits for its future. The pauses in the server and the time bounds in the
 * tests depend on each other, so neither can be changed alone.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <set>
#include <thread>

#include "preview/candidates.hpp"
#include "support/runtime.hpp"

namespace tavik::preview {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(ProbeHttp, StatusLinePrefixes) {
  struct Case {
    std::string_view reply;
    bool want;
  };
  // A prefix passes with version 1.0 or 1.1, one space and a three-digit status from 100 to 599.
  // `HTTP/1.1 404` is enough without a reason text, while `HTTP/1.1 20` is one digit short.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", true},  {"HTTP/1.1 404", true},   {"HTTP/1.0 301 Moved", true},
      {"HTTP/1.1 100", true},     {"HTTP/1.1 599", true},   {"HTTP/2 200 OK\r\n", false},
      {"HTTP/1.2 200", false},    {"HTTP/1.1 600", false},  {"HTTP/1.1 099", false},
      {"HTTP/1.1 2x0", false},    {"HTTP/1.1_200", false},  {"+OK POP3 ready", false},
      {"HTTP/1.1 20", false},
  };
  for (auto [reply, want] : cases) EXPECT_EQ(is_http_status_prefix(reply), want) << reply;
  EXPECT_EQ(probe_request(8080), "HEAD / HTTP/1.1\r\nHost: localhost:8080\r\nConnection: close\r\n\r\n");
}

// A loopback server that answers every connection in its own way.
class FakeServer {
 public:
  enum class Mode { Http, Greeting, Silent, ShortThenClose, ShortThenHang };

  // Port 0 lets the system pick a free port. The acceptor already listens when the thread starts,
  // so a client may connect as soon as the constructor returns.
  explicit FakeServer(Mode mode) : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), mode_(mode) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        // Looked at after the accept, so that the connection made by the destructor ends the loop
        // instead of being served.
        if (ec || stopping_) return;
        serve(std::move(socket));
      }
    });
  }
  ~FakeServer() {
    // Must come before the connection below: the loop could otherwise serve it like a client and
    // block in the next accept, and the join would not return.
    stopping_ = true;
    boost::system::error_code ec;
    // Wakes the blocked accept with a connection of our own.
    tcp::socket poke(io_);
    poke.connect(endpoint(), ec);
    thread_.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  std::string last_request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void serve(tcp::socket socket) {
    boost::system::error_code ec;
    if (mode_ == Mode::Greeting) {
      asio::write(socket, asio::buffer(std::string("+OK ready for mail\r\n")), ec);
      // Keeps the connection open for a while, so that the probe has to decide by the greeting and
      // not by the close.
      std::this_thread::sleep_for(100ms);
      return;
    }
    asio::streambuf buf;
    asio::read_until(socket, buf, "\r\n\r\n", ec);
    {
      // The request is stored before an answer goes out, so a client that has its answer finds the
      // request in `last_request()`.
      std::lock_guard lock(mutex_);
      request_.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    }
    switch (mode_) {
      case Mode::Http: asio::write(socket, asio::buffer(std::string("HTTP/1.1 404 Not Found\r\n\r\n")), ec); break;
      case Mode::ShortThenClose: asio::write(socket, asio::buffer(std::string("HTTP/1.1")), ec); break;
      case Mode::ShortThenHang:
        asio::write(socket, asio::buffer(std::string("HTTP/1.1")), ec);
        // Longer than the 1100 ms the test allows: a probe that waited for the close instead of
        // its own deadline would fail there.
        std::this_thread::sleep_for(1200ms);
        break;
      case Mode::Silent: std::this_thread::sleep_for(1200ms); break;
      case Mode::Greeting: break;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Mode mode_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards request_
  std::string request_;
  std::thread thread_;
};

bool probe(testing::Runtime& pool, tcp::endpoint at) {
  // `get()` blocks the calling thread until the coroutine is done, so this must not be called from
  // the thread that runs the pool's work.
  return asio::co_spawn(pool.executor(), probe_http(at), asio::use_future).get();
}

TEST(ProbeHttp, AnswersOnlyForAnHttpStatusLineWithinTheDeadline) {
  testing::Runtime pool(1);
  struct Case {
    FakeServer::Mode mode;
    bool want;
    bool waits_deadline;
  };
  const Case cases[] = {
      {FakeServer::Mode::Http, true, false},
      {FakeServer::Mode::Greeting, false, false},
      {FakeServer::Mode::ShortThenClose, false, false},
      {FakeServer::Mode::ShortThenHang, false, true},
      {FakeServer::Mode::Silent, false, true},
  };
  for (auto [mode, want, waits] : cases) {
    FakeServer server(mode);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe(pool, server.endpoint()), want) << static_cast<int>(mode);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 1100ms) << static_cast<int>(mode);
    // The lower bound shows that a server which stalls is given its time: together with the check
    // above, the deadline has to fall between 750 and 1100 ms.
    if (waits) {
      EXPECT_GE(took, 750ms) << static_cast<int>(mode);
    }
    if (mode == FakeServer::Mode::Http) {
      EXPECT_EQ(server.last_request(), probe_request(server.endpoint().port()));
    }
  }
}

TEST(ProbeHttp, NothingListeningIsFalse) {
  testing::Runtime pool(1);
  tcp::endpoint free_port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The acceptor closes at the end of this block, which leaves a port number that was free a
    // moment ago and has no listener.
    free_port = a.local_endpoint();
  }
  EXPECT_FALSE(probe(pool, free_port));
}

TEST(ProbeStream, HandsOutAnswersAsTheyFinishAndEndsWhenEmpty) {
  testing::Runtime pool(1);
  FakeServer slow(FakeServer::Mode::Silent);
  FakeServer fast(FakeServer::Mode::Http);
  ProbeStream stream(pool.executor());
  // The coroutine uses the captures of a temporary lambda, which lives until the end of this whole
  // statement. `get()` has to stay part of it, or the coroutine would run on with a closure that
  // is gone.
  auto got = asio::co_spawn(
                 pool.executor(),
                 [&]() -> asio::awaitable<std::vector<std::pair<std::size_t, bool>>> {
                   std::vector<std::pair<std::size_t, bool>> out;
                   stream.push(0, slow.endpoint());
                   stream.push(1, fast.endpoint());
                   while (auto item = co_await stream.next()) out.push_back(*item);
                   co_return out;
                 }(),
                 asio::use_future)
                 .get();
  // The second push comes out first: the silent server's probe gives its false only at the
  // deadline, and it does not hold back the other answer.
  std::vector<std::pair<std::size_t, bool>> want = {{1, true}, {0, false}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(stream.in_flight(), 0u);
}

}  // namespace
}  // namespace tavik::preview
