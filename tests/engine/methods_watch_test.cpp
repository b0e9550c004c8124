// The watch streams of chats, spaces, devices, sessions, sidebar
// preferences, previews, checkout diffs and git status, through the real
// dispatcher of an assembled engine whose registry is written straight
// through its workspace host; and the stream builders themselves over
// channels of their own.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "async/watch.hpp"
#include "base/time.hpp"
#include "engine/method_fixture.hpp"
#include "engine/methods/streams.hpp"
#include "engine/previews/previews.hpp"
#include "engine/checkout_diffs/diff_sync.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/workspace/merged_sessions.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "rpc/rpc_test_support.hpp"
#include "rpc/server.hpp"
#include "json/json.hpp"
#include "preview/dev_server.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MethodFixture;

constexpr std::string_view kOtherDevice = "dev-2";

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return json::Value();
  return std::move(*value);
}

// A key as a test names it: a text as it is, anything else as JSON.
std::string key_text(const json::Node& key) {
  return key.is_string() ? std::string(key.as_string()) : json::to_text(key);
}

std::string join_keys(const json::Node* keys) {
  std::string out = "[";
  if (keys)
    for (const json::Node& key : keys->items()) out += (out.size() > 1 ? "," : "") + key_text(key);
  return out + "]";
}

std::string join_ids(const json::Node* list, std::string_view key) {
  std::string out = "[";
  if (list)
    for (const json::Node& element : list->items()) {
      const json::Node* id = element.find(key);
      out += (out.size() > 1 ? "," : "") + (id ? key_text(*id) : "?");
    }
  return out + "]";
}

// An item told by its keys: "[a,b]" for a whole list,
// "changed=[a] removed=[b] order=[a,c]" for a change; anything else as it is.
std::string summary(std::string_view item, std::string_view key = "id") {
  json::Value v = parse(item);
  if (v->is_array()) return join_ids(&*v, key);
  if (!v->is_object() || !v->find("changed")) return std::string(item);
  std::string out = "changed=" + join_ids(v->find("changed"), key) + " removed=" + join_keys(v->find("removed"));
  if (const json::Node* order = v->find("order")) out += " order=" + join_keys(order);
  return out;
}

// A member of an item, as compact JSON ("" when there is none).
std::string watched_member(std::string_view item, std::string_view path_key) {
  json::Value v = parse(item);
  const json::Node* m = v->find(path_key);
  return m ? json::to_text(*m) : "";
}

