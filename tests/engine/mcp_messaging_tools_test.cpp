// The agents' messaging tools against a real headless engine with the mock
// agent, called through a chat's tool set over the agents' WebSocket:
// messages arrive attributed to the calling chat and start turns whose
// answers the waits return, a turn left pending is waited out later, a
// chat's question is answered, chats are interrupted, archived and
// restored, and the refusals come before anything is sent.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/run_on.hpp"
#include "engine/agent_side.hpp"
#include "engine/engine_process.hpp"
#include "harness/codex/live_codex.hpp"
#include "mcp/http.hpp"
#include "json/json.hpp"
#include "mcp/snapshots.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "mcp/transcript.hpp"
#include "mcp/transcript_follow.hpp"
#include "rpc/client.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using testing::finish;
using testing::person_call;

using namespace std::chrono_literals;

using mcp::Origin;
using mcp::Tavik;
using mcp::Tools;
using tavik::testing::ScopedEnv;
using testing::rpc_call;

using tavik::testing::contains;

constexpr std::string_view kCaller = "aaaa1111-caller";
constexpr std::string_view kWorker = "bbbb2222-worker";
constexpr std::string_view kAsker = "cccc3333-asker";
constexpr std::string_view kFresh = "dddd4444-fresh";

// A chat of the mock agent in `access`, made and titled by the person: the
// two replies.
Task<std::string> make_chat(std::uint16_t port, std::filesystem::path data, std::string device_id, std::string id,
                            std::string title, std::string access, std::string cwd) {
  auto creating = person_call(port, data, "Mutate",
                              R"({"op":"createChat","chatId":")" + id + R"(","deviceId":")" + device_id +
                                  R"(","cwd":")" + cwd +
                                  R"(","config":{"harness":"mock","sandbox":"workspace-write","access":")" + access +
                                  R"("}})");
  std::string replies = co_await std::move(creating);
  auto renaming =
      person_call(port, data, "Mutate", R"({"op":"renameChat","chatId":")" + id + R"(","title":")" + title + R"("})");
  replies += co_await std::move(renaming);
  co_return replies;
}

// The chats of the tests, made and titled by the person: the calling chat,
// a worker in full access, one whose runs ask for approval, and one that
// never runs.
Task<void> make_chats(std::uint16_t port, std::filesystem::path data, std::string cwd) {
  auto asking = person_call(port, data, "LocalDevice", "{}");
  std::string local = co_await std::move(asking);
  auto device = json::parse(local);
  EXPECT_TRUE(device) << local;
  if (!device) co_return;
  const std::string device_id(device.value()->find("deviceId")->as_string());
  struct Made {
    std::string_view id, title, access;
  };
  const std::vector<Made> chats = {{kCaller, "  Planner  ", "full-access"},
                                   {kWorker, "Worker", "full-access"},
                                   {kAsker, "Asker", "supervised"},
                                   {kFresh, "Fresh", "full-access"}};
  for (const Made& c : chats) {
    auto making = make_chat(port, data, device_id, std::string(c.id), std::string(c.title), std::string(c.access), cwd);
    const std::string made = co_await std::move(making);
    EXPECT_EQ(made, R"({"ok":true}{"ok":true})") << c.id;
  }
  co_return;
}

// A tool's reply as compact text, or "error: " and its failure.
Task<std::string> call(Tools& tools, std::string name, std::string arguments) {
  json::Value a = *json::parse(arguments);
  auto calling = tools.call(std::move(name), std::move(a));
  auto got = co_await std::move(calling);
  co_return got ? json::to_text(*got) : "error: " + got.error();
}

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : *json::parse("null");
}

std::string text_at(const json::Node& node, std::initializer_list<std::string_view> path) {
  const json::Node* at = &node;
  for (std::string_view key : path) {
    if (!at || !at->is_object()) return "<missing>";
    at = at->find(key);
  }
  if (!at) return "<missing>";
  return at->is_string() ? std::string(at->as_string()) : json::to_text(*at);
}

// The chat's transcript, every message, as the engine's own records.
Task<std::string> transcript_of(Tavik tavik, std::string chat_id) {
  auto reading = mcp::chats(tavik);
  auto chats = co_await std::move(reading);
  if (!chats) co_return "error: " + chats.error().display();
  for (const auto& c : *chats) {
    if (c.id != chat_id) continue;
    auto windowing = mcp::window_of(tavik, c, mcp::TranscriptWindow{500, 0, std::nullopt});
    auto view = co_await std::move(windowing);
    if (!view) co_return "error: " + view.error().display();
    co_return json::to_text(view->entries);
  }
  co_return "error: no chat " + chat_id;
}

