// The chats' documents on a disk that fills up under a running engine: a
// message is either refused with the store's failure or kept, in the open
// document and in the store once the disk has room again; documents past
// the open-document budget whose save fails stay open; the engine's status
// says why it cannot save while it cannot.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "engine/chat_docs/chat_docs.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/method_fixture.hpp"
#include "engine/sessions/sessions.hpp"
#include "store/docs_store.hpp"
#include "store/sqlite.hpp"
#include "support/eventually.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"
#include "support/text_search.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::eventually;
using testing::MethodFixture;

constexpr std::size_t kChats = kOpenDocsBudget + 2;

void create_chat(MethodFixture& engine, const std::string& id, const std::string& cwd) {
  const std::string params = R"({"op":"createChat","chatId":")" + id + R"(","deviceId":")" +
                             engine.services().device_id + R"(","cwd":")" + cwd +
                             R"(","config":{"harness":"mock","sandbox":"read-only"}})";
  ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})");
}

// Whether the chat's document holds message `id`, queued or written.
bool holds(MethodFixture& engine, const std::string& chat, const std::string& id) {
  auto handle = engine.runtime().block_on(
      engine.runtime().on_blocking([&] { return engine.services().chat_docs->open_local(chat); }));
  if (!handle) return false;
  for (const auto& m : (*handle)->doc()->read_queue())
    if (m.id == id) return true;
  return (*handle)->doc()->has_entry(id);
}

