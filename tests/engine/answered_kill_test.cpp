// A real engine killed with SIGKILL right after it answered: what the
// person was told is done is there at the next start, and what waited is
// taken up again. Queue changes, an agent's question and the messages
// queued behind a cut turn.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_process.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;
using tavik::testing::contains;
using tavik::testing::rpc_call;
using tavik::testing::rpc_params;

class AnsweredThenKilled : public tavik::testing::EngineProcessTest {
 protected:
  void start() { EngineProcessTest::start({"headless"}); }
  void kill() {
    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_exit(30s)) << "the killed engine did not end";
  }
  void stop() {
    engine_->signal(SIGTERM);
    ASSERT_TRUE(engine_->wait_exit(30s)) << "the engine did not stop";
  }
};

std::string chat_params(std::string_view chat, std::string_view rest = "") {
  return R"({"chatId":")" + std::string(chat) + R"(")" + std::string(rest) + "}";
}

// The chat's queue as a new watcher's first item.
Task<std::string> queue_of(rpc::RpcClient& client, std::string chat) {
  auto queue = co_await client.subscribe("WatchQueue", rpc_params(chat_params(chat)));
  if (!queue) co_return "error: " + queue.error().display();
  co_return co_await tavik::testing::rpc_next(*queue);
}

// Reads the chat's queue again until `done` holds for it, for `bound` at most.
template <class Done>
Task<std::string> queue_until(rpc::RpcClient& client, std::string chat, Done done, std::chrono::seconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string queue = co_await queue_of(client, chat);
  while (!done(queue) && std::chrono::steady_clock::now() < deadline) {
    co_await tavik::testing::rpc_pause(100ms);
    queue = co_await queue_of(client, chat);
  }
  co_return queue;
}

// The id a QueueMessage answered, or the whole answer when it is not one.
Task<std::string> queue_text(rpc::RpcClient& client, std::string chat, std::string text) {
  const std::string reply = co_await rpc_call(client, "QueueMessage", chat_params(chat, R"(,"text":")" + text + R"(")"));
  const std::string_view prefix = R"({"id":")";
  if (!reply.starts_with(prefix) || !reply.ends_with(R"("})")) co_return reply;
  co_return reply.substr(prefix.size(), reply.size() - prefix.size() - 2);
}

// Whether the transcript shows a question of the agent's that waits for its answer.
bool question_shown(const std::string& transcript) {
  return contains(transcript, R"("kind":"input")") && contains(transcript, R"("resolved":false)");
}

// Where each text stands in `text`, in order; false when one is missing or
// they stand in another order.
bool in_order(std::string_view text, const std::vector<std::string_view>& parts) {
  std::size_t from = 0;
  for (std::string_view part : parts) {
    const auto at = text.find(part, from);
    if (at == std::string_view::npos) return false;
    from = at + part.size();
  }
  return true;
}

