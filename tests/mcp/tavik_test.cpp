/*
 * Exercises a `Tavik` handle end to end: what it reads from the environment, how calls go out, and
 * how failures are worded. Wording and record tests use engines held in memory, where a reply or
 * failure is set by the test. Connection tests go over real sockets: the handle reaches a
 * `CountingRelay`, which copies bytes to an RPC server and counts the connections it accepted, so
 * sharing and retrying can be read off as a number. `request` and `call` fail with text led by the
 * method's name, while `try_request` and `try_call` keep the `RpcError` and its kind, so many
 * tests ask both ways.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <fstream>

#include "mcp/tavik.hpp"
#include "mcp/tavik_call.hpp"
#include "mcp_support.hpp"
#include "scripted_engine.hpp"
#include "support/scoped_env.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/server.hpp"
#include "proto/device_methods.hpp"
#include "proto/harness_methods.hpp"
#include "support/temp_dir.hpp"

namespace tavik::mcp {
namespace {

using namespace testing;
using tavik::testing::ScopedEnv;

// Each row gives the four variables and the origin they must produce. Ids and flags fail
// differently: a blank id becomes no id, while a flag with any other text than "1" is off, so
// "true", "yes" and "01" all read as false.
TEST(Origin, FromEnvironment) {
  struct Case {
    const char* chat;
    const char* device;
    const char* side_chats_only;
    const char* waits;
    Origin want;
  };
  // The bytes c2 a0 are a no-break space in UTF-8, so trimming has to cover more than ASCII
  // blanks. That literal is split in two because a hex escape takes every hex digit after it and
  // would swallow the "c" and "3". The byte ff cannot occur in UTF-8; it costs the row its device
  // id but leaves the chat id "c4" intact.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, Origin{}},
      {"c1", "d1", "1", "1", Origin{"c1", "d1", true, true}},
      // Blank ids are no ids; a flag is on for exactly "1" once trimmed.
      {"", "  \t", "true", "01", Origin{}},
      {"  c2\n", "d2", " 1 ", "0", Origin{"c2", "d2", true, false}},
      {"\xc2\xa0" "c3", nullptr, "yes", "1\n", Origin{"c3", std::nullopt, false, true}},
      // Not UTF-8: absent, and no failure.
      {"c4", "d\xff", nullptr, nullptr, Origin{"c4", std::nullopt, false, false}},
  };
  for (const auto& c : cases) {
    // Named locals, so that all four last until the end of the iteration; a temporary would be
    // destroyed at its own semicolon, before `from_env` runs.
    ScopedEnv chat("TAVIK_CHAT_ID", c.chat);
    ScopedEnv device("TAVIK_DEVICE_ID", c.device);
    ScopedEnv side("TAVIK_SIDE_CHATS_ONLY", c.side_chats_only);
    ScopedEnv waits("TAVIK_WAITS_ON_BACKGROUND", c.waits);
    EXPECT_EQ(Origin::from_env(), c.want) << (c.chat ? c.chat : "-") << " " << (c.side_chats_only ? c.side_chats_only : "-");
  }
}

TEST(Tavik, RequestGivesTheReplyOrTheMethodAndTheFailure) {
  Runtime rt;
  auto tools = tools_for(rt.executor(), Origin{"c1", std::nullopt, false, false});
  EXPECT_EQ(tools->origin().chat_id, "c1");
  auto ok = rt.run(tools->client().request("LocalDevice", json::Value()));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(text(*ok), R"("LocalDevice")");
  auto failed = rt.run(tools->client().request("Fail", json::Value()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Fail: it broke");
  auto kept = rt.run(tools->client().try_request("Fail", json::Value()));
  ASSERT_FALSE(kept);
  // The whole error is compared: the kind is still there and the text has no "Fail: " in front,
  // unlike the display of `request` above.
  EXPECT_EQ(kept.error(), rpc::RpcError::failed("it broke"));
}

// "open", or the failure of opening the stream.
rpc::Task<std::string> subscribe_text(Tavik tavik, std::string method) {
  // The handle and the method name are taken by value, so the coroutine's frame owns them while it
  // is suspended. The opened stream is destroyed when this returns; just the outcome gets out.
  auto opening = tavik.subscribe(std::move(method), json::Value());
  auto opened = co_await std::move(opening);
  co_return opened ? std::string("open") : opened.error().display();
}

TEST(Tavik, AnUnreachableEngineIsNamedWithItsPortAndTriedAgainOnTheNextCall) {
  Runtime rt;
  tavik::testing::TempDir data;
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  const std::uint16_t port = closed_port();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  auto tavik = Tavik::connecting(port, data.path(), Origin{});
  // Both rounds use the same handle and expect the same full text, so a failed attempt must not
  // leave the handle in a state that changes what the next call reports.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = rt.run(tavik.request("LocalDevice", json::Value()));
    ASSERT_FALSE(failed);
    // Here the kind stands in the parentheses with its cause; the error kept by `try_request`
    // below has it in front instead, and must not repeat it inside.
    EXPECT_EQ(failed.error().display(),
              "no Tavik engine reachable at " + url + " (transport: Connection refused) — is Tavik running?");
  }
  // The transport kind is named once, in front.
  auto kept = rt.run(tavik.try_request("LocalDevice", json::Value()));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind, rpc::RpcError::Kind::Transport);
  EXPECT_EQ(kept.error().display(),
            "transport: no Tavik engine reachable at " + url + " (Connection refused) — is Tavik running?");
  // Opening a stream goes through the same connecting step, so it must fail with the same opening
  // words; the prefix is all that is compared.
  auto opened = rt.run(subscribe_text(tavik, "WatchChats"));
  EXPECT_TRUE(opened.starts_with("no Tavik engine reachable at " + url)) << opened;
}

TEST(Tavik, AnUnknownMethodFailsAtOnceAndKeepsItsKindForTryRequest) {
  Runtime rt;
  auto engine = std::make_shared<ScriptedEngine>();
  // Nothing is scripted for this engine, so whatever it is asked counts as a method it does not
  // know.
  auto tavik = tavik_over(rt.executor(), engine);
  auto failed = rt.run(tavik.request("AwaitBackground", json::Value()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "AwaitBackground: unknown method: AwaitBackground");
  auto kept = rt.run(tavik.try_request("AwaitBackground", json::Value()));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), rpc::RpcError::unknown_method("AwaitBackground"));
  // Sent once each: no retry.
  EXPECT_EQ(engine->calls().size(), 2u);
}

// A declared method goes out as its parameter record, the device it is meant
// for after the record's own members, and comes back as its reply record.
TEST(Tavik, DeclaredMethodsSendTheirRecordAndReadTheirReply) {
  Runtime rt;
  auto engine = std::make_shared<ScriptedEngine>();
  auto tavik = tavik_over(rt.executor(), engine);
  // Written out as {"harness":"mock","force":true}; a default record gives "codex" and false,
  // which is how the list of sent calls below tells the two apart.
  const proto::ListModelsParams mock{proto::HarnessId::Mock, true};

  // An answer stays in place until it is replaced: this one serves both the `call` and the later
  // `try_call` of the same method.
  engine->answer("ListModels", R"([{"id":"m1","label":"One"}])");
  engine->answer("LocalDevice", R"({"deviceId":"d1"})");
  auto models = rt.run(tavik.call(proto::kListModels, mock, std::string("dev-2")));
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].id, "m1");
  auto local = rt.run(tavik.call(proto::kLocalDevice, proto::NoParams{}));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->device_id, "d1");
  auto tried = rt.run(tavik.try_call(proto::kListModels, proto::ListModelsParams{}));
  EXPECT_TRUE(tried && tried->size() == 1u);

  // A reply of another shape fails the call, as a transport error when the
  // kind is kept; the engine's own failure keeps its kind.
  engine->answer("ListModels", R"({"models":[]})");
  // The reply is an object where a list is expected. The call did reach the engine, so it still
  // appears among the sent calls; the failure arises when the reply is read.
  auto misread = rt.run(tavik.call(proto::kListModels, mock));
  ASSERT_FALSE(misread);
  EXPECT_EQ(misread.error().display(), "ListModels: invalid type: map, expected a sequence");
  auto misread_kept = rt.run(tavik.try_call(proto::kListModels, mock));
  ASSERT_FALSE(misread_kept);
  EXPECT_EQ(misread_kept.error(), rpc::RpcError::transport("ListModels: invalid type: map, expected a sequence"));
  // The third argument makes the engine fail the method with that text, which comes back as
  // `failed` with no method name added.
  engine->answer("ListModels", "", "device dev-2 is offline");
  auto refused = rt.run(tavik.try_call(proto::kListModels, mock, std::string("dev-2")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), rpc::RpcError::failed("device dev-2 is offline"));

  // Every call is listed in the order made, the misread and refused ones included.
  // "targetDeviceId" appears just where a device was passed, after the record's own members, and
  // an empty parameter record goes out as {}.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"ListModels", R"({"harness":"mock","force":true,"targetDeviceId":"dev-2"})"},
      {"LocalDevice", "{}"},
      {"ListModels", R"({"harness":"codex","force":false})"},
      {"ListModels", R"({"harness":"mock","force":true})"},
      {"ListModels", R"({"harness":"mock","force":true})"},
      {"ListModels", R"({"harness":"mock","force":true,"targetDeviceId":"dev-2"})"},
  };
  EXPECT_EQ(engine->calls(), sent);
}

// A loopback relay in front of a real RPC server that counts the
// connections it accepts. When `drop_calls` is set it closes a connection
// as soon as the client sends anything after its upgrade request, so every
// call finds its connection closed.
class CountingRelay {
 public:
  // Port 0 lets the system choose a free one, which `port()` then reads back from the acceptor.
  CountingRelay(asio::any_io_executor ex, std::uint16_t target, bool drop_calls)
      : acceptor_(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        target_(target),
        drop_calls_(drop_calls) {
    // Started in the body, after every member has been initialised, because the loop reaches the
    // members through the pointer and may begin on another thread at once.
    asio::co_spawn(ex, accept_all(this), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Atomic because the accept loop counts on a runtime thread while the test reads from its own.
  int accepted() const { return accepted_.load(); }
  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  // The two ends of one relayed connection. Both pumps share ownership, so the sockets last until
  // the later pump has finished.
  struct Pair {
    explicit Pair(asio::any_io_executor ex) : client(ex), server(ex) {}
    asio::ip::tcp::socket client, server;
    // Both pumps call this, so it runs twice for a connection; with the error codes, closing an
    // already closed socket does not throw.
    void close() {
      boost::system::error_code ec;
      client.close(ec);
      server.close(ec);
    }
  };

  // Copies bytes one way until a read or a write fails, then closes both sockets. That makes the
  // opposite pump's pending read fail too, so one side hanging up ends the whole connection.
  static asio::awaitable<void> pump(std::shared_ptr<Pair> pair, bool upward, bool drop_calls) {
    auto& from = upward ? pair->client : pair->server;
    auto& to = upward ? pair->server : pair->client;
    std::string seen;
    char buf[4096];
    for (;;) {
      // `redirect_error` puts the failure here instead of throwing, so an ordinary end of stream
      // just leaves the loop.
      boost::system::error_code ec;
      auto reading = from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      const std::size_t n = co_await std::move(reading);
      if (ec) break;
      // The test comes before the append, so the chunk that completes the upgrade request is still
      // passed on and the handshake can succeed. With the request in one read, the first pass
      // finds `seen` empty and forwards it; the second finds the blank line and drops the
      // connection without forwarding. A request split over several reads works too, as `seen`
      // gathers them.
      if (upward && drop_calls) {
        if (seen.find("\r\n\r\n") != std::string::npos) break;  // a frame after the upgrade
        seen.append(buf, n);
      }
      boost::system::error_code wec;
      auto writing = asio::async_write(to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, wec));
      co_await std::move(writing);
      if (wec) break;
    }
    pair->close();
    co_return;
  }

  static asio::awaitable<void> accept_all(CountingRelay* self) {
    for (;;) {
      // Each connection's two pumps run on one strand: the runtime has several
      // threads, and either pump may close both sockets when its side ends.
      auto pair = std::make_shared<Pair>(asio::make_strand(self->acceptor_.get_executor()));
      boost::system::error_code ec;
      auto accepting = self->acceptor_.async_accept(pair->client, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(accepting);
      if (ec) co_return;
      // Counted on acceptance, before the server side is connected, so the number is of
      // connections the client opened, whatever became of them.
      ++self->accepted_;
      asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), self->target_);
      boost::system::error_code cec;
      auto connecting = pair->server.async_connect(target, asio::redirect_error(asio::use_awaitable, cec));
      co_await std::move(connecting);
      if (cec) {
        pair->close();
        continue;
      }
      auto ex = pair->client.get_executor();
      // The client-to-server pump alone gets the flag; replies, the answer to the upgrade among
      // them, pass untouched.
      asio::co_spawn(ex, pump(pair, true, self->drop_calls_), asio::detached);
      asio::co_spawn(ex, pump(pair, false, false), asio::detached);
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t target_;
  bool drop_calls_;
  std::atomic<int> accepted_{0};
};

// A real RPC server answering every method with its name, behind a relay;
// the client's token file holds the person's token.
struct RelayedEngine {
  // Declared first and so destroyed last: the relay's acceptor is built on this runtime's
  // executor.
  Runtime rt{3};
  tavik::testing::TempDir data;
  std::unique_ptr<CountingRelay> relay;
  std::filesystem::path token_file;

  explicit RelayedEngine(bool drop_calls) {
    auto tokens = *rpc::issue_tokens(data.path());
    auto listener = rpc::Listener::bind_loopback(rt.executor(), 0);
    // Read before the listener is moved into the server's coroutine; the relay needs it as its
    // target.
    const std::uint16_t port = listener->port();
    asio::co_spawn(rt.executor(),
                   rpc::serve_ws_listener_scoped(std::move(*listener), std::make_shared<StandInEngine>(), nullptr,
                                                 tokens),
                   asio::detached);
    relay = std::make_unique<CountingRelay>(rt.executor(), port, drop_calls);
    token_file = data.path() / "token-for-the-client";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a client can read it.
    std::ofstream(token_file) << tokens.client << "\n";
  }
  ~RelayedEngine() { relay->stop(); }
};

// Ten requests started together; their outcomes in order.
rpc::Task<std::vector<std::string>> ten_at_once(Tavik tavik) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<std::string>> pending;
  // The lambda captures nothing and takes the handle and the number as parameters. Parameters are
  // copied into the coroutine's frame, whereas captures would stay in the closure, which is gone
  // while the coroutine still runs.
  for (int i = 0; i < 10; ++i)
    pending.push_back(asio::co_spawn(
        ex,
        [](Tavik t, int n) -> rpc::Task<std::string> {
          auto asking = t.request("Call" + std::to_string(n), json::Value());
          auto reply = co_await std::move(asking);
          co_return reply ? text(*reply) : reply.error().display();
        }(tavik, i),
        asio::use_future));
  std::vector<std::string> out;
  for (auto& f : pending) {
    // This blocks the thread it runs on, so the replies need another thread to arrive on. Futures
    // are waited for in call order, which keeps the results in that order however the replies come
    // in; a silent call becomes "timed out" instead of hanging the test.
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      out.push_back("timed out");
      continue;
    }
    out.push_back(f.get());
  }
  co_return out;
}

TEST(Tavik, CallsStartedTogetherShareTheOneConnectionTheyOpen) {
  RelayedEngine engine(false);
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", engine.token_file.string());
  ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
  auto tavik = Tavik::connecting(engine.relay->port(), std::nullopt, Origin{});
  // Waiting on futures inside the runtime needs a spare thread: run it from
  // a thread of its own.
  std::vector<std::string> got;
  std::thread caller([&] { got = engine.rt.run(ten_at_once(tavik), std::chrono::seconds(30)); });
  // Joining before `got` is read orders the other thread's write before the checks.
  caller.join();
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], "\"Call" + std::to_string(i) + "\"");
  EXPECT_EQ(engine.relay->accepted(), 1);
}

TEST(Tavik, AConnectionThatClosesAgainOnTheSecondAttemptFailsTheCall) {
  RelayedEngine engine(true);
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", engine.token_file.string());
  ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
  auto tavik = Tavik::connecting(engine.relay->port(), std::nullopt, Origin{});
  // The upgrade gets through, then the request itself makes the relay hang up. The call opens a
  // second connection, meets the same end there and gives up.
  auto failed = engine.rt.run(tavik.request("QueueMessage", json::Value()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "QueueMessage: connection closed");
  // One connection per attempt, and no third.
  EXPECT_EQ(engine.relay->accepted(), 2);
  auto kept = engine.rt.run(tavik.try_request("QueueMessage", json::Value()));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), rpc::RpcError::closed());
  // Its first attempt went out on the connection left cached, found closed.
  EXPECT_EQ(engine.relay->accepted(), 3);
}

// Each layer is joined to its cause by ": ", and a cause that is itself a wrapped error is
// unfolded in turn: two wrappings and a plain text make one line with no part lost or repeated.
TEST(TavikError, ReadsAsOneLineOfMessageAndCauses) {
  auto inner = TavikError::wrapping("LocalDevice: bad", "deeper");
  auto outer = TavikError::wrapping("harness catalog on device local", inner);
  EXPECT_EQ(outer.display(), "harness catalog on device local: LocalDevice: bad: deeper");
  EXPECT_EQ(TavikError::of("plain").display(), "plain");
}

}  // namespace
}  // namespace tavik::mcp
