// Side-chat forks, notifications, focus and a chat's background work through
// the real dispatcher: forks read and write real chat documents in the
// engine's store, tool output comes from its real run journal. No agent runs
// in this engine, so every question about a live run has the answer of a
// chat without one.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "doc/schema.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/previews/desktop_notify.hpp"
#include "engine/sessions/tool_output.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "method_fixture.hpp"
#include "store/docs_store.hpp"
#include "store/run_journal.hpp"
#include "support/text_search.hpp"
#include "support/transcript_parts.hpp"

namespace tavik::engine {
namespace {

using testing::MethodFixture;

// An empty device means this engine's own; another id makes a chat that belongs elsewhere. Ids are
// pasted into the JSON unescaped, so they must not contain quotes. A failed ASSERT leaves only
// this helper, and the test carries on.
void create_chat(MethodFixture& engine, std::string_view id, std::string_view device = {}) {
  const std::string on = device.empty() ? engine.services().device_id : std::string(device);
  const std::string params =
      R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" + on + R"(","cwd":"/src/app"})";
  ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})") << params;
}

// Opens the document whether or not the chat has a row in the workspace; one test below relies on
// that to prepare a document before its fork. On failure the test is marked as failed and null
// comes back, so callers check the pointer before using it.
std::shared_ptr<doc::SessionDoc> document(MethodFixture& engine, std::string_view chat_id) {
  auto handle = engine.services().chat_docs->open_local(chat_id);
  EXPECT_TRUE(handle) << handle.error().display();
  return handle ? (*handle)->doc() : nullptr;
}

doc::SessionMessageEntry entry(std::string id, doc::MessageRole role, doc::MessageStatus status,
                               std::vector<doc::MessagePart> parts) {
  // Time and device are fixed, so entries differ only in what a test passes in. "d-test" is not
  // the engine's own device id, which tells these entries from ones the engine writes.
  return doc::SessionMessageEntry{.id = std::move(id),
                                  .role = role,
                                  .parts = std::move(parts),
                                  .created_at = 1'700'000'000'000,
                                  .device_id = "d-test",
                                  .status = status};
}

using tavik::testing::text_part;

// Only the call is filled in and no result, so the tool counts as still running. The fork test
// depends on this when it checks that the copy was settled and the source was not.
doc::MessagePart running_tool(std::string id) {
  doc::MessagePart::Tool tool;
  tool.id = std::move(id);
  tool.call.value = proto::ToolCall::Exec{"make"};
  return {std::move(tool)};
}

doc::MessagePart open_question(std::string id) {
  doc::MessagePart::Input input;
  // The id is copied here and moved in the next line. Swapping the two would fill this field from
  // a string that has already been moved from.
  input.id = id;
  input.request_id = std::move(id);
  input.questions = {proto::UserInputQuestion{.id = "q1", .header = "Pick", .question = "Which one?"}};
  return {std::move(input)};
}

// A source transcript: a question, a completed answer that left a tool call
// running and a question open, and a turn still streaming after it.
void write_source(MethodFixture& engine, std::string_view chat_id) {
  auto doc = document(engine, chat_id);
  ASSERT_TRUE(doc);
  using enum doc::MessageRole;
  // Entries are pushed in transcript order, and that order decides where a fork cuts. The last
  // assistant entry marked complete is a1, so u2 and the streaming a2 after it must stay out of a
  // copy.
  ASSERT_TRUE(doc->push_message(entry("u1", User, doc::MessageStatus::Complete, {text_part("u1-t", "Build it")})));
  ASSERT_TRUE(doc->push_message(entry("a1", Assistant, doc::MessageStatus::Complete,
                                      {text_part("a1-t", "Building"), running_tool("tool-1"), open_question("req-1")})));
  ASSERT_TRUE(doc->push_message(entry("u2", User, doc::MessageStatus::Complete, {text_part("u2-t", "And test it")})));
  ASSERT_TRUE(doc->push_message(entry("a2", Assistant, doc::MessageStatus::Streaming, {text_part("a2-t", "Test")})));
}

// Keeps the entries' order, so comparing the result checks sequence and count as well as names.
std::vector<std::string> ids(const std::vector<doc::SessionMessageEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

using tavik::testing::contains;

// --- ForkSideChat -------------------------------------------------------------

TEST(ForkSideChat, CopiesUpToTheLastCompletedAnswerWithWorkSettled) {
  MethodFixture engine;
  create_chat(engine, "src");
  // The source gets a title so that two things can be told apart: the fork marker records "Release
  // plan", while the new chat itself starts with no title.
  ASSERT_EQ(engine.call("Mutate", R"({"op":"renameChat","chatId":"src","title":"Release plan"})"), R"({"ok":true})");
  write_source(engine, "src");

  const std::string reply = engine.call("ForkSideChat", R"({"chatId":"side","sourceChatId":"src","parentChatId":"  "})");
  ASSERT_TRUE(contains(reply, R"("id":"side")")) << reply;
  EXPECT_TRUE(contains(reply, R"("parentChatId":"src")")) << reply;  // a blank parent is the source
  EXPECT_TRUE(contains(reply, R"("title":null)")) << reply;
  EXPECT_TRUE(contains(reply, R"("roomGen":2)")) << reply;

  // The lookup has two layers: the outer one is empty when the read failed, the inner one when
  // there is no such chat. Both are tested before the row is used.
  auto row = engine.services().workspace->chat("side");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->cwd, "/src/app");
  EXPECT_EQ((*row)->parent_chat_id, "src");

  auto side = document(engine, "side");
  ASSERT_TRUE(side);
  const auto entries = side->read_entries();
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"u1", "a1", "fork:side"}));
  // The comparison above only records a failure and goes on, so the size is asserted before
  // entries are picked by index.
  ASSERT_EQ(entries.size(), 3u);
  // Index 1 is a1, whose parts are the text at 0, the tool at 1 and the question at 2, in the
  // order write_source() gave them.
  const auto& tool = entries[1].parts[1].get<doc::MessagePart::Tool>();
  EXPECT_TRUE(tool.resolved);
  // A tool cut off by the fork will get no result in the new chat, so it is closed as an error
  // rather than as a success.
  EXPECT_TRUE(tool.is_error);
  const auto& input = entries[1].parts[2].get<doc::MessagePart::Input>();
  EXPECT_TRUE(input.resolved);
  // The open question is closed with an empty list of answers, so the side chat does not keep
  // waiting for a reply.
  EXPECT_EQ(input.answers, std::vector<proto::UserInputAnswer>{});

  const auto& marker = entries[2];
  EXPECT_EQ(marker.role, doc::MessageRole::System);
  EXPECT_EQ(marker.status, doc::MessageStatus::Complete);
  // The marker is written by the fork itself and so carries this engine's device id, not the
  // "d-test" of the entries made by the test.
  EXPECT_EQ(marker.device_id, engine.services().device_id);
  ASSERT_EQ(marker.parts.size(), 1u);
  // The three values are the marker's own id, the source chat and the title the source had when
  // the fork was made.
  EXPECT_EQ(marker.parts[0].get<doc::MessagePart::Fork>(),
            (doc::MessagePart::Fork{"fork:side", "src", "Release plan"}));

  // The source is left as it was.
  auto source = document(engine, "src")->read_entries();
  EXPECT_EQ(ids(source), (std::vector<std::string>{"u1", "a1", "u2", "a2"}));
  // Settling is done on the copied parts only. The same tool in the source must still be open,
  // because its turn may yet finish.
  EXPECT_FALSE(source[1].parts[1].get<doc::MessagePart::Tool>().resolved);

  // The side chat's document is in the store at once.
  auto stored = engine.services().docs_store->load_snapshot("side");
  // The first check fails if the store could not be read, the second if it holds no snapshot for
  // the chat.
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
}

