// A chat's transcript stream through the engine's dispatcher: the openings,
// the deltas that follow them, windows, the marks a stream keeps while it
// lives, and the refusals of bad params.
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "async/run_on.hpp"
#include "doc/schema.hpp"
#include "doc/transcript_delta.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/methods/doc_stream.hpp"
#include "engine/methods/method_table.hpp"
#include "engine/checkout_diffs/diff_sync.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "json/json.hpp"
#include "method_fixture.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "store/transcript_history.hpp"
#include "support/eventually.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::eventually;

using testing::MethodFixture;

doc::SessionMessageEntry entry(std::string id, std::string text = {}) {
  doc::SessionMessageEntry e;
  e.id = std::move(id);
  e.role = doc::MessageRole::User;
  if (!text.empty()) e.parts.push_back({doc::MessagePart::Text{"p", std::move(text)}});
  e.created_at = 7;
  e.device_id = "d";
  return e;
}

std::shared_ptr<ChatDocHandle> open(MethodFixture& engine, std::string_view chat) {
  auto handle = engine.services().chat_docs->open_local(chat);
  if (!handle) throw std::runtime_error(handle.error().display());
  return *handle;
}

// Writes entries into the chat's document and publishes its transcript.
void push(MethodFixture& engine, std::string_view chat, std::initializer_list<doc::SessionMessageEntry> entries) {
  auto handle = open(engine, chat);
  for (const auto& e : entries) {
    auto pushed = handle->doc()->push_message(e);
    if (!pushed) throw std::runtime_error(pushed.error().display());
  }
  handle->publish_messages();
}

// The members of an item, by name.
json::Value item(const std::string& text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("not JSON: " + text);
  return std::move(*v);
}
std::string item_member(const std::string& text, std::string_view key) {
  auto v = item(text);
  const json::Node* m = v->find(key);
  return m ? json::to_text(*m) : "absent";
}
// Whether a delta frame changes no entry (the document's worker may publish
// a change the test already published).
bool changes_nothing(const std::string& text) {
  return item_member(text, "upsert") == "[]" && item_member(text, "append") == "[]" && item_member(text, "remove") == "[]" &&
         (item_member(text, "parts") == "absent" || item_member(text, "parts") == "[]");
}
std::size_t reset_size(const std::string& text) {
  auto v = item(text);
  const json::Node* r = v->find("reset");
  return r ? r->items().size() : SIZE_MAX;
}

// Gives the chat a row of this device: only a chat the registry lists (or
// one whose document is stored) is watched.
void list_chat(MethodFixture& engine, const std::string& chat) {
  ASSERT_EQ(engine.call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" +
                                      engine.services().device_id + R"("})"),
            R"({"ok":true})");
}

TEST(WatchDocMessages, NewChatOpensWithAnEmptyResetThenDeltas) {
  MethodFixture engine;
  list_chat(engine, "c1");
  auto stream = engine.subscribe("WatchDocMessages", R"({"chatId":"c1"})");
  EXPECT_EQ(engine.next(stream), R"({"reset":[],"contextUsage":null,"replayBaseline":{"entries":{}}})");

  push(engine, "c1", {entry("m1", "hi")});
  const std::string added = engine.next(stream);
  EXPECT_EQ(item_member(added, "upsert"),
            R"([{"after":null,"entry":{"id":"m1","role":"user","parts":[{"kind":"text","id":"p","text":"hi"}],)"
            R"("createdAt":7,"deviceId":"d"}}])");
  EXPECT_EQ(item_member(added, "count"), "1");
  EXPECT_EQ(item_member(added, "parts"), "absent");

  // The context usage alone changes: an empty delta carries it.
  auto handle = open(engine, "c1");
  ASSERT_TRUE(handle->doc()->update_context_usage(1200, 200000));
  handle->publish_messages();
  std::string usage = engine.next(stream);
  // A publication may come before the usage was written; skip it.
  while (item_member(usage, "contextUsage") == "null" && usage != "end" && usage != "timed out") usage = engine.next(stream);
  EXPECT_EQ(item_member(usage, "upsert"), "[]");
  EXPECT_EQ(item_member(usage, "append"), "[]");
  EXPECT_EQ(item_member(usage, "remove"), "[]");
  EXPECT_EQ(item_member(usage, "count"), "1");
  EXPECT_EQ(item_member(usage, "contextUsage"), R"({"tokens":1200,"window":200000})");
}

