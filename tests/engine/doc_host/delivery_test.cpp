// Delivering one queued message of a chat through an assembled engine with
// the mock agent: as a new turn, as a steer of the live turn, or after
// stopping the turn in flight; what the run is started with is read back
// from the request the sessions engine recorded for the chat.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/doc_host/doc_host.hpp"
#include "engine/harness/registry.hpp"
#include "engine/method_fixture.hpp"
#include "engine/sessions/sessions.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::eventually;

using testing::MethodFixture;

constexpr std::int64_t kQueuedLongAgo = 1'600'000'000'000;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Delivery : public ::testing::Test {
 protected:
  Delivery() {
    shot = (cwd.path() / "shot.png").string();
    std::ofstream(shot) << "not really a picture";
  }

  // A chat in the registry that runs the mock agent in `cwd` with `model`.
  void create_chat(std::string_view id, std::string_view model = "row-model") {
    const std::string params = R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" +
                               engine.services().device_id + R"(","cwd":")" + cwd.path().string() +
                               R"(","config":{"harness":"mock","sandbox":"read-only","model":")" + std::string(model) + R"("}})";
    ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})") << params;
  }
  // A request as an earlier run of the chat left it.
  proto::RunRequest earlier_request(std::string model) const {
    proto::RunRequest r;
    r.prompt = "earlier";
    r.harness = proto::HarnessId::Mock;
    r.model = std::move(model);
    r.cwd = cwd.path().string();
    r.auto_approve = true;
    r.resume = "old-session";
    r.worktree = proto::WorktreeSpec{.repo_path = cwd.path().string(), .base = "main", .space_id = std::nullopt};
    return r;
  }

  SessionsEngine& sessions() { return *engine.services().sessions; }
  DocHost& host() { return *engine.services().doc_host; }
  std::shared_ptr<ChatDocHandle> open(std::string_view chat) {
    auto handle = engine.runtime().block_on(engine.runtime().on_blocking([&] { return engine.services().chat_docs->open_local(chat); }));
    EXPECT_TRUE(handle) << handle.error().display();
    return handle ? *handle : nullptr;
  }
  static doc::QueuedMessage message(std::string id, std::string text, std::vector<std::string> attachments = {}) {
    doc::QueuedMessage m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.issued_by = "dev-other";
    m.issued_at = kQueuedLongAgo;
    m.attachments = std::move(attachments);
    return m;
  }
  EngineResult<void> deliver(std::string_view chat, doc::QueuedMessage m, DeliveryMode mode) {
    auto handle = open(chat);
    return engine.runtime().block_on(host().deliver_now(handle, std::move(m), mode));
  }
  std::optional<doc::SessionMessageEntry> entry(std::string_view chat, std::string_view id) {
    for (auto& e : open(chat)->doc()->read_entries())
      if (e.id == id) return e;
    return std::nullopt;
  }
  static std::string text_of(const doc::SessionMessageEntry& e) {
    const auto* t = e.parts.empty() ? nullptr : std::get_if<doc::MessagePart::Text>(&e.parts[0].value);
    return t ? t->text : std::string();
  }

  tavik::testing::TempDir cwd;
  std::string shot;
  MethodFixture engine;
};

// With no held request, no registry row and no earlier run there is nothing
// to build a run from, whatever the mode: nothing starts and nothing is
// written.
TEST_F(Delivery, NothingToStartARunFromFailsInEveryMode) {
  const DeliveryMode modes[] = {DeliveryMode::Send, DeliveryMode::Steer, DeliveryMode::StopThenSend};
  int n = 0;
  for (auto mode : modes) {
    const std::string chat = "unknown-" + std::to_string(n++);
    auto delivered = deliver(chat, message("m1", "hello"), mode);
    ASSERT_FALSE(delivered) << chat;
    EXPECT_EQ(delivered.error().display(), "no live run and no prior run config") << chat;
    EXPECT_FALSE(sessions().has_run(chat));
    EXPECT_FALSE(sessions().last_request(chat));
    EXPECT_FALSE(entry(chat, "m1"));
  }
}

// A delivery refused at its checks takes nothing: the message's held
// request stays held for the delivery that gets past them.
TEST_F(Delivery, ARefusalAtTheChecksLeavesTheHeldRequest) {
  create_chat("c1");
  auto handle = open("c1");
  handle->hold_request("m1", earlier_request("held-model"));

  auto delivered = deliver("c1", message("m1", "hello", {"pending://upload-1/shot.png"}), DeliveryMode::Send);
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().display(), "this message's images are still uploading");
  EXPECT_EQ(handle->take_held_request("m1"), earlier_request("held-model"));
  EXPECT_FALSE(sessions().has_run("c1"));
}