TEST(ForkSideChat, RepeatingAForkAnswersTheChatItMade) {
  MethodFixture engine;
  create_chat(engine, "src");
  write_source(engine, "src");
  const std::string first = engine.call("ForkSideChat", R"({"chatId":"side","sourceChatId":"src"})");
  ASSERT_TRUE(contains(first, R"("id":"side")")) << first;
  // The whole reply is compared, so a repeated request, such as a retry after a lost answer,
  // cannot be told from the first one.
  EXPECT_EQ(engine.call("ForkSideChat", R"({"chatId":"side","sourceChatId":"src"})"), first);
  // The same chat id with another parent is a different request, not a repeat. The side chat's
  // parent is "src" by default, so "elsewhere" does not match and the id counts as taken.
  EXPECT_EQ(engine.call("ForkSideChat", R"({"chatId":"side","sourceChatId":"src","parentChatId":"elsewhere"})"),
            "error: Chat id already exists");
  // Neither the repeat nor the refusal may add to the transcript: there is still a single marker
  // at its end.
  EXPECT_EQ(ids(document(engine, "side")->read_entries()), (std::vector<std::string>{"u1", "a1", "fork:side"}));
}

TEST(ForkSideChat, ConcurrentForksOfOneChatMakeItOnce) {
  MethodFixture engine;
  create_chat(engine, "src");
  write_source(engine, "src");
  // Sized before the threads start and not resized after, so the references stay valid. Each
  // thread writes its own element, which is why no lock is needed.
  std::vector<std::string> replies(4);
  {
    // The threads join when this vector is destroyed at the closing brace. Reading the replies is
    // safe only after the block.
    std::vector<std::jthread> callers;
    for (auto& reply : replies)
      callers.emplace_back([&] { reply = engine.call("ForkSideChat", R"({"chatId":"side","sourceChatId":"src"})"); });
  }
  // The callers that lose the race must get the finished chat, just as the winner does, and not
  // "Chat id already exists".
  for (const auto& reply : replies) EXPECT_EQ(reply, replies[0]);
  EXPECT_TRUE(contains(replies[0], R"("id":"side")")) << replies[0];
  EXPECT_EQ(ids(document(engine, "side")->read_entries()), (std::vector<std::string>{"u1", "a1", "fork:side"}));
}