template <class T>
rpc::Task<std::optional<T>> within(rpc::Task<T> task, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (std::move(task) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Polls a stream object straight, one item per call: nothing reads ahead,
// so what a stream merges between two polls can be seen.
std::string poll(Runtime& rt, rpc::ItemStream& stream, std::chrono::milliseconds limit = 10s) {
  auto item = rt.block_on(within(stream.next(), limit));
  if (!item) return "timed out";
  return *item ? json::to_text(**item) : "end";
}

// A watch opened on the engine's dispatcher and read item by item. (Not
// through the fixture's connection: a stream that ends on its own while the
// connection cancels it at the end of a test can touch freed memory inside
// the transport, which is no concern of these tests.)
class Watch {
 public:
  Watch(MethodFixture& engine, std::string method, std::string_view params = "null") : rt_(engine.runtime()) {
    auto reply = rt_.block_on(engine.dispatcher()->handle(std::move(method), parse(params)));
    if (!reply)
      error_ = "error: " + reply.error().display();
    else if (reply->is_stream())
      stream_ = std::move(std::get<std::unique_ptr<rpc::ItemStream>>(reply->value));
    else
      error_ = "not a stream";
  }
  // The next item as compact JSON, "end", "timed out" after `limit`, or the
  // refusal.
  std::string next(std::chrono::milliseconds limit = 10s) {
    if (!stream_) return error_;
    return poll(rt_, *stream_, limit);
  }
  // Drops the stream, as a cancelled request does.
  void cancel() { stream_.reset(); }

 private:
  Runtime& rt_;
  std::unique_ptr<rpc::ItemStream> stream_;
  std::string error_;
};

// Every worker of a runtime held by a job of its own until this goes, so
// that no task of that runtime runs meanwhile.
class BusyWorkers {
 public:
  BusyWorkers(Runtime& rt, std::size_t workers) : started_(static_cast<std::ptrdiff_t>(workers)) {
    for (std::size_t i = 0; i < workers; ++i)
      boost::asio::post(rt.executor(), [this, held = released_] {
        started_.count_down();
        held.wait();
      });
    started_.wait();
  }
  ~BusyWorkers() { release_.set_value(); }
  BusyWorkers(const BusyWorkers&) = delete;
  BusyWorkers& operator=(const BusyWorkers&) = delete;

 private:
  std::latch started_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

proto::Session session(std::string chat, std::string device, proto::SessionStatus status) {
  proto::Session s;
  s.chat_id = std::move(chat);
  s.device_id = std::move(device);
  s.status = status;
  s.updated_at = base::Timestamp::from_ms(5'000);
  return s;
}

proto::Chat chat_row(std::string id, std::optional<std::string> title = std::nullopt) {
  proto::Chat chat;
  chat.id = std::move(id);
  chat.device_id = "d1";
  chat.title = std::move(title);
  chat.created_at = base::Timestamp::from_ms(1'000);
  return chat;
}

struct Engine {
  MethodFixture engine;
  // Requests sent straight to the dispatcher from a runtime other than the
  // engine's.
  std::unique_ptr<Runtime> reader = Runtime::create(1).value();
  WorkspaceHost& ws() { return *engine.services().workspace; }
  // A Mutate sent from `reader`: its reply as compact JSON, or "error: ".
  std::string call_from(std::string_view params) {
    auto reply = reader->block_on(engine.dispatcher()->handle("Mutate", parse(params)));
    if (!reply) return "error: " + reply.error().display();
    if (reply->is_stream()) return "a stream";
    return json::to_text(std::get<json::Value>(reply->value));
  }
  const std::string& me() { return engine.services().device_id; }
  // Creates the chat and waits until the registry's writer has published
  // it, so a watch opened next starts with it.
  void chat(const std::string& id, std::optional<std::string> device = std::nullopt) {
    ASSERT_TRUE(ws().create_chat_hosted({.chat_id = id, .device_id = device.value_or(me())}));
    auto chats = ws().watch_chats();
    ASSERT_TRUE(eventually([&] {
      auto list = chats.borrow();
      return std::ranges::find(*list, id, &proto::Chat::id) != list->end();
    }));
  }
};

// --- chats ------------------------------------------------------------------

TEST(WatchChats, FirstItemAtOnceThenTheNewestListAfterEachWrite) {
  Engine e;
  Watch chats(e.engine, "WatchChats", "{}");
  EXPECT_EQ(chats.next(), "[]") << "the list as it stands, though it never changed";

  e.chat("c2");
  EXPECT_EQ(summary(chats.next()), "[c2]");
  e.chat("c1");
  EXPECT_EQ(summary(chats.next()), "[c1,c2]");
  ASSERT_TRUE(*e.ws().rename_chat("c2", "Plans"));
  const std::string renamed = chats.next();
  EXPECT_EQ(summary(renamed), "[c1,c2]");
  EXPECT_NE(renamed.find(R"("title":"Plans")"), std::string::npos) << renamed;
  ASSERT_TRUE(*e.ws().delete_chat("c1"));
  EXPECT_EQ(summary(chats.next()), "[c2]");
}

// The whole list is sent as text kept chat by chat, written again only for
// the chats the host says changed: every item must still be the list
// exactly as the host holds it, whatever kind of write came before.
TEST(WatchChats, EachWholeListIsTheHostsListAsItStands) {
  Engine e;
  e.chat("b");
  e.chat("d");
  // One stream read as text, one as the server's connections take their
  // items: the text every follower shares.
  auto reply = e.engine.runtime().block_on(e.engine.dispatcher()->handle("WatchChats", parse("{}")));
  auto shared_reply = e.engine.runtime().block_on(e.engine.dispatcher()->handle("WatchChats", parse("{}")));
  ASSERT_TRUE(reply && reply->is_stream() && shared_reply && shared_reply->is_stream());
  auto& stream = *std::get<std::unique_ptr<rpc::ItemStream>>(reply->value);
  auto& shared = *std::get<std::unique_ptr<rpc::ItemStream>>(shared_reply->value);
  auto published = e.ws().watch_chats();
  const auto next = [&] {
    auto item = e.engine.runtime().block_on(within(stream.next_text(), 10s));
    auto shared_item = e.engine.runtime().block_on(within(shared.next_item(), 10s));
    const std::string text = item && *item ? **item : std::string("no item");
    const auto* shared_text =
        shared_item && *shared_item ? std::get_if<rpc::SharedText>(&**shared_item) : nullptr;
    EXPECT_TRUE(shared_text && **shared_text == text) << "the shared text is the list";
    return text;
  };
  const auto host_list = [&] { return json::to_text(*published.borrow()); };
  EXPECT_EQ(next(), host_list());

  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"a chat in the middle", [&] { e.chat("c"); }},
      {"a chat at the front", [&] { e.chat("a"); }},
      {"a rename", [&] { ASSERT_TRUE(*e.ws().rename_chat("b", "Plans")); }},
      {"a last message", [&] { e.ws().note_message("c", "done and dusted"); }},
      {"a deletion", [&] { ASSERT_TRUE(*e.ws().delete_chat("d")); }},
      {"a space's chats",
       [&] {
         ASSERT_TRUE(e.ws().create_space("s1", e.me(), "/src/app", "App", false));
         ASSERT_TRUE(e.ws().create_chat_hosted({.chat_id = "bb", .space_id = "s1"}));
       }},
      {"a space deleted with its chats", [&] { ASSERT_TRUE(e.ws().delete_space("s1")); }},
      {"a rename after it", [&] { ASSERT_TRUE(*e.ws().rename_chat("c", "Later")); }},
  };
  for (const auto& [what, write] : writes) {
    write();
    const std::string item = next();
    EXPECT_EQ(item, host_list()) << what;
  }
  EXPECT_NE(host_list().find(R"("title":"Later")"), std::string::npos);
}

// The kept text of a long list after each kind of step, with the rows the
// step names as changed: always the text of the whole list written anew.
TEST(WatchChats, AKeptListTextIsTheWholeListsTextAfterEveryKindOfStep) {
  const auto chats = [](int from, int to) {
    std::vector<proto::Chat> list;
    for (int i = from; i < to; ++i) list.push_back(chat_row("k" + std::to_string(100 + i)));
    return list;
  };
  std::vector<proto::Chat> list = chats(0, 40);
  const auto at = [&](std::string_view id) { return std::ranges::find(list, id, &proto::Chat::id); };
  const auto put = [&](proto::Chat row) {
    list.insert(std::ranges::lower_bound(list, row.id, {}, &proto::Chat::id), std::move(row));
  };
  struct Step {
    std::string what;
    std::function<void()> change;
    std::optional<ChangedRows> changed;  // none: not known
  };
  const std::vector<Step> steps = {
      {"the first list", [] {}, std::nullopt},
      {"a rename in the middle", [&] { at("k120")->title = "Plans"; }, ChangedRows{"k120"}},
      {"chats at the front, in the middle and at the end",
       [&] {
         put(chat_row("k000"));
         put(chat_row("k1205"));
         put(chat_row("k999"));
       },
       ChangedRows{"k000", "k1205", "k999"}},
      {"a deletion and a rename beside it",
       [&] {
         list.erase(at("k121"));
         at("k122")->title = "Next";
       },
       ChangedRows{"k121", "k122"}},
      {"a chat named that is in neither list", [] {}, ChangedRows{"k555"}},
      {"nothing", [] {}, ChangedRows{}},
      {"the first and the last deleted",
       [&] {
         list.erase(list.begin());
         list.pop_back();
       },
       ChangedRows{"k000", "k999"}},
      {"many chats at once",
       [&] {
         for (int i = 0; i < 12; ++i) at("k" + std::to_string(101 + i))->title = "Many";
       },
       [] {
         ChangedRows rows;
         for (int i = 0; i < 12; ++i) rows.insert("k" + std::to_string(101 + i));
         return rows;
       }()},
      {"a chat added that is not named", [&] { put(chat_row("k1301")); }, ChangedRows{"k110"}},
      {"a named row out of order", [&] { std::swap(*at("k130"), *at("k131")); }, ChangedRows{"k131"}},
      {"a rename in a list out of order", [&] { at("k102")->title = "Out"; }, ChangedRows{"k102"}},
      {"back in order", [&] { std::ranges::sort(list, {}, &proto::Chat::id); }, std::nullopt},
      {"a rename once in order again", [&] { at("k103")->title = "In"; }, ChangedRows{"k103"}},
  };
  ListText<proto::Chat> text;
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(text.write(list, step.changed ? &*step.changed : nullptr), json::to_text(list)) << step.what;
  }
}

TEST(WatchChats, ChangesSendTheListOnceThenWhatChanged) {
  Engine e;
  e.chat("b");
  e.chat("d");
  Watch chats(e.engine, "WatchChats", R"({"changes":true})");
  EXPECT_EQ(summary(chats.next()), "[b,d]");

  // The list is ordered by id: "e" lands at the end, "a" at the front.
  e.chat("e");
  EXPECT_EQ(summary(chats.next()), "changed=[e] removed=[]");
  e.chat("a");
  EXPECT_EQ(summary(chats.next()), "changed=[a] removed=[] order=[a,b,d,e]");
  ASSERT_TRUE(*e.ws().rename_chat("b", "Renamed"));
  const std::string renamed = chats.next();
  EXPECT_EQ(summary(renamed), "changed=[b] removed=[]");
  EXPECT_NE(renamed.find(R"("title":"Renamed")"), std::string::npos) << renamed;
  ASSERT_TRUE(*e.ws().delete_chat("d"));
  EXPECT_EQ(summary(chats.next()), "changed=[] removed=[d]") << "the rest keep their order";
}

TEST(WatchChats, ChangesStayRightWhenOtherWritesRemoveChats) {
  Engine e;
  ASSERT_TRUE(e.ws().create_space("s1", e.me(), "/src/app", "App", false));
  ASSERT_TRUE(e.ws().create_chat_hosted({.chat_id = "b", .space_id = "s1"}));
  e.chat("a");
  e.chat("c");
  Watch chats(e.engine, "WatchChats", R"({"changes":true})");
  EXPECT_EQ(summary(chats.next()), "[a,b,c]");

  // Deleting the space takes its chats with it: a write of many chats at once.
  ASSERT_TRUE(e.ws().delete_space("s1"));
  EXPECT_EQ(summary(chats.next()), "changed=[] removed=[b]");
  ASSERT_TRUE(*e.ws().rename_chat("c", "Later"));
  const std::string renamed = chats.next();
  EXPECT_EQ(summary(renamed), "changed=[c] removed=[]");
  EXPECT_NE(renamed.find(R"("title":"Later")"), std::string::npos) << renamed;
  // A watch opened now starts from the same list.
  Watch fresh(e.engine, "WatchChats", "{}");
  const std::string whole = fresh.next();
  EXPECT_EQ(summary(whole), "[a,c]");
  EXPECT_NE(whole.find(R"("title":"Later")"), std::string::npos) << whole;
}

TEST(WatchChats, OnlyTheValueTrueAsksForChanges) {
  for (std::string_view params : {R"({"changes":"true"})", R"({"changes":1})", R"({"changes":null})",
                                  R"({"changes":false})", "{}", "null", "[true]"}) {
    Engine e;
    e.chat("a");
    Watch chats(e.engine, "WatchChats", params);
    EXPECT_EQ(summary(chats.next()), "[a]") << params;
    e.chat("b");
    EXPECT_EQ(summary(chats.next()), "[a,b]") << params << ": the whole list again";
  }
}

// A reader that falls far behind the chat list, over the socket: it reads
// nothing while far more lists are published than the connection holds.
// Whole lists and changes alike then bring it, item by item, to the host's
// list as it stands, and no item takes a chat back to an older title.
TEST(WatchChats, AReaderFarBehindEndsOnTheHostsList) {
  namespace asio = boost::asio;
  Engine e;
  constexpr int kChats = 5;
  constexpr int kWrites = 200;
  const std::string padding(32 * 1024, 'x');  // lists of 160 KiB: 32 MiB published in all
  for (int c = 0; c < kChats; ++c) e.chat("c" + std::to_string(c));
  Runtime& rt = e.engine.runtime();
  auto listener = rpc::Listener::bind_loopback(rt.executor(), 0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();
  const rpc::IpcTokens tokens{std::string(64, 'c'), std::string(64, 'a')};
  auto stop = std::make_shared<asio::cancellation_signal>();
  std::promise<void> stopped;
  asio::co_spawn(rt.executor(),
                 rpc::serve_ws_listener_scoped(std::move(*listener), e.engine.dispatcher(),
                                               std::make_shared<const MethodTable>(engine_methods()), tokens),
                 asio::bind_cancellation_slot(stop->slot(), [&stopped](std::exception_ptr) { stopped.set_value(); }));
  auto peer = rt.block_on([&]() -> Task<std::unique_ptr<rpc::testing::RawPeer>> {
    auto opened = co_await rpc::testing::RawPeer::open(port, tokens.client);
    co_await opened->send(R"({"id":1,"method":"WatchChats","params":{}})");
    co_await opened->send(R"({"id":2,"method":"WatchChats","params":{"changes":true}})");
    co_return opened;
  }());

  auto published = e.ws().watch_chats();
  // Each rename published before the next is written, so that each is a
  // list of its own.
  for (int i = 1; i <= kWrites; ++i) {
    const std::string id = "c" + std::to_string(i % kChats);
    const std::string title = std::to_string(i) + ":" + padding;
    ASSERT_TRUE(*e.ws().rename_chat(id, title));
    const auto shown = [&] {
      auto list = published.borrow();
      auto it = std::ranges::find(*list, id, &proto::Chat::id);
      return it != list->end() && it->title == title;
    };
    while (!shown()) ASSERT_TRUE(rt.block_on(within(published.changed(), 10s)).value_or(false));
  }
  const std::string host_list = json::to_text(*published.borrow());

  // What the reader holds of each stream: the last whole list; the chats
  // by id, in the client's order.
  std::string whole;
  std::vector<std::string> order;
  std::map<std::string, std::string> held;
  const auto client_list = [&] {
    std::string out = "[";
    for (const std::string& id : order) out += (out.size() > 1 ? "," : "") + held[id];
    return out + "]";
  };
  const auto keep = [&](const json::Node& chat) {
    const std::string id(chat.find("id")->as_string());
    if (!held.contains(id)) order.push_back(id);
    held[id] = json::to_text(chat);
  };
  // The title number each stream last showed for each chat.
  std::map<std::pair<std::uint64_t, std::string>, int> titles;
  const auto newer_titles = [&](std::uint64_t stream, const json::Node& chats) {
    for (const json::Node& chat : chats.items()) {
      const json::Node* title = chat.find("title");
      if (!title || !title->is_string()) continue;
      const std::string id(chat.find("id")->as_string());
      const int number = std::stoi(std::string(title->as_string()));
      int& shown = titles[std::pair(stream, id)];
      EXPECT_GE(number, shown) << "stream " << stream << ", " << id;
      shown = number;
    }
  };
  rt.block_on([&]() -> Task<void> {
    while (whole != host_list || client_list() != host_list) {
      std::optional<std::optional<std::string>> message = co_await within(peer->message(), 20s);
      if (!message || !*message) co_return;
      json::Value frame = parse(**message);
      const json::Node* item = frame->find("item");
      if (!item) continue;
      const std::uint64_t stream = frame->find("id")->as_unsigned();
      if (stream == 1) {
        whole = json::to_text(*item);
        newer_titles(stream, *item);
        continue;
      }
      if (item->is_array()) {
        for (const json::Node& chat : item->items()) keep(chat);
        newer_titles(stream, *item);
        continue;
      }
      for (const json::Node& chat : item->find("changed")->items()) keep(chat);
      newer_titles(stream, *item->find("changed"));
      for (const json::Node& gone : item->find("removed")->items()) {
        held.erase(std::string(gone.as_string()));
        std::erase(order, std::string(gone.as_string()));
      }
      if (const json::Node* now = item->find("order")) {
        order.clear();
        for (const json::Node& id : now->items()) order.emplace_back(id.as_string());
      }
    }
  }());
  EXPECT_TRUE(whole == host_list) << "whole lists: " << summary(whole);
  EXPECT_TRUE(client_list() == host_list) << "changes: " << summary(client_list());
  peer->close();
  asio::post(rt.executor(), [stop] { stop->emit(asio::cancellation_type::all); });
  EXPECT_EQ(stopped.get_future().wait_for(30s), std::future_status::ready);
}

TEST(WatchChats, WritesBetweenTwoPollsMakeOneItem) {
  Engine e;
  Watch chats(e.engine, "WatchChats", "{}");
  EXPECT_EQ(chats.next(), "[]");
  e.chat("a");
  e.chat("b");
  e.chat("c");
  auto published = e.ws().watch_chats();
  ASSERT_TRUE(eventually([&] { return published.borrow()->size() == 3; }));
  EXPECT_EQ(summary(chats.next()), "[a,b,c]");
  EXPECT_EQ(chats.next(200ms), "timed out") << "the three writes were one item";
}

// What a write left in the registry, a watch opened after it starts with,
// even while the registry's own writer has not yet run: the engine's
// runtime is held busy here, so that writer cannot publish, and the watches
// are opened from a runtime of their own.
TEST(WatchOpenedAfterAWrite, StartsWithTheWriteBeforeTheRegistryWriterRuns) {
  struct Case {
    std::string_view watch;
    std::function<void(Engine&)> write;
    std::string_view expected;  // a piece of the first item
  };
  const std::vector<Case> cases = {
      {"WatchChats",
       [](Engine& e) {
         EXPECT_EQ(e.call_from(R"({"op":"createChat","chatId":"c1","deviceId":")" + e.me() + R"("})"),
                   R"({"ok":true})");
       },
       R"("id":"c1")"},
      {"WatchSpaces", [](Engine& e) { ASSERT_TRUE(e.ws().create_space("s1", e.me(), "/src/app", "App", false)); },
       R"("path":"/src/app")"},
      {"WatchDevices", [](Engine& e) { ASSERT_TRUE(*e.ws().rename_device(e.me(), "Desk")); },
       R"("name":"Desk")"},
      {"WatchSessions",
       [](Engine& e) {
         ASSERT_TRUE(e.ws().create_chat_hosted({.chat_id = "c2", .device_id = std::string(kOtherDevice)}));
         e.ws().record_session(session("c2", std::string(kOtherDevice), proto::SessionStatus::Idle));
       },
       R"("chatId":"c2")"},
      {"WatchSidebarPreferences",
       [](Engine& e) {
         ASSERT_TRUE(e.ws().change_sidebar_pin({proto::SidebarPinChange::Pin{"c0", std::nullopt, std::nullopt}}));
       },
       R"("pinnedSessionIds":["c0"])"},
  };
  for (const Case& c : cases) {
    Engine e;
    e.chat("c0");  // the writer has run once and waits for the next change
    {
      BusyWorkers busy(e.engine.runtime(), MethodFixture::kWorkers);
      c.write(e);
      auto reply = e.reader->block_on(e.engine.dispatcher()->handle(std::string(c.watch), parse("{}")));
      ASSERT_TRUE(reply && reply->is_stream()) << c.watch;
      auto stream = std::move(std::get<std::unique_ptr<rpc::ItemStream>>(reply->value));
      const std::string first = poll(*e.reader, *stream);
      EXPECT_NE(first.find(c.expected), std::string::npos) << c.watch << ": " << first;
    }
  }
}

// --- spaces, devices, sidebar ------------------------------------------------

TEST(WatchSpaces, FollowTheSpaceList) {
  Engine e;
  Watch spaces(e.engine, "WatchSpaces");
  EXPECT_EQ(spaces.next(), "[]");
  ASSERT_TRUE(e.ws().create_space("s1", e.me(), "/src/app", "App", false));
  const std::string item = spaces.next();
  EXPECT_EQ(summary(item), "[s1]");
  EXPECT_NE(item.find(R"("path":"/src/app")"), std::string::npos) << item;
  ASSERT_TRUE(*e.ws().rename_space("s1", "Renamed"));
  EXPECT_NE(spaces.next().find(R"("name":"Renamed")"), std::string::npos);
  ASSERT_TRUE(e.ws().delete_space("s1"));
  EXPECT_EQ(spaces.next(), "[]");
}

TEST(WatchDevices, ThisDeviceFirstThenItsChanges) {
  Engine e;
  Watch whole(e.engine, "WatchDevices");
  Watch changes(e.engine, "WatchDevices", R"({"changes":true})");
  EXPECT_EQ(summary(whole.next()), "[" + e.me() + "]");
  EXPECT_EQ(summary(changes.next()), "[" + e.me() + "]");

  ASSERT_TRUE(*e.ws().rename_device(e.me(), "Desk"));
  const std::string renamed = whole.next();
  EXPECT_EQ(summary(renamed), "[" + e.me() + "]");
  EXPECT_NE(renamed.find(R"("name":"Desk")"), std::string::npos) << renamed;
  const std::string change = changes.next();
  EXPECT_EQ(summary(change), "changed=[" + e.me() + "] removed=[]");
  EXPECT_NE(change.find(R"("name":"Desk")"), std::string::npos) << change;
}

TEST(WatchSidebarPreferences, StateFirstThenEachPinChange) {
  Engine e;
  e.chat("c1");
  Watch sidebar(e.engine, "WatchSidebarPreferences");
  const std::string first = sidebar.next();
  std::vector<std::string> members;
  json::Value v = parse(first);
  for (const json::Member& m : v->members()) members.emplace_back(m.name());
  EXPECT_EQ(members, (std::vector<std::string>{"revision", "synced", "initialized", "pinnedSessionIds", "sections"}))
      << first;
  EXPECT_EQ(watched_member(first, "pinnedSessionIds"), "[]");

  ASSERT_TRUE(e.ws().change_sidebar_pin({proto::SidebarPinChange::Pin{"c1", std::nullopt, std::nullopt}}));
  const std::string pinned = sidebar.next();
  EXPECT_EQ(watched_member(pinned, "pinnedSessionIds"), R"(["c1"])") << pinned;
  EXPECT_EQ(watched_member(pinned, "initialized"), "true");
  EXPECT_GT(parse(pinned)->find("revision")->as_unsigned(), v->find("revision")->as_unsigned());
}

// --- sessions -----------------------------------------------------------------

TEST(WatchSessions, ThisDevicesSessionsMergedWithOtherDevicesRows) {
  Engine e;
  Watch sessions(e.engine, "WatchSessions");
  EXPECT_EQ(sessions.next(), "[]");

  e.engine.services().sessions->publish_sessions({session("c1", e.me(), proto::SessionStatus::Working)});
  EXPECT_EQ(summary(sessions.next(), "chatId"), "[c1]");

  // Another device's session arrives through the registry.
  e.chat("c2", std::string(kOtherDevice));
  e.ws().record_session(session("c2", std::string(kOtherDevice), proto::SessionStatus::Idle));
  const std::string both = sessions.next();
  EXPECT_EQ(summary(both, "chatId"), "[c1,c2]");
  EXPECT_NE(both.find(R"("deviceId":"dev-2")"), std::string::npos) << both;
}

TEST(WatchSessions, ChangesAreKeyedByChatAndDevice) {
  Engine e;
  e.engine.services().sessions->publish_sessions({session("c1", e.me(), proto::SessionStatus::Working)});
  {
    // The sessions reach the watches through the activity tracker's own
    // task: seen by a plain watch first, they are there for the next one.
    Watch seen(e.engine, "WatchSessions");
    std::string item = seen.next();
    for (int i = 0; i < 20 && summary(item, "chatId") != "[c1]" && item != "timed out"; ++i) item = seen.next();
    ASSERT_EQ(summary(item, "chatId"), "[c1]");
  }
  Watch sessions(e.engine, "WatchSessions", R"({"changes":true})");
  EXPECT_EQ(summary(sessions.next(), "chatId"), "[c1]");

  e.engine.services().sessions->publish_sessions({session("c1", e.me(), proto::SessionStatus::Idle),
                                                  session("c3", e.me(), proto::SessionStatus::Working)});
  const std::string change = sessions.next();
  EXPECT_EQ(summary(change, "chatId"), "changed=[c1,c3] removed=[]");
  EXPECT_NE(change.find(R"("status":"idle")"), std::string::npos) << change;

  e.engine.services().sessions->publish_sessions({session("c3", e.me(), proto::SessionStatus::Working)});
  EXPECT_EQ(summary(sessions.next(), "chatId"), R"(changed=[] removed=[["c1",")" + e.me() + R"("]])");
}

// A chat deleted by deleteChat, and one the registry drops on its own (as
// another device's delete or a vanished space does): their rows leave the
// session list, a run that outlives the delete brings none back, and a
// chat made again under a deleted id gets a row of its own.
TEST(WatchSessions, ADeletedChatsRowLeavesTheListOnEveryRoad) {
  Engine e;
  RunTable& runs = e.engine.services().sessions->runs();
  for (const std::string chat : {"by-rpc", "elsewhere", "kept"}) {
    e.chat(chat);
    runs.set_status_with_completion(chat, proto::SessionStatus::Idle, false, std::nullopt,
                                    proto::DoneStatus::Completed);
  }
  Watch sessions(e.engine, "WatchSessions");
  const auto until = [&](std::string_view want) {
    std::string item = sessions.next();
    for (int i = 0; i < 20 && summary(item, "chatId") != want && item != "timed out"; ++i) item = sessions.next();
    return summary(item, "chatId");
  };
  ASSERT_EQ(until("[by-rpc,elsewhere,kept]"), "[by-rpc,elsewhere,kept]");

  EXPECT_EQ(e.call_from(R"({"op":"deleteChat","chatId":"by-rpc"})"), R"({"ok":true})");
  EXPECT_EQ(until("[elsewhere,kept]"), "[elsewhere,kept]");
  ASSERT_TRUE(*e.ws().delete_chat("elsewhere"));
  EXPECT_EQ(until("[kept]"), "[kept]");

  // Late word of the deleted chats' runs, then a change the list shows: it
  // shows it without them.
  for (const std::string chat : {"by-rpc", "elsewhere"})
    runs.set_status_with_completion(chat, proto::SessionStatus::Errored, false);
  runs.set_status_with_completion("kept", proto::SessionStatus::Working, true);
  std::string item = sessions.next();
  for (int i = 0; i < 20 && item.find(R"("status":"working")") == std::string::npos && item != "timed out"; ++i)
    item = sessions.next();
  EXPECT_EQ(summary(item, "chatId"), "[kept]") << item;
  Watch fresh(e.engine, "WatchSessions");
  EXPECT_EQ(summary(fresh.next(), "chatId"), "[kept]");

  e.chat("by-rpc");
  runs.set_status_with_completion("by-rpc", proto::SessionStatus::Working, true);
  EXPECT_EQ(until("[by-rpc,kept]"), "[by-rpc,kept]");
}

// --- previews -------------------------------------------------------------------

proto::PreviewService preview(std::string id, std::string device, bool owned, std::optional<std::string> chat,
                              std::string project_cwd = "/nowhere") {
  proto::PreviewService s;
  s.id = std::move(id);
  s.device_id = std::move(device);
  s.tavik_owned = owned;
  s.chat_id = std::move(chat);
  s.project_cwd = std::move(project_cwd);
  s.port = 3000;
  return s;
}

TEST(WatchPreviews, Refusals) {
  Engine e;
  e.chat("c1");
  struct Case {
    std::string_view params;
    std::string_view want;
  };
  const Case cases[] = {
      {"{}", "error: bad params: missing field `chatId`"},
      {R"({"chatId":7})", "error: bad params: invalid type: integer `7`, expected a string"},
      {R"({"chatId":"nope"})", "error: Project session not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(e.engine.call("WatchPreviews", c.params), c.want) << c.params;
}

TEST(WatchPreviews, TheChatsServicesFromTheCatalogueUntilTheChatIsDeleted) {
  Engine e;
  tavik::testing::TempDir root;
  const fs::path project = root.path() / "shop";
  fs::create_directories(project);
  ASSERT_TRUE(e.ws().create_chat_hosted({.chat_id = "c1", .device_id = e.me(), .cwd = project.string()}));

  Watch previews(e.engine, "WatchPreviews", R"({"chatId":"c1"})");
  EXPECT_EQ(previews.next(),
            R"({"services":[],"proxyPort":7331,"error":null,"projectName":"shop","remote":false})");

  const std::string canonical = fs::canonical(project).string();
  e.engine.services().previews->publish_catalogue(PreviewCatalogue{
      .services = {preview("by-chat", e.me(), true, "c1"), preview("by-folder", e.me(), true, std::nullopt, canonical + "/"),
                   preview("found-running", e.me(), false, "c1"), preview("elsewhere", std::string(kOtherDevice), true, "c1"),
                   preview("other-chat", e.me(), true, "c9")},
      .proxy_port = 4100,
      .error = "lsof failed"});
  const std::string item = previews.next();
  EXPECT_EQ(join_ids(parse(item)->find("services"), "id"), "[by-chat,by-folder]") << item;
  EXPECT_EQ(watched_member(item, "proxyPort"), "4100");
  EXPECT_EQ(watched_member(item, "error"), R"("lsof failed")");

  ASSERT_TRUE(*e.ws().delete_chat("c1"));
  EXPECT_EQ(previews.next(), "end") << "a deleted chat's previews belong nowhere";
}

// A chat created, watched and deleted before the registry's writer runs
// again: when the writer gets to it the chat is already gone from what it
// publishes, and the watch must still learn of the deletion.
TEST(WatchPreviews, EndsForAChatCreatedAndDeletedBeforeTheRegistryWriterRuns) {
  Engine e;
  e.chat("c0");  // the writer has run once and waits for the next change
  std::unique_ptr<rpc::ItemStream> stream;
  {
    BusyWorkers busy(e.engine.runtime(), MethodFixture::kWorkers);
    ASSERT_TRUE(e.ws().create_chat_hosted({.chat_id = "c1", .device_id = e.me()}));
    auto reply = e.reader->block_on(e.engine.dispatcher()->handle("WatchPreviews", parse(R"({"chatId":"c1"})")));
    ASSERT_TRUE(reply && reply->is_stream());
    stream = std::move(std::get<std::unique_ptr<rpc::ItemStream>>(reply->value));
    EXPECT_EQ(watched_member(poll(*e.reader, *stream), "services"), "[]");
    ASSERT_TRUE(*e.ws().delete_chat("c1"));
  }
  EXPECT_EQ(poll(*e.reader, *stream), "end") << "a deleted chat's previews belong nowhere";
}

TEST(WatchPreviews, AnotherDevicesChatIsRemote) {
  Engine e;
  ASSERT_TRUE(e.ws().create_chat_hosted(
      {.chat_id = "far", .device_id = std::string(kOtherDevice), .cwd = "/elsewhere/site/"}));
  e.engine.services().previews->publish_catalogue(PreviewCatalogue{
      .services = {preview("here", e.me(), true, "far"), preview("there", std::string(kOtherDevice), true, std::nullopt, "/elsewhere/site")},
      .proxy_port = 0,
      .error = std::nullopt});
  Watch previews(e.engine, "WatchPreviews", R"({"chatId":"far"})");
  const std::string item = previews.next();
  EXPECT_EQ(join_ids(parse(item)->find("services"), "id"), "[there]") << item;
  EXPECT_EQ(watched_member(item, "projectName"), R"("site")");
  EXPECT_EQ(watched_member(item, "remote"), "true");
}

// A development server started with the chat's origin is found by
// discovery, probed, and listed for the chat; once it stops it is gone.
TEST(WatchPreviews, ARealDevelopmentServerComesAndGoes) {
  Engine e;
  tavik::testing::TempDir root;
  const fs::path project = fs::canonical(root.path()) / "shop";
  fs::create_directories(project);
  const std::string chat = tavik::testing::fresh_chat();
  ASSERT_TRUE(e.ws().create_chat_hosted({.chat_id = chat, .device_id = e.me(), .cwd = project.string()}));
  auto& previews_service = *e.engine.services().previews;
  e.engine.runtime().block_on([&]() -> Task<void> {
    previews_service.start([chat, project] {
      PreviewOwnership busy;
      busy.chats = std::make_shared<preview::ChatFolders>(std::vector{std::pair{chat, fs::path(project)}});
      busy.busy = true;
      return busy;
    });
    co_return;
  }());
  Watch previews(e.engine, "WatchPreviews", R"({"chatId":")" + chat + R"("})");
  tavik::testing::DevServer server(project, "chat:" + chat);
  const std::string port = std::to_string(server.port());
  std::string item;
  ASSERT_TRUE(eventually([&] {
    item = previews.next();
    return item.find(R"("port":)" + port) != std::string::npos;
  })) << item;
  EXPECT_EQ(join_ids(parse(item)->find("services"), "port"), "[" + port + "]") << item;
  EXPECT_NE(item.find(R"("chatId":")" + chat + R"(")"), std::string::npos) << item;
  EXPECT_NE(item.find(R"("tavikOwned":true)"), std::string::npos) << item;
  EXPECT_NE(item.find(".shop.localhost"), std::string::npos) << item;
  server.stop();
  previews_service.wakeups()->signal();
  EXPECT_TRUE(eventually([&] {
    item = previews.next();
    return item.find(R"("services":[])") != std::string::npos;
  })) << item;
  previews_service.shutdown();
}

// --- checkout diffs and git status ---------------------------------------------

TEST(WatchCheckoutDiffs, ANamedChatIsKeptCurrentWhileTheStreamLives) {
  Engine e;
  CheckoutDiffSync& sync = *e.engine.services().diff_sync;
  Watch diffs(e.engine, "WatchCheckoutDiffs", R"({"chatId":"c1"})");
  EXPECT_EQ(diffs.next(), "[]");
  EXPECT_EQ(sync.chat_interest("c1"), 1u);
  Watch unnamed(e.engine, "WatchCheckoutDiffs", R"({"chatId":5})");
  EXPECT_EQ(unnamed.next(), "[]") << "a chat id that is no text names no chat";
  EXPECT_EQ(sync.chat_interest("5"), 0u);

  diffs.cancel();
  EXPECT_TRUE(eventually([&] { return sync.chat_interest("c1") == 0; })) << "cancelling withdraws the interest";
}

TEST(WatchWorkspaceGitStatus, RefusalsAndAFolderWithoutStatus) {
  Engine e;
  tavik::testing::TempDir root;
  ASSERT_TRUE(e.ws().create_chat_hosted({.chat_id = "c1", .device_id = e.me(), .cwd = root.path().string()}));
  EXPECT_EQ(e.engine.call("WatchWorkspaceGitStatus", "{}"),
            "error: bad params: workspace target needs exactly one of chatId or spaceId");
  EXPECT_EQ(e.engine.call("WatchWorkspaceGitStatus", R"({"chatId":"nope"})"), "error: chat not found");

  Watch status(e.engine, "WatchWorkspaceGitStatus", R"({"chatId":"c1"})");
  EXPECT_EQ(status.next(), R"({"status":null})");
  EXPECT_EQ(e.engine.services().diff_sync->chat_interest("c1"), 1u);
}

// A chat without a project that works in a git checkout sees that
// checkout's status: the status is known by the checkout's identity.
TEST(WatchWorkspaceGitStatus, AChatWithoutASpaceInACheckoutSeesItsStatus) {
  Engine e;
  tavik::testing::TempDir root;
  const fs::path repo = fs::canonical(root.path());
  tavik::testing::git_in(repo, {"init", "-q"});
  tavik::testing::write_file(repo / "new.txt", "x\n");
  ASSERT_TRUE(e.ws().create_chat_hosted({.chat_id = "c1", .device_id = e.me(), .cwd = repo.string()}));
  Watch status(e.engine, "WatchWorkspaceGitStatus", R"({"chatId":"c1"})");
  std::string item;
  EXPECT_TRUE(eventually([&] {
    item = status.next();
    return item.starts_with(R"({"status":{)");
  })) << item;
}

// --- the stream builders ----------------------------------------------------------

TEST(WatchStreams, EndQuietlyWhenTheSenderIsGone) {
  auto rt = Runtime::create(1).value();
  auto sender = std::make_unique<async::WatchSender<std::vector<proto::Chat>>>(std::vector{chat_row("a")});
  auto snapshot = snapshot_stream(sender->subscribe());
  auto changes = change_stream(sender->subscribe());
  EXPECT_EQ(summary(poll(*rt, *snapshot)), "[a]");
  EXPECT_EQ(summary(poll(*rt, *changes)), "[a]");
  sender.reset();
  EXPECT_EQ(poll(*rt, *snapshot), "end");
  EXPECT_EQ(poll(*rt, *changes), "end");
  EXPECT_EQ(poll(*rt, *changes), "end") << "an ended stream stays ended";
}

TEST(WatchStreams, AChangeStreamsTextIsItsItemsWriting) {
  auto rt = Runtime::create(1).value();
  auto text_of = [&](rpc::ItemStream& stream) {
    auto item = rt->block_on(within(stream.next_text(), 10s));
    if (!item) return std::string("timed out");
    return *item ? **item : std::string("end");
  };
  const std::vector<proto::Chat> list{chat_row("a", "say \"hi\"\n\ttab \x01 \\ /"),
                                      chat_row("b", "caf\xC3\xA9 \xF0\x9F\x98\x80"), chat_row("c")};
  async::WatchSender<std::vector<proto::Chat>> sender(list);
  auto as_text = change_stream(sender.subscribe());
  auto as_value = change_stream(sender.subscribe());
  for (int pass = 0; pass < 2; ++pass) {
    const std::string text = text_of(*as_text);
    EXPECT_EQ(text, poll(*rt, *as_value)) << "pass " << pass;
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(json::to_text(**parsed), text) << "the writer's own text";
    auto next = list;
    next[1].title = "t\xC3\xA9\"2\"";
    sender.send(std::move(next));
  }

  // A title that is no UTF-8 travels with U+FFFD in its place, the same
  // either way.
  async::WatchSender<std::vector<proto::Chat>> broken(std::vector{chat_row("a", "bad \xC3\x28 bytes")});
  auto broken_text = change_stream(broken.subscribe());
  auto broken_value = change_stream(broken.subscribe());
  const std::string lossy = text_of(*broken_text);
  EXPECT_NE(lossy.find("\"title\":\"bad \xEF\xBF\xBD( bytes\""), std::string::npos) << lossy;
  EXPECT_EQ(poll(*rt, *broken_value), lossy);
}

TEST(WatchStreams, ChangePasses) {
  struct Case {
    std::string_view what;
    std::vector<proto::Chat> before, after;
    std::string_view want;  // "none": the pass produces no item
  };
  const Case cases[] = {
      {"an equal list sent again", {chat_row("a"), chat_row("b")}, {chat_row("a"), chat_row("b")}, "none"},
      {"moved to the front", {chat_row("a"), chat_row("b"), chat_row("c")}, {chat_row("c"), chat_row("a"), chat_row("b")},
       "changed=[] removed=[] order=[c,a,b]"},
      {"added at the end", {chat_row("a")}, {chat_row("a"), chat_row("b")}, "changed=[b] removed=[]"},
      {"added at the front", {chat_row("b")}, {chat_row("a"), chat_row("b")}, "changed=[a] removed=[] order=[a,b]"},
      {"removed, the rest in order", {chat_row("a"), chat_row("b"), chat_row("c")}, {chat_row("a"), chat_row("c")},
       "changed=[] removed=[b]"},
      {"removed and moved", {chat_row("a"), chat_row("b"), chat_row("c")}, {chat_row("c"), chat_row("a")},
       "changed=[] removed=[b] order=[c,a]"},
      {"one changed in place", {chat_row("a"), chat_row("b")}, {chat_row("a"), chat_row("b", "New")},
       "changed=[b] removed=[]"},
      {"changed and moved", {chat_row("a"), chat_row("b")}, {chat_row("b", "New"), chat_row("a")},
       "changed=[b] removed=[] order=[b,a]"},
      {"emptied", {chat_row("a"), chat_row("b")}, {}, "changed=[] removed=[a,b]"},
  };
  for (const auto& c : cases) {
    KeyedListDiff<proto::Chat> diff;
    ASSERT_TRUE(diff.pass(c.before)) << c.what << ": the first pass is the whole list";
    auto item = diff.pass(c.after);
    EXPECT_EQ(item ? summary(*item) : "none", c.want) << c.what;
    EXPECT_FALSE(diff.pass(c.after)) << c.what << ": the pass became the state";
  }
}

TEST(WatchStreams, ChangePassesOverTheKeysASourceNames) {
  struct Case {
    std::string_view what;
    std::vector<proto::Chat> after;
    ChangedKeys named;
    std::string_view want;
  };
  const std::vector<proto::Chat> before = {chat_row("a"), chat_row("b"), chat_row("c")};
  const Case cases[] = {
      {"the named chat changed", {chat_row("a"), chat_row("b", "New"), chat_row("c")}, {"b"}, "changed=[b] removed=[]"},
      {"a named chat is unchanged", {chat_row("a"), chat_row("b", "New"), chat_row("c")}, {"a", "b"},
       "changed=[b] removed=[]"},
      {"nothing named changed", before, {"c"}, "none"},
      {"a named chat is new", {chat_row("a"), chat_row("b"), chat_row("b2")}, {"b2", "c"},
       "changed=[b2] removed=[c]"},
      {"a named chat is gone", {chat_row("a"), chat_row("c")}, {"b"}, "changed=[] removed=[b]"},
  };
  for (const auto& c : cases) {
    KeyedListDiff<proto::Chat> diff;
    ASSERT_TRUE(diff.pass(before));
    auto item = diff.pass(c.after, &c.named);
    EXPECT_EQ(item ? summary(*item) : "none", c.want) << c.what;
    EXPECT_FALSE(diff.pass(c.after)) << c.what << ": the pass became the state";
  }
}

// The change followers of one list share the text of its keys, and the
// rows and item of each send, made once for those that read from the same
// send: at every step each one's item, "order" included, must be what a
// follower making its own pass over the whole list sends; also for a
// follower that reads only every other step, whose steps start where the
// others' do not.
TEST(WatchStreams, FollowersSharingOneListsKeysSendWhatTheirOwnPassSends) {
  Engine e;
  const std::string other(kOtherDevice);
  auto& sessions = *e.engine.services().sessions;
  auto [merged, merged_rx] = e.ws().merged_sessions(sessions.watch_activity(), sessions.activity_since());
  auto chats_rx = e.ws().watch_chats();
  // Both lists as they stand once a step is published: every follower then
  // reads the same lists.
  const auto published = [&](std::string_view ids) {
    ASSERT_TRUE(eventually([&] {
      return summary(json::to_text(*chats_rx.borrow())) == ids &&
             summary(json::to_text(*merged_rx.borrow()), "chatId") == ids;
    })) << ids;
  };
  const auto remote = [&](const std::string& id, proto::SessionStatus status) {
    e.chat(id, other);
    e.ws().record_session(session(id, other, status));
  };
  remote("b", proto::SessionStatus::Idle);
  remote("d", proto::SessionStatus::Idle);
  published("[b,d]");

  struct Followers {
    std::string method;
    std::string_view key;
    Watch first;
    Watch second;
    std::unique_ptr<rpc::ItemStream> own;
    Watch late;
    std::unique_ptr<rpc::ItemStream> late_own;
  };
  const auto chat_changes = [&] { return Watch(e.engine, "WatchChats", R"({"changes":true})"); };
  const auto session_changes = [&] { return Watch(e.engine, "WatchSessions", R"({"changes":true})"); };
  Followers followers[] = {
      {"WatchChats", "id", chat_changes(), chat_changes(), change_stream(e.ws().watch_chats()), chat_changes(),
       change_stream(e.ws().watch_chats())},
      {"WatchSessions", "chatId", session_changes(), session_changes(), change_stream(merged->subscribe().value()),
       session_changes(), change_stream(merged->subscribe().value())},
  };
  int step_number = 0;
  const auto all_agree = [&](const std::string& what) {
    for (Followers& f : followers) {
      const std::string own = poll(e.engine.runtime(), *f.own);
      EXPECT_EQ(f.first.next(), own) << f.method << ", " << what;
      EXPECT_EQ(f.second.next(), own) << f.method << ", " << what;
      if (what != "the first lists") {
        EXPECT_NE(summary(own, f.key).find("changed="), std::string::npos) << f.method << ", " << what << ": " << own;
      }
      if (step_number % 2 == 0) {
        EXPECT_EQ(f.late.next(), poll(e.engine.runtime(), *f.late_own)) << f.method << ", late, " << what;
      }
    }
    ++step_number;
  };
  all_agree("the first lists");

  const std::vector<std::tuple<std::string, std::function<void()>, std::string_view>> steps = {
      {"a chat in the middle", [&] { remote("c", proto::SessionStatus::Working); }, "[b,c,d]"},
      {"a chat at the front", [&] { remote("a", proto::SessionStatus::Idle); }, "[a,b,c,d]"},
      {"a row changed in place", [&] {
         e.ws().record_session(session("c", other, proto::SessionStatus::Idle));
         ASSERT_TRUE(*e.ws().rename_chat("c", "Renamed"));
       }, "[a,b,c,d]"},
      {"a chat deleted", [&] { ASSERT_TRUE(*e.ws().delete_chat("b")); }, "[a,c,d]"},
      {"another in the middle", [&] { remote("bb", proto::SessionStatus::Working); }, "[a,bb,c,d]"},
      {"another changed in place", [&] {
         e.ws().record_session(session("bb", other, proto::SessionStatus::Idle));
         ASSERT_TRUE(*e.ws().rename_chat("bb", "Second"));
       }, "[a,bb,c,d]"},
      {"a chat at the end", [&] { remote("e", proto::SessionStatus::Idle); }, "[a,bb,c,d,e]"},
  };
  for (const auto& [what, step, ids] : steps) {
    step();
    published(ids);
    all_agree(what);
  }
}

// The rows a change follower holds after a send are made from those of the
// send before by looking only at the chats the send changed. Whatever the
// change (rows changed, come or gone one by one or in long runs across
// chunks, a chat's second device, a chat named that did not change), they
// must be the list's rows in its order, each row of an unchanged chat, and
// each row equal to the one it was, the same object as before, as when
// every row is looked at; and the chunks they are kept in stay full enough
// that the rows of a send cost about a pointer a chunk.
TEST(WatchStreams, RowsMadeFromTheChangedChatsAreTheWholeListsRows) {
  using Rows = SharedRows<proto::Session>;
  const auto key_of = [](const proto::Session& s) { return std::pair(s.chat_id, s.device_id); };
  const auto id = [](int n) {
    std::string text = std::to_string(n);
    return "c" + std::string(8 - text.size(), '0') + text;
  };
  for (const int length : {0, 1, 64, 65, 300, 1000}) {
    SCOPED_TRACE("a list of " + std::to_string(length));
    std::mt19937 random(static_cast<unsigned>(length) + 7);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::vector<proto::Session> list;
    for (int i = 0; i < length; ++i) list.push_back(session(id(i * 1000), "d1", proto::SessionStatus::Idle));
    std::shared_ptr<const Rows> rows = rows_of<proto::Session>(nullptr, list, nullptr);
    const auto add = [&](const std::string& chat, const std::string& device) {
      proto::Session row = session(chat, device, proto::SessionStatus::Working);
      list.insert(std::ranges::upper_bound(list, key_of(row), std::less<>{}, key_of), row);
    };
    for (int step = 0; step < 100; ++step) {
      ChangedKeys changed;
      const auto kind = pick(8);
      if (kind == 0 && !list.empty()) {  // a row changed in place
        proto::Session& row = list[pick(list.size())];
        row.status = row.status == proto::SessionStatus::Idle ? proto::SessionStatus::Working : proto::SessionStatus::Idle;
        changed.insert(row.chat_id);
      } else if (kind == 1) {  // a new chat anywhere, on one device or two
        const std::string chat = id(static_cast<int>(pick(static_cast<std::size_t>(length) * 1000 + 2000)));
        if (!std::ranges::binary_search(list, chat, std::less<>{}, &proto::Session::chat_id)) {
          add(chat, "d1");
          if (pick(2) == 0) add(chat, "d2");
        }
        changed.insert(chat);
      } else if (kind == 2 && !list.empty()) {  // a chat's rows gone
        const std::string chat = list[pick(list.size())].chat_id;
        std::erase_if(list, [&](const proto::Session& s) { return s.chat_id == chat; });
        changed.insert(chat);
      } else if (kind == 3 && !list.empty()) {  // a chat's second device
        const std::string chat = list[pick(list.size())].chat_id;
        if (!std::ranges::any_of(list, [&](const proto::Session& s) { return s.chat_id == chat && s.device_id == "d2"; }))
          add(chat, "d2");
        changed.insert(chat);
      } else if (kind == 4 && !list.empty()) {  // named, not changed
        changed.insert(list[pick(list.size())].chat_id);
      } else if (kind == 5 && !list.empty()) {  // a long run gone
        const std::size_t from = pick(list.size());
        const std::size_t to = std::min(list.size(), from + 150);
        for (std::size_t i = from; i < to; ++i) changed.insert(list[i].chat_id);
        std::erase_if(list, [&](const proto::Session& s) { return changed.contains(s.chat_id); });
      } else if (kind == 6) {  // a long run new, between two chats
        const int at = static_cast<int>(pick(static_cast<std::size_t>(length) + 1)) * 1000 + 1;
        for (int i = 0; i < 150; ++i) {
          const std::string chat = id(at + i);
          if (std::ranges::binary_search(list, chat, std::less<>{}, &proto::Session::chat_id)) continue;
          add(chat, "d1");
          changed.insert(chat);
        }
      } else if (!list.empty()) {  // a few rows changed at once
        for (int i = 0; i < 4; ++i) {
          proto::Session& row = list[pick(list.size())];
          row.updated_at = base::Timestamp::from_ms(row.updated_at.to_ms() + 1);
          changed.insert(row.chat_id);
        }
      }
      std::map<std::pair<std::string, std::string>, std::shared_ptr<const proto::Session>> before;
      for (const auto& row : *rows) before[key_of(*row)] = row;
      const std::shared_ptr<const Rows> every = rows_of_every<proto::Session>(rows.get(), list, &changed);
      const std::shared_ptr<const Rows> made = rows_spliced<proto::Session>(*rows, list, changed);
      ASSERT_TRUE(made) << "step " << step << ": the list in order was not spliced";
      ASSERT_EQ(made->size(), list.size()) << "step " << step;
      for (std::size_t i = 0; i < list.size(); ++i) {
        ASSERT_EQ(*(*made)[i], list[i]) << "step " << step << ", row " << i;
        auto was = before.find(key_of(list[i]));
        const bool kept = was != before.end() && *was->second == list[i];
        const proto::Session* old_row = was == before.end() ? nullptr : was->second.get();
        EXPECT_EQ((*made)[i].get() == old_row, kept) << "step " << step << ", row " << i;
        EXPECT_EQ((*every)[i].get() == old_row, kept) << "step " << step << ", row " << i << ", every row looked at";
      }
      EXPECT_TRUE(made->in_order());
      EXPECT_LE(made->chunks(), made->size() / (Rows::kChunk / 4) + 1)
          << "step " << step << ": " << made->chunks() << " chunks for " << made->size() << " rows";
      rows = made;
    }
  }
}

TEST(WatchStreams, TwoSessionsOfOneChatAreBothKept) {
  KeyedListDiff<proto::Session> diff;
  auto first = diff.pass({session("c1", "d1", proto::SessionStatus::Working), session("c1", "d2", proto::SessionStatus::Idle)});
  ASSERT_TRUE(first);
  EXPECT_EQ(summary(*first, "deviceId"), "[d1,d2]");
  auto change = diff.pass({session("c1", "d1", proto::SessionStatus::Working), session("c1", "d2", proto::SessionStatus::Errored)});
  ASSERT_TRUE(change);
  EXPECT_EQ(summary(*change, "deviceId"), "changed=[d2] removed=[]");
  change = diff.pass({session("c1", "d2", proto::SessionStatus::Errored)});
  ASSERT_TRUE(change);
  EXPECT_EQ(summary(*change, "deviceId"), R"(changed=[] removed=[["c1","d1"]])");
}

}  // namespace
}  // namespace tavik::engine
