// The person's road through a real headless engine over its loopback
// WebSocket: chats and spaces made, renamed and deleted with Mutate and seen
// on WatchChats, messages queued and followed on WatchQueue, the parameter
// reader's refusals, and a restart that keeps the registry.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "async/run_on.hpp"
#include "engine/engine_process.hpp"
#include "json/json.hpp"
#include "rpc/client.hpp"
#include "support/text_search.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;

using testing::rpc_call;
using testing::rpc_next;
using testing::rpc_params;

constexpr auto kStopLimit = 15s;

// The ids of the chats in a WatchChats list, in order, as "[a,b]".
std::string chat_ids(std::string_view list_text) {
  auto list = json::parse(list_text);
  if (!list || !(*list)->is_array()) return std::string(list_text);
  std::string out = "[";
  for (const json::Node& chat : (*list)->items()) {
    if (out.size() > 1) out += ",";
    const json::Node* id = chat.find("id");
    out += id && id->is_string() ? std::string(id->as_string()) : "?";
  }
  return out + "]";
}

using tavik::testing::contains;

class HeadlessRpc : public testing::EngineProcessTest {
 protected:
  void stop_engine() {
    with_client([](rpc::RpcClient& client) -> Task<void> {
      EXPECT_EQ(co_await rpc_call(client, "StopEngine", "{}"), R"({"ok":true})");
    });
    ASSERT_EQ(engine_->wait_exit(kStopLimit), 0) << engine_->output();
  }
};

TEST_F(HeadlessRpc, ChatTreeOnWatchChatsQueueAndRestart) {
  start({"headless"});
  with_client([](rpc::RpcClient& client) -> Task<void> {
    auto opened = co_await client.subscribe("WatchChats", rpc_params("{}"));
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) co_return;
    rpc::RpcSubscription& chats = *opened;
    EXPECT_EQ(co_await rpc_next(chats), "[]");

    auto info = co_await client.call("EngineInfo", json::Value());
    EXPECT_TRUE(info);
    if (!info) co_return;
    const std::string device((*info)->find("deviceId")->as_string());

    // A space, a chat in it and a side chat below that one.
    EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device +
                                    R"(","path":"/srv/app","name":"App"})"),
              R"({"ok":true})");
    EXPECT_EQ(co_await rpc_call(client, "Mutate", R"({"op":"createChat","chatId":"c1","spaceId":"s1"})"),
              R"({"ok":true})");
    std::string item = co_await rpc_next(chats);
    // Writes close together may come as one item.
    EXPECT_EQ(chat_ids(item), "[c1]") << item;
    EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                R"(["createChat","c2",null,")" + device + R"(",null,null,null,"c1","side"])"),
              R"({"ok":true})");
    EXPECT_EQ(chat_ids(co_await rpc_next(chats)), "[c1,c2]");

    EXPECT_EQ(co_await rpc_call(client, "Mutate", R"({"op":"renameChat","chatId":"c2","title":"Side work"})"),
              R"({"ok":true})");
    item = co_await rpc_next(chats);
    EXPECT_TRUE(contains(item, R"("title":"Side work")")) << item;

    // The parameter reader's refusals come through the socket unchanged.
    EXPECT_EQ(co_await rpc_call(client, "Mutate", R"({"op":"renameChat","chatId":"c2"})"),
              "error: bad params: missing field `title`");
    EXPECT_EQ(co_await rpc_call(client, "QueueMessage", R"({"chatId":"c1","text":7})"),
              "error: bad params: invalid type: integer `7`, expected a string");

    // A queued message, seen on the chat's queue.
    auto queue = co_await client.subscribe("WatchQueue", rpc_params(R"({"chatId":"c1"})"));
    EXPECT_TRUE(queue) << queue.error().display();
    if (!queue) co_return;
    EXPECT_EQ(co_await rpc_next(*queue), R"({"items":[]})");
    const std::string queued = co_await rpc_call(client, "QueueMessage", R"({"chatId":"c1","text":"hello"})");
    EXPECT_FALSE(queued.starts_with("error")) << queued;
    // The queue's drain hands it to a run: it shows on the queue, then
    // leaves it. A watch carries the queue's latest state, so a drain that
    // took the message before the queue was next published shows nothing
    // new: a new watcher then sees the queue as empty as before.
    item = co_await rpc_next(*queue, std::chrono::seconds(5));
    if (item == "timed out") {
      auto again = co_await client.subscribe("WatchQueue", rpc_params(R"({"chatId":"c1"})"));
      EXPECT_TRUE(again) << again.error().display();
      if (!again) co_return;
      *queue = std::move(*again);
      item = co_await rpc_next(*queue);
    }
    for (int i = 0; i < 4 && item != R"({"items":[]})" && item != "timed out"; ++i)
      item = co_await rpc_next(*queue);
    EXPECT_EQ(item, R"({"items":[]})");

    // The chat's transcript opens with a reset; the person's message is in
    // it, or follows once the run it went to has written it (the queue lets
    // go of a message before its run starts).
    auto transcript = co_await client.subscribe("WatchDocMessages", rpc_params(R"({"chatId":"c1"})"));
    EXPECT_TRUE(transcript) << transcript.error().display();
    if (transcript) {
      item = co_await rpc_next(*transcript);
      EXPECT_TRUE(item.starts_with(R"({"reset":[)")) << item;
      for (int i = 0; i < 8 && !contains(item, R"("text":"hello")") && item != "timed out"; ++i)
        item = co_await rpc_next(*transcript);
      EXPECT_TRUE(contains(item, R"("role":"user")") && contains(item, R"("text":"hello")")) << item;
    }

    // Deleting the parent takes the side chat with it.
    EXPECT_EQ(co_await rpc_call(client, "Mutate", R"({"op":"deleteChat","chatId":"c1"})"), R"({"ok":true})");
    std::string after = co_await rpc_next(chats);
    while (chat_ids(after) != "[]" && after != "timed out" && after != "end")
      after = co_await rpc_next(chats);
    EXPECT_EQ(chat_ids(after), "[]");

    EXPECT_EQ(co_await rpc_call(client, "Mutate", R"({"op":"createChat","chatId":"c3","spaceId":"s1"})"),
              R"({"ok":true})");
    EXPECT_EQ(chat_ids(co_await rpc_next(chats)), "[c3]");
  });
  stop_engine();

  // A new run on the same data directory keeps the space and the chat.
  start({"headless"});
  with_client([](rpc::RpcClient& client) -> Task<void> {
    auto chats = co_await client.subscribe("WatchChats", rpc_params("{}"));
    EXPECT_TRUE(chats);
    if (chats) { EXPECT_EQ(chat_ids(co_await rpc_next(*chats)), "[c3]"); }
    auto spaces = co_await client.subscribe("WatchSpaces", rpc_params("{}"));
    EXPECT_TRUE(spaces);
    if (spaces) {
      const std::string item = co_await rpc_next(*spaces);
      EXPECT_TRUE(contains(item, R"("id":"s1")")) << item;
      EXPECT_TRUE(contains(item, R"("path":"/srv/app")")) << item;
    }
  });
  stop_engine();
}