TEST(WatchDocMessages, StreamedTextTravelsAsAppendsCountedInBytes) {
  MethodFixture engine;
  auto handle = open(engine, "c1");
  auto writer = doc::SegmentWriter::begin(*handle->doc(), "a1", "d", 7);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->sync(std::vector{doc::MessagePart{doc::MessagePart::Text{"p", "ab"}}}));
  handle->publish_messages();

  // "true" as a text is not true: no part patches.
  auto stream = engine.subscribe("WatchDocMessages", R"({"chatId":"c1","partPatches":"true"})");
  const std::string first = engine.next(stream);
  EXPECT_EQ(reset_size(first), 1u);
  EXPECT_EQ(item_member(first, "replayBaseline"), R"({"entries":{"a1":{"p":2}}})");

  // One accented letter is two bytes.
  ASSERT_TRUE(writer->sync(std::vector{doc::MessagePart{doc::MessagePart::Text{"p", "ab\xc3\xa9"}}}));
  handle->publish_messages();
  std::string grown = engine.next(stream);
  for (int i = 0; i < 3 && changes_nothing(grown); ++i) grown = engine.next(stream);
  EXPECT_EQ(item_member(grown, "append"), "[{\"entry\":\"a1\",\"part\":\"p\",\"text\":\"\xc3\xa9\",\"len\":4}]");
  EXPECT_EQ(item_member(grown, "upsert"), "[]");
  EXPECT_EQ(item_member(grown, "parts"), "absent");

  // A second part is a whole entry without part patches, a patch with them.
  auto patched = engine.subscribe("WatchDocMessages", R"({"chatId":"c1","partPatches":true})");
  EXPECT_EQ(reset_size(engine.next(patched)), 1u);
  ASSERT_TRUE(writer->sync(std::vector{doc::MessagePart{doc::MessagePart::Text{"p", "ab\xc3\xa9"}},
                                       doc::MessagePart{doc::MessagePart::Error{"e", "boom"}}}));
  handle->publish_messages();
  std::string whole = engine.next(stream);
  for (int i = 0; i < 3 && changes_nothing(whole); ++i) whole = engine.next(stream);
  EXPECT_EQ(item_member(whole, "parts"), "absent");
  EXPECT_NE(item_member(whole, "upsert"), "[]");
  const std::string patch = engine.next(patched);
  EXPECT_EQ(item_member(patch, "parts"), R"([{"entry":"a1","at":1,"part":{"kind":"error","id":"e","message":"boom"},"len":2}])");
  EXPECT_EQ(item_member(patch, "upsert"), "[]");
}

