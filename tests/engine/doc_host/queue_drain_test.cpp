// The queue drain and the delivery of a "steer" command's prompt through an
// assembled engine with the mock agent: queued messages start one turn
// each, in order; what pauses a queue and what lifts the pause; a message
// that asks to wait for the running turn's end; and a steer's prompt that
// is held, started as a new turn, or refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crdt/doc.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/method_fixture.hpp"
#include "engine/project_actions/project_actions.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "platform/subprocess.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::eventually;
using testing::MethodFixture;

class QueueDrain : public ::testing::Test {
 protected:
  // A chat in the registry, hosted here, that runs the mock agent in
  // `folder` (else in `cwd`).
  void create_chat(std::string_view id, std::optional<std::filesystem::path> folder = std::nullopt) {
    const std::string params = R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" +
                               engine.services().device_id + R"(","cwd":")" + folder.value_or(cwd.path()).string() +
                               R"(","config":{"harness":"mock","sandbox":"read-only"}})";
    ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})") << params;
  }
  std::string queue(std::string_view chat, std::string_view text, bool hold_for_turn_end = false) {
    return engine.call("QueueMessage", R"({"chatId":")" + std::string(chat) + R"(","text":")" + std::string(text) +
                                           R"(","holdForTurnEnd":)" + (hold_for_turn_end ? "true" : "false") + "}");
  }

  SessionsEngine& sessions() { return *engine.services().sessions; }
  DocHost& host() { return *engine.services().doc_host; }
  std::shared_ptr<ChatDocHandle> open(std::string_view chat) {
    auto handle = engine.runtime().block_on(engine.runtime().on_blocking([&] { return host().chat_docs()->open_local(chat); }));
    EXPECT_TRUE(handle) << handle.error().display();
    return handle ? *handle : nullptr;
  }
  std::vector<std::string> queued(std::string_view chat) {
    std::vector<std::string> texts;
    for (const auto& m : open(chat)->doc()->read_queue()) texts.push_back(m.text);
    return texts;
  }
  // The transcript as "role:text of the person's messages": "user:a",
  // "assistant" (its text does not matter here).
  std::vector<std::string> transcript(std::string_view chat) {
    std::vector<std::string> out;
    for (const auto& e : open(chat)->doc()->read_entries()) {
      if (e.role != doc::MessageRole::User) {
        if (e.role == doc::MessageRole::Assistant) out.push_back("assistant");
        continue;
      }
      const auto* t = e.parts.empty() ? nullptr : std::get_if<doc::MessagePart::Text>(&e.parts[0].value);
      out.push_back("user:" + (t ? t->text : std::string()));
    }
    return out;
  }
  std::vector<std::string> person_said(std::string_view chat) {
    std::vector<std::string> out;
    for (auto& line : transcript(chat))
      if (line.starts_with("user:")) out.push_back(line.substr(5));
    return out;
  }
  // Each message of the person has the agent's answer before the next.
  static bool one_turn_each(const std::vector<std::string>& lines) {
    bool answered = true;
    for (const auto& line : lines) {
      if (line.starts_with("user:")) {
        if (!answered) return false;
        answered = false;
      } else {
        answered = true;
      }
    }
    return true;
  }
  bool idle(std::string_view chat) { return !sessions().turn_in_flight(chat); }
  // The person said `said` things, the queue is empty and the agent has
  // answered the last of them.
  bool settled(std::string_view chat, std::size_t said) {
    if (!idle(chat) || !queued(chat).empty()) return false;
    const auto lines = transcript(chat);
    std::size_t person = 0;
    for (const auto& line : lines) person += line.starts_with("user:");
    return person == said && !lines.empty() && lines.back() == "assistant";
  }

  EngineResult<CommandOutcome> deliver_prompt(std::string_view chat, std::optional<std::string> id,
                                              std::string prompt) {
    auto handle = open(chat);
    return engine.runtime().block_on(
        host().deliver_prompt(engine.services().sessions, handle, std::move(id), std::move(prompt), 1));
  }

  tavik::testing::TempDir cwd;
  MethodFixture engine;
};

// The mock's variables are set before the engine starts and kept until it
// has gone (see EnvFirst).
//
// Each step of the mock's turn takes 100 ms.
class PacedQueueDrain : protected tavik::testing::EnvFirst, public QueueDrain {
 protected:
  PacedQueueDrain() : EnvFirst({{"TAVIK_MOCK_DELAY_MS", "100"}}) {}
};