TEST(ForkSideChat, CompletesADocumentAnEarlierForkLeftWithoutARow) {
  MethodFixture engine;
  create_chat(engine, "src");
  write_source(engine, "src");
  // An earlier fork wrote the first entry and a fork source, then stopped.
  auto side = document(engine, "side");
  // This entry has the same id as the source's first one. The fork must notice it and add only
  // what is missing, otherwise u1 would appear twice in the list below.
  ASSERT_TRUE(side->push_message(entry("u1", doc::MessageRole::User, doc::MessageStatus::Complete,
                                       {text_part("u1-t", "Build it")})));
  // The source chat has no recorded agent session in this test, so finding these values after the
  // fork means that they were kept, not worked out again. The empty third field stands for no
  // known turn.
  const doc::ForkSource earlier{"codex", "thread-old", ""};
  ASSERT_TRUE(side->set_fork_source(earlier));

  const std::string reply = engine.call("ForkSideChat", R"({"chatId":"side","sourceChatId":"src"})");
  ASSERT_TRUE(contains(reply, R"("id":"side")")) << reply;
  // The pointer taken before the fork is read again without reopening, so the fork has worked on
  // the same live document.
  EXPECT_EQ(ids(side->read_entries()), (std::vector<std::string>{"u1", "a1", "fork:side"}));
  EXPECT_EQ(side->fork_source(), earlier);
}