TEST(WatchDocMessages, KnownOpeningSendsWhatTheCallerLacks) {
  MethodFixture engine;
  push(engine, "c1", {entry("m1", "one"), entry("m2", "two"), entry("m3", "three")});
  auto held = open(engine, "c1")->doc()->read_entries();
  ASSERT_EQ(held.size(), 3u);
  const std::string known = "[[\"m1\"," + std::to_string(doc::entry_sum_of(held[0])) + "],[\"m2\"," +
                            std::to_string(doc::entry_sum_of(held[1])) + "]]";

  // `openingTail` is ignored beside `known`.
  auto stream = engine.subscribe("WatchDocMessages", R"({"chatId":"c1","openingTail":true,"known":)" + known + "}");
  const std::string first = engine.next(stream);
  EXPECT_EQ(item_member(first, "since"), "true");
  EXPECT_EQ(item_member(first, "historyPending"), "absent");
  std::uint64_t sum = 0xcbf29ce484222325ULL;
  for (std::string_view id : {"m1", "m2", "m3"}) {
    for (char c : id) sum = (sum ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    sum *= 0x100000001b3ULL;  // the zero byte after each id
  }
  EXPECT_EQ(item_member(first, "orderSum"), std::to_string(sum));
  auto v = item(first);
  ASSERT_NE(v->find("upsert"), nullptr) << first;
  ASSERT_EQ(v->find("upsert")->items().size(), 1u) << first;
  EXPECT_EQ(json::to_text(*v->find("upsert")->items()[0].find("after")), R"("m2")");
  EXPECT_EQ(item_member(first, "count"), "3");
  EXPECT_EQ(item_member(first, "replayBaseline"), R"({"entries":{"m3":{"p":5}}})");

  // The live stream goes on from there.
  push(engine, "c1", {entry("m4")});
  const std::string next = engine.next(stream);
  EXPECT_EQ(item_member(next, "count"), "4");
  EXPECT_EQ(item_member(next, "since"), "absent");
}

TEST(WatchDocMessages, TailOpeningThenTheWholeTranscript) {
  MethodFixture engine;
  for (int i = 0; i < 10; ++i) push(engine, "c1", {entry("m" + std::to_string(i), "text")});
  auto stream = engine.subscribe("WatchDocMessages", R"({"chatId":"c1","openingTail":true})");
  const std::string tail = engine.next(stream);
  EXPECT_EQ(reset_size(tail), 10u);
  EXPECT_EQ(item_member(tail, "historyPending"), "true");
  const std::string whole = engine.next(stream);
  EXPECT_EQ(reset_size(whole), 10u);
  EXPECT_EQ(item_member(whole, "historyPending"), "absent");
  EXPECT_EQ(item_member(whole, "reset"), item_member(tail, "reset"));

  push(engine, "c1", {entry("m10")});
  // The publication of the entries written before the stream opened may
  // still come first, as a frame that changes nothing.
  std::string count = item_member(engine.next(stream), "count");
  if (count == "10") count = item_member(engine.next(stream), "count");
  EXPECT_EQ(count, "11");
}

TEST(WatchDocMessages, WindowFollowsTheNewestEntries) {
  MethodFixture engine;
  push(engine, "c1", {entry("m1"), entry("m2"), entry("m3"), entry("m4"), entry("m5")});
  // `known` is ignored beside `window`.
  auto stream = engine.subscribe("WatchDocMessages", R"({"chatId":"c1","window":{"limit":2,"offset":0},"known":[]})");
  const std::string first = engine.next(stream);
  EXPECT_EQ(reset_size(first), 2u);
  EXPECT_EQ(item_member(first, "window"), R"({"total":5,"start":3})");
  EXPECT_EQ(item_member(first, "since"), "absent");
  EXPECT_EQ(item_member(first, "replayBaseline"), "absent");

  push(engine, "c1", {entry("m6")});
  const std::string moved = engine.next(stream);
  EXPECT_EQ(item_member(moved, "window"), R"({"total":6,"start":4})");
  EXPECT_EQ(item_member(moved, "remove"), R"(["m4"])");
  EXPECT_EQ(item_member(moved, "count"), "2");

  // Windows that are empty: an unknown `after`, an offset past the end.
  auto after = engine.subscribe("WatchDocMessages", R"({"chatId":"c1","window":[10,0,"nope"]})");
  const std::string none = engine.next(after);
  EXPECT_EQ(reset_size(none), 0u);
  EXPECT_EQ(item_member(none, "window"), R"({"total":6,"start":6})");
  auto past = engine.subscribe("WatchDocMessages", R"({"chatId":"c1","window":{"limit":3,"offset":50}})");
  const std::string empty = engine.next(past);
  EXPECT_EQ(reset_size(empty), 0u);
  EXPECT_EQ(item_member(empty, "window"), R"({"total":6,"start":0})");

  // A window that gives only its size holds the newest entries, in either form.
  for (std::string_view window : {R"({"limit":2})", "[2]"}) {
    auto newest = engine.subscribe("WatchDocMessages", R"({"chatId":"c1","window":)" + std::string(window) + "}");
    const std::string opening = engine.next(newest);
    EXPECT_EQ(reset_size(opening), 2u) << window;
    EXPECT_EQ(item_member(opening, "window"), R"({"total":6,"start":4})") << window;
  }
}

TEST(WatchDocMessages, StreamsHoldTheirMarksWhileTheyLive) {
  MethodFixture engine;
  SessionsEngine& sessions = *engine.services().sessions;
  CheckoutDiffSync& diffs = *engine.services().diff_sync;
  list_chat(engine, "c1");
  list_chat(engine, "c2");

  auto whole = engine.subscribe("WatchDocMessages", R"({"chatId":"c1"})");
  ASSERT_NE(engine.next(whole), "timed out");
  EXPECT_EQ(sessions.viewer_count("c1"), 1u);
  EXPECT_EQ(diffs.chat_interest("c1"), 1u);

  // A window marks the viewer only.
  auto window = engine.subscribe("WatchDocMessages", R"({"chatId":"c2","window":{"limit":1,"offset":0}})");
  ASSERT_NE(engine.next(window), "timed out");
  EXPECT_EQ(sessions.viewer_count("c2"), 1u);
  EXPECT_EQ(diffs.chat_interest("c2"), 0u);

  engine.cancel(whole);
  engine.cancel(window);
  EXPECT_TRUE(eventually([&] { return sessions.viewer_count("c1") == 0 && diffs.chat_interest("c1") == 0; }));
  EXPECT_TRUE(eventually([&] { return sessions.viewer_count("c2") == 0; }));
}

// Documents past the open budget that are all watched stay open; once the
// last stream of one goes, it is closed without waiting for another chat to
// open, and a chat still watched stays.
TEST(WatchDocMessages, ADocumentPastTheBudgetClosesWhenItsLastStreamGoes) {
  MethodFixture engine;
  ChatDocs& host = *engine.services().chat_docs;
  std::vector<std::size_t> streams;
  for (std::size_t i = 0; i <= kOpenDocsBudget; ++i) {
    list_chat(engine, "c" + std::to_string(i));
    streams.push_back(engine.subscribe("WatchDocMessages", R"({"chatId":"c)" + std::to_string(i) + R"("})"));
    ASSERT_NE(engine.next(streams.back()), "timed out");
  }
  auto second = engine.subscribe("WatchDocMessages", R"({"chatId":"c0","window":{"limit":1,"offset":0}})");
  ASSERT_NE(engine.next(second), "timed out");
  EXPECT_EQ(host.open_count(), kOpenDocsBudget + 1);

  // c0 is still watched through its window.
  engine.cancel(streams[0]);
  EXPECT_TRUE(host.evict_over_budget());
  EXPECT_EQ(host.open_count(), kOpenDocsBudget + 1);

  // Then c0, the only one nobody watches, is the one closed.
  engine.cancel(second);
  EXPECT_TRUE(eventually([&] { return host.open_count() == kOpenDocsBudget; }));
}

// An agent's stream follows the transcript as the person's does, without
// marking the chat as viewed.
TEST(WatchDocMessages, AgentStreamsTakeNoViewerMark) {
  MethodFixture engine;
  // Agents watch chats the registry knows.
  ASSERT_EQ(engine.call("Mutate", R"({"op":"createChat","chatId":"c1","deviceId":")" + engine.services().device_id +
                                      R"("})"),
            R"({"ok":true})");
  ASSERT_TRUE(eventually([&] {
    auto row = engine.services().workspace->chat("c1");
    return row && *row;
  }));
  push(engine, "c1", {entry("m1", "hi")});
  auto policy = std::make_shared<const MethodTable>(engine_methods());
  auto agent = std::make_shared<rpc::AgentGuard>("c1", engine.dispatcher(), policy);
  rpc::RpcClient client = rpc::memory_client(engine.runtime().executor(), agent);

  using Opened = std::optional<rpc::RpcResult<rpc::RpcSubscription>>;
  Opened sub = engine.runtime().block_on([](rpc::RpcClient& c) -> Task<Opened> {
    co_return co_await c.subscribe("WatchDocMessages", *json::parse(R"({"chatId":"c1"})"));
  }(client));
  ASSERT_TRUE(*sub) << (*sub).error().display();
  // The item, or none after ten seconds.
  using Item = std::optional<std::optional<json::Value>>;
  Item first = engine.runtime().block_on([](rpc::RpcSubscription& s) -> Task<Item> {
    co_return co_await async::within(s.next(), std::chrono::seconds(10));
  }(**sub));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(reset_size(json::to_text(**first)), 1u);
  EXPECT_EQ(engine.services().sessions->viewer_count("c1"), 0u);
  EXPECT_EQ(engine.services().diff_sync->chat_interest("c1"), 1u);
  sub.reset();
}