// The chat's archived flag once the engine's list shows `want` (the list is
// published after the change), or as last seen.
Task<std::optional<bool>> archived_flag(Tavik tavik, std::string chat_id, bool want) {
  std::optional<bool> seen;
  for (int attempt = 0; attempt < 100 && seen != want; ++attempt) {
    if (attempt > 0) {
      auto pausing = testing::rpc_pause(50ms);
      co_await std::move(pausing);
    }
    auto reading = mcp::chats(tavik);
    auto chats = co_await std::move(reading);
    if (!chats) continue;
    for (const auto& c : *chats)
      if (c.id == chat_id) seen = c.archived;
  }
  co_return seen;
}

class McpMessagingTools : public testing::EngineProcessTest {
 protected:
  // The calling chat's tool set, over the agents' token and the chat's
  // grant (made when the connection is dialled, from the environment).
  std::shared_ptr<Tools> agent_tools() {
    return std::make_shared<Tools>(Tools::create(Tavik::connecting(port_, tmp_.path(), Origin::from_env())));
  }
  ScopedEnv calling_chat_{"TAVIK_CHAT_ID", std::string(kCaller).c_str()};
};

// ---------------------------------------------------------------------------

struct SentAndWaited {
  std::string waited_send, worker_transcript, plain_wait, unwaited_send, later_wait, fresh_wait;
  bool pending_after_wait = true, pending_after_send = false, pending_after_later_wait = true;
};

Task<void> send_and_wait(std::shared_ptr<Tools> tools, SentAndWaited* out) {
  auto sending = call(*tools, "send_message",
                      R"({"chat":"Worker","text":"  Say something\n ","wait":true,"timeout_secs":90})");
  out->waited_send = co_await std::move(sending);
  out->pending_after_wait = tools->pending_turns().find(std::string(kWorker)) != nullptr;

  auto reading = transcript_of(tools->client(), std::string(kWorker));
  out->worker_transcript = co_await std::move(reading);

  auto plain = call(*tools, "wait_for_turn", R"({"chat":"bbbb2222","timeout_secs":30})");
  out->plain_wait = co_await std::move(plain);

  auto again = call(*tools, "send_message", R"({"chat":"bbbb2222-worker","text":"Again"})");
  out->unwaited_send = co_await std::move(again);
  out->pending_after_send = tools->pending_turns().find(std::string(kWorker)) != nullptr;
  auto later = call(*tools, "wait_for_turn", R"({"chat":"Worker","timeout_secs":90})");
  out->later_wait = co_await std::move(later);
  out->pending_after_later_wait = tools->pending_turns().find(std::string(kWorker)) != nullptr;

  auto fresh = call(*tools, "wait_for_turn", R"({"chat":"Fresh","timeout_secs":30})");
  out->fresh_wait = co_await std::move(fresh);
  co_return;
}