// Each step of the mock's turn takes 300 ms.
class SlowQueueDrain : protected tavik::testing::EnvFirst, public QueueDrain {
 protected:
  SlowQueueDrain() : EnvFirst({{"TAVIK_MOCK_DELAY_MS", "300"}}) {}
};

// The mock's session stays between turns.
class PersistentQueueDrain : protected tavik::testing::EnvFirst, public QueueDrain {
 protected:
  PersistentQueueDrain() : EnvFirst({{"TAVIK_MOCK_BACKGROUND", "1"}}) {}
};

TEST_F(PacedQueueDrain, QueuedMessagesStartOneTurnEachInOrder) {
  create_chat("c1");
  for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(queue("c1", text).starts_with(R"({"id":)"));
  // The first starts a turn; the others wait while it runs.
  ASSERT_TRUE(eventually([&] { return sessions().turn_in_flight("c1") && queued("c1").size() == 2; }));
  EXPECT_EQ(queued("c1"), (std::vector<std::string>{"b", "c"}));

  ASSERT_TRUE(eventually([&] { return settled("c1", 3); }));
  EXPECT_EQ(person_said("c1"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(one_turn_each(transcript("c1"))) << ::testing::PrintToString(transcript("c1"));
}

// Every state a save can see holds each acknowledged message, queued or
// written: a message leaves the queue in the same hold of the document's
// change lock that writes it to the transcript. A thread saving as often
// as it can while the queue drains makes any state between the two likely
// to be seen.
TEST_F(QueueDrain, NoSaveSeesAnAcknowledgedMessageInNeitherPlace) {
  create_chat("c1");
  auto handle = open("c1");
  std::mutex mutex;
  std::vector<std::string> acknowledged;  // guarded by mutex
  std::atomic<bool> done{false};
  std::set<std::string> missed;
  std::size_t looks = 0;
  std::thread saver([&] {
    while (!done.load()) {
      std::vector<std::string> ids;
      {
        std::lock_guard lock(mutex);
        ids = acknowledged;
      }
      std::string bytes;
      {
        auto guard = handle->doc()->lock_changes();
        bytes = handle->doc()->export_snapshot().value();
      }
      auto copy = crdt::Doc::create();
      if (!copy.import(bytes)) {
        missed.insert("(a saved state that does not load)");
        continue;
      }
      auto saved = doc::SessionDoc::from_doc(std::move(copy));
      const QueueList queue = saved->read_queue();
      for (const auto& id : ids) {
        const bool in_queue =
            std::any_of(queue.begin(), queue.end(), [&](const doc::QueuedMessage& m) { return m.id == id; });
        if (!in_queue && !saved->has_entry(id)) missed.insert(id);
      }
      ++looks;
    }
  });
  constexpr int kMessages = 12;
  for (int i = 0; i < kMessages; ++i) {
    const std::string reply = queue("c1", "m" + std::to_string(i));
    EXPECT_TRUE(reply.starts_with(R"({"id":")")) << reply;
    if (!reply.starts_with(R"({"id":")")) break;
    std::lock_guard lock(mutex);
    acknowledged.push_back(reply.substr(7, reply.size() - 9));
  }
  EXPECT_TRUE(eventually([&] { return settled("c1", kMessages); }));
  done = true;
  saver.join();
  EXPECT_GT(looks, 0u);
  EXPECT_EQ(missed, std::set<std::string>{}) << "in neither the queue nor the transcript in a saved state";
}

// A queue that waited only for the person (after their Stop, or with
// messages left from before a restart) moves again when they queue a
// message, the waiting messages first; a failed send or a shutdown keeps
// its pause.
TEST_F(QueueDrain, APersonsNewMessageLiftsOnlyThePausesThatWaitForThem) {
  struct Case {
    QueuePause pause;
    bool lifted;
  };
  const Case cases[] = {{QueuePause::Stopped, true},
                        {QueuePause::Opened, true},
                        {QueuePause::SendFailed, false},
                        {QueuePause::Shutdown, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string chat = "c" + std::to_string(n++);
    SCOPED_TRACE(chat);
    create_chat(chat);
    auto handle = open(chat);
    handle->set_queue_pause(c.pause);
    doc::QueuedMessage waiting;
    waiting.id = "waiting-" + chat;
    waiting.text = "waiting";
    waiting.issued_by = engine.services().device_id;
    ASSERT_TRUE(handle->doc()->push_queued(waiting));
    host().kick_drains();

    ASSERT_TRUE(queue(chat, "new").starts_with(R"({"id":)"));
    if (!c.lifted) {
      EXPECT_EQ(handle->queue_pause(), c.pause);
      EXPECT_EQ(queued(chat), (std::vector<std::string>{"waiting", "new"}));
      continue;
    }
    ASSERT_TRUE(eventually([&] { return settled(chat, 2); }));
    EXPECT_EQ(person_said(chat), (std::vector<std::string>{"waiting", "new"}));
    EXPECT_TRUE(one_turn_each(transcript(chat)));
  }
}

// A message that asks to wait for the running turn is not steered into it:
// it starts the next turn once the running one has ended.
TEST_F(PacedQueueDrain, AMessageHeldForTheTurnsEndStartsTheNextTurn) {
  create_chat("c1");
  ASSERT_TRUE(queue("c1", "first").starts_with(R"({"id":)"));
  ASSERT_TRUE(eventually([&] { return sessions().turn_in_flight("c1"); }));
  ASSERT_TRUE(queue("c1", "after it", true).starts_with(R"({"id":)"));
  EXPECT_EQ(queued("c1"), (std::vector<std::string>{"after it"}));

  ASSERT_TRUE(eventually([&] { return settled("c1", 2); }));
  EXPECT_TRUE(queued("c1").empty());
  const auto lines = transcript("c1");
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "user:first");
  EXPECT_TRUE(one_turn_each(lines)) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "assistant");
}

TEST_F(QueueDrain, ASteerMadeOnlyOfWhiteSpaceIsRefused) {
  create_chat("c1");
  for (std::string blank : {"", " \n\t", "\u00a0\u3000"}) {
    auto outcome = deliver_prompt("c1", "m-blank", blank);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->status, doc::SessionCommandStatus::Rejected);
    EXPECT_EQ(outcome->resolution, "a steer needs words to send");
  }
  EXPECT_TRUE(transcript("c1").empty());
  EXPECT_TRUE(queued("c1").empty());
  EXPECT_FALSE(sessions().has_run("c1"));
  EXPECT_FALSE(sessions().last_request("c1"));
}

TEST_F(QueueDrain, ASteerWithoutALiveRunStartsANewTurn) {
  create_chat("c1");
  auto outcome = deliver_prompt("c1", "m1", "go on");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->status, doc::SessionCommandStatus::Applied);
  EXPECT_EQ(outcome->resolution, "queued as new turn");
  EXPECT_EQ(sessions().last_request("c1")->prompt, "go on");
  ASSERT_TRUE(eventually([&] { return settled("c1", 1); }));
  EXPECT_EQ(transcript("c1").front(), "user:go on");

  // Nothing to start a run from: refused.
  auto nothing = deliver_prompt("no-row", "m2", "hello");
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_EQ(nothing->status, doc::SessionCommandStatus::Rejected);
  EXPECT_EQ(nothing->resolution, "no live run and no prior run config");
  EXPECT_FALSE(sessions().has_run("no-row"));
}

// The background script's session takes steers: the prompt goes into the
// running turn.
TEST_F(PersistentQueueDrain, ASteerTheRunTakesIsApplied) {
  create_chat("c1");
  ASSERT_TRUE(queue("c1", "start").starts_with(R"({"id":)"));
  ASSERT_TRUE(eventually([&] { return sessions().turn_in_flight("c1"); }));

  auto steered = deliver_prompt("c1", "m-steer", "this way");
  ASSERT_TRUE(steered) << steered.error().display();
  EXPECT_EQ(steered->status, doc::SessionCommandStatus::Applied);
  EXPECT_EQ(steered->resolution, std::nullopt);
  EXPECT_EQ(person_said("c1"), (std::vector<std::string>{"start", "this way"}));
  EXPECT_TRUE(queued("c1").empty());
}

// While the agent waits for an update the prompt waits at the head of the
// queue, ahead of what was queued before it, and goes first after the turn.
TEST_F(SlowQueueDrain, ASteerDuringAnUpdateWaitsAtTheHeadOfTheQueue) {
  create_chat("c1");
  ASSERT_TRUE(queue("c1", "first").starts_with(R"({"id":)"));
  ASSERT_TRUE(eventually([&] { return sessions().turn_in_flight("c1"); }));
  ASSERT_TRUE(queue("c1", "queued meanwhile").starts_with(R"({"id":)"));

  auto registry = sessions().registry();
  registry->set_update_pending(proto::HarnessId::Mock, true);
  auto held = deliver_prompt("c1", "m-held", "after the update");
  registry->set_update_pending(proto::HarnessId::Mock, false);
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_EQ(held->status, doc::SessionCommandStatus::Applied);
  EXPECT_EQ(held->resolution, "held until the agent update finishes");
  const auto waiting = open("c1")->doc()->read_queue();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].id, "m-held");
  EXPECT_EQ(waiting[0].text, "after the update");
  EXPECT_EQ(waiting[1].text, "queued meanwhile");
  EXPECT_EQ(person_said("c1"), std::vector<std::string>{"first"});  // nothing written for it yet

  ASSERT_TRUE(eventually([&] { return settled("c1", 3); }));
  EXPECT_EQ(person_said("c1"), (std::vector<std::string>{"first", "after the update", "queued meanwhile"}));
  EXPECT_TRUE(one_turn_each(transcript("c1"))) << ::testing::PrintToString(transcript("c1"));
}