TEST(FullDisk, NoAcknowledgedMessageIsLostAndThePersonIsTold) {
  tavik::testing::SmallTmpfs disk(24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  tavik::testing::TempDir cwd;
  const auto data = disk.path() / "data";
  std::set<std::pair<std::string, std::string>> acknowledged;  // chat, message id
  {
    MethodFixture engine(data);
    for (std::size_t i = 0; i < kChats; ++i) create_chat(engine, "c" + std::to_string(i), cwd.path().string());
    EXPECT_EQ(engine.call("EngineInfo").find("storageError"), std::string::npos);

    disk.fill();
    // Larger than what the store's log file already holds, so a save needs
    // room the disk no longer has.
    const std::string text(1 << 20, 'x');  // the most a queued text may hold
    std::vector<std::string> refused_in;
    for (std::size_t i = 0; i < kChats; ++i) {
      const std::string chat = "c" + std::to_string(i);
      const std::string reply = engine.call("QueueMessage", R"({"chatId":")" + chat + R"(","text":")" + text + R"("})");
      if (reply.starts_with(R"({"id":")")) {
        acknowledged.emplace(chat, reply.substr(7, reply.size() - 9));
      } else {
        EXPECT_TRUE(reply.starts_with("error: the message could not be saved: ")) << reply.substr(0, 200);
        refused_in.push_back(chat);
      }
    }
    const std::size_t refused = refused_in.size();
    EXPECT_GT(refused, 0u) << "every message was acknowledged on a full disk";
    const std::string status = engine.call("EngineInfo");
    EXPECT_NE(status.find(R"("storageError":")"), std::string::npos) << status;

    // Closing documents past the budget leaves those it cannot save open,
    // once they are idle again.
    ASSERT_TRUE(eventually([&] {
      for (std::size_t i = 0; i < kChats; ++i)
        if (engine.services().sessions->turn_in_flight("c" + std::to_string(i))) return false;
      return true;
    }));
    (void)engine.runtime().block_on(
        engine.runtime().on_blocking([&] { return engine.services().chat_docs->evict_over_budget(); }));
    for (const auto& [chat, id] : acknowledged) EXPECT_TRUE(holds(engine, chat, id)) << chat << " lost " << id;
    // What was refused never reached the agent either, though the chats'
    // queues were free to deliver it at once.
    for (const auto& chat : refused_in) {
      auto handle = engine.runtime().block_on(
          engine.runtime().on_blocking([&] { return engine.services().chat_docs->open_local(chat); }));
      ASSERT_TRUE(handle) << handle.error().display();
      EXPECT_EQ((*handle)->doc()->newest_entry_id(doc::MessageRole::User), std::nullopt) << chat;
    }

    disk.free();
    EXPECT_TRUE(eventually([&] { return engine.call("EngineInfo").find("storageError") == std::string::npos; }))
        << engine.call("EngineInfo");
  }
  // Saved once the disk had room: a new engine on the data finds them.
  MethodFixture again(data);
  for (const auto& [chat, id] : acknowledged) EXPECT_TRUE(holds(again, chat, id)) << chat << " lost " << id;
}

// Whether the chat's document holds nothing of a message: neither queued
// nor as an entry, so that nothing of it reached the agent.
void holds_nothing(MethodFixture& engine, const std::string& chat) {
  auto handle = engine.runtime().block_on(
      engine.runtime().on_blocking([&] { return engine.services().chat_docs->open_local(chat); }));
  ASSERT_TRUE(handle) << handle.error().display();
  EXPECT_TRUE((*handle)->doc()->read_queue().empty()) << chat << ": a refused message is still queued";
  EXPECT_TRUE((*handle)->doc()->read_entries().empty()) << chat << ": a refused message has an entry";
}

// A message to an idle chat while the store refuses writes, with the chat's
// drain free to take it on while its queueing is being saved: the store's
// write lock, held by another connection, keeps that save waiting while the
// drain has its go and the disk fills. The message is refused and reaches
// neither the agent nor the store, or it is acknowledged and kept. The
// engine ends while the disk is still full, so that nothing saves later
// what was acknowledged unsaved.
TEST(FullDisk, AMessageToAnIdleChatIsRefusedUnlessItIsKept) {
  tavik::testing::SmallTmpfs disk(24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  tavik::testing::TempDir cwd;
  const auto data = disk.path() / "data";
  std::string reply;
  {
    MethodFixture engine(data);
    create_chat(engine, "c0", cwd.path().string());
    auto handle = engine.runtime().block_on(
        engine.runtime().on_blocking([&] { return engine.services().chat_docs->open_local("c0"); }));
    ASSERT_TRUE(handle) << handle.error().display();
    auto other = store::sqlite::Connection::open(engine.services().chat_docs->store()->path());
    ASSERT_TRUE(other) << other.error().display();
    auto locked = other->exec("BEGIN IMMEDIATE");
    ASSERT_TRUE(locked) << locked.error().display();
    const std::string text(1 << 20, 'x');  // the most a queued text may hold
    auto queued = std::async(std::launch::async, [&] {
      return engine.call("QueueMessage", R"({"chatId":"c0","text":")" + text + R"("})");
    });
    ASSERT_TRUE(eventually([&] { return !(*handle)->doc()->read_queue().empty(); }));
    // A drain pass over the queue as it stands: it takes the message on,
    // unless its queueing keeps it until saved.
    auto drained = std::async(std::launch::async, [&] {
      engine.runtime().block_on(engine.services().doc_host->drain_queue(*handle));
    });
    EXPECT_TRUE(eventually([&] {
      return drained.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
             (*handle)->doc()->newest_entry_id(doc::MessageRole::User).has_value();
    }));
    disk.fill();
    auto unlocked = other->exec("ROLLBACK");
    ASSERT_TRUE(unlocked) << unlocked.error().display();
    reply = queued.get();
    drained.get();
    ASSERT_TRUE(eventually([&] {
      return engine.services().doc_host->running_drains() == 0 && !engine.services().sessions->turn_in_flight("c0");
    }));
    if (!reply.starts_with(R"({"id":")")) {
      EXPECT_TRUE(reply.starts_with("error: the message could not be saved: ")) << reply.substr(0, 200);
      EXPECT_FALSE(engine.services().sessions->last_request("c0")) << "a refused message reached the agent";
      holds_nothing(engine, "c0");
    }
  }
  disk.free();
  MethodFixture again(data);
  if (reply.starts_with(R"({"id":")")) {
    const std::string id = reply.substr(7, reply.size() - 9);
    EXPECT_TRUE(holds(again, "c0", id)) << "acknowledged and lost: " << id;
  } else {
    holds_nothing(again, "c0");
  }
}

// Entries of the person's message `id` and of the agent's replies.
struct Transcript {
  std::size_t user = 0;
  std::size_t replies = 0;
  bool queued = false;
};
Transcript transcript_of(MethodFixture& engine, const std::string& chat, const std::string& id) {
  Transcript seen;
  auto handle = engine.runtime().block_on(
      engine.runtime().on_blocking([&] { return engine.services().chat_docs->open_local(chat); }));
  if (!handle) return seen;
  for (const auto& m : (*handle)->doc()->read_queue()) seen.queued = seen.queued || m.id == id;
  for (const auto& entry : (*handle)->doc()->read_entries()) {
    if (entry.id == id) ++seen.user;
    if (entry.role == doc::MessageRole::Assistant) ++seen.replies;
  }
  return seen;
}

// A message queued while the disk had room is durable in the queue; its
// delivery on a full disk cannot save the person's entry, so the agent is
// not told and the message stays queued, with nothing of the delivery left
// in the document. Once the disk has room again it is delivered, once, and
// its entry is in the store.
TEST(FullDisk, AQueuedMessageIsDeliveredOnceItsEntryCanBeSaved) {
  tavik::testing::SmallTmpfs disk(24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  tavik::testing::TempDir cwd;
  const auto data = disk.path() / "data";
  std::string id;
  {
    MethodFixture engine(data);
    create_chat(engine, "c0", cwd.path().string());
    // Held from the drains until the disk is full.
    engine.services().doc_host->quiesce();
    const std::string text(1 << 20, 'x');  // the most a queued text may hold
    const std::string reply = engine.call("QueueMessage", R"({"chatId":"c0","text":")" + text + R"("})");
    ASSERT_TRUE(reply.starts_with(R"({"id":")")) << reply.substr(0, 200);
    id = reply.substr(7, reply.size() - 9);
    auto handle = engine.runtime().block_on(
        engine.runtime().on_blocking([&] { return engine.services().chat_docs->open_local("c0"); }));
    ASSERT_TRUE(handle) << handle.error().display();

    disk.fill();
    engine.services().doc_host->lift_quiesce();
    ASSERT_TRUE(eventually([&] {
      return engine.services().sessions->last_request("c0").has_value() || (*handle)->queue_paused();
    }));
    ASSERT_TRUE(eventually([&] { return engine.services().doc_host->running_drains() == 0; }));
    EXPECT_FALSE(engine.services().sessions->last_request("c0")) << "the agent was told of an unsaved entry";
    const Transcript full = transcript_of(engine, "c0", id);
    EXPECT_EQ(full.user, 0u) << "the unsaved entry was left in the document";
    EXPECT_TRUE(full.queued) << "the message left the queue";

    disk.free();
    ASSERT_TRUE(eventually([&] {
      const Transcript now = transcript_of(engine, "c0", id);
      return now.replies > 0 && !engine.services().sessions->turn_in_flight("c0");
    })) << "not delivered once the disk had room";
    const Transcript after = transcript_of(engine, "c0", id);
    EXPECT_EQ(after.user, 1u);
    EXPECT_FALSE(after.queued) << "delivered and still queued";
    EXPECT_EQ(after.replies, 1u) << "the agent was told more than once";
    ASSERT_TRUE(engine.services().chat_docs->flush_all());
  }
  MethodFixture again(data);
  const Transcript stored = transcript_of(again, "c0", id);
  EXPECT_EQ(stored.user, 1u) << "the delivered entry is not in the store";
  EXPECT_FALSE(stored.queued) << "delivered, and queued again after a restart";
}

// The chats of the registry as a fresh engine on `data` lists them.
std::string listed_after_restart(const std::filesystem::path& data) {
  MethodFixture again(data);
  auto rows = again.services().workspace->read_chats();
  if (!rows) return "error: " + rows.error().display();
  std::string text;
  for (const auto& chat : *rows) text += chat.id + "=" + chat.title.value_or("") + " ";
  return text;
}

// While the store refuses writes, a registry change the person makes is
// either saved when it is answered or refused, and a refused one leaves
// nothing behind: not in the running engine, and not after a restart once
// the disk has room. Changes too large for what is left are refused; small
// ones may still fit, and then they are kept.
TEST(FullDisk, ARegistryChangeIsKeptWhenAnsweredOrRefusedLeavingNothing) {
  tavik::testing::SmallTmpfs disk(24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  tavik::testing::TempDir cwd;
  const auto data = disk.path() / "data";
  const std::string big(2 << 20, 'x');
  std::string answers;
  {
    MethodFixture engine(data);
    for (const char* chat : {"kept", "renamed", "deleted"}) create_chat(engine, chat, cwd.path().string());
    disk.fill();

    // Refused: each change needs more room than is left.
    const std::string created =
        engine.call("Mutate", R"({"op":"createChat","chatId":"refused","deviceId":")" + engine.services().device_id +
                                  R"(","cwd":")" + cwd.path().string() + R"(","branch":")" + big + R"("})");
    EXPECT_TRUE(created.starts_with("error: the chat could not be saved: ")) << created.substr(0, 200);
    const std::string renamed =
        engine.call("Mutate", R"({"op":"renameChat","chatId":"renamed","title":")" + big + R"("})");
    EXPECT_TRUE(renamed.starts_with("error: the change could not be saved: ")) << renamed.substr(0, 200);
    EXPECT_TRUE(engine.services().workspace->chat("refused").value() == std::nullopt);
    EXPECT_EQ(engine.services().workspace->chat("renamed").value()->title, std::nullopt);
    const std::string message = engine.call("QueueMessage", R"({"chatId":"refused","text":"hello"})");
    EXPECT_EQ(message, "error: no such chat: refused");

    // A small change may still fit: what is answered is what stays.
    answers = engine.call("Mutate", R"({"op":"deleteChat","chatId":"deleted"})");
    EXPECT_TRUE(answers == R"({"ok":true})" || answers.starts_with("error: the change could not be saved: "))
        << answers.substr(0, 200);
    // The engine ends while the disk is still full: nothing more is saved.
  }
  disk.free();
  const std::string listed = listed_after_restart(data);
  EXPECT_TRUE(tavik::testing::contains(listed, "kept=")) << listed;
  EXPECT_TRUE(tavik::testing::contains(listed, "renamed= ")) << listed.substr(0, 200);
  EXPECT_FALSE(tavik::testing::contains(listed, "refused=")) << listed.substr(0, 200);
  EXPECT_EQ(tavik::testing::contains(listed, "deleted="), answers != R"({"ok":true})") << answers << " / " << listed;
}

// A space's row as the registry lists it: its name (or "big"), its icon's
// emoji, or "absent".
std::string space_row(MethodFixture& engine, std::string_view id) {
  auto spaces = engine.services().workspace->read_spaces();
  if (!spaces) return "error: " + spaces.error().display();
  for (const auto& space : *spaces) {
    if (space.id != id) continue;
    const std::string name = space.name.value_or("");
    return (name.size() > 200 ? std::string("big") : name) + " icon=" +
           (space.icon && space.icon->emoji ? *space.icon->emoji : std::string());
  }
  return "absent";
}

// While the store refuses writes, a change to spaces, devices or the
// sidebar is saved when it is answered, or refused and taken back: the
// running engine shows it as before, and it does not reach the store later,
// once the disk has room again and another change is saved. Changes too
// large for what is left must be refused; small ones may still fit.
TEST(FullDisk, ASpaceDeviceOrSidebarChangeIsKeptWhenAnsweredOrRefusedLeavingNothing) {
  tavik::testing::SmallTmpfs disk(24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  tavik::testing::TempDir cwd;
  tavik::testing::TempDir gone_cwd;
  const auto data = disk.path() / "data";
  const std::string big(2 << 20, 'x');

  using Probe = std::function<std::string(MethodFixture&)>;
  const auto device_name = [](MethodFixture& engine) -> std::string {
    auto devices = engine.services().workspace->read_devices();
    if (!devices) return "error: " + devices.error().display();
    for (const auto& device : *devices)
      if (device.id == engine.services().device_id) return device.name.size() > 200 ? "big" : device.name;
    return "absent";
  };
  const auto pins = [](MethodFixture& engine) {
    std::string text;
    for (const auto& id : engine.services().workspace->sidebar_preferences_snapshot().pinned_session_ids)
      text += id + " ";
    return text;
  };
  const auto sections = [](MethodFixture& engine) {
    std::string text;
    for (const auto& section : engine.services().workspace->sidebar_preferences_snapshot().sections)
      text += section.id + " ";
    return text;
  };
  struct Change {
    std::string what;
    std::string params;
    bool large;  // needs more room than is left: must be refused
    Probe probe;
    std::string refusal = "error: the change could not be saved: ";
    std::string before = {};
    std::string answer = {};
    std::string shown = {};
  };
  std::vector<Change> changes = {
      {"createSpace", "", true, [](MethodFixture& e) { return space_row(e, "s-new"); }},
      {"renameSpace", R"({"op":"renameSpace","spaceId":"s-kept","name":")" + big + R"("})", true,
       [](MethodFixture& e) { return space_row(e, "s-kept"); }},
      {"setSpaceIcon", R"({"op":"setSpaceIcon","spaceId":"s-icon","icon":{"emoji":"🚀"}})", false,
       [](MethodFixture& e) { return space_row(e, "s-icon"); }},
      {"renameDevice", "", true, device_name},
      {"deleteSpace", R"({"op":"deleteSpace","spaceId":"s-gone"})", false,
       [](MethodFixture& e) {
         auto chat = e.services().workspace->chat("in-gone");
         return space_row(e, "s-gone") + " chat=" + (chat && *chat ? "listed" : "absent");
       }},
      {"pin", R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"witness"}})", false, pins},
      {"importSections",
       R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"import","sections":[)"
       R"({"id":"sec-1","name":"One","session_ids":["witness"]},{"id":"sec-2","name":"Two"}]}}})",
       false, sections, "error: registry snapshot save failed: "},
  };
  {
    MethodFixture engine(data);
    const std::string device = engine.services().device_id;
    changes[0].params = R"({"op":"createSpace","spaceId":"s-new","deviceId":")" + device + R"(","path":")" +
                        cwd.path().string() + R"(/new","name":")" + big + R"("})";
    changes[3].params = R"({"op":"renameDevice","deviceId":")" + device + R"(","name":")" + big + R"("})";
    for (const auto& [id, path] : {std::pair<std::string, std::string>{"s-kept", cwd.path().string()},
                                   {"s-icon", cwd.path().string() + "/icon"},
                                   {"s-gone", gone_cwd.path().string()}})
      ASSERT_EQ(engine.call("Mutate", R"({"op":"createSpace","spaceId":")" + id + R"(","deviceId":")" + device +
                                          R"(","path":")" + path + R"(","name":"Before"})"),
                R"({"ok":true})");
    ASSERT_EQ(engine.call("Mutate", R"({"op":"createChat","chatId":"in-gone","spaceId":"s-gone"})"),
              R"({"ok":true})");
    create_chat(engine, "witness", cwd.path().string());

    disk.fill();
    for (Change& change : changes) {
      change.before = change.probe(engine);
      change.answer = engine.call("Mutate", change.params);
      change.shown = change.probe(engine);
      if (change.answer.starts_with("error: ")) {
        EXPECT_TRUE(change.answer.starts_with(change.refusal)) << change.what << ": " << change.answer.substr(0, 200);
        EXPECT_EQ(change.shown, change.before) << change.what << ": refused, and still shown";
      } else {
        EXPECT_FALSE(change.large) << change.what << " was answered on a full disk: " << change.answer.substr(0, 200);
        EXPECT_NE(change.shown, change.before) << change.what << ": answered, and not shown";
      }
    }
    // Room again: another change is saved, and with it whatever the
    // registry still holds.
    disk.free();
    EXPECT_EQ(engine.call("Mutate", R"({"op":"renameChat","chatId":"witness","title":"Room again"})"),
              R"({"ok":true})");
  }
  MethodFixture again(data);
  for (const Change& change : changes)
    EXPECT_EQ(change.probe(again), change.answer.starts_with("error: ") ? change.before : change.shown)
        << change.what << " answered " << change.answer.substr(0, 200);
}