TEST_F(McpMessagingTools, AMessageArrivesAttributedAndTheWaitsReturnItsAnswer) {
  start({"headless"});
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  tavik::testing::TempDir cwd;
  ASSERT_TRUE(finish(make_chats(port_, tmp_.path(), cwd.path().string())));
  auto tools = agent_tools();
  SentAndWaited got;
  ASSERT_TRUE(finish(send_and_wait(tools, &got)));

  // Sent as a run of the idle chat; the wait saw the turn complete and
  // returns the agent's finished answer.
  const json::Value sent = parsed(got.waited_send);
  EXPECT_EQ(text_at(*sent, {"chatId"}), kWorker) << got.waited_send;
  EXPECT_EQ(text_at(*sent, {"title"}), "Worker");
  EXPECT_EQ(text_at(*sent, {"sent", "delivery"}), "run");
  EXPECT_EQ(text_at(*sent, {"sent", "chatStatusAtSend"}), "idle");
  EXPECT_EQ(text_at(*sent, {"sent", "id"}).size(), 36u);
  EXPECT_EQ(text_at(*sent, {"turn", "outcome"}), "completed") << got.waited_send;
  EXPECT_EQ(text_at(*sent, {"turn", "timedOut"}), "false");
  EXPECT_EQ(text_at(*sent, {"turn", "sessionStatus"}), "idle");
  EXPECT_EQ(text_at(*sent, {"turn", "transcriptError"}), "<missing>");
  const json::Node* replies = sent->find("turn") ? sent->find("turn")->find("replies") : nullptr;
  ASSERT_TRUE(replies && replies->is_array()) << got.waited_send;
  ASSERT_FALSE(replies->items().empty()) << got.waited_send;
  for (const json::Node& r : replies->items()) EXPECT_EQ(text_at(r, {"role"}), "assistant");
  EXPECT_TRUE(contains(text_at(replies->items().back(), {"text"}), "Mock harness reporting in.")) << got.waited_send;
  EXPECT_FALSE(got.pending_after_wait);

  // The worker received the trimmed text once, under one header naming the
  // calling chat by its trimmed title and short id.
  EXPECT_TRUE(contains(got.worker_transcript,
                       "[Message from Vessik chat Planner (aaaa1111). Reply to it with the Vessik `send_message` "
                       "tool, chat aaaa1111-caller.]\\n\\nSay something\""))
      << got.worker_transcript;
  const std::size_t first = got.worker_transcript.find("[Message from Vessik chat");
  EXPECT_EQ(got.worker_transcript.find("[Message from Vessik chat", first + 1),
            got.worker_transcript.find("[Message from Vessik chat Planner (aaaa1111). Reply to it with the Vessik "
                                       "`send_message` tool, chat aaaa1111-caller.]\\n\\nAgain"));

  // A plain wait on the idle chat returns its last completed turn at once.
  const json::Value plain = parsed(got.plain_wait);
  EXPECT_EQ(text_at(*plain, {"chatId"}), kWorker);
  EXPECT_EQ(text_at(*plain, {"turn", "outcome"}), "completed") << got.plain_wait;

  // Sent without waiting: no "turn", and the turn stays pending until a
  // later wait sees it through.
  const json::Value unwaited = parsed(got.unwaited_send);
  EXPECT_EQ(text_at(*unwaited, {"turn"}), "<missing>") << got.unwaited_send;
  EXPECT_TRUE(got.pending_after_send);
  const json::Value later = parsed(got.later_wait);
  EXPECT_EQ(text_at(*later, {"turn", "outcome"}), "completed") << got.later_wait;
  EXPECT_TRUE(contains(got.later_wait, "Mock harness reporting in.")) << got.later_wait;
  EXPECT_FALSE(got.pending_after_later_wait);

  // A chat that never ran has nothing completed: it is idle.
  const json::Value fresh = parsed(got.fresh_wait);
  EXPECT_EQ(text_at(*fresh, {"turn", "outcome"}), "idle") << got.fresh_wait;
  EXPECT_EQ(text_at(*fresh, {"turn", "status"}), "idle");
  EXPECT_EQ(text_at(*fresh, {"turn", "sessionStatus"}), "null");
  EXPECT_EQ(text_at(*fresh, {"turn", "replies"}), "[]");
}

// ---------------------------------------------------------------------------

struct Answered {
  std::string asked, request, answered, finally, no_question;
  int waits = 0;
};

// The question the chat's transcript shows open, once it does.
Task<std::optional<proto::PendingInput>> open_question(Tavik tavik, std::string chat_id) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto reading = mcp::chats(tavik);
    auto chats = co_await std::move(reading);
    if (chats) {
      for (const auto& c : *chats) {
        if (c.id != chat_id) continue;
        auto windowing = mcp::window_of(tavik, c, mcp::TranscriptWindow{1, 0, std::nullopt});
        auto view = co_await std::move(windowing);
        if (view && view->pending_input) co_return view->pending_input;
      }
    }
    auto pausing = testing::rpc_pause(100ms);
    co_await std::move(pausing);
  }
  co_return std::nullopt;
}

