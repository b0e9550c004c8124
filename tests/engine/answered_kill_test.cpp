// A real engine killed with SIGKILL right after it answered: what the
// person was told is done is there at the next start, and what waited is
// taken up again. Queue changes, an agent's question and the messages
// queued behind a cut turn.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_process.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"
#include "store/run_journal.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;
using tavik::testing::contains;
using tavik::testing::named_in;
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

// Makes a chat of the mock agent and sends it a message whose turn asks a
// question, waiting until the question is shown.
Task<void> ask_in_new_chat(rpc::RpcClient& client, std::string chat, std::string folder) {
  EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, chat, folder), R"({"ok":true})");
  EXPECT_FALSE((co_await queue_text(client, chat, "ask me")).starts_with("error"));
  const std::string shown = co_await tavik::testing::rpc_transcript_until(client, chat, question_shown);
  EXPECT_TRUE(question_shown(shown)) << shown;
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
      co_await ask_in_new_chat(client, chat, folder);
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
    co_await ask_in_new_chat(client, "asked", folder);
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

// A message queued to a chat at the moment the chat is deleted, in every
// order the two can meet: the message is refused or the delete waits for
// its run, and nothing of the chat is left: no run journal, no session
// listed, and no chat listed again after a start that finds the store
// missing.
TEST_F(AnsweredThenKilled, AMessageRacingTheDeleteOfItsChatLeavesNothingOfIt) {
  enum class Order { QueueFirst, DeleteFirst, AfterTheAnswer };
  struct Case {
    std::string_view name;
    Order order;
  };
  const Case cases[] = {
      {"queue-first", Order::QueueFirst}, {"delete-first", Order::DeleteFirst}, {"answered", Order::AfterTheAnswer}};
  constexpr int kChatsPerCase = 12;
  std::vector<std::string> chats;
  std::vector<std::string> answered;  // the message was queued
  extra_env_["TAVIK_MOCK_DELAY_MS"] = "20";
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    namespace asio = boost::asio;
    const std::string folder = tmp_.path().string();
    auto ex = co_await asio::this_coro::executor;
    for (const Case& c : cases) {
      for (int n = 0; n < kChatsPerCase; ++n) {
        const std::string chat = std::string(c.name) + "-" + std::to_string(n);
        chats.push_back(chat);
        EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, chat, folder), R"({"ok":true})");
        const std::string deletion = R"({"op":"deleteChat","chatId":")" + chat + R"("})";
        std::string queued;
        std::string deleted;
        if (c.order == Order::AfterTheAnswer) {
          queued = co_await queue_text(client, chat, "/stream 5");
          deleted = co_await rpc_call(client, "Mutate", deletion);
        } else {
          auto queue = asio::co_spawn(ex, queue_text(client, chat, "/stream 5"), asio::deferred);
          auto remove = asio::co_spawn(ex, rpc_call(client, "Mutate", deletion), asio::deferred);
          if (c.order == Order::QueueFirst) {
            auto [order, e1, q, e2, d] = co_await asio::experimental::make_parallel_group(std::move(queue), std::move(remove))
                                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
            queued = std::move(q);
            deleted = std::move(d);
          } else {
            auto [order, e1, d, e2, q] = co_await asio::experimental::make_parallel_group(std::move(remove), std::move(queue))
                                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
            queued = std::move(q);
            deleted = std::move(d);
          }
        }
        EXPECT_EQ(deleted, R"({"ok":true})") << chat;
        if (!queued.starts_with("error")) {
          answered.push_back(chat);
        } else {
          EXPECT_EQ(queued, "error: no such chat: " + chat);
        }
      }
    }
    // What the deletes' runs leave goes as they end: looked at again for a
    // while, not at one instant.
    const auto journals = tmp_.path() / "profiles" / "local" / "journals";
    const auto journaled = [&] {
      std::vector<std::string> left;
      for (const std::string& chat : chats)
        if (std::filesystem::exists(store::chat_path(journals, chat))) left.push_back(chat);
      return left;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> left = journaled();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      co_await tavik::testing::rpc_pause(100ms);
      left = journaled();
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "journals of deleted chats";
    auto sessions = co_await client.subscribe("WatchSessions", rpc_params("{}"));
    EXPECT_TRUE(sessions);
    if (!sessions) co_return;
    const std::string listed = co_await tavik::testing::rpc_next(*sessions);
    EXPECT_EQ(named_in(listed, chats), std::vector<std::string>{}) << "sessions of deleted chats: " << listed;
  });
  stop();
  // A start that finds the store missing lists again the chats it finds
  // traces of: none of the deleted ones.
  const auto store = tmp_.path() / "profiles" / "local" / "docs.sqlite3";
  for (const std::string suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store.string() + suffix);
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    auto listed = co_await client.subscribe("WatchChats", rpc_params("{}"));
    EXPECT_TRUE(listed);
    if (!listed) co_return;
    EXPECT_EQ(named_in(co_await tavik::testing::rpc_next(*listed), chats), std::vector<std::string>{});
  });
  stop();
  RecordProperty("answered", static_cast<int>(answered.size()));
}