// The engine's status says a save failed only while saves fail: a failure
// of a document that is never saved again (its chat deleted while its save
// failed) is not reported once the store takes writes again.
TEST(FullDisk, TheStorageErrorClearsOnceSavesSucceedAgain) {
  tavik::testing::SmallTmpfs disk(24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  tavik::testing::TempDir cwd;
  MethodFixture engine(disk.path() / "data");
  create_chat(engine, "c0", cwd.path().string());
  create_chat(engine, "c1", cwd.path().string());
  engine.services().doc_host->quiesce();

  disk.fill();
  const std::string text(1 << 20, 'x');  // the most a queued text may hold
  const std::string reply = engine.call("QueueMessage", R"({"chatId":"c0","text":")" + text + R"("})");
  EXPECT_TRUE(reply.starts_with("error: the message could not be saved: ")) << reply.substr(0, 200);
  EXPECT_NE(engine.call("EngineInfo").find(R"("storageError":")"), std::string::npos);
  // Deleted or not (the removal may still fit), the chat's document is not
  // saved again while the disk is full.
  const std::string deleted = engine.call("Mutate", R"({"op":"deleteChat","chatId":"c0"})");
  EXPECT_TRUE(deleted == R"({"ok":true})" || deleted.starts_with("error: the change could not be saved: "))
      << deleted.substr(0, 200);

  disk.free();
  EXPECT_EQ(engine.call("Mutate", R"({"op":"renameChat","chatId":"c1","title":"Room again"})"), R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return engine.call("EngineInfo").find("storageError") == std::string::npos; }))
      << engine.call("EngineInfo");
}