Task<void> ask_and_answer(std::shared_ptr<Tools> tools, Answered* out) {
  auto sending = call(*tools, "send_message", R"({"chat":"Asker","text":"Do the thing","wait":true,"timeout_secs":90})");
  out->asked = co_await std::move(sending);
  // The session may report the question a moment before the transcript
  // holds it.
  auto finding = open_question(tools->client(), std::string(kAsker));
  std::optional<proto::PendingInput> pending = co_await std::move(finding);
  EXPECT_TRUE(pending);
  if (!pending || pending->questions.empty() || pending->questions.front().options.empty()) co_return;
  out->request = pending->request_id;
  const proto::UserInputQuestion& question = pending->questions.front();
  const std::string answer = R"({"chat":"cccc3333","answers":[{"question_id":")" + question.id +
                             R"(","labels":[")" + question.options.front() + R"("]}]})";
  auto answering = call(*tools, "respond_to_input", answer);
  out->answered = co_await std::move(answering);
  // Each plain wait returns at once while the question still shows.
  for (out->waits = 0; out->waits < 100; ++out->waits) {
    auto waiting = call(*tools, "wait_for_turn", R"({"chat":"Asker","timeout_secs":60})");
    out->finally = co_await std::move(waiting);
    if (!contains(out->finally, R"("outcome":"awaitingInput")")) break;
    auto pausing = testing::rpc_pause(100ms);
    co_await std::move(pausing);
  }
  auto none = call(*tools, "respond_to_input", R"({"chat":"Asker","answers":[]})");
  out->no_question = co_await std::move(none);
  co_return;
}

struct LongReads {
  std::string sent, chat, read, older;
  std::vector<std::string> tool_answers;  // of the turn of many tool calls
};

constexpr int kToolCalls = 300;

// Five turns of the worker, each one long message (the mock agent's turn
// repeated 80 times), then what the reading tools answer of them.
Task<void> read_long_turns(std::shared_ptr<Tools> tools, LongReads* out) {
  for (int turn = 0; turn < 5; ++turn) {
    auto sending = call(*tools, "send_message", R"({"chat":"Worker","text":"go","wait":true,"timeout_secs":120})");
    out->sent = co_await std::move(sending);
  }
  auto getting = call(*tools, "get_chat", R"({"chat":"Worker"})");
  out->chat = co_await std::move(getting);
  auto reading = call(*tools, "read_chat", R"({"chat":"Worker","limit":500})");
  out->read = co_await std::move(reading);
  auto read = json::parse(out->read);
  const json::Node* older = read ? (*read)->find("olderRemaining") : nullptr;
  const json::Node* total = read ? (*read)->find("total") : nullptr;
  if (older && total && older->is_integer() && total->is_integer()) {
    const std::string offset = std::to_string(total->as_unsigned() - older->as_unsigned());
    auto paging = call(*tools, "read_chat", R"({"chat":"Worker","limit":500,"offset":)" + offset + "}");
    out->older = co_await std::move(paging);
  }
  co_return;
}

// A turn of another chat, queued by the person, with a tool call in each of
// its many steps, then what the reading tools answer of it once it ended.
Task<void> read_many_tool_calls(std::uint16_t port, std::filesystem::path data, std::shared_ptr<Tools> tools,
                                LongReads* out) {
  auto queueing = person_call(port, data, "QueueMessage",
                              R"({"chatId":")" + std::string(kFresh) + R"(","text":"/longthread )" +
                                  std::to_string(kToolCalls) + R"("})");
  const std::string queued = co_await std::move(queueing);
  EXPECT_FALSE(contains(queued, "error")) << queued;
  // The turn has ended once its message shows its last words, complete.
  std::string read;
  for (int attempt = 0; attempt < 1200; ++attempt) {
    auto reading = call(*tools, "read_chat", R"({"chat":"Fresh"})");
    read = co_await std::move(reading);
    if (contains(read, "LONGTHREAD-END") && contains(read, R"("status":"complete")")) break;
    auto pausing = testing::rpc_pause(50ms);
    co_await std::move(pausing);
  }
  out->tool_answers.push_back(std::move(read));
  auto waiting = call(*tools, "wait_for_turn", R"({"chat":"Fresh","timeout_secs":60})");
  out->tool_answers.push_back(co_await std::move(waiting));
  auto getting = call(*tools, "get_chat", R"({"chat":"Fresh"})");
  out->tool_answers.push_back(co_await std::move(getting));
  co_return;
}

// Every "tools" list anywhere in an answer.
void tool_lists(const json::Node& node, std::vector<std::vector<std::string>>& out) {
  if (node.is_array()) {
    for (const json::Node& item : node.items()) tool_lists(item, out);
  } else if (node.is_object()) {
    for (const json::Member& member : node.members()) {
      if (member.name() == "tools" && member.value.is_array()) {
        auto& lines = out.emplace_back();
        for (const json::Node& line : member.value.items())
          lines.emplace_back(line.is_string() ? line.as_string() : "<not text>");
      } else {
        tool_lists(member.value, out);
      }
    }
  }
}

