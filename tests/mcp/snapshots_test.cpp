/*
 * Checks how a chat list and the local device id are read out of engine replies, with a scripted
 * engine in place of a real one. Two small coroutines flatten the outcome, value or error, into
 * one string, so a table row needs a single expected text. Each case loads its own engine before a
 * client is made over it, while the runtime is shared.
 */
#include "mcp/snapshots.hpp"

#include <gtest/gtest.h>

#include "mcp_support.hpp"
#include "scripted_engine.hpp"

namespace tavik::mcp {
namespace {

using namespace testing;

// Complete enough to decode as a chat. Next to `{"id":"c2"}` in one array it shows that a single
// bad element fails the whole list.
constexpr std::string_view kChat =
    R"({"id":"c1","deviceId":"d1","title":null,"archived":false,"cwd":null,"branch":null,"checkoutId":null,)"
    R"("config":null,"lastMessagePreview":null,"lastMessageAt":null,"createdAt":"2026-01-01T00:00:00Z"})";

// Puts a semicolon after each id, so an empty list gives "" and one chat gives "c1;", which no
// error text can be mistaken for.
rpc::Task<std::string> chats_text(Tavik tavik) {
  auto reading = chats(tavik);
  auto list = co_await std::move(reading);
  if (!list) co_return list.error().display();
  std::string out;
  for (const auto& c : *list) out += c.id + ";";
  co_return out;
}

rpc::Task<std::string> device_text(Tavik tavik) {
  auto asking = local_device_id(tavik);
  auto id = co_await std::move(asking);
  co_return id ? *id : id.error().display();
}

TEST(Snapshots, TheFirstItemIsReadWholeOrNotAtAll) {
  struct Case {
    std::vector<std::string> items;
    std::string want;
  };
  const std::string chat(kChat);
  const Case cases[] = {
      {{"[]"}, ""},
      {{"[" + chat + "]", "[]"}, "c1;"},  // later items are never read
      {{"null"}, "WatchChats: unexpected shape: invalid type: null, expected a sequence"},
      {{"{}"}, "WatchChats: unexpected shape: invalid type: map, expected a sequence"},
      {{"[" + chat + R"(,{"id":"c2"}])"}, "WatchChats: unexpected shape: missing field `deviceId`"},
      {{}, "WatchChats: stream ended before its first snapshot"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->stream("WatchChats", c.items);
    EXPECT_EQ(rt.run(chats_text(tavik_over(rt.executor(), engine))), c.want) << c.want;
    // One call with an empty object as its arguments, in the failing cases too: a bad first item
    // is not asked for again.
    ASSERT_EQ(engine->calls().size(), 1u);
    EXPECT_EQ(engine->calls()[0].second, "{}");
  }
}

TEST(Snapshots, TheLocalDeviceIsTheStringDeviceIdOfTheReply) {
  struct Case {
    std::string reply;
    std::string want;
  };
  // A number counts as no device id at all, and a reply that is an array gives the same error as
  // an object without the field.
  const Case cases[] = {
      {R"({"deviceId":"d1","name":"x"})", "d1"},
      {R"({"deviceId":7})", "LocalDevice reply missing deviceId"},
      {R"({})", "LocalDevice reply missing deviceId"},
      {R"(["d1"])", "LocalDevice reply missing deviceId"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->answer("LocalDevice", c.reply);
    EXPECT_EQ(rt.run(device_text(tavik_over(rt.executor(), engine))), c.want) << c.reply;
  }
  auto engine = std::make_shared<ScriptedEngine>();
  // A refused call is told apart from a malformed reply: the engine's own message comes back
  // behind the method name.
  engine->answer("LocalDevice", "", "no device yet");
  EXPECT_EQ(rt.run(device_text(tavik_over(rt.executor(), engine))), "LocalDevice: no device yet");
}

}  // namespace
}  // namespace tavik::mcp