TEST(ForkSideChat, ForkSourceFromTheRecordedAgentSession) {
  MethodFixture engine;
  create_chat(engine, "src");
  write_source(engine, "src");
  auto& workspace = *engine.services().workspace;
  // A fork source is put together from two places: the agent and its session come from the chat's
  // workspace row, set here, and the turn comes from the document, set in the next line.
  workspace.set_chat_harness_session("src", "thread-7", std::string_view("/src/app"), proto::HarnessId::Codex);
  // The turn names session "thread-7", the one in the row, so "turn-3" is taken over into the fork
  // source.
  ASSERT_TRUE(document(engine, "src")->set_last_completed_turn({"a1", "thread-7", "turn-3"}));

  ASSERT_TRUE(contains(engine.call("ForkSideChat", R"({"chatId":"side","sourceChatId":"src"})"), R"("id":"side")"));
  EXPECT_EQ(document(engine, "side")->fork_source(), (doc::ForkSource{"codex", "thread-7", "turn-3"}));
  auto row = workspace.chat("side");
  ASSERT_TRUE(row && *row);
  // The side chat has not run an agent of its own. The session it starts from is kept only as the
  // document's fork source, not as a session in its row.
  EXPECT_FALSE((*row)->harness_session_id);

  // A turn of another agent session names no turn.
  ASSERT_TRUE(document(engine, "src")->set_last_completed_turn({"a1", "thread-8", "turn-9"}));
  ASSERT_TRUE(contains(engine.call("ForkSideChat", R"({"chatId":"side2","sourceChatId":"src"})"), R"("id":"side2")"));
  // The row still says "thread-7" while the turn belongs to "thread-8". The session is kept and
  // the turn left empty, since a turn id means nothing in another session.
  EXPECT_EQ(document(engine, "side2")->fork_source(), (doc::ForkSource{"codex", "thread-7", ""}));

  // Forking the side chat before it answered continues where it started.
  ASSERT_TRUE(
      contains(engine.call("ForkSideChat", R"({"chatId":"side3","sourceChatId":"side"})"), R"("id":"side3")"));
  // The chat "side" has no session of its own, so its own fork source is passed on unchanged, turn
  // included.
  EXPECT_EQ(document(engine, "side3")->fork_source(), (doc::ForkSource{"codex", "thread-7", "turn-3"}));
  // The marker "fork:side" is not copied along. The new chat ends with its own marker only, so
  // markers do not pile up when forks are forked.
  EXPECT_EQ(ids(document(engine, "side3")->read_entries()), (std::vector<std::string>{"u1", "a1", "fork:side3"}));
}