// A new turn takes the chat's registry row with the worktree of the chat's
// last run (and nothing else of it), the message's prompt with its
// attachment list, and no resume of its own: the engine finds that again.
TEST_F(Delivery, ANewTurnTakesTheRowWithTheLastWorktree) {
  create_chat("c1");
  sessions().runs().set_last_request("c1", earlier_request("last-model"));
  ASSERT_TRUE(deliver("c1", message("m1", "look at this", {shot}), DeliveryMode::Send));

  auto started = sessions().last_request("c1");
  ASSERT_TRUE(started);
  const std::string prompt = doc_host::queued_message_prompt("look at this", {shot});
  EXPECT_EQ(started->prompt, prompt);
  EXPECT_EQ(started->attachments, std::vector<std::string>{shot});
  EXPECT_EQ(started->model, "row-model");
  EXPECT_EQ(started->worktree, earlier_request("").worktree);
  EXPECT_FALSE(started->auto_approve);
  EXPECT_NE(started->resume, "old-session");
  auto written = entry("c1", "m1");
  ASSERT_TRUE(written);
  EXPECT_EQ(text_of(*written), prompt);
}

// Without a registry row the last run's request is the base; the resume it
// recorded is dropped.
TEST_F(Delivery, WithoutARowTheLastRequestStartsTheTurnAfresh) {
  sessions().runs().set_last_request("c-norow", earlier_request("last-model"));
  ASSERT_TRUE(deliver("c-norow", message("m1", "continue"), DeliveryMode::Send));
  auto started = sessions().last_request("c-norow");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->prompt, "continue");
  EXPECT_EQ(started->model, "last-model");
  EXPECT_NE(started->resume, "old-session");
}

// A held message starts with its raw text and its own request, even when
// the chat has a row and a last run; the held request is used up.
TEST_F(Delivery, AHeldMessageStartsWithItsTextAndItsRequest) {
  create_chat("c1");
  sessions().runs().set_last_request("c1", earlier_request("last-model"));
  auto handle = open("c1");
  handle->hold_request("m1", earlier_request("held-model"));
  ASSERT_TRUE(deliver("c1", message("m1", "exactly this", {shot}), DeliveryMode::Send));

  auto started = sessions().last_request("c1");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->prompt, "exactly this");
  EXPECT_EQ(started->attachments, std::vector<std::string>{shot});
  EXPECT_EQ(started->model, "held-model");
  EXPECT_TRUE(started->auto_approve);
  EXPECT_FALSE(handle->take_held_request("m1"));
}

// With no run, a steer starts a turn, and stop-then-send stops nothing and
// marks no stop by the person.
TEST_F(Delivery, WithoutARunSteerAndStopThenSendStartATurn) {
  const DeliveryMode modes[] = {DeliveryMode::Steer, DeliveryMode::StopThenSend};
  int n = 0;
  for (auto mode : modes) {
    const std::string chat = "c" + std::to_string(n++);
    create_chat(chat);
    ASSERT_TRUE(deliver(chat, message("m1", "go"), mode)) << chat;
    auto started = sessions().last_request(chat);
    ASSERT_TRUE(started) << chat;
    EXPECT_EQ(started->prompt, "go");
    EXPECT_TRUE(entry(chat, "m1")) << chat;
    EXPECT_EQ(sessions().runs().user_stop_count(chat), 0u) << chat;
  }
}

// The mock's variables are set before the engine starts and kept until it
// has gone (see EnvFirst).
//
// Each step of the mock's turn takes 300 ms.
class SlowDelivery : protected tavik::testing::EnvFirst, public Delivery {
 protected:
  SlowDelivery() : EnvFirst({{"TAVIK_MOCK_DELAY_MS", "300"}}) {}
};

// During a turn whose agent takes no steers (the mock's plain turn), a
// steer is refused while the agent's update is pending, with nothing
// written, and otherwise starts the next turn with the message, stamped
// with the time of delivery rather than of queueing.
TEST_F(SlowDelivery, ASteerTheLiveTurnCannotTakeStartsTheNextTurn) {
  create_chat("c1");
  ASSERT_TRUE(deliver("c1", message("m1", "start"), DeliveryMode::Send));
  ASSERT_TRUE(eventually([&] { return sessions().turn_in_flight("c1"); }));

  auto registry = sessions().registry();
  registry->set_update_pending(proto::HarnessId::Mock, true);
  auto held_back = deliver("c1", message("m2", "not now"), DeliveryMode::Steer);
  registry->set_update_pending(proto::HarnessId::Mock, false);
  ASSERT_FALSE(held_back);
  EXPECT_EQ(held_back.error().display(), "agent update pending; the message remains queued");
  EXPECT_FALSE(entry("c1", "m2"));
  EXPECT_EQ(sessions().last_request("c1")->prompt, "start");

  const std::int64_t before = wall_ms();
  ASSERT_TRUE(deliver("c1", message("m3", "and this"), DeliveryMode::Steer));
  auto written = entry("c1", "m3");
  ASSERT_TRUE(written);
  EXPECT_GE(written->created_at, before);
  EXPECT_EQ(sessions().last_request("c1")->prompt, "and this");
}

}  // namespace
}  // namespace tavik::engine
