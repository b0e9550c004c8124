#include "engine/workspace/chat_changes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/run/companions.hpp"
#include "engine/sessions/chat_deletions.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

constexpr std::string_view kDevice = "dev-1";

std::string ids(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const auto& id : list) out += (out.size() > 1 ? "," : "") + id;
  return out + "]";
}

// A follower kept by the chats the host names and one that looks at every
// chat each time, over the same lists: they must agree at every step.
template <class Key>
struct Pair {
  ChatKeys<Key> by_changes;
  ChatKeys<Key> by_all;

  void step(const ChatList& list, const ChangedRows* changed, const std::string& what) {
    const auto got = by_changes.update(list, changed);
    const auto want = by_all.update(list, nullptr);
    EXPECT_EQ(got.changed, want.changed) << what;
    EXPECT_EQ(ids(got.left), ids(want.left)) << what;
    EXPECT_TRUE(by_changes.held() == by_all.held()) << what;
  }
};

template <class Key>
Pair<Key> pair_of(const ChatKeys<Key>& keys) {
  return Pair<Key>{keys, keys};
}

// Every kind of write the chat list sees, each published on its own, then
// some together, then more than the host's log remembers: whatever the host
// can or cannot tell, what the chats named say must be what a look at every
// chat says, for each follower the engine keeps.
TEST(ChatKeys, EndsEveryStepWhereALookAtEveryChatEnds) {
  testing::TempDir dir;
  auto store = store::DocsStore::open(dir.path(), store::crdt_codec());
  ASSERT_TRUE(store) << store.error().display();
  auto opened = WorkspaceHost::open(*store, WorkspaceIdentity{std::string(kDevice), "Laptop", "linux", "org", "user"});
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<WorkspaceHost> host = *opened;
  WorkspaceHost& ws = *host;
  const auto chat = [&](std::string id, std::string_view device = kDevice) {
    ASSERT_TRUE(ws.create_chat_hosted({.chat_id = std::move(id), .device_id = std::string(device)}));
  };
  chat("b");
  chat("d");
  chat("f", "dev-2");
  ws.publish();

  auto every = pair_of(chat_deletions::every_chat());
  auto folders = pair_of(device_folders(std::string(kDevice)));
  auto titles = pair_of(ChatKeys<std::optional<std::string>>([](const proto::Chat& c) {
    std::optional<std::optional<std::string>> title;
    if (!c.archived) title.emplace(c.title);
    return title;
  }));
  auto receiver = ws.watch_chats();
  ChatListRead read = chats_read_since(host);
  int named = 0;  // steps the host could name the chats of
  const auto step = [&](const std::string& what) {
    ws.publish();
    read(receiver, [&](const ChatList& list, const ChangedRows* changed) {
      named += changed ? 1 : 0;
      every.step(list, changed, what);
      folders.step(list, changed, what);
      titles.step(list, changed, what);
    });
  };
  step("the first read");

  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"a chat in the middle", [&] { chat("c"); }},
      {"a chat at the front", [&] { chat("a"); }},
      {"another device's chat", [&] { chat("e", "dev-2"); }},
      {"a rename", [&] { ASSERT_TRUE(*ws.rename_chat("b", "Plans")); }},
      {"a last message", [&] { ws.note_message("c", "done and dusted"); }},
      {"a new folder", [&] { ASSERT_TRUE(*ws.set_chat_cwd("d", "/w/d")); }},
      {"an archived chat", [&] { ASSERT_TRUE(*ws.set_chat_archived("b", true)); }},
      {"a chat moved to another device", [&] { ASSERT_TRUE(*ws.set_chat_host("c", "dev-2")); }},
      {"another device's chat moved here", [&] { ASSERT_TRUE(*ws.set_chat_host("f", kDevice)); }},
      {"a deletion", [&] { ASSERT_TRUE(*ws.delete_chat("d")); }},
      {"a space's chats",
       [&] {
         ASSERT_TRUE(ws.create_space("s1", kDevice, "/src/app", "App", false));
         ASSERT_TRUE(ws.create_chat_hosted({.chat_id = "bb", .space_id = "s1"}));
         ASSERT_TRUE(ws.create_chat_hosted({.chat_id = "bc", .space_id = "s1"}));
       }},
      {"a space deleted with its chats", [&] { ASSERT_TRUE(ws.delete_space("s1")); }},
      {"a deleted chat's id made again", [&] { chat("d"); }},
      {"several writes in one publication",
       [&] {
         ASSERT_TRUE(*ws.rename_chat("a", "First"));
         ASSERT_TRUE(*ws.delete_chat("e"));
         chat("g");
         ASSERT_TRUE(*ws.set_chat_archived("b", false));
       }},
      {"more publications than the log holds",
       [&] {
         for (int i = 0; i < 80; ++i) {
           ASSERT_TRUE(*ws.rename_chat("a", "Draft " + std::to_string(i)));
           ws.publish();
         }
         ASSERT_TRUE(*ws.delete_chat("g"));
       }},
      {"a rename after it", [&] { ASSERT_TRUE(*ws.rename_chat("c", "Later")); }},
  };
  for (const auto& [what, write] : writes) {
    write();
    step(what);
  }
  EXPECT_GT(named, 0) << "every step looked at every chat: nothing compared the chats named";
  EXPECT_EQ(every.by_changes.held().size(), ws.read_chats()->size());
}

}  // namespace
}  // namespace tavik::engine