// Sending or steering a queued message into a running turn while the store
// refuses writes: the message's entry cannot be saved, so the call is
// refused, in good time, and changes nothing: the running turn goes on and
// the message waits in the queue. The mock agent takes no steer while it
// streams, so a steer, too, would replace the turn.
TEST(FullDisk, SendingOrSteeringAQueuedMessageIsRefusedAndLeavesTheRunningTurn) {
  tavik::testing::SmallTmpfs disk(24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  tavik::testing::TempDir cwd;
  MethodFixture engine(disk.path() / "data");
  const std::vector<std::string> methods = {"SteerQueuedMessageNow", "SendQueuedMessageNow"};
  std::vector<std::string> ids;
  const std::string text(1 << 20, 'x');  // the most a queued text may hold
  const auto chat_of = [](std::size_t i) { return "c" + std::to_string(i); };
  const auto params = [&](std::size_t i) {
    return R"({"chatId":")" + chat_of(i) + R"(","id":")" + ids[i] + R"("})";
  };
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const std::string chat = chat_of(i);
    create_chat(engine, chat, cwd.path().string());
    ASSERT_FALSE(engine.call("QueueMessage", R"({"chatId":")" + chat + R"(","text":"/stream 600"})")
                     .starts_with("error"));
    ASSERT_TRUE(eventually([&] { return engine.services().sessions->has_live_turn(chat); })) << chat;
    const std::string reply =
        engine.call("QueueMessage", R"({"chatId":")" + chat + R"(","text":")" + text + R"("})");
    ASSERT_TRUE(reply.starts_with(R"({"id":")")) << reply.substr(0, 200);
    ids.push_back(reply.substr(7, reply.size() - 9));
  }
  disk.fill();
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const std::string chat = chat_of(i);
    auto answer = std::async(std::launch::async, [&, i] { return engine.call(methods[i], params(i)); });
    // Long past any save; an unanswered call is the fault. Room again
    // lets it end.
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << methods[i] << " unanswered on a full disk";
      disk.free();
    }
    const std::string reply = answer.get();
    EXPECT_TRUE(reply.starts_with("error: the message's entry could not be saved: "))
        << methods[i] << ": " << reply.substr(0, 200);
    EXPECT_TRUE(engine.services().sessions->has_live_turn(chat))
        << methods[i] << ": the running turn was ended";
    const Transcript kept = transcript_of(engine, chat, ids[i]);
    EXPECT_TRUE(kept.queued) << methods[i] << ": the message left the queue";
    EXPECT_EQ(kept.user, 0u) << methods[i] << ": the refused message has an entry";
  }
  // Room again: the steer goes through, and the message is the chat's, once.
  // (A send would wait out the mock's stream, which takes no stop.)
  disk.free();
  EXPECT_EQ(engine.call(methods[0], params(0)), R"({"sent":true})");
  const Transcript sent = transcript_of(engine, chat_of(0), ids[0]);
  EXPECT_FALSE(sent.queued) << "sent and still queued";
  EXPECT_EQ(sent.user, 1u);
}

