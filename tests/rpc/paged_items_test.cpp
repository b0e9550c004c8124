// Stream items written in pages: one WebSocket message on the wire, in
// fragments, with nothing of the connection between them; the pages are
// asked for as the socket takes them; a cancelled stream, a closed
// connection, the queued-bytes bound and a page that fails. And items whose
// one text many streams share.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "rpc/queue.hpp"
#include "rpc_test_support.hpp"

namespace tavik::rpc {
namespace {

using namespace testing;

std::string pages_request(std::uint64_t id, std::string_view params) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"Pages","params":)" + std::string(params) + "}";
}

// The rest of the message whose first frame was `first`: its whole text,
// none when the connection ended first or a frame of another message came.
asio::awaitable<std::optional<std::string>> rest_of(RawPeer& peer, const Frame& first) {
  std::string text = first.payload;
  for (bool fin = first.fin; !fin;) {
    auto next = co_await peer.frame();
    if (!next || next->opcode != 0) co_return std::nullopt;
    text += next->payload;
    fin = next->fin;
  }
  co_return text;
}

TEST(PagedItems, AnItemInPagesIsOneMessageOfTheWholeTextsBytesAndRepliesWaitBehindIt) {
  ServerFixture f;
  constexpr int kPages = 48;
  f.rt.run(
      [&]() -> asio::awaitable<void> {
        auto peer = co_await RawPeer::open(f.port, f.tokens.client);
        co_await peer->send(pages_request(1, R"({"pages":48})"));
        auto first = co_await peer->frame();
        EXPECT_TRUE(first && first->opcode == 1 && !first->fin);
        if (!first) co_return;
        // Pages are written as the socket takes them: the peer has read one
        // frame, and its buffers hold a few MiB at most.
        EXPECT_LT(f.service->page_counts->pages.load(), kPages);
        // A request meanwhile: its reply must not come between the frames.
        co_await peer->send(R"({"id":2,"method":"Echo","params":"meanwhile"})");
        std::string message = first->payload;
        std::size_t fragments = 1;
        for (;;) {
          auto next = co_await peer->frame();
          EXPECT_TRUE(next && next->opcode == 0) << "a frame of another message came inside the item";
          if (!next || next->opcode != 0) co_return;
          message += next->payload;
          ++fragments;
          if (next->fin) break;
          EXPECT_EQ(next->payload.size(), kMaxFramePiece);
        }
        EXPECT_EQ(first->payload.size(), kMaxFramePiece);
        EXPECT_GE(fragments, static_cast<std::size_t>(kPages));
        const std::string whole = R"({"id":1,"item":)" + LetterPages::text(kPages) + "}";
        EXPECT_EQ(message.size(), whole.size());
        EXPECT_TRUE(message == whole);
        // The reply and the stream's end, in either order, after the item.
        std::vector<std::string> after;
        for (int i = 0; i < 2; ++i)
          if (auto m = co_await peer->message()) after.push_back(*m);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, (std::vector<std::string>{R"({"id":1,"done":true})", R"({"id":2,"ok":"meanwhile"})"}));
      }(),
      30s);
  EXPECT_EQ(f.service->page_counts->pages.load(), kPages);
  EXPECT_EQ(f.service->page_counts->items_dropped.load(), 1);
}

TEST(PagedItems, TheConnectionInsideTheProcessTakesItemsWhole) {
  Runtime rt;
  auto service = std::make_shared<TestService>();
  RpcClient client = memory_client(rt.executor(), service);
  rt.run([&]() -> asio::awaitable<void> {
    auto sub = co_await client.subscribe("Pages", value(R"({"items":2,"pages":3,"failAt":1})"));
    EXPECT_TRUE(sub);
    if (!sub) co_return;
    for (int i = 0; i < 2; ++i) {
      auto item = co_await sub->next();
      EXPECT_TRUE(item && json::to_text(**item) == LetterPages::text(3));
    }
    auto end = co_await sub->next();
    EXPECT_FALSE(end.has_value());
  }());
  EXPECT_EQ(service->page_counts->pages.load(), 0);
  EXPECT_FALSE(client.closed());
}

