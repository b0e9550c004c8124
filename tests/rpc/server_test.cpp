#include "rpc/server.hpp"

#include <gtest/gtest.h>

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
    for (int i = 0; i < 100 && f.service->streams_dropped->load() == 0; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(f.service->streams_dropped->load(), 1);
    EXPECT_EQ(co_await ws->recv(300ms), std::nullopt);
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
    for (int i = 0; i < 100 && f.service->streams_dropped->load() == 0; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(f.service->streams_dropped->load(), 1);
    co_await sleep_for(600ms);
    EXPECT_EQ(f.service->slow_finished.load(), 0);
  }());
}

TEST(RpcServer, StoppingTheListenerClosesOpenConnections) {
  Runtime rt;
  auto service = std::make_shared<TestService>();
  IpcTokens tokens{std::string(64, 'c'), std::string(64, 'a')};
  auto listener = Listener::bind_loopback(rt.executor(), 0);
  ASSERT_TRUE(listener) << listener.error().display();
  const std::uint16_t port = listener->port();
  asio::cancellation_signal stop;
  asio::co_spawn(rt.executor(), serve_ws_listener_scoped(std::move(*listener), service, test_policy(), tokens),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  rt.run([&]() -> asio::awaitable<void> {
    auto ws = co_await RawWs::open(port, tokens.client);
    co_await ws->send(R"({"id":1,"method":"Forever"})");
    EXPECT_EQ(co_await ws->recv(), R"({"id":1,"item":"first"})");
    stop.emit(asio::cancellation_type::terminal);
    // The peer stays, but the engine is going: the connection ends, and with
    // it the stream it was following and every later request.
    for (int i = 0; i < 300 && service->streams_dropped->load() == 0; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(service->streams_dropped->load(), 1);
    try {
      co_await ws->send(R"({"id":2,"method":"Echo","params":"late"})");
      EXPECT_EQ(co_await ws->recv(300ms), std::nullopt);
    } catch (const boost::system::system_error&) {
    }
  }());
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
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
      bearer + "\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(upgrade), asio::use_awaitable);
  std::string head;
  co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
  std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  // One masked text frame (mask of zeros keeps the payload as it is).
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  if (request.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | request.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(request.size() >> 8));
    frame.push_back(static_cast<char>(request.size() & 0xff));
  }
  frame.append(4, '\0');
  frame += request;
  co_await asio::async_write(s, asio::buffer(frame), asio::use_awaitable);

  std::vector<WireFrame> frames;
  std::string buf = rest;
  auto need = [&](std::size_t n) -> asio::awaitable<void> {
    while (buf.size() < n) {
      char tmp[65536];
      std::size_t got = co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
      buf.append(tmp, got);
    }
  };
  for (;;) {
    co_await need(2);
    auto b0 = static_cast<unsigned char>(buf[0]);
    auto b1 = static_cast<unsigned char>(buf[1]);
    std::size_t len = b1 & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
      co_await need(4);
      len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
      at = 4;
    } else if (len == 127) {
      co_await need(10);
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
      at = 10;
    }
    co_await need(at + len);
    frames.push_back({b0 & 0x0fu, (b0 & 0x80) != 0, len});
    buf.erase(0, at + len);
    if (frames.back().fin) break;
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