// Each change a person makes to a queued message, answered and then killed
// at once, is there at the next start: a removed message is never
// delivered, an edited one goes with its new words, a moved one in its new
// place. The chats' turns wait for an answer, so their queues hold still
// until the restart lets the head go.
TEST_F(AnsweredThenKilled, EveryAnsweredQueueChangeOutlivesAKill) {
  struct Case {
    std::string_view chat;
    std::string_view method;
    std::size_t changed;                   // which of the chat's three messages
    std::string_view change;               // the rest of the parameters, after the message's id
    std::string_view answer;               // the change's reply
    std::vector<std::string_view> order;   // of the messages, delivered and queued, after the restart
    std::string_view never;                // in no queue and no transcript
  };
  // Every chat's queue is "<chat> one", "<chat> two", "<chat> three".
  const Case cases[] = {
      {"rm", "RemoveQueuedMessage", 0, "", R"({"removed":true})", {"rm two", "rm three"}, "rm one"},
      {"ed", "UpdateQueuedMessage", 1, R"(,"text":"ed two EDITED")", R"({"changed":true})",
       {"ed one", "ed two EDITED", "ed three"}, "ed two\""},
      {"blank", "UpdateQueuedMessage", 0, R"(,"text":"  ")", R"({"changed":true})", {"blank two", "blank three"},
       "blank one"},
      {"mv", "MoveQueuedMessage", 2, R"(,"toIndex":0)", R"({"changed":true})", {"mv three", "mv one", "mv two"},
       ""},
  };
  extra_env_["TAVIK_MOCK_QUESTION"] = "1";
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string folder = tmp_.path().string();
    std::vector<std::vector<std::string>> ids;
    for (const Case& c : cases) {
      const std::string chat(c.chat);
      EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, chat, folder), R"({"ok":true})");
      EXPECT_FALSE((co_await queue_text(client, chat, "ask me")).starts_with("error"));
      const std::string shown = co_await tavik::testing::rpc_transcript_until(client, chat, question_shown);
      EXPECT_TRUE(question_shown(shown)) << shown;
      std::vector<std::string> queued;
      for (const std::string_view n : {"one", "two", "three"})
        queued.push_back(co_await queue_text(client, chat, chat + " " + std::string(n)));
      ids.push_back(std::move(queued));
    }
    // The changes, one after another, and the kill right after the last.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::string params = chat_params(c.chat, R"(,"id":")" + ids[i][c.changed] + R"(")" + std::string(c.change));
      std::string method(c.method);
      EXPECT_EQ(co_await rpc_call(client, method, params), c.answer) << c.chat;
    }
  });
  kill();
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    for (const Case& c : cases) {
      const std::string chat(c.chat);
      // The restart lets the head go: once it is in the transcript, what
      // was delivered and what waits stand in the order the person left.
      const std::string head(c.order.front());
      const std::string transcript = co_await tavik::testing::rpc_transcript_until(
          client, chat, [&](const std::string& t) { return contains(t, head); });
      const std::string queue = co_await queue_of(client, chat);
      const std::string both = co_await tavik::testing::rpc_transcript(client, chat) + queue;
      EXPECT_TRUE(in_order(both, c.order)) << c.chat << ": " << transcript << queue;
      if (!c.never.empty()) {
        EXPECT_FALSE(contains(both, c.never)) << c.chat << ": " << both;
      }
    }
  });
  stop();
}

// The agent's question, killed the moment the person sees it: after the
// restart the question and the agent's words before it are still there,
// and the question still waits for its answer.
TEST_F(AnsweredThenKilled, AQuestionShownOutlivesAKillAtOnce) {
  extra_env_["TAVIK_MOCK_QUESTION"] = "1";
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string folder = tmp_.path().string();
    EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, "asked", folder), R"({"ok":true})");
    EXPECT_FALSE((co_await queue_text(client, "asked", "ask me")).starts_with("error"));
    const std::string shown = co_await tavik::testing::rpc_transcript_until(client, "asked", question_shown);
    EXPECT_TRUE(question_shown(shown)) << shown;
  });
  kill();
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string transcript = co_await tavik::testing::rpc_transcript(client, "asked");
    EXPECT_TRUE(contains(transcript, "Before I wire the reconciliation path")) << transcript;
    EXPECT_TRUE(contains(transcript, "Which sync strategy should the rewrite use?")) << transcript;
    EXPECT_TRUE(question_shown(transcript)) << transcript;
  });
  stop();
}

// Three messages queued back to back, and the engine killed while the first
// one's turn streams: the cut turn is taken up again, and once it ends the
// two that waited behind it run too, without another word from the person.
TEST_F(AnsweredThenKilled, MessagesQueuedBehindACutTurnRunOnceItIsTakenUp) {
  extra_env_["TAVIK_MOCK_DELAY_MS"] = "300";
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string folder = tmp_.path().string();
    EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, "cut", folder), R"({"ok":true})");
    for (const std::string text : {"message M1", "message M2", "message M3"})
      EXPECT_FALSE((co_await queue_text(client, "cut", text)).starts_with("error"));
    const std::string streaming = co_await tavik::testing::rpc_transcript_until(
        client, "cut", [](const std::string& t) { return contains(t, R"("status":"streaming")"); });
    EXPECT_TRUE(contains(streaming, R"("status":"streaming")")) << streaming;
  });
  kill();
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string queue =
        co_await queue_until(client, "cut", [](const std::string& q) { return q == R"({"items":[]})"; }, 60s);
    EXPECT_EQ(queue, R"({"items":[]})") << engine_->output();
    const std::string transcript = co_await tavik::testing::rpc_transcript_until(client, "cut", [](const std::string& t) {
      return contains(t, "message M3") && !contains(t, R"("status":"streaming")");
    });
    EXPECT_TRUE(in_order(transcript, {"message M1", "message M2", "message M3"})) << transcript;
    EXPECT_FALSE(contains(transcript, R"("status":"streaming")")) << transcript;
  });
  stop();
}

}  // namespace
}  // namespace tavik::engine