// A run's start says that it recorded where the run works only when a
// record was stored: in a git checkout, not in a plain folder.
TEST_F(QueueDrain, TheSourceIsReportedStampedOnlyWhenARecordWasStored) {
  tavik::testing::LogCapture logs;
  create_chat("plain");
  ASSERT_TRUE(queue("plain", "hello").starts_with(R"({"id":)"));
  ASSERT_TRUE(eventually([&] { return settled("plain", 1); }));

  tavik::testing::TempDir repo;
  auto init = platform::run_program("git", {"init", "-q", "-b", "trunk"}, repo.path());
  ASSERT_TRUE(init && init->status.success());
  create_chat("repo", repo.path());
  ASSERT_TRUE(queue("repo", "hello").starts_with(R"({"id":)"));
  ASSERT_TRUE(eventually([&] { return !logs.with_message("source context: stamped").empty(); }));
  ASSERT_TRUE(eventually([&] { return settled("repo", 1); }));

  const auto stamped = logs.with_message("source context: stamped");
  ASSERT_EQ(stamped.size(), 1u);
  EXPECT_EQ(stamped[0].target, "first_word");
  EXPECT_EQ(stamped[0].field("chat"), "repo");
  auto row = engine.services().workspace->chat("plain");
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->source_context);
}

// What a run made in a new worktree of a project leaves for the application
// about the project's setup action.
TEST_F(QueueDrain, TheSetupHandOffRecordsWhyNothingRanInTheWorktree) {
  tavik::testing::TempDir project;
  tavik::testing::TempDir elsewhere;
  const std::string device = engine.services().device_id;
  auto space = [&](std::string id, std::string owner, const std::filesystem::path& path) {
    const std::string params = R"({"op":"createSpace","spaceId":")" + id + R"(","deviceId":")" + owner +
                               R"(","path":")" + path.string() + R"("})";
    ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})") << params;
  };
  space("mine", device, project.path());
  space("theirs", "dev-other", project.path());
  const RunWorktree::Created created{.path = (project.path() / "wt").string(), .branch = "tavik/x"};

  struct Case {
    std::string name;
    std::optional<std::string> space_id;
    std::filesystem::path repo;
    std::optional<RunWorktree::Created> created;
    std::optional<std::string> error;  // none: nothing to run
  };
  const std::vector<Case> cases = {
      {"reused worktree", "mine", project.path(), std::nullopt, std::nullopt},
      {"no project", std::nullopt, project.path(), created, std::nullopt},
      {"unknown project", "gone", project.path(), created, "Project not found"},
      {"another device", "theirs", project.path(), created, "Project belongs to another device"},
      {"another repository", "mine", elsewhere.path(), created, "Project path does not match worktree repository"},
      {"no setup action", "mine", project.path(), created, std::nullopt},
  };
  auto& actions = *engine.services().project_actions;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = "cmd-" + c.name;
    const proto::WorktreeSpec spec{.repo_path = c.repo.string(), .base = "main", .space_id = c.space_id};
    host().complete_worktree_setup_handoff(command, "c1", spec, c.created);
    auto outcome = actions.take_setup_handoff(command, "c1");
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->setup_action);
    EXPECT_EQ(outcome->setup_error, c.error);
  }
}

}  // namespace
}  // namespace tavik::engine