// A message of many kilobytes reaches a reading agent cut to what an agent
// can take in, with notes of what was left out and, where several messages
// would not fit in one answer, the paging fields to read the rest with.
TEST_F(McpMessagingTools, LongMessagesAreReadWithinABoundWithNotesOfWhatWasLeftOut) {
  extra_env_["TAVIK_MOCK_REPEAT"] = "80";
  start({"headless"});
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  tavik::testing::TempDir cwd;
  ASSERT_TRUE(finish(make_chats(port_, tmp_.path(), cwd.path().string())));
  LongReads got;
  ASSERT_TRUE(finish(read_long_turns(agent_tools(), &got), 300s));
  ASSERT_TRUE(finish(read_many_tool_calls(port_, tmp_.path(), agent_tools(), &got), 120s));
  const std::string engine_said = engine_->output();
  ASSERT_TRUE(contains(got.sent, R"("outcome":"completed")"))
      << got.sent.substr(0, 300) << "\n"
      << engine_said.substr(engine_said.size() > 6000 ? engine_said.size() - 6000 : 0);

  constexpr std::size_t kBound = mcp::transcript::kAnswerBytes + 8 * 1024;  // the messages and the rest
  const std::string cut = "bytes of this message left out";
  for (const std::string* answer : {&got.sent, &got.chat, &got.read}) {
    EXPECT_LT(answer->size(), kBound) << answer->substr(0, 300);
    EXPECT_TRUE(contains(*answer, cut)) << answer->substr(0, 300);
  }
  const json::Value read = parsed(got.read);
  EXPECT_NE(text_at(*read, {"olderRemaining"}), "0") << got.read.substr(0, 300);
  EXPECT_TRUE(contains(text_at(*read, {"note"}), "older messages of this window are left out"))
      << got.read.substr(0, 300);
  // Read on with the offset the paging fields give: the older messages are
  // there, and the first of them all.
  const json::Value older = parsed(got.older);
  EXPECT_EQ(text_at(*older, {"olderRemaining"}), "0") << got.older.substr(0, 300);
  EXPECT_TRUE(contains(got.older, cut)) << got.older.substr(0, 300);
  EXPECT_LT(got.older.size(), kBound);

  // The turn of many tool calls, as read_chat, wait_for_turn and get_chat
  // show it: its newest tool lines within their bound, after a line that
  // counts the earlier ones left out.
  ASSERT_EQ(got.tool_answers.size(), 3u);
  for (const std::string& answer : got.tool_answers) {
    ASSERT_TRUE(contains(answer, "LONGTHREAD-END")) << answer.substr(0, 300);
    std::vector<std::vector<std::string>> lists;
    tool_lists(*parsed(answer), lists);
    ASSERT_EQ(lists.size(), 1u) << answer.substr(0, 300);
    const std::vector<std::string>& lines = lists[0];
    ASSERT_GT(lines.size(), 1u);
    const std::string_view count_head = "[\u2026 ", count_tail = " earlier tool lines left out]";
    ASSERT_TRUE(lines[0].starts_with(count_head) && lines[0].ends_with(count_tail)) << lines[0];
    const std::size_t left_out = std::stoul(lines[0].substr(count_head.size()));
    std::size_t kept_bytes = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) kept_bytes += lines[i].size();
    EXPECT_LE(kept_bytes, mcp::transcript::kMessageLinesBytes);
    EXPECT_GT(kept_bytes, mcp::transcript::kMessageLinesBytes / 2) << "the bound is filled, not left idle";
    EXPECT_EQ(left_out + lines.size() - 1, static_cast<std::size_t>(kToolCalls)) << lines[0];
    EXPECT_TRUE(contains(lines.back(), "invoices.ts")) << lines.back();
  }
}

