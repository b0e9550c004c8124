// The document host's own tasks in an assembled engine with the mock agent:
// each open document publishes and drains on every change and runs
// interrupts at once; a change of the sessions drains every open queue; a
// damaged transcript is filled from its backup at start; a run's start
// records where in git it works; shutdown ends every task.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/doc_host/doc_host.hpp"
#include "engine/method_fixture.hpp"
#include "engine/repos/repos.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "platform/subprocess.hpp"
#include "store/docs_store.hpp"
#include "store/run_journal.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using doc::SessionCommandEntry;
using doc::SessionCommandPayload;
using doc::SessionCommandStatus;
using tavik::testing::eventually;
using tavik::testing::LogCapture;
using testing::MethodFixture;

// The lock taken on the engine's runtime and held by the test until reset.
Task<std::optional<AsyncMutex::Guard>> take(AsyncMutex& lock) {
  auto guard = co_await lock.lock();
  co_return std::optional<AsyncMutex::Guard>(std::move(guard));
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

doc::SessionMessageEntry said(std::string id, std::string text) {
  doc::SessionMessageEntry e;
  e.id = std::move(id);
  e.role = doc::MessageRole::User;
  e.parts.push_back(doc::MessagePart{doc::MessagePart::Text{.id = "t0", .text = std::move(text)}});
  e.created_at = 1'700'000'000'000;
  e.device_id = "dev-old";
  e.status = doc::MessageStatus::Complete;
  return e;
}

// git in `dir`, as a person would run it; its output.
std::string git_with_identity(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {"-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = platform::run_program("git", all, dir);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : "git did not start");
  std::string text = out ? out->out : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class Background : public ::testing::Test {
 protected:
  void create_chat(MethodFixture& on, std::string_view id, std::string_view device,
                   std::optional<std::filesystem::path> folder = std::nullopt) {
    const std::string params = R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" +
                               std::string(device) + R"(","cwd":")" + folder.value_or(cwd.path()).string() +
                               R"(","config":{"harness":"mock","sandbox":"read-only"}})";
    ASSERT_EQ(on.call("Mutate", params), R"({"ok":true})") << params;
  }
  std::shared_ptr<ChatDocHandle> open(MethodFixture& on, std::string_view chat) {
    auto& rt = on.runtime();
    auto handle = rt.block_on(rt.on_blocking([&] { return on.services().chat_docs->open_local(chat); }));
    EXPECT_TRUE(handle) << handle.error().display();
    return handle ? *handle : nullptr;
  }
  static SessionCommandEntry command(std::string id, SessionCommandPayload payload) {
    SessionCommandEntry e;
    e.id = std::move(id);
    e.payload = std::move(payload);
    e.issued_by = "dev-other";
    e.issued_at = wall_ms();
    e.expires_at = e.issued_at + doc::kCommandLifetimeMs;
    return e;
  }
  static SessionCommandPayload run(std::string prompt, std::string message_id, const std::filesystem::path& folder) {
    proto::RunRequest request;
    request.prompt = std::move(prompt);
    request.harness = proto::HarnessId::Mock;
    request.cwd = folder.string();
    return {SessionCommandPayload::Run{std::move(request), std::move(message_id)}};
  }
  static std::optional<SessionCommandStatus> status(ChatDocHandle& handle, std::string_view id) {
    for (const auto& c : handle.doc()->read_commands())
      if (c.id == id) return c.status;
    return std::nullopt;
  }

  tavik::testing::TempDir cwd;
};

// A command written into an open document by another device runs without
// anything else asking for it; an interrupt runs even while a run command of
// the chat holds the command lock, a run command only once the lock is free.
TEST_F(Background, CommandsWrittenIntoAnOpenDocumentRunByThemselves) {
  MethodFixture engine;
  create_chat(engine, "c1", engine.services().device_id);
  auto handle = open(engine, "c1");
  auto& rt = engine.runtime();
  std::optional<AsyncMutex::Guard> running = rt.block_on(take(handle->command_lock()));

  ASSERT_TRUE(handle->doc()->queue_command(command("stop-1", {SessionCommandPayload::Interrupt{}})));
  ASSERT_TRUE(handle->doc()->queue_command(command("run-1", run("hello", "m1", cwd.path()))));
  EXPECT_TRUE(eventually([&] { return status(*handle, "stop-1") == SessionCommandStatus::Applied; }));
  EXPECT_EQ(status(*handle, "run-1"), SessionCommandStatus::Pending);

  // The document's drain waits for the lock and takes the run then.
  running.reset();
  EXPECT_TRUE(eventually([&] { return status(*handle, "run-1") == SessionCommandStatus::Applied; }));
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : handle->doc()->read_entries())
      if (e.id == "m1") return true;
    return false;
  }));
}