TEST(ForkSideChat, Refusals) {
  MethodFixture engine;
  create_chat(engine, "fresh");
  create_chat(engine, "far", "d-far");
  // A chat with a user message but no completed answer, which leaves a fork no point to cut at.
  ASSERT_TRUE(document(engine, "fresh")->push_message(
      entry("u1", doc::MessageRole::User, doc::MessageStatus::Complete, {text_part("u1-t", "Hello")})));
  struct Case {
    std::string_view params;
    std::string_view want;
  };
  // The fourth case fits two refusals, because "fresh" has no completed answer either. "Chat id
  // already exists" is expected, so the id is checked before the transcript.
  constexpr Case cases[] = {
      {R"({"chatId":"side","sourceChatId":"gone"})", "error: Source chat no longer exists"},
      {R"({"chatId":"side","sourceChatId":"far"})", "error: Fork must be created on the source device"},
      {R"({"chatId":"side","sourceChatId":"fresh"})", "error: Wait for a completed response before starting a side chat"},
      {R"({"chatId":"fresh","sourceChatId":"fresh","parentChatId":"other"})", "error: Chat id already exists"},
      {R"({"chatId":"side"})", "error: bad params: missing field `sourceChatId`"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine.call("ForkSideChat", c.params), c.want) << c.params;
  auto row = engine.services().workspace->chat("side");
  // The row lookup must succeed and find nothing: none of the refused forks may leave a chat
  // called "side" behind.
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

// --- notifications and focus ----------------------------------------------------

TEST(PostNotification, TitleRulesAndPacing) {
  MethodFixture engine;
  // The title is judged by its first line. In " \n Done" that line is blank, so it is refused
  // despite the text below it, whereas "Build done\nall green" further down passes. A refused
  // request does not start the pacing either, since the next valid one from agent:n1 still gets
  // through.
  EXPECT_EQ(engine.call("PostNotification", R"({"source":"agent:n1","title":" \n Done"})"),
            "error: bad params: A notification needs a title and who asked");
  EXPECT_EQ(engine.call("PostNotification", R"({"source":"","title":"Done"})"),
            "error: bad params: A notification needs a title and who asked");
  EXPECT_EQ(engine.call("PostNotification", R"({"title":"Done"})"), "error: bad params: missing field `source`");

  // Past the pacing, this engine has no desktop to post to.
  EXPECT_EQ(engine.call("PostNotification", R"({"source":"agent:n1","title":"Build done\nall green","body":"ok"})"),
            R"({"outcome":"unavailable"})");
  // A second one from the same source within 5 s is paced; another source is not.
  EXPECT_EQ(engine.call("PostNotification", R"({"source":"agent:n1","title":"Again"})"), R"({"outcome":"paced"})");
  // Pacing is kept per source, so agent:n2 is not held back by agent:n1. The session field is
  // optional, as the earlier calls leave it out.
  EXPECT_EQ(engine.call("PostNotification", R"({"source":"agent:n2","title":"Other","session":"c1"})"),
            R"({"outcome":"unavailable"})");
}

TEST(ViewportFocus, SetAndClear) {
  MethodFixture engine;
  // The methods answer only "{}", so their effect is read from the service itself.
  const ViewportFocus& focus = *engine.services().viewport_focus;
  EXPECT_FALSE(focus.any());
  EXPECT_EQ(engine.call("SetViewportFocus", R"({"viewportId":"main","focused":true})"), "{}");
  EXPECT_EQ(engine.call("SetViewportFocus", R"({"viewportId":"second","focused":true})"), "{}");
  EXPECT_TRUE(focus.any());
  EXPECT_EQ(engine.call("SetViewportFocus", R"({"viewportId":"main","focused":false})"), "{}");
  // Focus is tracked for each viewport: clearing "main" must not hide that "second" still has it.
  // A single shared flag would already be false here.
  EXPECT_TRUE(focus.any());
  EXPECT_EQ(engine.call("SetViewportFocus", R"({"viewportId":"second","focused":false})"), "{}");
  EXPECT_FALSE(focus.any());
  // Leaving the field out is an error and is not taken to mean false, so an incomplete request
  // cannot clear a viewport's focus.
  EXPECT_EQ(engine.call("SetViewportFocus", R"({"viewportId":"main"})"), "error: bad params: missing field `focused`");
}

TEST(FocusChat, TheLatestFocusedChatCarriesTheHighestStamp) {
  MethodFixture engine;
  create_chat(engine, "c1");
  create_chat(engine, "c2");
  EXPECT_EQ(engine.call("FocusChat", R"({"chatId":"c1"})"), "{}");
  EXPECT_EQ(engine.call("FocusChat", R"({"chatId":"c2"})"), "{}");
  auto& docs = *engine.services().chat_docs;
  // Stamps are compared only with one another. Their size means nothing beyond a later focus
  // getting a higher one.
  const auto c1 = (*docs.open_local("c1"))->focus_stamp();
  const auto c2 = (*docs.open_local("c2"))->focus_stamp();
  EXPECT_GT(c1, 0u);
  EXPECT_GT(c2, c1);
  EXPECT_EQ(engine.call("FocusChat", R"({"chatId":"c1"})"), "{}");
  // Focusing c1 a second time must give it a new stamp above that of c2. A stamp set only on the
  // first focus would fail here.
  EXPECT_GT((*docs.open_local("c1"))->focus_stamp(), c2);
  EXPECT_EQ(engine.call("FocusChat", "{}"), "error: bad params: missing field `chatId`");
}

// --- background work --------------------------------------------------------------

TEST(BackgroundWork, AnswersOfAChatWithoutALiveRun) {
  MethodFixture engine;
  create_chat(engine, "c1");
  std::string many;
  // Builds "t0" to "t20", with a comma before each id but the first. That makes 21 ids, one more
  // than the limit of 20.
  for (int i = 0; i < 21; ++i) many += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  struct Case {
    std::string method;
    // These are owned strings, because the over-long list is put together at run time and views
    // into that temporary would dangle.
    std::string params;
    std::string want;
  };
  // A command id is split at the "@": the refusal names cmd-0123456789ab without its "d9".
  // Stopping an unknown command is an error, while stopping an unknown task answers false, and
  // reading either one gives null.
  const Case cases[] = {
      {"AwaitBackground", R"({"chatId":"c1","taskIds":[]})", "error: bad params: name 1 to 20 task ids"},
      {"AwaitBackground", R"({"chatId":"c1","taskIds":[)" + many + "]}", "error: bad params: name 1 to 20 task ids"},
      {"AwaitBackground", R"({"chatId":"c1","taskIds":["t1","t2"]})", "error: This chat has no running agent here"},
      {"AwaitBackground", R"({"chatId":"c1","taskIds":["t1"],"waiting":false})",
       "error: This chat has no running agent here"},
      {"AwaitBackground", R"({"chatId":"c1"})", "error: bad params: missing field `taskIds`"},
      {"StopWaiting", R"({"chatId":"c1"})", R"({"stopped":false})"},
      {"StopBackgroundTask", R"({"chatId":"c1","taskId":"task-1"})", R"({"stopping":false})"},
      {"StopBackgroundTask", R"({"chatId":"c1","taskId":"cmd-0123456789ab@d9"})",
       "error: No command cmd-0123456789ab on this device (it may have ended over an hour ago, or Vessik restarted "
       "there)"},
      {"ReadBackgroundTaskOutput", R"({"chatId":"c1","taskId":"task-1"})", "null"},
      {"ReadBackgroundTaskOutput", R"({"chatId":"c1","taskId":"cmd-0123456789ab@d9"})", "null"},
      {"ReadBackgroundTaskOutput", R"({"chatId":"c1"})", "error: bad params: missing field `taskId`"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine.call(c.method, c.params), c.want) << c.method << " " << c.params;
}

// Records a shell command and its output in the chat's run journal, as a run does.
void journal_command(MethodFixture& engine, std::string_view chat, std::string id, std::optional<std::string> output,
                     std::optional<std::int32_t> exit_code = 0) {
  store::RunJournal& journal = *engine.services().journal;
  proto::ToolCall call;
  call.value = proto::ToolCall::Exec{"make"};
  proto::AgentEvent started;
  // The id is copied here because the result event below needs it again; only that last use moves
  // it.
  started.value = proto::agent_event::ToolCall{id, std::move(call)};
  ASSERT_TRUE(journal.append(chat, started));
  // Without an output only the start is recorded, which leaves a command that looks as if it were
  // still running.
  if (!output) return;
  proto::agent_event::ToolResult result;
  result.id = std::move(id);
  result.output = std::move(output);
  // An empty exit code is passed on as it is, and ReadToolOutput then leaves the exitCode field
  // out of its reply.
  result.exit_code = exit_code;
  proto::AgentEvent ended;
  ended.value = std::move(result);
  ASSERT_TRUE(journal.append(chat, ended));
}

TEST(ReadToolOutput, PagesThroughAJournaledCommand) {
  MethodFixture engine;
  create_chat(engine, "c1");
  // Three-byte characters, so that a page end falls inside one.
  std::string output;
  while (output.size() < 100'000) output += "line with ünïcödé and € signs\n";
  // The text ends without a newline, so the last line counts although nothing terminates it. That
  // is why the number of lines expected below is the count of newlines plus one.
  output += "end";
  journal_command(engine, "c1", "t1", output, 2);

  std::string whole;
  std::uint64_t offset = 0;
  bool done = false;
  // The limit of ten pages ends the loop even if nextOffset stops advancing. The check of done
  // after the loop then reports it, instead of the test hanging.
  for (int page = 0; page < 10 && !done; ++page) {
    const std::string reply =
        engine.call("ReadToolOutput", R"({"chatId":"c1","toolId":"t1","offset":)" + std::to_string(offset) + "}");
    auto value = json::parse(reply);
    ASSERT_TRUE(value) << reply;
    const json::Node& r = value->root();
    ASSERT_TRUE(r.find("text")) << reply;
    const std::string_view text = r.find("text")->as_string();
    EXPECT_LE(text.size(), kToolOutputPageBytes);
    // This is the size of the whole output, not of the page, so it has to be the same on each
    // page.
    EXPECT_EQ(r.find("bytes")->as_unsigned(), output.size());
    EXPECT_EQ(r.find("exitCode")->as_unsigned(), 2u);
    EXPECT_FALSE(r.find("trimmed")->as_bool());
    whole += text;
    // The next request starts exactly here. An offset inside a character is refused, so a page
    // must end between characters, even if that makes it shorter than the limit.
    offset = r.find("nextOffset")->as_unsigned();
    done = r.find("done")->as_bool();
  }
  EXPECT_TRUE(done);
  // Joining the pages must give back the output byte for byte, so a page may neither repeat nor
  // drop a character at a boundary.
  EXPECT_EQ(whole, output);

  // At the end: an empty page; past it, or inside a character ("ü" is bytes 10
  // and 11 of the first line): refused.
  EXPECT_EQ(engine.call("ReadToolOutput", R"({"chatId":"c1","toolId":"t1","offset":)" + std::to_string(offset) + "}"),
            R"({"text":"","nextOffset":)" + std::to_string(offset) + R"(,"done":true,"bytes":)" +
                std::to_string(output.size()) + R"(,"lines":)" + std::to_string(std::ranges::count(output, '\n') + 1) +
                R"(,"trimmed":false,"exitCode":2})");
  // One byte past the end is refused, although the end itself is a valid offset with an empty
  // page.
  EXPECT_EQ(engine.call("ReadToolOutput", R"({"chatId":"c1","toolId":"t1","offset":)" + std::to_string(offset + 1) + "}"),
            "error: bad params: That offset isn't inside the output.");
  EXPECT_EQ(engine.call("ReadToolOutput", R"({"chatId":"c1","toolId":"t1","offset":11})"),
            "error: bad params: That offset isn't inside the output.");
}

TEST(ReadToolOutput, SubagentChatsReadTheirParentsJournal) {
  MethodFixture engine;
  create_chat(engine, "c1");
  journal_command(engine, "c1", "t1", std::string("built"), std::nullopt);
  // The command was recorded under "c1" and no chat was created for the longer id, so the parent
  // is worked out from the id itself. With no offset given, reading starts at 0, and the five
  // bytes of "built" make one finished page of one line.
  EXPECT_EQ(engine.call("ReadToolOutput", R"({"chatId":"c1--sub--worker_1","toolId":"t1"})"),
            R"({"text":"built","nextOffset":5,"done":true,"bytes":5,"lines":1,"trimmed":false})");
}

TEST(ReadToolOutput, Refusals) {
  MethodFixture engine;
  create_chat(engine, "c1");
  create_chat(engine, "far", "d-far");
  // No output is passed, so only the start is in the journal. This is the case that gives
  // "not_finished", as opposed to "unavailable" for an id that was never recorded.
  journal_command(engine, "c1", "running", std::nullopt);
  store::RunJournal& journal = *engine.services().journal;
  proto::ToolCall read;
  read.value = proto::ToolCall::ReadFile{"/src/app/README.md"};
  proto::AgentEvent event;
  event.value = proto::agent_event::ToolCall{"read-1", std::move(read)};
  // This call has no result either, yet it is refused for not being a command, so the kind of tool
  // is checked before whether it has finished.
  ASSERT_TRUE(journal.append("c1", event));

  struct Case {
    std::string_view params;
    std::string_view want;
  };
  // No tool "t1" exists anywhere in this test. The first two cases still get refusals about the
  // chat, so the chat and its device are checked before the tool id.
  constexpr Case cases[] = {
      {R"({"chatId":"gone","toolId":"t1"})", "error: bad params: chat not found"},
      {R"({"chatId":"far","toolId":"t1"})", "error: bad params: chat belongs to another device"},
      {R"({"chatId":"c1","toolId":"running"})", "error: capability error: tool_output.not_finished"},
      {R"({"chatId":"c1","toolId":"never"})", "error: capability error: tool_output.unavailable"},
      {R"({"chatId":"c1","toolId":"read-1"})", "error: bad params: Only a command's output can be shown in full."},
      {R"({"chatId":"c1"})", "error: bad params: missing field `toolId`"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine.call("ReadToolOutput", c.params), c.want) << c.params;
}

}  // namespace
}  // namespace tavik::engine