// A message in pages on a queue inside the process is written out whole.
TEST(PagedItems, AMessageInPagesTakenAsOneText) {
  auto counts = std::make_shared<PageCounts>();
  auto whole = detail::OutMessage::item(7, std::make_unique<LetterPages>(2, -1, counts)).take_text();
  EXPECT_TRUE(whole && *whole == R"({"id":7,"item":)" + LetterPages::text(2) + "}");
  auto failed = detail::OutMessage::item(7, std::make_unique<LetterPages>(2, 1, counts)).take_text();
  EXPECT_EQ(failed, std::unexpected(std::string("page 1 failed")));
  // An item's frame around its text is the frame the writer writes, for
  // every id.
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{3}, UINT64_MAX})
    EXPECT_EQ(detail::OutMessage::item(id, std::string("[1]")).take_text(), write_item_frame(id, "[1]"));
  EXPECT_EQ(detail::OutMessage(std::string("text")).take_text(), "text");
}

TEST(PagedItems, ACancelledStreamStillFinishesTheItemItBegan) {
  ServerFixture f;
  f.rt.run(
      [&]() -> asio::awaitable<void> {
        auto peer = co_await RawPeer::open(f.port, f.tokens.client);
        co_await peer->send(pages_request(1, R"({"pages":24,"wait":true})"));
        auto first = co_await peer->frame();
        EXPECT_TRUE(first && !first->fin);
        if (!first) co_return;
        co_await peer->send(R"({"id":1,"cancel":true})");
        EXPECT_TRUE(co_await until([&] { return f.service->streams_dropped->load() == 1; }));
        // The message cannot be taken back: its rest follows, whole.
        auto message = co_await rest_of(*peer, *first);
        EXPECT_TRUE(message && *message == R"({"id":1,"item":)" + LetterPages::text(24) + "}");
        // The connection goes on; the cancelled stream sends nothing more.
        co_await peer->send(R"({"id":2,"method":"Echo","params":"next"})");
        EXPECT_EQ(co_await peer->message(), R"({"id":2,"ok":"next"})");
      }(),
      30s);
}

TEST(PagedItems, AConnectionClosedMidwayLetsGoOfTheRestOfTheItem) {
  ServerFixture f;
  constexpr int kPages = 48;
  f.rt.run(
      [&]() -> asio::awaitable<void> {
        auto peer = co_await RawPeer::open(f.port, f.tokens.client);
        co_await peer->send(pages_request(1, R"({"pages":48,"wait":true})"));
        auto first = co_await peer->frame();
        EXPECT_TRUE(first && !first->fin);
        peer->close();
        EXPECT_TRUE(co_await until([&] { return f.service->page_counts->items_dropped.load() == 1; }));
        EXPECT_TRUE(co_await until([&] { return f.service->streams_dropped->load() == 1; }));
        EXPECT_LT(f.service->page_counts->pages.load(), kPages);
        // Other connections are served as before.
        auto other = co_await RawWs::open(f.port, f.tokens.client);
        co_await other->send(R"({"id":1,"method":"Echo","params":"still"})");
        EXPECT_EQ(co_await other->recv(), R"({"id":1,"ok":"still"})");
      }(),
      30s);
}