// The chats of `chats` whose documents the engine's store holds.
std::vector<std::string> stored_documents(const std::filesystem::path& data_dir, const std::vector<std::string>& chats) {
  auto store = store::DocsStore::open(data_dir / "profiles" / "local", store::crdt_codec());
  if (!store) return {"error: " + store.error().display()};
  auto ids = (*store)->document_ids();
  if (!ids) return {"error: " + ids.error().display()};
  std::vector<std::string> stored;
  for (const std::string& chat : chats)
    if (std::find(ids->begin(), ids->end(), chat) != ids->end()) stored.push_back(chat);
  return stored;
}

// A space deleted while one of its chats streams, killed the moment the
// delete is answered: after the restart nothing of its chats is left, no
// run journal and no stored document.
TEST_F(AnsweredThenKilled, ADeletedSpaceLeavesNothingOfItsChatsAfterAKill) {
  const std::vector<std::string> chats{"sp-idle", "sp-busy"};
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await tavik::testing::rpc_create_space(client, "sp", tmp_.path().string()), R"({"ok":true})");
    std::string folder;
    json::append_string(folder, tmp_.path().string());
    for (const std::string& chat : chats) {
      EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                  R"({"op":"createChat","chatId":")" + chat + R"(","spaceId":"sp","cwd":)" + folder +
                                      R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
                R"({"ok":true})");
      EXPECT_FALSE((co_await queue_text(client, chat, "hello there")).starts_with("error"));
      const std::string done = co_await tavik::testing::rpc_transcript_until(client, chat, [](const std::string& t) {
        return contains(t, R"("role":"assistant")") && !contains(t, R"("status":"streaming")");
      });
      EXPECT_TRUE(contains(done, R"("role":"assistant")")) << done;
    }
    EXPECT_FALSE((co_await queue_text(client, "sp-busy", "/stream 40")).starts_with("error"));
    const std::string streaming = co_await tavik::testing::rpc_transcript_until(
        client, "sp-busy", [](const std::string& t) { return contains(t, R"("status":"streaming")"); });
    EXPECT_TRUE(contains(streaming, R"("status":"streaming")")) << streaming;
    EXPECT_EQ(co_await rpc_call(client, "Mutate", R"({"op":"deleteSpace","spaceId":"sp"})"), R"({"ok":true})");
  });
  kill();
  start();
  stop();
  const auto journals = tmp_.path() / "profiles" / "local" / "journals";
  for (const std::string& chat : chats)
    EXPECT_FALSE(std::filesystem::exists(store::chat_path(journals, chat))) << chat;
  EXPECT_EQ(stored_documents(tmp_.path(), chats), std::vector<std::string>{});
}

// A change that did nothing says so: a change to a chat the registry does
// not list (never made, or deleted) is refused as a message to it is, and
// a watch of such a chat is refused without making a document for it.
TEST_F(AnsweredThenKilled, AChangeOrWatchOfAChatThatIsNotThereIsRefused) {
  struct Case {
    std::string_view method;
    std::string_view params;  // "%" stands for the chat's id
  };
  const Case cases[] = {
      {"Mutate", R"({"op":"renameChat","chatId":"%","title":"T"})"},
      {"Mutate", R"({"op":"deleteChat","chatId":"%"})"},
      {"Mutate", R"({"op":"setChatArchived","chatId":"%","archived":true})"},
      {"Mutate", R"({"op":"setChatCwd","chatId":"%","cwd":"/tmp"})"},
      {"Mutate", R"({"op":"markChatSeen","chatId":"%"})"},
      {"QueueMessage", R"({"chatId":"%","text":"hi"})"},
      {"WatchQueue", R"({"chatId":"%"})"},
      {"WatchDocMessages", R"({"chatId":"%"})"},
  };
  const std::vector<std::string> missing{"never-made", "deleted"};
  start();
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string folder = tmp_.path().string();
    EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, "deleted", folder), R"({"ok":true})");
    EXPECT_EQ(co_await rpc_call(client, "Mutate", R"({"op":"deleteChat","chatId":"deleted"})"), R"({"ok":true})");
    for (const std::string& chat : missing) {
      for (const Case& c : cases) {
        std::string params(c.params);
        params.replace(params.find('%'), 1, chat);
        if (c.method.starts_with("Watch")) {
          // A refused stream ends before its first item.
          auto watch = co_await client.subscribe(std::string(c.method), rpc_params(params));
          EXPECT_TRUE(watch);
          if (watch) {
            EXPECT_EQ(co_await tavik::testing::rpc_next(*watch, 30s), "end") << c.method << " " << params;
          }
          continue;
        }
        std::string method(c.method);
        EXPECT_EQ(co_await rpc_call(client, method, params), "error: no such chat: " + chat) << c.method << " " << params;
      }
    }
  });
  stop();
  EXPECT_EQ(stored_documents(tmp_.path(), missing), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavik::engine
