#include "rpc/client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "async/run_on.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/queue.hpp"
#include "rpc_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tavik::rpc {
namespace {

using namespace testing;

RpcClient must(RpcResult<RpcClient> r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

asio::awaitable<std::string> echo_number(RpcClient& client, int i) {
  auto r = co_await client.call("Echo", value(std::to_string(i)));
  co_return r ? text(*r) : r.error().display();
}

// Long items over the socket, one after another, each read whole (its
// message grows the reader's buffer many times over), and the client tells
// when each had arrived.
TEST(RpcClient, ReadsLongItemsWholeAndTellsWhenTheyArrived) {
  ServerFixture f;
  tavik::testing::TempDir dir;
  ASSERT_TRUE(write_token(dir / "ipc-token", f.tokens.client));
  EnvGuard file("TAVIK_IPC_TOKEN_FILE", nullptr);
  EnvGuard var("TAVIK_IPC_TOKEN", nullptr);
  EnvGuard chat("TAVIK_CHAT_ID", nullptr);
  f.rt.run([&]() -> asio::awaitable<void> {
    RpcClient client = must(co_await connect_engine(f.port, dir.path()));
    EXPECT_FALSE(client.last_message_at());
    auto sub = co_await client.subscribe("Pages", value(R"({"items":3,"pages":9})"));
    EXPECT_TRUE(sub);
    if (!sub) co_return;
    const std::string want = LetterPages::text(9);
    std::optional<std::chrono::steady_clock::time_point> before;
    int items = 0;
    while (auto item = co_await sub->next()) {
      ++items;
      EXPECT_TRUE((*item)->is_string());
      EXPECT_TRUE(text(*item) == want) << "item " << items << " of " << text(*item).size() << " bytes";
      const auto arrived = client.last_message_at();
      EXPECT_TRUE(arrived && *arrived <= std::chrono::steady_clock::now());
      if (arrived && before) {
        EXPECT_GE(*arrived, *before);
      }
      before = arrived;
    }
    EXPECT_EQ(items, 3);
  }());
}

TEST(RpcClient, CallsAndStreamsAsThePerson) {
  ServerFixture f;
  tavik::testing::TempDir dir;
  ASSERT_TRUE(write_token(dir / "ipc-token", f.tokens.client));
  EnvGuard file("TAVIK_IPC_TOKEN_FILE", nullptr);
  EnvGuard var("TAVIK_IPC_TOKEN", nullptr);
  EnvGuard chat("TAVIK_CHAT_ID", nullptr);
  f.rt.run([&]() -> asio::awaitable<void> {
    RpcClient client = must(co_await connect_engine(f.port, dir.path()));
    auto echo = co_await client.call("Echo", value(R"({"a":[1,2]})"));
    EXPECT_TRUE(echo && text(*echo) == R"({"a":[1,2]})");
    auto null = co_await client.call("Null", json::Value());
    EXPECT_TRUE(null && (*null)->is_null());
    EXPECT_EQ((co_await client.call("BadParams", json::Value())).error(),
              RpcError::failed("bad params: missing field `x`"));
    EXPECT_EQ((co_await client.call("NoSuch", json::Value())).error(), RpcError::unknown_method("NoSuch"));
    EXPECT_EQ(text(*co_await client.call("Who", json::Value())), R"("person")");
    EXPECT_EQ(text(*co_await client.call("WhoLater", json::Value())), R"("person")");

    auto sub = co_await client.subscribe("Count", value(R"({"n":3})"));
    EXPECT_TRUE(sub);
    std::vector<std::string> items;
    while (auto item = co_await sub->next()) items.push_back(text(*item));
    EXPECT_EQ(items, (std::vector<std::string>{"0", "1", "2"}));
    // The opening ok frame of this method is ignored by the subscription.
    auto cr = co_await client.subscribe("WatchCheckoutChangeRequest", value(R"({"n":1})"));
    auto first = co_await cr->next();
    EXPECT_TRUE(first && text(*first) == "0");
    EXPECT_FALSE(co_await cr->next());

    // Many concurrent calls on one connection each get their own reply.
    std::vector<std::future<std::string>> replies;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 50; ++i)
      replies.push_back(asio::co_spawn(ex, echo_number(client, i), asio::use_future));
    for (int i = 0; i < 50; ++i) {
      while (replies[i].wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
      EXPECT_EQ(replies[i].get(), std::to_string(i));
    }
  }());
}

TEST(RpcClient, DroppingASubscriptionCancelsItsStream) {
  ServerFixture f;
  f.rt.run([&]() -> asio::awaitable<void> {
    auto dialled = co_await dial(f.url(), f.tokens.client);
    RpcClient client = std::move(*dialled);
    {
      auto sub = co_await client.subscribe("Forever", json::Value());
      auto first = co_await sub->next();
      EXPECT_TRUE(first && text(*first) == R"("first")");
    }
    for (int i = 0; i < 200 && f.service->streams_dropped->load() == 0; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(f.service->streams_dropped->load(), 1);
    // The connection carries on.
    EXPECT_TRUE(co_await client.call("Null", json::Value()));
  }());
}

// A wait for the next item within a limit: the item that came is the
// result, none once the limit passed first; a stream stopped at its limit
// is still cancelled with the engine once the subscription goes.
TEST(RpcClient, AnItemAwaitedWithinALimitIsTheOneThatCameOrNoneAndTheStreamIsStillCancelled) {
  ServerFixture f;
  f.rt.run([&]() -> asio::awaitable<void> {
    auto dialled = co_await dial(f.url(), f.tokens.client);
    RpcClient client = std::move(*dialled);
    {
      auto sub = co_await client.subscribe("Forever", json::Value());
      auto first = co_await sub->next_within(60s);
      EXPECT_TRUE(first && *first && text(**first) == R"("first")");
    }
    {
      // Its next item comes only after a minute.
      auto sub = co_await client.subscribe("Forever", json::Value());
      EXPECT_TRUE(co_await sub->next());
      EXPECT_EQ(co_await sub->next_within(50ms), std::nullopt);
      EXPECT_EQ(co_await sub->next(), std::nullopt);  // stopped: no further item
    }
    for (int i = 0; i < 3000 && f.service->streams_dropped->load() < 2; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(f.service->streams_dropped->load(), 2);
    EXPECT_TRUE(co_await client.call("Null", json::Value()));
  }());
}

// The socket routes the server's frames itself; a subscriber that stopped
// reading holds that routing up. Dropping the client must still stop it at
// once: the subscription then yields only what was already queued, and ends.
TEST(RpcClient, DroppingTheClientEndsAStalledSubscription) {
  ServerFixture f;
  f.rt.run([&]() -> asio::awaitable<void> {
    auto dialled = co_await dial(f.url(), f.tokens.client);
    std::optional<RpcClient> client(std::move(*dialled));
    auto sub = co_await client->subscribe("Count", value(R"({"n":5000})"));
    // Replies to calls queue behind the stalled stream, so a call answered
    // only proves the request left; give the stream time to fill the queue.
    co_await sleep_for(300ms);
    client.reset();
    std::size_t received = 0;
    while (co_await sub->next()) ++received;
    EXPECT_LE(received, detail::kQueueCapacity);
  }());
}

TEST(RpcClient, AgentsActForTheChatTheirGrantProves) {
  ServerFixture f;
  tavik::testing::TempDir dir;
  ASSERT_TRUE(write_token(dir / "ipc-token-agent", agent_grant(f.tokens.agent, "chat-a")));
  EnvGuard file("TAVIK_IPC_TOKEN_FILE", nullptr);
  EnvGuard chat("TAVIK_CHAT_ID", "chat-a");
  CaptureGuard logs;
  f.rt.run([&]() -> asio::awaitable<void> {
    RpcClient agent = must(co_await connect_engine_as_agent(f.port, dir.path()));
    EXPECT_EQ(text(*co_await agent.call("EngineInfo", json::Value())), R"("agent:chat-a")");
    // The identity travels into tasks the handler starts and into its stream.
    EXPECT_EQ(text(*co_await agent.call("LocalDevice", json::Value())), R"("agent:chat-a")");
    auto sub = co_await agent.subscribe("WatchSessions", json::Value());
    auto a = co_await sub->next();
    EXPECT_TRUE(a && text(*a) == R"("agent:chat-a")");

    const int handled = f.service->handled.load();
    EXPECT_EQ((co_await agent.call("AccessToken", value("{}"))).error(),
              RpcError::failed("AccessToken isn't open to agents: only the person can do that, in Tavik"));
    EXPECT_EQ((co_await agent.call("mutate", value("{}"))).error(),
              RpcError::failed("mutate isn't open to agents: only the person can do that, in Tavik"));
    EXPECT_EQ(f.service->handled.load(), handled);
    // A method open to agents reaches the service as the agent, whatever
    // chat it names: which chats it may name is the service's to screen.
    const std::vector<std::string> named = {R"({"chatId":"chat-a"})", R"({"chatId":"chat-b"})", "{}"};
    for (const std::string& params : named) {
      auto reply = co_await agent.call("PublishImage", value(params));
      EXPECT_TRUE(reply && text(*reply) == R"("PublishImage by agent:chat-a")") << params;
    }
  }());
  auto scope = logs->with_message("rpc: refused an agent's call outside its scope");
  ASSERT_EQ(scope.size(), 2u);
  EXPECT_EQ(scope[0].field("method"), "AccessToken");
  EXPECT_EQ(scope[0].field("chat"), "chat-a");
}

TEST(RpcClient, AgentConnectionsWithoutAProvenChat) {
  ServerFixture f;
  EnvGuard file("TAVIK_IPC_TOKEN_FILE", nullptr);
  f.rt.run([&]() -> asio::awaitable<void> {
    {
      // The agents' secret alone: an agent without a chat.
      EnvGuard chat("TAVIK_CHAT_ID", nullptr);
      auto r = co_await dial(f.url(), f.tokens.agent);
      EXPECT_EQ(text(*co_await r->call("EngineInfo", json::Value())), R"("agent:-")");
      EXPECT_TRUE(co_await r->call("PublishImage", value("{}")));
    }
    {
      // Claiming a chat without its grant is refused.
      EnvGuard chat("TAVIK_CHAT_ID", "chat-a");
      auto r = co_await dial(f.url(), f.tokens.agent);
      EXPECT_TRUE(!r && r.error().unauthorized());
      auto other = co_await dial(f.url(), agent_grant(f.tokens.agent, "chat-b"));
      EXPECT_TRUE(!other && other.error().unauthorized());
    }
    {
      // A chat id that is no valid header value is left out of the dial.
      EnvGuard chat("TAVIK_CHAT_ID", "chat\nx");
      auto r = co_await dial(f.url(), f.tokens.agent);
      EXPECT_EQ(text(*co_await r->call("EngineInfo", json::Value())), R"("agent:-")");
    }
    {
      // The person's token wins whatever chat is named.
      EnvGuard chat("TAVIK_CHAT_ID", "chat-a");
      auto r = co_await dial(f.url(), f.tokens.client);
      EXPECT_EQ(text(*co_await r->call("Who", json::Value())), R"("person")");
    }
  }());
}

TEST(RpcClient, InMemoryClientOfAnAgentChat) {
  Runtime rt;
  auto service = std::make_shared<TestService>();
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      RpcClient client = memory_client(ex, agent_service(service, test_policy(), "chat-a"));
      EXPECT_EQ(text(*co_await client.call("EngineInfo", json::Value())), R"("agent:chat-a")");
      EXPECT_EQ((co_await client.call("Mutate2", json::Value())).error(),
                RpcError::failed("Mutate2 isn't open to agents: only the person can do that, in Tavik"));
      auto publishing = co_await client.call("PublishImage", value(R"({"chatId":"chat-b"})"));
      EXPECT_TRUE(publishing && text(*publishing) == R"("PublishImage by agent:chat-a")");
      {
        auto sub = co_await client.subscribe("WatchSessions", json::Value());
        auto item = co_await sub->next();
        EXPECT_TRUE(item && text(*item) == R"("agent:chat-a")");
      }
    }
    RpcClient person = memory_client(ex, service);
    EXPECT_EQ((co_await person.call("NoSuch", json::Value())).error(), RpcError::unknown_method("NoSuch"));
    EXPECT_EQ((co_await person.call("BadParams", json::Value())).error(),
              RpcError::failed("bad params: missing field `x`"));
    {
      auto sub = co_await person.subscribe("Forever", json::Value());
      EXPECT_TRUE(co_await sub->next());
    }
    for (int i = 0; i < 200 && service->streams_dropped->load() == 0; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(service->streams_dropped->load(), 1);
  }());
}

TEST(RpcClient, DroppingTheInMemoryClientEndsItsServingLoop) {
  Runtime rt;
  auto service = std::make_shared<TestService>();
  rt.run([&]() -> asio::awaitable<void> {
    {
      RpcClient client = memory_client(co_await asio::this_coro::executor, service);
      EXPECT_TRUE(co_await client.call("Null", json::Value()));
      EXPECT_GT(service.use_count(), 1);
    }
    // The serving loop holds the service while it runs.
    for (int i = 0; i < 200 && service.use_count() > 1; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(service.use_count(), 1);
  }());
}

// A handler that, once cancelled, takes a while to wind down before it ends.
class SlowToStop : public RpcService {
 public:
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  Task<HandleResult> handle(std::string, json::Value) override {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    asio::steady_timer forever(ex, std::chrono::hours(1));
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer winding(ex, 100ms);
    co_await winding.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ended->store(true);
    co_return RpcReply::single(json::to_value(std::string("late")));
  }
};

// Inside the process a call whose caller gives up stops the handler, and
// returns only once the handler has ended: what the caller counts against
// the call is not given back while its work goes on.
TEST(RpcClient, AnInMemoryCallGivenUpReturnsOnceItsHandlerHasEnded) {
  Runtime rt;
  auto service = std::make_shared<SlowToStop>();
  rt.run([&]() -> asio::awaitable<void> {
    RpcClient client = memory_client(co_await asio::this_coro::executor, service);
    auto given_up = co_await async::within(client.call("Slow", json::Value()), 20ms);
    EXPECT_FALSE(given_up);
    EXPECT_TRUE(service->ended->load());
  }());
}

// A peer that accepts one WebSocket without checks and then follows a script.
struct ScriptedPeer {
  Runtime& rt;
  tcp::acceptor acceptor;
  std::uint16_t port;
  explicit ScriptedPeer(Runtime& r)
      : rt(r),
        acceptor(r.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        port(acceptor.local_endpoint().port()) {}

  using Script = std::function<asio::awaitable<void>(websocket::stream<beast::tcp_stream>&)>;

  static asio::awaitable<void> accept_one(tcp::acceptor& acceptor, Script script) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    co_await ws.async_accept(asio::use_awaitable);
    co_await script(ws);
  }

  void serve(Script script) {
    asio::co_spawn(rt.executor(), accept_one(acceptor, std::move(script)), asio::detached);
  }
};

asio::awaitable<std::string> read_text(websocket::stream<beast::tcp_stream>& ws) {
  beast::flat_buffer b;
  co_await ws.async_read(b, asio::use_awaitable);
  co_return beast::buffers_to_string(b.data());
}

asio::awaitable<void> write_text(websocket::stream<beast::tcp_stream>& ws, std::string t) {
  co_await ws.async_write(asio::buffer(t), asio::use_awaitable);
}

TEST(RpcClient, RoutingPrecedenceAndConnectionLoss) {
  Runtime rt;
  ScriptedPeer peer(rt);
  CaptureGuard logs;
  peer.serve([](websocket::stream<beast::tcp_stream>& ws) -> asio::awaitable<void> {
    EXPECT_EQ(co_await read_text(ws), R"({"id":1,"method":"A"})");
    co_await write_text(ws, "{\"id\":1,\"ok\":1,\"err\":\"unknown method: A\"}\nbroken");
    EXPECT_EQ(co_await read_text(ws), R"({"id":2,"method":"B","params":[]})");
    // An item for a call is dropped; done ends it as closed.
    co_await write_text(ws, R"({"id":2,"item":5})");
    co_await write_text(ws, R"({"id":2,"done":true})");
    EXPECT_EQ(co_await read_text(ws), R"({"id":3,"method":"S"})");
    co_await write_text(ws, R"({"id":3,"ok":{"stream":true}})"
                            "\n"
                            R"({"id":3,"item":"x"})"
                            "\n"
                            R"({"id":3})");
    EXPECT_EQ(co_await read_text(ws), R"({"id":4,"method":"Pending"})");
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  });
  rt.run([&]() -> asio::awaitable<void> {
    auto client = std::move(*co_await dial(engine_url(peer.port), std::nullopt));
    EXPECT_EQ((co_await client.call("A", json::Value())).error(), RpcError::unknown_method("A"));
    EXPECT_EQ((co_await client.call("B", value("[]"))).error(), RpcError::closed());
    auto sub = std::move(*co_await client.subscribe("S", json::Value()));
    EXPECT_EQ(sub.id(), 3u);
    auto item = co_await sub.next();
    EXPECT_TRUE(item && text(*item) == R"("x")");
    // The server closes normally while a call waits and a stream is open.
    EXPECT_EQ((co_await client.call("Pending", json::Value())).error(), RpcError::closed());
    EXPECT_FALSE(co_await sub.next());
    for (int i = 0; i < 100 && !client.closed(); ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(client.close_reason(), std::nullopt);
    EXPECT_EQ((co_await client.call("After", json::Value())).error(), RpcError::closed());
  }());
  EXPECT_EQ(logs->with_message("rpc: dropping malformed server frame").size(), 1u);
  EXPECT_TRUE(logs->with_message("rpc: lost the connection").empty());
}

TEST(RpcClient, ASocketFailureIsRecordedAsTheCloseReason) {
  Runtime rt;
  ScriptedPeer peer(rt);
  CaptureGuard logs;
  peer.serve([](websocket::stream<beast::tcp_stream>& ws) -> asio::awaitable<void> {
    EXPECT_EQ(co_await read_text(ws), R"({"id":1,"method":"Pending"})");
    EXPECT_EQ(co_await read_text(ws), R"({"id":2,"method":"Waiting"})");
    // Reset the connection instead of closing it.
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
  });
  rt.run([&]() -> asio::awaitable<void> {
    auto client = std::move(*co_await dial(engine_url(peer.port), std::nullopt));
    auto sub = std::move(*co_await client.subscribe("Pending", json::Value()));
    // The call is waiting for its reply when the connection goes.
    EXPECT_EQ((co_await client.call("Waiting", json::Value())).error(), RpcError::closed());
    EXPECT_FALSE(co_await sub.next());
    for (int i = 0; i < 100 && !client.closed(); ++i) co_await sleep_for(10ms);
    auto reason = client.close_reason();
    EXPECT_TRUE(reason && reason->starts_with("reading the socket failed: ")) << reason.value_or("<none>");
  }());
  auto lost = logs->with_message("rpc: lost the connection");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].field("url"), engine_url(peer.port));
}

// A caller that stops waiting frees its wait at once and asks the server to
// stop the call; a reply that comes later all the same is dropped, and the
// connection goes on serving the calls after it.
TEST(RpcClient, ACancelledCallLeavesTheConnectionUsable) {
  Runtime rt;
  ScriptedPeer peer(rt);
  auto slow_seen = std::make_shared<std::atomic<bool>>(false);
  peer.serve([slow_seen](websocket::stream<beast::tcp_stream>& ws) -> asio::awaitable<void> {
    EXPECT_EQ(co_await read_text(ws), R"({"id":1,"method":"Slow"})");
    slow_seen->store(true);
    EXPECT_EQ(co_await read_text(ws), R"({"id":1,"cancel":true})");
    EXPECT_EQ(co_await read_text(ws), R"({"id":2,"method":"Next"})");
    co_await write_text(ws, "{\"id\":1,\"ok\":\"late\"}\n{\"id\":2,\"ok\":\"next\"}");
    // Open until the client goes.
    boost::system::error_code ec;
    beast::flat_buffer b;
    co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
  });
  rt.run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto client = std::move(*co_await dial(engine_url(peer.port), std::nullopt));
    auto until_seen = [slow_seen]() -> asio::awaitable<void> {
      while (!slow_seen->load()) co_await sleep_for(5ms);
    };
    auto first = co_await (client.call("Slow", json::Value()) || until_seen());
    EXPECT_EQ(first.index(), 1u);
    auto next = co_await client.call("Next", json::Value());
    EXPECT_TRUE(next && text(*next) == R"("next")");
  }());
}

