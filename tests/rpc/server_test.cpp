#include "rpc/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "rpc/ipc_auth.hpp"
#include "rpc_test_support.hpp"

namespace tavik::rpc {
namespace {

using namespace testing;

TEST(RpcServer, HandshakeChecks) {
  ServerFixture f;
  CaptureGuard logs;
  const std::string person = "Bearer " + f.tokens.client;
  const std::string grant_a = "Bearer " + agent_grant(f.tokens.agent, "chat-a");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  const std::string k401 = "missing or wrong IPC token (see {data_dir}/ipc-token)";
  const std::string k403 = "origin not allowed on local IPC";
  const Case cases[] = {
      {{{"Authorization", person}}, 101, ""},
      {{{"Authorization", "bearer  " + f.tokens.client + " "}}, 101, ""},
      {{}, 401, k401},
      {{{"Authorization", "Bearer " + std::string(64, 'd')}}, 401, k401},
      {{{"Authorization", "Basic " + f.tokens.client}}, 401, k401},
      {{{"Authorization", "Bearer\t" + f.tokens.client}}, 401, k401},
      {{{"Authorization", person}, {"Origin", "https://example.com"}}, 403, k403},
      {{{"Origin", "null"}}, 403, k403},
      // An agent's chat must be proven by its grant.
      {{{"Authorization", grant_a}, {"x-tavik-chat", "chat-a"}}, 101, ""},
      {{{"Authorization", grant_a}, {"x-tavik-chat", "chat-b"}}, 401, k401},
      {{{"Authorization", grant_a}}, 401, k401},
      {{{"Authorization", "Bearer " + f.tokens.agent}, {"x-tavik-chat", "chat-a"}}, 401, k401},
      {{{"Authorization", "Bearer " + f.tokens.agent}}, 101, ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = f.rt.run(raw_upgrade(f.port, c.headers));
    EXPECT_EQ(status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(body, c.body);
  }
  auto refusals = logs->with_message("rpc: rejecting IPC handshake without the engine's bearer token");
  ASSERT_FALSE(refusals.empty());
  EXPECT_EQ(refusals[0].field("presented"), "false");
  EXPECT_EQ(refusals[1].field("presented"), "true");
  auto origins =
      logs->with_message("rpc: rejecting handshake carrying an Origin header (cross-origin browser dial)");
  ASSERT_EQ(origins.size(), 2u);
  EXPECT_EQ(origins[0].field("origin"), "https://example.com");
  for (const auto& e : logs->with_message("rpc: rejecting IPC handshake without the engine's bearer token"))
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find(f.tokens.client), std::string::npos);
}

TEST(RpcServer, FramesOfOneMessageAndMalformedLines) {
  ServerFixture f;
  CaptureGuard logs;
  f.rt.run([&]() -> asio::awaitable<void> {
    auto ws = co_await RawWs::open(f.port, f.tokens.client);
    co_await ws->send(
        "\r\n{\"id\":1,\"method\":\"Echo\",\"params\":[1]}\n\nnot json\n  {\"id\":2,\"method\":\"Null\"}  "
        "\r\n");
    EXPECT_EQ(co_await ws->recv(), R"({"id":1,"ok":[1]})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":2,"ok":null})");
    // No method and no cancel: no answer. The next reply is the one for id 4.
    co_await ws->send(R"({"id":3})");
    co_await ws->send(R"({"id":4,"method":"BadParams"})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":4,"err":"bad params: missing field `x`"})");
    co_await ws->send(R"({"id":5,"method":"NoSuch"})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":5,"err":"unknown method: NoSuch"})");
    co_await ws->send(R"({"id":6,"method":"Throw"})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":6,"err":"internal error: boom"})");
  }());
  EXPECT_EQ(logs->with_message("rpc: dropping malformed client frame").size(), 1u);
  auto no_method = logs->with_message("rpc: frame has neither method nor cancel");
  ASSERT_EQ(no_method.size(), 1u);
  EXPECT_EQ(no_method[0].field("id"), "3");
}