// Text a transcript replay streamed into a part travels with its length in
// the replay baseline, merged with what the watcher was given at opening.
TEST(WatchDocMessages, AReplayedPartTravelsInTheReplayBaseline) {
  MethodFixture engine;
  // Opened by a method, as the engine opens documents: its worker publishes
  // what changes it.
  ASSERT_EQ(engine.call("FocusChat", R"({"chatId":"c1"})"), "{}");
  push(engine, "c1", {entry("m1", "hi"), entry("m2", "yo")});
  auto stream = engine.subscribe("WatchDocMessages", R"({"chatId":"c1"})");
  EXPECT_EQ(item_member(engine.next(stream), "replayBaseline"), R"({"entries":{"m1":{"p":2},"m2":{"p":2}}})");

  // Another copy of the document streams more text into m2, which comes
  // back here as a replay.
  auto handle = open(engine, "c1");
  auto replica = crdt::Doc::create();
  ASSERT_TRUE(replica.import(*handle->doc()->export_snapshot()));
  const auto since = replica.version();
  auto message = replica.get_map(replica.get_list("messages").get(1)->as_container());
  auto parts = replica.get_list(message->get("parts")->as_container());
  auto part = replica.get_map(parts->get(0)->as_container());
  auto text = replica.get_text(part->get("text")->as_container());
  ASSERT_TRUE(text->insert(2, "!!!"));
  replica.commit();
  ASSERT_TRUE(crdt::Doc(handle->doc()->doc()).import(*replica.export_updates(since), store::kTranscriptReplayOrigin));

  // A frame may come first for the baseline the opening started afresh.
  std::string frame = engine.next(stream);
  for (int i = 0; i < 3 && item_member(frame, "append") == "[]"; ++i) frame = engine.next(stream);
  EXPECT_EQ(item_member(frame, "append"), R"([{"entry":"m2","part":"p","text":"!!!","len":5}])");
  EXPECT_EQ(item_member(frame, "replayBaseline"), R"({"entries":{"m1":{"p":2},"m2":{"p":5}}})");
}