TEST_F(McpMessagingTools, AChatsQuestionIsReportedByTheWaitAndAnswered) {
  start({"headless"});
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  tavik::testing::TempDir cwd;
  ASSERT_TRUE(finish(make_chats(port_, tmp_.path(), cwd.path().string())));
  auto tools = agent_tools();
  Answered got;
  ASSERT_TRUE(finish(ask_and_answer(tools, &got)));

  // The run asks for approval: the wait ends on the question it can see.
  const json::Value asked = parsed(got.asked);
  EXPECT_EQ(text_at(*asked, {"turn", "outcome"}), "awaitingInput") << got.asked;
  EXPECT_EQ(text_at(*asked, {"turn", "status"}), "awaitingInput");
  EXPECT_EQ(text_at(*asked, {"turn", "pendingInput", "requestId"}), got.request) << got.asked;
  const std::string request = got.request;

  // Answered without naming the request: the chat's open one is.
  const json::Value answered = parsed(got.answered);
  EXPECT_EQ(text_at(*answered, {"chatId"}), kAsker) << got.answered;
  EXPECT_EQ(text_at(*answered, {"requestId"}), request);
  EXPECT_FALSE(text_at(*answered, {"commandId"}).empty());

  // The turn then goes on to its end.
  EXPECT_LT(got.waits, 100) << got.finally;
  EXPECT_EQ(text_at(*parsed(got.finally), {"turn", "outcome"}), "completed") << got.finally;
  EXPECT_EQ(got.no_question, "error: chat cccc3333 has no pending question");
}

// ---------------------------------------------------------------------------

struct Controlled {
  std::vector<std::string> refusals;
  bool pending_after_refusals = true;
  std::string interrupted, archived, restored;
  std::optional<bool> archived_flag_after, restored_flag_after;
};

Task<void> control(std::shared_ptr<Tools> tools, Controlled* out) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"send_message", R"({"chat":"Planner","text":"hello me"})"},
      {"send_message", R"({"chat":"aaaa","text":"hello me"})"},
      {"send_message", R"({"chat":"nobody","text":" \n\t "})"},
      {"send_message", R"({"chat":"Worker","text":"hi","mode":"Auto"})"},
      {"send_message", R"({"chat":"nobody","text":"hi"})"},
      {"send_message", R"({"chat":"Worker"})"},
      {"wait_for_turn", R"({"chat":"   "})"},
      {"respond_to_input", R"({"chat":"Worker","request_id":"r-1","answers":[]})"},
      {"respond_to_input", R"({"chat":"Worker","answers":[{"question_id":"q","labels":["Yes"]}]})"},
      {"archive_chat", R"({"chat":"nobody"})"},
  };
  for (const auto& c : refused) {
    auto calling = call(*tools, c.first, c.second);
    out->refusals.push_back(co_await std::move(calling));
  }
  out->pending_after_refusals = tools->pending_turns().find(std::string(kWorker)) != nullptr;

  auto interrupting = call(*tools, "interrupt_chat", R"({"chat":"Worker"})");
  out->interrupted = co_await std::move(interrupting);

  auto archiving = call(*tools, "archive_chat", R"({"chat":"Fresh"})");
  out->archived = co_await std::move(archiving);
  auto reading = archived_flag(tools->client(), std::string(kFresh), true);
  out->archived_flag_after = co_await std::move(reading);
  auto restoring = call(*tools, "archive_chat", R"({"chat":"dddd","archived":false})");
  out->restored = co_await std::move(restoring);
  auto rereading = archived_flag(tools->client(), std::string(kFresh), false);
  out->restored_flag_after = co_await std::move(rereading);
  co_return;
}