// A line that is no valid frame but whose id still reads is answered with
// what was wrong; one without a readable id is dropped, since nobody could
// be told.
TEST(RpcServer, MalformedFramesWithAReadableIdAreAnswered) {
  ServerFixture f;
  CaptureGuard logs;
  struct Case {
    std::string_view line;
    std::optional<std::uint64_t> answered;
  };
  const Case cases[] = {
      {R"({"id":10,"method":"Echo","params":{"x":"\uZZZZ"}})", 10},
      {R"({"params":{"x":"\q \"}"},"id":11,"method":"Echo"})", 11},
      {R"({"id":12,"method":5})", 12},
      {R"({"id":13,"method":"Echo","params":1,"params":2})", 13},
      {R"({"id":14,"method":"Echo"} tail)", 14},
      {R"({"id":15,"method":"Echo","cancel":"yes"})", 15},
      {R"({"id":-1,"method":"Echo","params":"\uZZZZ"})", std::nullopt},
      {R"({"id":1.5,"method":"Echo","params":"\uZZZZ"})", std::nullopt},
      {R"({"id":16,"id":17,"method":"Echo"})", std::nullopt},
      {R"({"method":"Echo","params":"\uZZZZ"})", std::nullopt},
      {R"([{"id":18}])", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  f.rt.run([&]() -> asio::awaitable<void> {
    auto ws = co_await RawWs::open(f.port, f.tokens.client);
    for (const auto& c : cases) {
      co_await ws->send(std::string(c.line));
      // A good request after each line: its reply comes after the refusal,
      // if there is one, so nothing is left waiting.
      co_await ws->send(R"({"id":99,"method":"Null"})");
      std::optional<std::string> first = co_await ws->recv();
      if (c.answered) {
        EXPECT_TRUE(first.has_value()) << c.line;
        if (!first) co_return;
        const std::string prefix = R"({"id":)" + std::to_string(*c.answered) + R"(,"err":"malformed request: )";
        EXPECT_TRUE(first->starts_with(prefix)) << c.line << " -> " << *first;
        first = co_await ws->recv();
      }
      EXPECT_EQ(first, std::optional<std::string>(R"({"id":99,"ok":null})")) << c.line;
    }
  }());
  EXPECT_FALSE(logs->with_message("rpc: dropping malformed client frame").empty());
}

TEST(RpcServer, StreamsAndCancellation) {
  ServerFixture f;
  f.rt.run([&]() -> asio::awaitable<void> {
    auto ws = co_await RawWs::open(f.port, f.tokens.client);
    co_await ws->send(R"({"id":1,"method":"Count","params":{"n":2}})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":1,"item":0})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":1,"item":1})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":1,"done":true})");
    // This method opens its stream with an ok frame.
    co_await ws->send(R"({"id":2,"method":"WatchCheckoutChangeRequest","params":{"n":1}})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":2,"ok":{"stream":true}})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":2,"item":0})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":2,"done":true})");

    co_await ws->send(R"({"id":7,"method":"Forever"})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":7,"item":"first"})");
    co_await ws->send(R"({"id":7,"cancel":true})");
    co_await ws->send(R"({"id":99,"cancel":true})");  // nothing in flight: nothing happens
    co_await ws->send(R"({"id":8,"method":"Echo","params":"after"})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":8,"ok":"after"})");
    for (int i = 0; i < 3000 && f.service->streams_dropped->load() == 0; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(f.service->streams_dropped->load(), 1);
    EXPECT_EQ(co_await ws->recv(300ms), std::nullopt);
  }());
}