TEST(WatchDocMessages, Refusals) {
  MethodFixture engine;
  struct Case {
    std::string_view params;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {"", "error: bad params: invalid type: null, expected struct ChatParams"},
      {"{}", "error: bad params: missing field `chatId`"},
      {R"({"chatId":5})", "error: bad params: invalid type: integer `5`, expected a string"},
      // The options are read before `chatId`, the window first.
      {R"({"window":{"offset":1}})", "error: bad params: missing field `limit`"},
      {R"({"window":true,"known":true})", "error: bad params: invalid type: boolean `true`, expected struct TranscriptWindow"},
      {R"({"chatId":"c1","known":[["m1"]]})", "error: bad params: invalid length 1, expected a tuple of size 2"},
      {R"({"chatId":"c1","known":"m1"})", "error: bad params: invalid type: string \"m1\", expected a sequence"},
      // Every opening reports the document host's refusal as it is.
      {R"({"chatId":""})", "error: a chat needs an id"},
      {R"({"chatId":"","openingTail":true})", "error: a chat needs an id"},
      {R"({"chatId":"","known":[]})", "error: a chat needs an id"},
      {R"({"chatId":"","window":[1,0,null]})", "error: a chat needs an id"},
  };
  for (auto [params, want] : kCases) EXPECT_EQ(engine.call("WatchDocMessages", params), want) << params;
  // A refused stream takes no marks.
  EXPECT_EQ(engine.services().sessions->viewer_count(""), 0u);
  EXPECT_EQ(engine.services().diff_sync->chat_interest(""), 0u);
}