// A change of the document publishes its queue to watchers.
TEST_F(Background, AChangeOfTheDocumentPublishesTheQueue) {
  MethodFixture engine;
  engine.services().doc_host->quiesce();  // the message stays queued
  auto handle = open(engine, "c1");
  auto queue = handle->watch_queue();
  doc::QueuedMessage message;
  message.id = "q1";
  message.text = "later";
  message.issued_by = "dev-other";
  message.issued_at = wall_ms();
  ASSERT_TRUE(handle->doc()->push_queued(message));
  EXPECT_TRUE(eventually([&] { return queue.borrow()->size() == 1; }));
}

// A change of this device's sessions drains the queue of every open chat:
// queues that were paused when their message came in move once the pause is
// gone and the sessions change.
TEST_F(Background, AChangeOfTheSessionsDrainsEveryOpenQueue) {
  MethodFixture engine;
  auto& sessions = *engine.services().sessions;
  std::vector<std::shared_ptr<ChatDocHandle>> handles;
  for (std::string chat : {"c1", "c2"}) {
    create_chat(engine, chat, engine.services().device_id);
    auto handle = open(engine, chat);
    // Paused as a Stop pauses it, under the drain lock: the drain the
    // document started on opening either ended before or finds the pause.
    // Without the lock it could pass its look at the pause first and then
    // take the message pushed below.
    {
      std::optional<AsyncMutex::Guard> drains = engine.runtime().block_on(take(handle->drain_lock()));
      handle->set_queue_paused(true);
    }
    doc::QueuedMessage message;
    message.id = "q-" + chat;
    message.text = "go on";
    message.issued_by = "dev-other";
    message.issued_at = wall_ms();
    ASSERT_TRUE(handle->doc()->push_queued(message));
    handles.push_back(handle);
  }
  // The documents' own drains found the queues paused.
  for (auto& handle : handles) {
    engine.runtime().block_on(engine.services().doc_host->drain_queue(handle));
    EXPECT_EQ(handle->doc()->read_queue().size(), 1u);
    handle->set_queue_paused(false);
  }
  sessions.publish_sessions(sessions.stopped_sessions(wall_ms()));
  for (auto& handle : handles) {
    EXPECT_TRUE(eventually([&] { return handle->doc()->read_queue().empty(); })) << handle->chat_id();
    EXPECT_TRUE(eventually([&] { return sessions.last_request(handle->chat_id()).has_value(); }));
  }
}