// An agent's requests are handled in place on its own connection, the
// person's too: a cancel frame, or the connection's end, still stops each
// one's work, and a cancelled request is not answered.
TEST(RpcServer, CancelsStopTheWorkOfThePersonsAndOfAnAgentsRequests) {
  ServerFixture f;
  const std::pair<std::string, std::string> callers[] = {{"person", f.tokens.client}, {"agent", f.tokens.agent}};
  f.rt.run([&]() -> asio::awaitable<void> {
    int stopped = 0;
    for (const auto& caller : callers) {
      const std::string& who = caller.first;
      const std::string& bearer = caller.second;
      const std::string seen_as = R"({"id":3,"ok":")" + std::string(who == "person" ? "person" : "agent:-") + R"("})";
      const auto stops_reach = [&](int count) -> asio::awaitable<bool> {
        for (int i = 0; i < 3000; ++i) {
          if (f.service->streams_dropped->load() == count && f.service->parked_cancelled.load() == count)
            co_return true;
          co_await sleep_for(10ms);
        }
        co_return false;
      };
      {
        auto ws = co_await RawWs::open(f.port, bearer);
        co_await ws->send(R"({"id":1,"method":"Forever"})");
        EXPECT_EQ(co_await ws->recv(), R"({"id":1,"item":"first"})") << who;
        co_await ws->send(R"({"id":2,"method":"Parked"})");
        co_await ws->send(R"({"id":1,"cancel":true})" "\n" R"({"id":2,"cancel":true})");
        ++stopped;
        EXPECT_TRUE(co_await stops_reach(stopped)) << who;
        co_await ws->send(R"({"id":3,"method":"EngineInfo"})");
        EXPECT_EQ(co_await ws->recv(), seen_as) << who;

        // Left running when the connection ends.
        co_await ws->send(R"({"id":4,"method":"Forever"})");
        EXPECT_EQ(co_await ws->recv(), R"({"id":4,"item":"first"})") << who;
        co_await ws->send(R"({"id":5,"method":"Parked"})");
        co_await ws->send(R"({"id":6,"method":"EngineInfo"})");
        EXPECT_TRUE(co_await ws->recv()) << who;  // the request before it has started
      }
      ++stopped;
      EXPECT_TRUE(co_await stops_reach(stopped)) << who;
    }
  }());
}