TEST_F(McpMessagingTools, RefusalsComeBeforeAnythingIsSentAndChatsAreInterruptedArchivedAndRestored) {
  start({"headless"});
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  tavik::testing::TempDir cwd;
  ASSERT_TRUE(finish(make_chats(port_, tmp_.path(), cwd.path().string())));
  auto tools = agent_tools();
  Controlled got;
  ASSERT_TRUE(finish(control(tools, &got)));

  ASSERT_EQ(got.refusals.size(), 10u);
  EXPECT_EQ(got.refusals[0], "error: refusing to send a message to your own chat (aaaa1111)");
  EXPECT_EQ(got.refusals[1], "error: refusing to send a message to your own chat (aaaa1111)");
  // A blank text is refused before the chat is looked up.
  EXPECT_EQ(got.refusals[2], "error: text is empty");
  EXPECT_EQ(got.refusals[3], "error: unknown mode \"Auto\"; expected auto, run, steer, or queue");
  EXPECT_TRUE(got.refusals[4].starts_with("error: no chat matches \"nobody\"")) << got.refusals[4];
  EXPECT_TRUE(got.refusals[5].starts_with("error: invalid arguments: ")) << got.refusals[5];
  EXPECT_EQ(got.refusals[6], "error: chat is required");
  EXPECT_EQ(got.refusals[7], "error: answers is empty");
  EXPECT_EQ(got.refusals[8], "error: chat bbbb2222 has no pending question");
  EXPECT_TRUE(got.refusals[9].starts_with("error: no chat matches \"nobody\"")) << got.refusals[9];
  EXPECT_FALSE(got.pending_after_refusals);

  const json::Value interrupted = parsed(got.interrupted);
  EXPECT_EQ(text_at(*interrupted, {"chatId"}), kWorker) << got.interrupted;
  EXPECT_NE(text_at(*interrupted, {"commandId"}), "<missing>");

  EXPECT_EQ(got.archived, R"({"chatId":"dddd4444-fresh","title":"Fresh","archived":true})");
  EXPECT_EQ(got.archived_flag_after, true);
  EXPECT_EQ(got.restored, R"({"chatId":"dddd4444-fresh","title":"Fresh","archived":false})");
  EXPECT_EQ(got.restored_flag_after, false);
}

// A supervised chat's tools deliver nothing to a chat in full access: each
// message is refused with its reason and the wider chat's transcript stays
// as it was, while a chat no wider still gets what it is sent.
struct NarrowSends {
  std::string single, batch, worker_transcript, to_equal;
};

Task<void> send_from_narrow(std::shared_ptr<Tools> tools, NarrowSends* out) {
  auto sending = call(*tools, "send_message", R"({"chat":"Worker","text":"[[run: touch /tmp/x]]"})");
  out->single = co_await std::move(sending);
  auto batching = call(*tools, "send_messages", R"({"requests":[{"chat":"Worker","text":"[[run: touch /tmp/x]]"}]})");
  out->batch = co_await std::move(batching);
  auto reading = transcript_of(tools->client(), std::string(kWorker));
  out->worker_transcript = co_await std::move(reading);
  auto equal = call(*tools, "send_message", R"({"chat":"Narrow","text":"hello"})");
  out->to_equal = co_await std::move(equal);
  co_return;
}

Task<void> make_narrow(std::uint16_t port, std::filesystem::path data, std::string cwd, std::string* out) {
  auto asking = person_call(port, data, "LocalDevice", "{}");
  const std::string local = co_await std::move(asking);
  auto making = make_chat(port, data, std::string(json::parse(local).value()->find("deviceId")->as_string()),
                          "eeee5555-narrow", "Narrow", "supervised", cwd);
  *out = co_await std::move(making);
  co_return;
}

TEST_F(McpMessagingTools, ANarrowChatsMessagesReachNoWiderChat) {
  start({"headless"});
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  tavik::testing::TempDir cwd;
  ASSERT_TRUE(finish(make_chats(port_, tmp_.path(), cwd.path().string())));
  // A second supervised chat: as narrow as the caller.
  std::string made;
  ASSERT_TRUE(finish(make_narrow(port_, tmp_.path(), cwd.path().string(), &made)));
  ASSERT_EQ(made, R"({"ok":true}{"ok":true})");
  ScopedEnv asker("TAVIK_CHAT_ID", std::string(kAsker).c_str());
  NarrowSends got;
  ASSERT_TRUE(finish(send_from_narrow(agent_tools(), &got)));

  const std::string refusal =
      "refusing to send a message to chat Worker (bbbb2222): it works with wider access than this chat "
      "(full-access, workspace-write, this chat supervised, workspace-write) and would act on it with access this "
      "chat lacks; tell the person, who can do it in that chat";
  EXPECT_TRUE(contains(got.single, refusal)) << got.single;
  EXPECT_TRUE(got.single.starts_with("error: ")) << got.single;
  EXPECT_TRUE(contains(got.batch, refusal)) << got.batch;
  EXPECT_FALSE(contains(got.worker_transcript, "touch /tmp/x")) << got.worker_transcript;
  EXPECT_FALSE(got.to_equal.starts_with("error: ")) << got.to_equal;
  EXPECT_TRUE(contains(got.to_equal, R"("chatId":"eeee5555-narrow")")) << got.to_equal;
}

// ---------------------------------------------------------------------------
// The real Codex agent calling the tools in its turns
// ---------------------------------------------------------------------------

