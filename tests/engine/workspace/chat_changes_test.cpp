#include "engine/workspace/chat_changes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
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

// The project of a server in `cwd` as a look at every chat of the list
// tells it: the chat folder of this device with the most components that
// holds it, component by component.
std::optional<std::filesystem::path> deepest_by_every_chat(const ChatList& list, const std::filesystem::path& cwd) {
  std::optional<std::filesystem::path> best;
  auto count = [](const std::filesystem::path& p) { return std::distance(p.begin(), p.end()); };
  for (const proto::Chat& c : list) {
    if (c.device_id != kDevice || !c.cwd || c.cwd->empty()) continue;
    const std::filesystem::path folder(*c.cwd);
    if (std::mismatch(folder.begin(), folder.end(), cwd.begin(), cwd.end()).first != folder.end()) continue;
    if (!best || count(folder) > count(*best)) best = folder;
  }
  return best;
}

// The folders the preview scans look up, kept by the chats named, answer
// for every chat and every server folder as a look at every chat does.
void expect_folders_as_every_chat_tells(const preview::ChatFolders& folders, const ChatList& list,
                                        const std::string& what) {
  static const std::filesystem::path servers[] = {"/w/shop", "/w/shop/web/app", "/w/shop/api", "/w/shopper",
                                                  "/w/d/x", "/w", "/src/app/ui", "/"};
  std::size_t with_folder = 0;
  for (const proto::Chat& c : list) {
    std::optional<std::filesystem::path> want;
    if (c.device_id == kDevice && c.cwd && !c.cwd->empty()) want = *c.cwd;
    with_folder += want ? 1 : 0;
    EXPECT_EQ(folders.folder_of(c.id), want) << what << ": " << c.id;
  }
  EXPECT_EQ(folders.size(), with_folder) << what;
  for (const auto& server : servers)
    EXPECT_EQ(folders.deepest_holding(server), deepest_by_every_chat(list, server)) << what << ": " << server;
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
  DeviceChatFolders preview_folders{std::string(kDevice)};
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
      (void)preview_folders.update(list, changed);
      expect_folders_as_every_chat_tells(*preview_folders.folders(), list, what);
    });
  };
  const auto chat_in = [&](std::string id, std::string cwd) {
    ASSERT_TRUE(ws.create_chat_hosted({.chat_id = std::move(id), .device_id = std::string(kDevice), .cwd = cwd}));
  };
  step("the first read");

  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"a chat in the middle", [&] { chat("c"); }},
      {"a chat at the front", [&] { chat("a"); }},
      {"another device's chat", [&] { chat("e", "dev-2"); }},
      {"a rename", [&] { ASSERT_TRUE(*ws.rename_chat("b", "Plans")); }},
      {"a last message", [&] { ws.note_message("c", "done and dusted"); }},
      {"a new folder", [&] { ASSERT_TRUE(*ws.set_chat_cwd("d", "/w/d")); }},
      {"chats in one project's folders",
       [&] {
         chat_in("p1", "/w/shop");
         chat_in("p2", "/w/shop");
         chat_in("p3", "/w/shop/web");
       }},
      {"one of two chats in a folder moves", [&] { ASSERT_TRUE(*ws.set_chat_cwd("p1", "/w/shop/api")); }},
      {"the other one moves too", [&] { ASSERT_TRUE(*ws.set_chat_cwd("p2", "/w/shop/api")); }},
      {"a chat at the root", [&] { chat_in("p4", "/"); }},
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
         ASSERT_TRUE(*ws.set_chat_cwd("p3", "/w/shop/api"));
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
