// Registry changes that a newer change outweighs: a row whose stamps no
// stamp made here can pass (a clock gone wrong on another device, or a
// stored registry from before such stamps were held back, leaves one) keeps
// its values, and a change to it says it did not take, naming what holds
// it, and leaves nothing behind. A change to a row the registry does not
// hold says so.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "doc/registry_doc.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/method_fixture.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "json/json.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using testing::MethodFixture;

// Every clock of the rows given, in the registry the store at `store_dir`
// holds, set to the largest stamp, from another device.
void stamp_at_the_largest(const std::filesystem::path& store_dir,
                          const std::vector<std::pair<std::string, std::string>>& rows) {
  auto store = store::DocsStore::open(store_dir, store::crdt_codec());
  ASSERT_TRUE(store) << store.error().display();
  auto saved = (*store)->load_row_deltas("registry1");
  ASSERT_TRUE(saved && *saved);
  auto loaded =
      doc::RegistryDoc::from_saved((*saved)->snapshot, (*saved)->in_sequence, (*saved)->set_aside, "d-far");
  ASSERT_TRUE(loaded) << loaded.error().display();
  doc::RegistryDoc& registry = loaded->registry;
  const std::string largest = doc::format_stamp(doc::kMaxStampMs, 999'999, "zz-far");
  for (const auto& [kind, id] : rows) {
    const doc::RegistryRow* stored = registry.stored_row(kind, id);
    ASSERT_NE(stored, nullptr) << kind << " " << id;
    doc::RegistryRow row = *stored;
    for (auto& [name, stamp] : row.clocks) stamp = largest;
    registry.store_row(std::move(row));
  }
  auto bytes = registry.to_bytes();
  ASSERT_TRUE(bytes) << bytes.error().display();
  ASSERT_TRUE((*store)->save_snapshot_base("registry1", *bytes));
}

std::string space_shown(MethodFixture& engine, std::string_view id) {
  auto space = engine.services().workspace->space(id);
  if (!space) return "error: " + space.error().display();
  if (!*space) return "absent";
  return (*space)->name.value_or("") +
         " icon=" + ((*space)->icon && (*space)->icon->emoji ? *(*space)->icon->emoji : "");
}

std::string chat_shown(MethodFixture& engine, std::string_view id) {
  auto chat = engine.services().workspace->chat(id);
  if (!chat) return "error: " + chat.error().display();
  if (!*chat) return "absent";
  return (*chat)->title.value_or("") + ((*chat)->archived ? " archived" : "");
}

TEST(OutweighedChanges, AChangeANewerChangeOutweighsIsRefusedAndChangesNothing) {
  tavik::testing::TempDir data;
  tavik::testing::TempDir cwd;
  std::filesystem::path store_dir;
  {
    MethodFixture engine(data.path());
    const std::string device = engine.services().device_id;
    ASSERT_EQ(engine.call("Mutate", R"({"op":"createSpace","spaceId":"s-held","deviceId":")" + device +
                                        R"(","path":")" + cwd.path().string() + R"(","name":"Held"})"),
              R"({"ok":true})");
    ASSERT_EQ(engine.call("Mutate", R"({"op":"createChat","chatId":"c-held","deviceId":")" + device +
                                        R"(","cwd":")" + cwd.path().string() + R"("})"),
              R"({"ok":true})");
    ASSERT_EQ(engine.call("Mutate", R"({"op":"renameChat","chatId":"c-held","title":"Held"})"),
              R"({"ok":true})");
    // A field the row never held has no stamp to outweigh a change.
    ASSERT_EQ(engine.call("Mutate", R"({"op":"setChatSleep","chatId":"c-held","until":1800000000000})"),
              R"({"ok":true})");
    ASSERT_EQ(engine.call("Mutate", R"({"op":"setSpaceIcon","spaceId":"s-held","icon":{"emoji":"🙂"}})"),
              R"({"ok":true})");
    // Its chat's own row takes every change; the space's delete would take
    // it along.
    ASSERT_EQ(engine.call("Mutate", R"({"op":"createChat","chatId":"in-held","spaceId":"s-held"})"),
              R"({"ok":true})");
    store_dir = engine.services().chat_docs->store()->path().parent_path();
  }
  stamp_at_the_largest(store_dir, {{"chats", "c-held"}, {"spaces", "s-held"}});

  const std::string chat_held = "error: the change did not take: chat c-held holds a newer change";
  const std::string space_held = "error: the change did not take: space s-held holds a newer change";
  using Probe = std::function<std::string(MethodFixture&)>;
  const Probe chat = [](MethodFixture& e) { return chat_shown(e, "c-held"); };
  // The whole row, for the changes of fields `chat_shown` does not show.
  const Probe chat_row = [](MethodFixture& e) {
    auto row = e.services().workspace->chat("c-held");
    if (!row || !*row) return std::string("absent");
    return json::to_text(**row);
  };
  const Probe space = [](MethodFixture& e) {
    return space_shown(e, "s-held") + " chat=" + chat_shown(e, "in-held");
  };
  const Probe nothing = [](MethodFixture& e) { return space_shown(e, "s-none"); };
  struct Change {
    std::string params;
    std::string answer;
    Probe probe;
  };
  const std::vector<Change> changes = {
      {R"({"op":"renameChat","chatId":"c-held","title":"Mine"})", chat_held, chat},
      {R"({"op":"setChatArchived","chatId":"c-held","archived":true})", chat_held, chat},
      {R"({"op":"deleteChat","chatId":"c-held"})", chat_held, chat},
      {R"({"op":"setChatBranch","chatId":"c-held","branch":"mine"})", chat_held, chat_row},
      {R"({"op":"setChatCwd","chatId":"c-held","cwd":"/tmp"})", chat_held, chat_row},
      {R"({"op":"setChatHost","chatId":"c-held","deviceId":"d-other"})", chat_held, chat_row},
      {R"({"op":"setChatActivity","chatId":"c-held","lastMessageAt":1900000000000})", chat_held, chat_row},
      {R"({"op":"markChatSeen","chatId":"c-held","at":1900000000000})", chat_held, chat_row},
      {R"({"op":"setChatSleep","chatId":"c-held","until":1900000000000})", chat_held, chat_row},
      {R"({"op":"setChatConfig","chatId":"c-held","config":{"harness":"mock","model":"m1","sandbox":"read-only"}})",
       chat_held, chat_row},
      {R"({"op":"renameSpace","spaceId":"s-held","name":"Mine"})", space_held, space},
      {R"({"op":"setSpaceIcon","spaceId":"s-held","icon":{"emoji":"🚀"}})", space_held, space},
      {R"({"op":"deleteSpace","spaceId":"s-held"})", space_held, space},
      {R"({"op":"renameSpace","spaceId":"s-none","name":"Mine"})", "error: no such space: s-none", nothing},
      {R"({"op":"setSpaceIcon","spaceId":"s-none","icon":{"emoji":"🚀"}})", "error: no such project: s-none",
       nothing},
      {R"({"op":"deleteSpace","spaceId":"s-none"})", "error: no such space: s-none", nothing},
  };
  MethodFixture engine(data.path());
  for (const Change& change : changes) {
    const std::string before = change.probe(engine);
    EXPECT_EQ(engine.call("Mutate", change.params), change.answer) << change.params;
    EXPECT_EQ(change.probe(engine), before) << change.params;
  }
  EXPECT_EQ(chat_shown(engine, "c-held"), "Held");
  EXPECT_EQ(space(engine), "Held icon=🙂 chat=");
}

}  // namespace
}  // namespace tavik::engine