TEST(RpcServer, ClosingTheSocketAbortsRunningRequests) {
  ServerFixture f;
  f.rt.run([&]() -> asio::awaitable<void> {
    {
      auto ws = co_await RawWs::open(f.port, f.tokens.client);
      co_await ws->send(R"({"id":1,"method":"Forever"})");
      co_await ws->send(R"({"id":2,"method":"Slow","params":{"ms":400}})");
      EXPECT_EQ(co_await ws->recv(), R"({"id":1,"item":"first"})");
    }
    for (int i = 0; i < 3000 && f.service->streams_dropped->load() == 0; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(f.service->streams_dropped->load(), 1);
    co_await sleep_for(600ms);
    EXPECT_EQ(f.service->slow_finished.load(), 0);
  }());
}

TEST(RpcServer, StoppingTheListenerClosesOpenConnections) {
  Runtime rt;
  auto service = std::make_shared<TestService>();
  const IpcTokens tokens = test_tokens();
  asio::cancellation_signal stop;
  const std::uint16_t port =
      serve(rt.executor(), service, asio::bind_cancellation_slot(stop.slot(), asio::detached));
  rt.run([&]() -> asio::awaitable<void> {
    auto ws = co_await RawWs::open(port, tokens.client);
    co_await ws->send(R"({"id":1,"method":"Forever"})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":1,"item":"first"})");
    stop.emit(asio::cancellation_type::terminal);
    // The peer stays, but the engine is going: the connection ends, and with
    // it the stream it was following and every later request.
    // Bounded only for a fault: a loaded machine may take seconds.
    for (int i = 0; i < 3000 && service->streams_dropped->load() == 0; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(service->streams_dropped->load(), 1);
    try {
      co_await ws->send(R"({"id":2,"method":"Echo","params":"late"})");
      EXPECT_EQ(co_await ws->recv(300ms), std::nullopt);
    } catch (const boost::system::system_error&) {
    }
  }());
}

TEST(RpcServer, ConnectionsOfAListenerRunOnAStrandAreServedSideBySide) {
  Runtime rt;
  auto service = std::make_shared<TestService>();
  const IpcTokens tokens = test_tokens();
  const std::uint16_t port = serve(asio::make_strand(rt.executor()), service, asio::detached);
  rt.run(
      [&]() -> asio::awaitable<void> {
        auto busy = co_await RawWs::open(port, tokens.client);
        auto other = co_await RawWs::open(port, tokens.client);
        co_await busy->send(R"({"id":1,"method":"WaitForRelease"})");
        for (int i = 0; i < 200 && service->handled.load() == 0; ++i) co_await sleep_for(10ms);
        co_await other->send(R"({"id":1,"method":"Release"})");
        EXPECT_EQ(co_await other->recv(8s), R"({"id":1,"ok":null})");
        EXPECT_EQ(co_await busy->recv(8s), R"({"id":1,"ok":"released"})");
      }(),
      20s);
}

TEST(RpcServer, TerminalLanesKeepArrivalOrder) {
  ServerFixture f;
  f.rt.run([&]() -> asio::awaitable<void> {
    auto ws = co_await RawWs::open(f.port, f.tokens.client);
    co_await ws->send(
        R"({"id":1,"method":"WriteTerminal","params":{"terminalId":"t1","seq":1,"delayMs":200}})"
        "\n"
        R"({"id":2,"method":"WriteTerminal","params":{"terminalId":"t1","seq":2}})"
        "\n"
        R"({"id":3,"method":"WriteTerminal","params":{"terminalId":"t2","seq":3}})");
    co_await ws->send(R"({"id":1,"cancel":true})");  // lane requests cannot be cancelled
    std::vector<std::string> replies;
    for (int i = 0; i < 3; ++i)
      if (auto m = co_await ws->recv()) replies.push_back(*m);
    EXPECT_EQ(replies, (std::vector<std::string>{R"({"id":3,"ok":"3"})", R"({"id":1,"ok":"1"})",
                                                 R"({"id":2,"ok":"2"})"}));
  }());
  auto events = f.service->terminal_events();
  auto at = [&](std::string_view e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("end:1"), at("start:2"));
  EXPECT_LT(at("end:3"), at("end:1"));
}

TEST(RpcServer, LargeRepliesInOneMessage) {
  ServerFixture f;
  // Reply texts of exactly 1 MiB, one byte more (fragmented), and several MiB.
  const std::size_t overhead = std::string(R"({"id":1,"ok":""})").size();
  for (std::size_t total : {std::size_t{1'048'576}, std::size_t{1'048'577}, std::size_t{3'500'000}}) {
    f.rt.run([&]() -> asio::awaitable<void> {
      auto ws = co_await RawWs::open(f.port, f.tokens.client);
      co_await ws->send(R"({"id":1,"method":"Big","params":{"n":)" + std::to_string(total - overhead) + "}}");
      auto reply = co_await ws->recv();
      EXPECT_TRUE(reply && reply->size() == total);
    }());
  }
}

// --- bounds on what a peer can make the server hold ---------------------------

// The events logged with `message` once there are at least `count`, waiting
// at most two seconds for them.
asio::awaitable<std::vector<LogCapture::Event>> logged(LogCapture& logs, std::string_view message,
                                                       std::size_t count = 1) {
  for (int i = 0; i < 200 && logs.with_message(message).size() < count; ++i) co_await sleep_for(10ms);
  co_return logs.with_message(message);
}

TEST(RpcServer, AConnectionRunsAtMostItsBoundOfRequestsAtOnce) {
  ServeLimits limits;
  limits.in_flight = 8;
  ServerFixture f(limits);
  f.rt.run([&]() -> asio::awaitable<void> {
    auto busy = co_await RawWs::open(f.port, f.tokens.client);
    auto other = co_await RawWs::open(f.port, f.tokens.client);
    // Plain requests and requests of many lanes alike count against the bound.
    co_await busy->send(frames(300, [](int i) {
      if (i % 2 == 0) return R"({"id":)" + std::to_string(i) + R"(,"method":"Hold","params":{"ms":3}})";
      return R"({"id":)" + std::to_string(i) + R"(,"method":"WriteTerminal","params":{"terminalId":"t)" +
             std::to_string(i) + R"(","seq":)" + std::to_string(i) + R"(,"delayMs":3}})";
    }));
    co_await other->send(R"({"id":1,"method":"Echo","params":"meanwhile"})");
    EXPECT_EQ(co_await other->recv(), R"({"id":1,"ok":"meanwhile"})");
    int answered = 0;
    while (answered < 300) {
      if (!co_await busy->recv()) break;
      ++answered;
    }
    EXPECT_EQ(answered, 300);
  }());
  EXPECT_LE(f.service->most_at_once.load(), 8 + 1);  // the other connection's Echo
  EXPECT_GE(f.service->most_at_once.load(), 2);      // they did run side by side
}

