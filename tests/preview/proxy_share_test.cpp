// The proxy's connection slots under a local process that tries to hold
// them all: idle and kept-alive connections, stalled request heads, idle
// WebSockets and requests to a server that never answers, and connections
// that stay active: WebSockets in use, endless answers, trickled uploads. The proxy is the
// real one with small limits, in front of a real development server.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "preview/catalog.hpp"
#include "preview/dev_server.hpp"
#include "preview/discovery.hpp"
#include "preview/proxy.hpp"
#include "preview/proxy_fixture.hpp"
#include "preview/service.hpp"
#include "preview/tcp_table.hpp"
#include "support/eventually.hpp"
#include "support/narrowed_cores.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::preview {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using tavik::testing::threads_named;
using namespace std::chrono_literals;

constexpr std::size_t kSlots = 8;

struct ProxyShare : ProxyInFront {
  std::optional<tavik::testing::DevServer> server;

  void start(ProxyLimits limits, std::size_t threads = 1) {
    fs::create_directories(project);
    server.emplace(project, "chat:" + tavik::testing::fresh_chat());
    Listener l;
    l.command = {"python3", "dev_server.py"};
    l.addr = SocketAddress::ipv4({127, 0, 0, 1}, server->port());
    l.pid = static_cast<std::uint32_t>(server->pid());
    serve(std::move(l), proxy_connections(stop, threads, limits));
  }
  void send_get(tcp::socket& s, const std::string& target) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    asio::write(s, asio::buffer(req));
  }
  // The answer's body; empty with `ec` set when the connection ended first.
  std::string answer(tcp::socket& s, boost::system::error_code& ec) {
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> p;
    while (!p.is_done()) {
      if (buffer.size() == 0 && !readable(s)) {
        ec = asio::error::timed_out;
        return {};
      }
      http::read_some(s, buffer, p, ec);
      if (ec) return {};
    }
    return p.get().body();
  }
  // A request on a new connection: answered by the server itself?
  bool served(const std::string& target = "/a") {
    auto s = connect();
    boost::system::error_code ec;
    asio::write(s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), ec);
    if (ec) return false;
    const auto body = answer(s, ec);
    if (!body.starts_with("hello " + target)) std::cerr << "answered: \"" << body << "\" " << ec.message() << "\n";
    return body.starts_with("hello " + target);
  }
  // Whether the proxy closed `s` (nothing more to read).
  static bool closed_by_proxy(tcp::socket& s) {
    if (!readable(s)) return false;
    char byte;
    boost::system::error_code ec;
    asio::read(s, asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

// Pins this process to the first `n` of the cores it may run on while it
// lasts; `usable` is how many those are.
class PinnedToCores {
 public:
  explicit PinnedToCores(int n) {
    if (sched_getaffinity(0, sizeof usable_, &usable_) != 0) return;
    usable = CPU_COUNT(&usable_);
    if (usable < n) return;
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&first) < n; ++cpu)
      if (CPU_ISSET(cpu, &usable_)) CPU_SET(cpu, &first);
    pinned = sched_setaffinity(0, sizeof first, &first) == 0;
  }
  ~PinnedToCores() {
    if (pinned) sched_setaffinity(0, sizeof usable_, &usable_);
  }
  PinnedToCores(const PinnedToCores&) = delete;
  PinnedToCores& operator=(const PinnedToCores&) = delete;

  int usable = 0;
  bool pinned = false;

 private:
  cpu_set_t usable_{};
};

// Left to itself the proxy runs its connections on one thread for every
// two cores this process may run on (its affinity, not the machine's
// cores), four at most: the browser and the server it serves wake with
// each exchange too, and need the other cores.
struct OwnThreads {
  int cores;
  std::size_t threads;
};
void PrintTo(const OwnThreads& c, std::ostream* os) { *os << c.cores << " cores, " << c.threads << " threads"; }
struct ProxyShareThreads : ProxyShare, ::testing::WithParamInterface<OwnThreads> {};

TEST_P(ProxyShareThreads, OneForEveryTwoCoresItMayRunOn) {
  const auto [cores, threads] = GetParam();
  PinnedToCores pinned(cores);
  if (pinned.usable < cores) GTEST_SKIP() << "needs " << cores << " cores";
  ASSERT_TRUE(pinned.pinned);
  const std::size_t before = threads_named("preview-proxy");
  start({.connections = kSlots}, 0);
  // Each new connection goes to the next thread, started with its first;
  // twice as many connections as threads start no more of them.
  for (std::size_t i = 0; i < 2 * threads; ++i) EXPECT_TRUE(served());
  EXPECT_EQ(threads_named("preview-proxy") - before, threads);
}