// Many more chats than documents stay open, each given two messages with a
// slow agent: the first starts a turn, the second waits for that turn's end
// while the other chats open and close. Every message answered is
// delivered, and every chat ends with both replies.
TEST_F(HeadlessRpc, EveryChatOfManyMoreThanStayOpenHasBothItsMessagesReplied) {
  constexpr int kChats = 24;
  extra_env_["TAVIK_MOCK_DELAY_MS"] = "100";
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string folder = tmp_.path().string();
    auto chat = [](int i) { return "many" + std::to_string(i); };
    for (int i = 0; i < kChats; ++i)
      EXPECT_EQ(co_await testing::rpc_create_mock_chat(client, chat(i), folder), R"({"ok":true})");
    for (const std::string_view text : {"first", "second"})
      for (int i = 0; i < kChats; ++i) {
        const std::string queued = co_await rpc_call(
            client, "QueueMessage", R"({"chatId":")" + chat(i) + R"(","text":")" + std::string(text) + R"("})");
        EXPECT_TRUE(contains(queued, R"({"id":")")) << chat(i) << ": " << queued;
      }
    auto replied = [](const std::string& t) {
      std::size_t replies = 0;
      for (std::size_t at = t.find(R"("role":"assistant")"); at != std::string::npos;
           at = t.find(R"("role":"assistant")", at + 1))
        ++replies;
      return replies == 2 && !contains(t, R"("status":"streaming")");
    };
    for (int i = 0; i < kChats; ++i) {
      const std::string text = co_await testing::rpc_transcript_until(client, chat(i), replied, 60s);
      EXPECT_TRUE(replied(text)) << chat(i) << ": " << text;
    }
  });
  stop_engine();
}

}  // namespace
}  // namespace tavik::engine