TEST(RpcServer, APeerThatDoesNotReadIsNoLongerReadAndThenDropped) {
  // Replies of 2 MiB go through the reply queue. Those under 1 MiB go
  // straight to the socket while it is idle, and through the queue behind a
  // write in progress.
  const std::pair<int, std::size_t> cases[] = {{2097152, 4}, {524288, 1}};
  for (const auto& [reply_bytes, in_flight] : cases) {
    ServeLimits limits;
    limits.in_flight = in_flight;
    limits.reply_bytes = 1 << 20;
    limits.unread = 500ms;
    ServerFixture f(limits);
    CaptureGuard logs;
    // Far more replies asked for than the socket buffers and the bounds hold.
    const int asked = (128 << 20) / reply_bytes;
    f.rt.run(
        [&]() -> asio::awaitable<void> {
          auto ws = co_await RawWs::open(f.port, f.tokens.client);
          co_await ws->send(frames(asked, [&](int i) {
            return R"({"id":)" + std::to_string(i) + R"(,"method":"Big","params":{"n":)" +
                   std::to_string(reply_bytes) + "}}";
          }));
          auto lost = co_await logged(*logs, "rpc: lost a viewport connection");
          for (int i = 0; i < 5 && lost.empty(); ++i)
            lost = co_await logged(*logs, "rpc: lost a viewport connection");
          EXPECT_EQ(lost.size(), 1u) << reply_bytes;
          if (!lost.empty()) {
            EXPECT_EQ(lost[0].field("reason"), "the peer read nothing for 500 ms") << reply_bytes;
          }
        }(),
        20s);
    EXPECT_LT(f.service->handled.load(), asked / 2) << reply_bytes;
  }
}

// A peer that reads nothing while the value a stream follows keeps
// changing: a stream of the latest value has the server hold one item, since
// the next one brings all the peer would have read; any other stream's items
// fill the connection's queue up to its bound, each kept to be sent.
TEST(RpcServer, AStreamOfTheLatestValueHoldsOneItemForAPeerThatDoesNotRead) {
  constexpr std::size_t kItem = 1u << 20;
  for (const bool latest : {true, false}) {
    ServeLimits limits;
    limits.reply_bytes = 64 * kItem;
    limits.unread = 1s;
    ServerFixture f(limits);
    f.service->followed->racing = true;
    CaptureGuard logs;
    f.rt.run(
        [&]() -> asio::awaitable<void> {
          auto peer = co_await RawPeer::open(f.port, f.tokens.client);
          co_await peer->send(R"({"id":1,"method":"Follow","params":{"bytes":)" + std::to_string(kItem) +
                              R"(,"latest":)" + (latest ? "true" : "false") + "}}");
          EXPECT_TRUE(co_await until([&] { return !logs->with_message("rpc: lost a viewport connection").empty(); }));
        }(),
        30s);
    // What the socket's buffers took, one item being written and one left
    // waiting to follow it; or the queue's 64 items besides.
    if (latest)
      EXPECT_LT(f.service->followed->items.load(), 16);
    else
      EXPECT_GE(f.service->followed->items.load(), 64);
  }
}

// A reader slower than the changes: what it reads of a stream of the latest
// value are newer values each time, and it ends on the value the source
// comes to rest at.
TEST(RpcServer, AReaderOfTheLatestValueEndsOnTheValueAtRest) {
  ServerFixture f;
  async::WatchSender<int>& source = f.service->followed->source;
  f.rt.run(
      [&]() -> asio::awaitable<void> {
        auto peer = co_await RawPeer::open(f.port, f.tokens.client);
        co_await peer->send(R"({"id":1,"method":"Follow","params":{"bytes":65536,"latest":true}})");
        int last = -1;
        const auto read_newer = [&]() -> asio::awaitable<bool> {
          std::optional<std::string> message = co_await peer->message();
          if (!message) co_return false;
          json::Value frame = value(*message);
          const json::Node* item = frame->find("item");
          if (!item) co_return false;
          const int v = static_cast<int>(item->find("v")->as_unsigned());
          EXPECT_GT(v, last) << "each item newer than the one before";
          last = v;
          co_return true;
        };
        int sent = 0;
        for (int round = 0; round < 40; ++round) {
          for (int i = 0; i < 25; ++i) source.send(++sent);
          if (!co_await read_newer()) break;
        }
        // Not `last < sent && co_await …`: g++ 12 awaits the right side
        // even when the left is false.
        while (last < sent)
          if (!co_await read_newer()) break;
        EXPECT_EQ(last, sent) << "the value at rest was sent";
      }(),
      30s);
}