// A long transcript's first frame goes over the socket in pages; the
// watcher reads the frame as it is written whole, and so does a connection
// inside the process.
TEST(WatchDocMessages, ALongResetOverTheSocketReadsAsTheWholeFrame) {
  namespace asio = boost::asio;
  MethodFixture engine;
  auto handle = open(engine, "c1");
  for (int i = 0; i < 2500; ++i) {
    auto pushed = handle->doc()->push_message(
        entry("m" + std::to_string(i), std::string(1000, static_cast<char>('a' + i % 26))));
    ASSERT_TRUE(pushed) << pushed.error().display();
  }
  handle->publish_messages();
  auto snapshots = handle->watch_messages();
  LiveFrames live(false);
  std::optional<DocFrame> frame;
  {
    auto snapshot = snapshots.borrow_and_update();
    frame = live.pass(snapshot->entries, snapshot->baseline, handle->doc()->context_usage());
  }
  ASSERT_TRUE(frame && paged(*frame));
  const std::string whole = frame_text(*frame);
  ASSERT_GT(whole.size(), std::size_t{2} << 20);

  auto listener = rpc::Listener::bind_loopback(engine.runtime().executor(), 0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();
  const rpc::IpcTokens tokens{std::string(64, 'c'), std::string(64, 'a')};
  auto stop = std::make_shared<asio::cancellation_signal>();
  std::promise<void> stopped;
  asio::co_spawn(engine.runtime().executor(),
                 rpc::serve_ws_listener_scoped(std::move(*listener), engine.dispatcher(),
                                               std::make_shared<const MethodTable>(engine_methods()), tokens),
                 asio::bind_cancellation_slot(stop->slot(), [&stopped](std::exception_ptr) { stopped.set_value(); }));
  const std::string seen = engine.runtime().block_on([&]() -> Task<std::string> {
    auto client = co_await rpc::dial(rpc::engine_url(port), tokens.client);
    if (!client) co_return "dial: " + client.error().display();
    auto sub = co_await client->subscribe("WatchDocMessages", *json::parse(R"({"chatId":"c1"})"));
    if (!sub) co_return "subscribe: " + sub.error().display();
    auto first = co_await async::within(sub->next(), std::chrono::seconds(60));
    if (!first || !*first) co_return "no first frame";
    co_return json::to_text(**first);
  }());
  EXPECT_EQ(seen.size(), whole.size()) << seen.substr(0, 200);
  EXPECT_TRUE(seen == whole);
  asio::post(engine.runtime().executor(), [stop] { stop->emit(asio::cancellation_type::all); });
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  auto stream = engine.subscribe("WatchDocMessages", R"({"chatId":"c1"})");
  const std::string in_process = engine.next(stream);
  EXPECT_EQ(in_process.size(), whole.size());
  EXPECT_TRUE(in_process == whole);
}

}  // namespace
}  // namespace tavik::engine