INSTANTIATE_TEST_SUITE_P(Cores, ProxyShareThreads,
                         ::testing::Values(OwnThreads{1, 1}, OwnThreads{2, 1}, OwnThreads{3, 2},
                                           OwnThreads{4, 2}, OwnThreads{8, 4}, OwnThreads{10, 4}),
                         [](const auto& info) { return std::to_string(info.param.cores) + "cores"; });

// Connections that wait for a request make room for a new one, the one
// that has waited longest first, however they wait.
TEST_F(ProxyShare, ConnectionsWaitingForARequestGiveWayToNewOnes) {
  start({.connections = kSlots});
  enum class Wait { KeptAlive, StalledHead, Silent };
  for (auto kind : {Wait::KeptAlive, Wait::StalledHead, Wait::Silent}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<tcp::socket> held;
    for (std::size_t i = 0; i < kSlots; ++i) {
      held.push_back(connect());
      if (kind == Wait::KeptAlive) {
        send_get(held.back(), "/kept");
        boost::system::error_code ec;
        ASSERT_TRUE(answer(held.back(), ec).starts_with("hello /kept")) << ec.message();
      } else if (kind == Wait::StalledHead) {
        asio::write(held.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: ")));
      }
    }
    EXPECT_TRUE(served()) << "a new connection is served while the others wait";
    EXPECT_TRUE(closed_by_proxy(held.front())) << "the longest waiting made room";
  }
  // Many more than there are slots, as a flood would open them.
  std::vector<tcp::socket> flood;
  for (std::size_t i = 0; i < 4 * kSlots; ++i) flood.push_back(connect());
  EXPECT_TRUE(served());
}

// A WebSocket left idle past the bridge's limit is closed, whether or not
// room is needed.
TEST_F(ProxyShare, AWebSocketIdlePastItsLimitIsClosed) {
  start({.connections = kSlots, .quiet = 0ms, .bridge_idle = 300ms});
  using Ws = beast::websocket::stream<tcp::socket>;
  Ws ws(connect());
  ws.handshake(host, "/ws");
  EXPECT_TRUE(closed_by_proxy(ws.next_layer())) << "closed by the proxy once idle past the limit";
}

// Idle WebSockets make room for a new connection, the longest idle first.
TEST_F(ProxyShare, QuietWebSocketsMakeRoomForNewConnections) {
  start({.connections = kSlots, .quiet = 0ms});
  using Ws = beast::websocket::stream<tcp::socket>;
  std::vector<std::unique_ptr<Ws>> held;
  for (std::size_t i = 0; i < kSlots; ++i) {
    held.push_back(std::make_unique<Ws>(connect()));
    held.back()->handshake(host, "/ws");
  }
  EXPECT_TRUE(served()) << "a new connection is served while the WebSockets are idle";
  EXPECT_TRUE(closed_by_proxy(held.front()->next_layer())) << "the longest idle made room";
}

// Requests waiting for a server that does not answer: one whose client has
// gone lets go of its server connection at once, and waits that have gone
// on long make room for new connections.
TEST_F(ProxyShare, WaitsForAnAnswerEndWithTheClientAndGiveWayWhenLong) {
  start({.connections = kSlots, .quiet = 0ms});
  auto hangups = [&] {
    auto s = connect();
    send_get(s, "/hangups");
    boost::system::error_code ec;
    return std::stoi("0" + answer(s, ec));
  };
  const int before = hangups();
  {
    std::vector<tcp::socket> waiting;
    for (std::size_t i = 0; i < 3; ++i) {
      waiting.push_back(connect());
      send_get(waiting.back(), "/never");
    }
  }  // the clients hang up
  EXPECT_TRUE(tavik::testing::eventually([&] { return hangups() >= before + 3; }))
      << "the server's connections were let go with their clients";

  // Asked of the server directly, not through the proxy.
  auto waiting_at_server = [&] {
    tcp::socket direct(io);
    direct.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
    asio::write(direct, asio::buffer(std::string("GET /waiting HTTP/1.1\r\nHost: x\r\n\r\n")));
    boost::system::error_code ec;
    return answer(direct, ec);
  };
  // One at a time, each waiting at the server before the next comes: one
  // whose request the proxy has not read yet waits for a head, and a full
  // proxy would close it first (the connections asking for the hang-ups
  // above may not all have ended yet on a busy machine).
  std::vector<tcp::socket> waiting;
  for (std::size_t i = 0; i < kSlots; ++i) {
    waiting.push_back(connect());
    send_get(waiting.back(), "/never");
    ASSERT_TRUE(tavik::testing::eventually([&] { return waiting_at_server() == std::to_string(i + 1); }));
  }
  EXPECT_TRUE(served()) << "a new connection is served while the others wait for an answer";
}

// Connections kept active fill every slot, all of one kind, none of them
// quiet for long: a new connection is still served, and at once. Each kind
// meets a proxy of its own.
enum class Active { WebSocketInUse, EndlessAnswer, Unanswered, TrickledUpload };
struct ProxyShareActive : ProxyShare, ::testing::WithParamInterface<Active> {};

TEST_P(ProxyShareActive, ConnectionsOfOneActiveKindDoNotShutOthersOut) {
  start({.connections = kSlots});
  using Ws = beast::websocket::stream<tcp::socket>;
  // Asked of the server directly, not through the proxy.
  auto waiting_at_server = [&] {
    tcp::socket direct(io);
    direct.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
    asio::write(direct, asio::buffer(std::string("GET /waiting HTTP/1.1\r\nHost: x\r\n\r\n")));
    boost::system::error_code ec;
    return std::stoi("0" + answer(direct, ec));
  };
  // Whether the proxy has read all the client sent on `s`.
  auto read_by_proxy = [&](tcp::socket& s) {
    const auto port = s.local_endpoint().port();
    return tavik::testing::eventually([&] {
      const auto row = tavik::testing::tcp_row(bound->port, port);
      return row && row->rx == 0;
    });
  };
  const Active kind = GetParam();
  std::vector<std::unique_ptr<Ws>> held;
  for (std::size_t i = 0; i < kSlots; ++i) {
    held.push_back(std::make_unique<Ws>(connect()));
    auto& s = held.back()->next_layer();
    switch (kind) {
      case Active::WebSocketInUse: {
        held.back()->handshake(host, "/ws");
        held.back()->write(asio::buffer(std::string("ping")));
        beast::flat_buffer echo;
        held.back()->read(echo);
        break;
      }
      case Active::EndlessAnswer: {
        send_get(s, "/endless");
        std::string got;
        while (got.find("tick") == std::string::npos) {
          ASSERT_TRUE(readable(s)) << "the stream did not start";
          char bytes[256];
          got.append(bytes, s.read_some(asio::buffer(bytes)));
        }
        break;
      }
      case Active::Unanswered:
        send_get(s, "/never");
        ASSERT_TRUE(tavik::testing::eventually([&] { return waiting_at_server() == static_cast<int>(i) + 1; }));
        break;
      case Active::TrickledUpload:
        asio::write(s, asio::buffer("POST /upload HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 100000\r\n\r\nx"));
        ASSERT_TRUE(read_by_proxy(s));
        break;
    }
  }
  // Still active as the newcomer comes.
  for (auto& ws : held) {
    boost::system::error_code ignored;
    if (kind == Active::WebSocketInUse) ws->write(asio::buffer(std::string("ping")), ignored);
    if (kind == Active::TrickledUpload) asio::write(ws->next_layer(), asio::buffer(std::string("x")), ignored);
  }
  EXPECT_TRUE(served()) << "a new connection is served while every slot is in use";
  EXPECT_TRUE(served()) << "and the next one too";
}

// Every slot held by active WebSockets and event streams, a page load's
// burst of fresh requests on connections of their own, opened together:
// every one is served, none closed for the room the next one needed.
TEST_F(ProxyShare, ABurstOfFreshRequestsIsServedWhileActiveConnectionsHoldEverySlot) {
  start({.connections = kSlots});
  using Ws = beast::websocket::stream<tcp::socket>;
  std::vector<std::unique_ptr<Ws>> sockets;
  std::vector<tcp::socket> streams;
  for (std::size_t i = 0; i < kSlots / 2; ++i) {
    sockets.push_back(std::make_unique<Ws>(connect()));
    sockets.back()->handshake(host, "/ws");
    streams.push_back(connect());
    send_get(streams.back(), "/endless");
    std::string got;
    while (got.find("tick") == std::string::npos) {
      ASSERT_TRUE(readable(streams.back())) << "the stream did not start";
      char bytes[256];
      got.append(bytes, streams.back().read_some(asio::buffer(bytes)));
    }
  }
  for (auto& ws : sockets) {
    ws->write(asio::buffer(std::string("ping")));
    beast::flat_buffer echo;
    ws->read(echo);
  }
  constexpr int kBurst = 6;
  std::vector<tcp::socket> page;
  for (int i = 0; i < kBurst; ++i) page.push_back(connect());
  for (int i = 0; i < kBurst; ++i) send_get(page[i], "/part" + std::to_string(i));
  for (int i = 0; i < kBurst; ++i) {
    boost::system::error_code ec;
    EXPECT_TRUE(answer(page[i], ec).starts_with("hello /part" + std::to_string(i))) << i << ": " << ec.message();
  }
}

std::string active_name(const ::testing::TestParamInfo<Active>& info) {
  constexpr const char* kNames[] = {"WebSocketInUse", "EndlessAnswer", "Unanswered", "TrickledUpload"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProxyShareActive,
                         ::testing::Values(Active::WebSocketInUse, Active::EndlessAnswer, Active::Unanswered,
                                           Active::TrickledUpload),
                         active_name);

}  // namespace
}  // namespace tavik::preview