TEST(PagedItems, ItemsInPagesCountAgainstTheQueuedBytesOfAPeerThatDoesNotRead) {
  ServeLimits limits;
  limits.reply_bytes = 2u << 20;
  limits.unread = 500ms;
  ServerFixture f(limits);
  CaptureGuard logs;
  f.rt.run(
      [&]() -> asio::awaitable<void> {
        auto peer = co_await RawPeer::open(f.port, f.tokens.client);
        // Far more than the socket's buffers and the queue hold.
        co_await peer->send(pages_request(1, R"({"items":1000,"pages":8})"));
        EXPECT_TRUE(co_await until([&] { return !logs->with_message("rpc: lost a viewport connection").empty(); }));
        auto lost = logs->with_message("rpc: lost a viewport connection");
        if (!lost.empty()) {
          EXPECT_EQ(lost[0].field("reason"), "the peer read nothing for 500 ms");
        }
      }(),
      30s);
  // One item being written, a few in the socket's buffers, two queued (one
  // page each) and one waiting for room: not the queue's 256 items.
  EXPECT_LT(f.service->page_counts->items.load(), 16);
}

TEST(PagedItems, APageThatFailsEndsTheConnection) {
  ServerFixture f;
  CaptureGuard logs;
  f.rt.run(
      [&]() -> asio::awaitable<void> {
        auto peer = co_await RawPeer::open(f.port, f.tokens.client);
        co_await peer->send(pages_request(1, R"({"pages":4,"failAt":2})"));
        // What was written of the first two pages, and no end of a message.
        std::string begun;
        bool ended = false;
        while (auto next = co_await peer->frame()) {
          begun += next->payload;
          ended |= next->fin;
        }
        EXPECT_FALSE(ended);
        EXPECT_GE(begun.size(), kItemPage);
        EXPECT_LE(begun.size(), 2 * kItemPage + 16);
        EXPECT_TRUE(begun.starts_with(R"({"id":1,"item":"aaa)"));
        EXPECT_TRUE(co_await until([&] { return !logs->with_message("rpc: lost a viewport connection").empty(); }));
        auto lost = logs->with_message("rpc: lost a viewport connection");
        if (!lost.empty()) {
          EXPECT_EQ(lost[0].field("reason"), "a stream item could not be written whole: page 2 failed");
        }
      }(),
      30s);
}

}  // namespace
}  // namespace tavik::rpc

namespace tavik::rpc {
namespace {

using namespace testing;

// One text that the streams of several connections send (a list to each of
// its followers) reaches each of them whole inside its own item frame, over
// a socket (in frames of a long message) as inside the process, and the
// server lets go of it once they are sent.
TEST(SharedItems, EveryConnectionReceivesTheOneTextWholeInItsOwnFrame) {
  ServerFixture f;
  std::string text = "[";
  for (int i = 0; text.size() < 3 * kMaxFramePiece; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  text += "]";
  f.service->shared_text = std::make_shared<const std::string>(text);
  const std::weak_ptr<const std::string> held = f.service->shared_text;
  f.rt.run(
      [&]() -> asio::awaitable<void> {
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (std::uint64_t id : {1u, 7u}) {
          peers.push_back(co_await RawPeer::open(f.port, f.tokens.client));
          co_await peers.back()->send(R"({"id":)" + std::to_string(id) + R"(,"method":"Shared","params":{"items":2}})");
        }
        for (std::size_t p = 0; p < peers.size(); ++p) {
          const std::uint64_t id = p == 0 ? 1 : 7;
          for (int i = 0; i < 2; ++i) {
            std::optional<std::string> message = co_await peers[p]->message();
            EXPECT_TRUE(message && *message == write_item_frame(id, text)) << "peer " << p << " item " << i;
          }
          EXPECT_EQ(co_await peers[p]->message(), R"({"id":)" + std::to_string(id) + R"(,"done":true})");
        }
      }(),
      30s);

  RpcClient client = memory_client(f.rt.executor(), f.service);
  f.rt.run([&]() -> asio::awaitable<void> {
    auto sub = co_await client.subscribe("Shared", value(R"({"items":1})"));
    EXPECT_TRUE(sub);
    if (!sub) co_return;
    auto item = co_await sub->next();
    EXPECT_TRUE(item && json::to_text(**item) == text);
  }());
  f.service->shared_text.reset();
  f.rt.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return held.expired(); })) << "a sent item's text is not kept";
  }());
}

}  // namespace
}  // namespace tavik::rpc