TEST(RpcServer, LinesAreTakenAsTheyArriveAndOnlyUnfinishedOnesCountAgainstTheBudget) {
  ServeLimits limits;
  limits.assembly_bytes = 1 << 20;
  ServerFixture f(limits);
  CaptureGuard logs;
  f.rt.run([&]() -> asio::awaitable<void> {
    // 3 MiB in lines of 1 KiB: never more than a piece of it held at once.
    auto lines = co_await RawWs::open(f.port, f.tokens.client);
    const std::string padding(1000, 'p');
    co_await lines->send(frames(3 * 1024, [&](int i) {
      return R"({"id":)" + std::to_string(i) + R"(,"method":"Null","params":")" + padding + R"("})";
    }));
    int answered = 0;
    while (answered < 3 * 1024) {
      if (!co_await lines->recv()) break;
      ++answered;
    }
    EXPECT_EQ(answered, 3 * 1024);

    // One line of 3 MiB cannot fit: its connection goes, the others stay.
    auto whole = co_await RawWs::open(f.port, f.tokens.client);
    try {
      co_await whole->send(R"({"id":1,"method":"Echo","params":")" + std::string(3 << 20, 'x') + R"("})");
    } catch (const boost::system::system_error&) {
      // Dropped before the whole of it was sent.
    }
    auto lost = co_await logged(*logs, "rpc: lost a viewport connection");
    EXPECT_EQ(lost.size(), 1u);
    if (!lost.empty()) {
      EXPECT_EQ(lost[0].field("reason"),
                "incoming messages passed the bytes all connections may hold while they arrive");
    }
    co_await lines->send(R"({"id":1,"method":"Echo","params":"still here"})");
    EXPECT_EQ(co_await lines->recv(), R"({"id":1,"ok":"still here"})");
  }());
}

// A TCP connection that never sends its upgrade request; tells whether the
// server closed it within `limit`.
class SilentPeer {
 public:
  static asio::awaitable<std::unique_ptr<SilentPeer>> open(std::uint16_t port) {
    auto peer = std::make_unique<SilentPeer>(co_await asio::this_coro::executor);
    co_await peer->socket_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                         asio::use_awaitable);
    co_return peer;
  }
  explicit SilentPeer(asio::any_io_executor ex) : socket_(ex) {}

  asio::awaitable<bool> closed_within(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    char byte = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    boost::system::error_code ec;
    auto r = co_await (
        socket_.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec)) ||
        timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }

 private:
  tcp::socket socket_;
};

TEST(RpcServer, SilentConnectionsMakeRoomForNewOnesAndRunOutOfTime) {
  ServeLimits limits;
  limits.pending_handshakes = 4;
  limits.handshake = 1500ms;
  ServerFixture f(limits);
  f.rt.run(
      [&]() -> asio::awaitable<void> {
        std::vector<std::unique_ptr<SilentPeer>> silent;
        for (int i = 0; i < 10; ++i) silent.push_back(co_await SilentPeer::open(f.port));
        // The person gets in though the places are all taken.
        auto ws = co_await RawWs::open(f.port, f.tokens.client);
        co_await ws->send(R"({"id":1,"method":"Who"})");
        EXPECT_EQ(co_await ws->recv(), R"({"id":1,"ok":"person"})");
        // The oldest made room at once, for the next silent ones and the person.
        for (int i = 0; i < 7; ++i) EXPECT_TRUE(co_await silent[i]->closed_within(500ms)) << i;
        for (int i = 7; i < 10; ++i) EXPECT_FALSE(co_await silent[i]->closed_within(10ms)) << i;
        // The rest run out of time.
        for (int i = 7; i < 10; ++i) EXPECT_TRUE(co_await silent[i]->closed_within(3s)) << i;
        // The upgraded connection stays.
        co_await ws->send(R"({"id":2,"method":"Who"})");
        EXPECT_EQ(co_await ws->recv(), R"({"id":2,"ok":"person"})");
      }(),
      15s);
}