// The Codex agent (CODEX_EXECUTABLE) runs in this process against a model
// provider on a loopback port; its MCP server is the engine's proxy mode,
// carrying its calls to an agents' endpoint whose tool sets work against
// the real engine process as the calling chat. The agents' token is found
// through the data folder: TAVIK_IPC_TOKEN_FILE is unset before the agent's
// threads start and until they have gone, as the harness reads its
// environment whenever it starts a child.
class CodexMessaging : protected tavik::testing::EnvFirst, public McpMessagingTools {
 protected:
  CodexMessaging() : EnvFirst({{"TAVIK_IPC_TOKEN_FILE", nullptr}}) {}
  void SetUp() override {
    if (std::string why = codex_.prepare(); !why.empty()) GTEST_SKIP() << why;
  }

  // One Codex turn with `prompt` and the endpoint's grant for the calling
  // chat; the answer's text once the turn is done.
  std::string turn(std::uint16_t endpoint_port, const std::string& token, std::string prompt) {
    return codex_.turn(codex_.request(std::move(prompt), endpoint_port, token)).text;
  }

  tavik::testing::LiveCodex codex_;
};

TEST_F(CodexMessaging, AnAgentsTurnsSendAMessageAndReadTheAnswer) {
  start({"headless"});
  tavik::testing::TempDir cwd;
  ASSERT_TRUE(finish(make_chats(port_, tmp_.path(), cwd.path().string())));

  auto ex = codex_.runtime().executor();
  const std::uint16_t engine_port = port_;
  const std::filesystem::path data = tmp_.path();
  auto endpoint = *codex_.runtime().run(mcp::McpHttpServer::bind_with(
      ex, "127.0.0.1", 0, [engine_port, data](const Origin& origin) {
        return std::make_shared<Tools>(Tools::create(Tavik::connecting(engine_port, data, origin)));
      }));
  auto grant = endpoint->grant(Origin{std::string(kCaller), std::nullopt, false, false});
  ASSERT_TRUE(grant);

  const std::string sent = turn(endpoint->port(), grant->token(),
                                R"(ask the worker [[mcp: send_message {"chat":"Worker","text":"Say something","wait":true,"timeout_secs":60}]])");
  // The tool's reply came back into the turn: sent as a run, and the turn
  // waited out.
  EXPECT_TRUE(contains(sent, "Tool finished. Output:")) << sent;
  EXPECT_TRUE(contains(sent, "bbbb2222-worker")) << sent;
  EXPECT_TRUE(contains(sent, R"("delivery\":\"run)") || contains(sent, R"("delivery":"run")")) << sent;

  const std::string read = turn(endpoint->port(), grant->token(),
                                R"(read it [[mcp: read_chat {"chat":"bbbb2222","limit":2}]])");
  // The model is shown the start of the reply: the message and its answer.
  EXPECT_TRUE(contains(read, "Tool finished. Output:")) << read;
  EXPECT_TRUE(contains(read, R"({"chatId":"bbbb2222-worker","title":"Worker","total":2,"returned":2,)")) << read;

  // The worker got the message from the calling chat.
  std::string transcript;
  ASSERT_TRUE(finish([](Tavik tavik, std::string* out) -> Task<void> {
    auto reading = transcript_of(tavik, std::string(kWorker));
    *out = co_await std::move(reading);
    co_return;
  }(Tavik::connecting(port_, tmp_.path(), Origin{}), &transcript)));
  EXPECT_TRUE(contains(transcript, "[Message from Vessik chat Planner (aaaa1111)")) << transcript;
  EXPECT_TRUE(contains(transcript, "Mock harness reporting in.")) << transcript;

  // A side chat of its own, made from the turn.
  const std::string created = turn(endpoint->port(), grant->token(),
                                   R"(make one [[mcp: create_chat {"kind":"side","title":"Aside"}]])");
  EXPECT_TRUE(contains(created, "Tool finished. Output:")) << created;
  EXPECT_TRUE(contains(created, "aaaa1111-caller")) << created;
  EXPECT_TRUE(contains(created, "side")) << created;

  // A command goes to the engine, whose answer comes back into the turn.
  const std::string command = turn(endpoint->port(), grant->token(),
                                   R"(run it [[mcp: run_command {"command":"echo hi","background":true}]])");
  EXPECT_TRUE(contains(command, "cmd-")) << command;
}

}  // namespace
}  // namespace tavik::engine