// A command is saved before it is acknowledged, as a message is: one the
// full disk cannot take is taken back and refused. The host is quiesced so
// that no drain takes a steer on meanwhile.
TEST(FullDisk, ACommandThatCannotBeSavedIsTakenBackAndRefused) {
  tavik::testing::SmallTmpfs disk(24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  tavik::testing::TempDir cwd;
  MethodFixture engine(disk.path() / "data");
  create_chat(engine, "c0", cwd.path().string());
  engine.services().doc_host->quiesce();

  disk.fill();
  const std::string text(1 << 20, 'x');  // the most a queued text may hold
  std::size_t refused = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string reply = engine.call(
        "QueueCommand", R"({"chatId":"c0","command":{"kind":"steer","prompt":")" + text + R"("}})");
    if (reply.starts_with(R"({"commandId":")")) continue;
    EXPECT_TRUE(reply.starts_with("error: the command could not be saved: ")) << reply.substr(0, 200);
    ++refused;
  }
  EXPECT_GT(refused, 0u) << "every command was acknowledged on a full disk";
  // What was refused is not in the document either, to be saved and
  // carried out later.
  auto handle = engine.runtime().block_on(
      engine.runtime().on_blocking([&] { return engine.services().chat_docs->open_local("c0"); }));
  ASSERT_TRUE(handle) << handle.error().display();
  EXPECT_EQ((*handle)->doc()->read_commands().size(), 3 - refused);
  disk.free();
}

}  // namespace
}  // namespace tavik::engine