TEST(RpcServer, FailedAcceptsPauseAndAreLoggedOncePerBurst) {
  ServerFixture f;
  CaptureGuard logs;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  f.rt.run([&]() -> asio::awaitable<void> {
    tcp::socket waiting(co_await asio::this_coro::executor);
    waiting.open(tcp::v4());
    // No descriptor left for the server to accept the connection with.
    const int next = ::open("/dev/null", O_RDONLY);
    ::close(next);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(next);
    ::setrlimit(RLIMIT_NOFILE, &low);
    co_await waiting.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), f.port),
                                   asio::use_awaitable);
    // The first failure is logged as it happens; the limit comes back once
    // the server has met it.
    for (int i = 0; i < 3000 && logs->with_message("rpc: accept failed").empty(); ++i) co_await sleep_for(10ms);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    auto ws = co_await RawWs::open(f.port, f.tokens.client);
    co_await ws->send(R"({"id":1,"method":"Who"})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":1,"ok":"person"})");
  }());
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(logs->with_message("rpc: accept failed").size(), 1u);
  auto again = logs->with_message("rpc: accepting again after failed accepts");
  EXPECT_EQ(again.size(), 1u);
  // Paused 50, 100, 200 ms...: a handful of tries, not a spin.
  if (!again.empty()) {
    EXPECT_GE(std::stoi(again[0].field("failures")), 1);
    EXPECT_LE(std::stoi(again[0].field("failures")), 6);
  }
}

TEST(RpcServer, RepeatedWarningsOfAConnectionAreCounted) {
  ServerFixture f;
  CaptureGuard logs;
  f.rt.run([&]() -> asio::awaitable<void> {
    {
      auto ws = co_await RawWs::open(f.port, f.tokens.client);
      co_await ws->send(frames(30, [](int i) { return "not json " + std::to_string(i); }) +
                        R"({"id":1,"method":"Null"})");
      EXPECT_EQ(co_await ws->recv(), R"({"id":1,"ok":null})");
    }
    auto counted = co_await logged(*logs, "rpc: left out repeated warnings");
    EXPECT_EQ(counted.size(), 1u);
    if (!counted.empty()) {
      EXPECT_EQ(counted[0].field("of"), "rpc: dropping malformed client frame");
      EXPECT_EQ(counted[0].field("count"), "25");
    }
  }());
  EXPECT_EQ(logs->with_message("rpc: dropping malformed client frame").size(), 5u);
}

TEST(AgentGuard, ChatHeader) {
  EXPECT_EQ(chat_from_header(std::nullopt), std::nullopt);
  EXPECT_EQ(chat_from_header(""), std::optional<std::string>(""));
  EXPECT_EQ(chat_from_header("a\tb c"), std::optional<std::string>("a\tb c"));
  EXPECT_EQ(chat_from_header("caf\xC3\xA9"), std::nullopt);
  EXPECT_EQ(chat_from_header(std::string(200, 'x')), std::optional<std::string>(std::string(128, 'x')));
}

}  // namespace
}  // namespace tavik::rpc

namespace tavik::rpc {
namespace {

using namespace testing;

// The frames of one server message as they travel on the wire: payload
// sizes, opcodes and final flags.
struct WireFrame {
  unsigned opcode;
  bool fin;
  std::size_t size;
};

asio::awaitable<std::vector<WireFrame>> raw_frames_of_reply(std::uint16_t port, std::string bearer,
                                                            std::string request) {
  auto peer = co_await RawPeer::open(port, std::move(bearer));
  co_await peer->send(request);
  std::vector<WireFrame> frames;
  while (auto frame = co_await peer->frame()) {
    frames.push_back({frame->opcode, frame->fin, frame->payload.size()});
    if (frame->fin) break;
  }
  co_return frames;
}

TEST(RpcServer, LongTextsGoOutInOneMiBFragments) {
  ServerFixture f;
  const std::size_t overhead = std::string(R"({"id":1,"ok":""})").size();
  auto request = [&](std::size_t total) {
    return R"({"id":1,"method":"Big","params":{"n":)" + std::to_string(total - overhead) + "}}";
  };
  auto whole = f.rt.run(raw_frames_of_reply(f.port, f.tokens.client, request(1'048'576)));
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].opcode, 1u);
  EXPECT_EQ(whole[0].size, 1'048'576u);

  auto split = f.rt.run(raw_frames_of_reply(f.port, f.tokens.client, request(1'048'577)));
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].opcode, 1u);
  EXPECT_FALSE(split[0].fin);
  EXPECT_EQ(split[0].size, 1'048'576u);
  EXPECT_EQ(split[1].opcode, 0u);
  EXPECT_TRUE(split[1].fin);
  EXPECT_EQ(split[1].size, 1u);
}

}  // namespace
}  // namespace tavik::rpc