TEST(RpcClient, DialFailures) {
  Runtime rt;
  ServerFixture f;
  tavik::testing::TempDir dir;
  EnvGuard chat("TAVIK_CHAT_ID", nullptr);
  const std::string k401 = "transport: the engine on 127.0.0.1:" + std::to_string(f.port) +
                           " rejected this client's IPC token (401) — it must match ";
  rt.run([&]() -> asio::awaitable<void> {
    std::vector<std::string> no_tokens, stale_first{std::string(64, 'e'), f.tokens.client},
        stale_both{"x", "y"}, broken{"bad\ntoken"};
    auto none = co_await connect_with_tokens(f.port, dir.path(), no_tokens);
    EXPECT_EQ(none.error().display(), "transport: " + f.url() + " rejected the IPC token (401 Unauthorized)");
    auto stale = co_await connect_with_tokens(f.port, dir.path(), stale_first);
    EXPECT_TRUE(stale);
    auto both_stale = co_await connect_with_tokens(f.port, dir.path(), stale_both);
    EXPECT_EQ(both_stale.error().display(), k401 + (dir / "ipc-token").string() + " of the running engine");
    auto no_dir = co_await connect_with_tokens(f.port, std::nullopt, broken);
    EXPECT_EQ(no_dir.error().display(), k401 + "the engine's ipc-token file of the running engine");
    auto bad = co_await dial(f.url(), "bad\ntoken");
    EXPECT_TRUE(!bad && bad.error().bad_token());

    // Nothing listens: a transport failure. (The port was free a moment ago;
    // another process may take it meanwhile, so how soon it fails is not
    // checked here.)
    std::uint16_t free_port;
    {
      tcp::acceptor a(co_await asio::this_coro::executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      free_port = a.local_endpoint().port();
    }
    auto refused = co_await connect_engine(free_port, dir.path());
    EXPECT_EQ(refused.error().kind, RpcError::Kind::Transport);
    auto elsewhere = co_await dial("ws://192.0.2.1:80", std::nullopt);
    EXPECT_TRUE(!elsewhere && elsewhere.error().rpc());
  }());
}

TEST(RpcClient, DialGivesUpOnASilentPeer) {
  Runtime rt;
  tcp::acceptor silent(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::uint16_t port = silent.local_endpoint().port();  // accepts in the backlog, never answers
  rt.run(
      [&]() -> asio::awaitable<void> {
        auto r = co_await dial(engine_url(port), "t");
        EXPECT_EQ(r.error().display(), "transport: timed out dialing " + engine_url(port));
      }(),
      9s);
}

}  // namespace
}  // namespace tavik::rpc