// Neither the document's worker nor its follower keeps a closed document
// open.
TEST_F(Background, AClosedDocumentIsLetGo) {
  MethodFixture engine;
  std::weak_ptr<ChatDocHandle> weak = open(engine, "c1");
  ASSERT_FALSE(weak.expired());
  engine.services().chat_docs->purge_chat("c1");
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// A run started in a checkout leaves its source on the chat's row.
TEST_F(Background, ARunStartRecordsItsSourceOnTheChat) {
  MethodFixture engine;
  tavik::testing::TempDir repo;
  git_with_identity(repo.path(), {"init", "-q", "-b", "trunk"});
  git_with_identity(repo.path(), {"commit", "-q", "--allow-empty", "-m", "first"});
  create_chat(engine, "c1", engine.services().device_id, repo.path());
  const std::string queued = engine.call("QueueMessage", R"({"chatId":"c1","text":"hello"})");
  ASSERT_EQ(queued.find("error"), std::string::npos) << queued;
  auto& workspace = *engine.services().workspace;
  std::optional<proto::ConversationSourceContext> stamped;
  ASSERT_TRUE(eventually([&] {
    auto row = workspace.chat("c1");
    if (row && *row) stamped = (*row)->source_context;
    return stamped.has_value();
  }));
  EXPECT_EQ(stamped->cwd, repo.path().string());
  EXPECT_EQ(stamped->branch, "trunk");
  EXPECT_EQ(stamped->head_sha, git_with_identity(repo.path(), {"rev-parse", "HEAD"}));
}

// Five seconds after the start, the chats of this device that have run get
// an empty transcript filled from their backup. Chats with a transcript, of
// another device, without a run journal or without a backup are left as
// they are; a chat whose backup is damaged does not stop the others.
TEST_F(Background, ADamagedTranscriptIsFilledFromItsBackupAtStart) {
  tavik::testing::TempDir data;
  std::filesystem::path journals;
  {
    MethodFixture engine(data.path());
    const std::string self = engine.services().device_id;
    journals = engine.services().journal->dir();
    create_chat(engine, "c-bad", self);
    create_chat(engine, "c-lost", self);
    create_chat(engine, "c-kept", self);
    create_chat(engine, "c-other", "dev-other");
    create_chat(engine, "c-quiet", self);
    create_chat(engine, "c-bare", self);

    auto& store = *engine.services().docs_store;
    for (std::string chat : {"c-lost", "c-kept", "c-other", "c-quiet"}) {
      auto backup = doc::SessionDoc::init(chat);
      ASSERT_TRUE(backup);
      ASSERT_TRUE((*backup)->push_message(said("old-1", "what " + chat + " said first")));
      ASSERT_TRUE((*backup)->push_message(said("old-2", "and then")));
      auto bytes = (*backup)->export_snapshot();
      ASSERT_TRUE(bytes);
      ASSERT_TRUE(store.save_snapshot_base(chat + ".pre-chat2", *bytes));
    }
    ASSERT_TRUE(store.save_snapshot_base("c-bad.pre-chat2", "not a snapshot"));
    ASSERT_TRUE(open(engine, "c-kept")->write_user_message("new-1", "still here", wall_ms()));
    auto& rt = engine.runtime();
    ASSERT_TRUE(rt.block_on(rt.on_blocking([&] { return engine.services().chat_docs->flush_all(); })));
    engine.services().workspace->shutdown();  // the registry is saved whole
  }
  for (std::string chat : {"c-bad", "c-lost", "c-kept", "c-other", "c-bare"})
    std::ofstream(journals / (chat + ".jsonl")) << "{}\n";
  std::ofstream(journals / "c-quiet.jsonl");  // empty: no run ever wrote to it

  LogCapture logs;
  MethodFixture engine(data.path());
  ASSERT_TRUE(eventually([&] { return !logs.with_message("transcript salvaged").empty(); }));
  ASSERT_TRUE(eventually([&] { return !logs.with_message("transcript salvage failed").empty(); }));
  const auto salvaged = logs.with_message("transcript salvaged");
  ASSERT_EQ(salvaged.size(), 1u);
  EXPECT_EQ(salvaged[0].field("chat"), "c-lost");
  EXPECT_EQ(salvaged[0].field("entries"), "2");
  const auto failed = logs.with_message("transcript salvage failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("chat"), "c-bad");

  auto ids = [&](std::string_view chat) {
    std::vector<std::string> out;
    for (const auto& e : open(engine, chat)->doc()->read_entries()) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids("c-lost"), (std::vector<std::string>{"old-1", "old-2"}));
  EXPECT_EQ(ids("c-kept"), std::vector<std::string>{"new-1"});
  EXPECT_TRUE(ids("c-other").empty());
  EXPECT_TRUE(ids("c-quiet").empty());
  EXPECT_TRUE(ids("c-bare").empty());
}

// A message written while the salvage waits for the chat's drain lock
// stops it: the salvage only ever fills an empty transcript.
TEST_F(Background, ASalvageStopsWhenTheTranscriptGainedEntries) {
  MethodFixture engine;
  auto& host = *engine.services().chat_docs;
  auto backup = doc::SessionDoc::init("c1");
  ASSERT_TRUE(backup);
  ASSERT_TRUE((*backup)->push_message(said("old-1", "from before")));
  ASSERT_TRUE(engine.services().docs_store->save_snapshot_base("c1.pre-chat2", *(*backup)->export_snapshot()));

  auto handle = open(engine, "c1");
  auto& rt = engine.runtime();
  std::optional<AsyncMutex::Guard> held = rt.block_on(take(handle->drain_lock()));
  const std::int64_t before = handle->last_used();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::optional<std::expected<void, std::string>> outcome;
  std::thread salvage([&] { outcome = rt.block_on(host.salvage_chat_transcript("c1")); });
  // It opened the document (touching it) and now waits for the lock.
  ASSERT_TRUE(eventually([&] { return handle->last_used() > before; }));
  ASSERT_TRUE(handle->write_user_message("new-1", "just now", wall_ms()));
  held.reset();
  salvage.join();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "doc gained entries mid-salvage; aborted");
  ASSERT_EQ(handle->doc()->read_entries().size(), 1u);
  EXPECT_EQ(handle->doc()->read_entries()[0].id, "new-1");
}

// Shutting down ends every task of the host at once: the document's worker
// and follower, which wait for changes for good, and the salvage pass still
// waiting for its start.
TEST_F(Background, ShutdownEndsEveryTask) {
  LogCapture logs;
  MethodFixture engine;
  open(engine, "c1");
  auto& rt = engine.runtime();
  rt.block_on(rt.on_blocking([&] { engine.services().doc_host->shutdown_workers(); }));
  ASSERT_TRUE(rt.block_on(rt.on_blocking([&] { return engine.services().chat_docs->shutdown_workers(); })));
  EXPECT_TRUE(logs.with_message("document host tasks were still running at shutdown").empty());
  EXPECT_TRUE(logs.with_message("document tasks were still running at shutdown").empty());
}

}  // namespace
}  // namespace tavik::engine
