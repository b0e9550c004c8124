// The agent records the MCP side writes into its replies and reads from
// transcripts: program status and terminal activity, questions, answers and
// pending input, and tool calls.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "base/time.hpp"
#include "json/json.hpp"
#include "mcp/engine_view.hpp"
#include "proto/agent.hpp"
#include "proto/program_status.hpp"
#include "support/json_text.hpp"

namespace tavik::mcp {
namespace {

using tavik::testing::value;

// Output follows the record's own field list, so the expected strings below pin key names, key
// order and which unset fields are left out.
template <class T>
std::string written(const T& record) {
  return json::to_text(record);
}

TEST(AgentRecords, ProgramStatusAndTerminalActivity) {
  proto::ProgramStatus status;
  status.id = "p";
  status.state = proto::ProgramState::Blocked;
  // Fields that were never set leave no key behind, not even a null.
  EXPECT_EQ(written(status), R"({"id":"p","state":"blocked"})");
  status.kind = proto::ProgramInputKind::Auth;
  // Zero and the empty string count as set: `progress` 0 and `app` "" must still be written, so a
  // field is dropped for being absent, not for being falsy.
  status.progress = 0;
  status.app = "";
  status.title = "t";
  status.message = "m";
  EXPECT_EQ(written(status),
            R"({"id":"p","state":"blocked","kind":"auth","progress":0,"app":"","title":"t","message":"m"})");

  proto::TerminalActivity activity;
  activity.terminal_id = "term";
  activity.report.id = "p";
  activity.report.state = proto::ProgramState::Working;
  // The parsed text fixes the whole seconds; the loop below replaces only `nanos`.
  activity.updated_at = *base::parse_rfc3339("2025-03-01T09:30:05Z");
  struct Nanos {
    std::uint32_t nanos;
    std::string_view text;
  };
  // The fraction is written in groups of three digits, as few as hold the value exactly: none for
  // 0, three for 120'000'000 (.120), six for 250'000 (.000250) and nine for 7 (.000000007).
  constexpr Nanos kFractions[] = {{0, "2025-03-01T09:30:05Z"},
                                  {120'000'000, "2025-03-01T09:30:05.120Z"},
                                  {250'000, "2025-03-01T09:30:05.000250Z"},
                                  {7, "2025-03-01T09:30:05.000000007Z"}};
  for (auto [nanos, text] : kFractions) {
    activity.updated_at.nanos = nanos;
    EXPECT_EQ(written(activity), R"({"terminalId":"term","report":{"id":"p","state":"working"},"updatedAt":")" +
                                     std::string(text) + "\"}");
  }

  // Readers skip keys they do not list, exactly compared.
  auto read = read_view<proto::ProgramStatus>(*value(R"({"id":"p","State":"x","state":"done","extra":[1]})"));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->state, proto::ProgramState::Done);
}

TEST(AgentRecords, QuestionsAnswersAndPendingInput) {
  proto::UserInputQuestion q;
  q.id = "q";
  q.header = "H";
  q.question = "Which?";
  // The empty option list and both false flags are written, while the unset `prefill` is not.
  EXPECT_EQ(written(q),
            R"({"id":"q","header":"H","question":"Which?","options":[],"multiSelect":false,"multiline":false})");
  // An empty prefill is still a prefill, so its key now appears, between `multiSelect` and
  // `multiline`.
  q.prefill = "";
  q.options = {"a", "b"};
  q.multi_select = true;
  EXPECT_EQ(written(q), R"({"id":"q","header":"H","question":"Which?","options":["a","b"],"multiSelect":true,)"
                        R"("prefill":"","multiline":false})");

  proto::UserInputAnswer answer;
  answer.question_id = "q";
  // Labels keep the order they were given in, here the reverse of the question's options.
  answer.labels = {"b", "a"};
  EXPECT_EQ(written(answer), R"({"questionId":"q","labels":["b","a"]})");

  proto::PendingInput pending;
  pending.request_id = "r";
  EXPECT_EQ(written(pending), R"({"requestId":"r","questions":[]})");

  // A key differing only in case is skipped like any other.
  auto read = read_view<proto::UserInputQuestion>(
      *value(R"({"id":"q","header":"H","question":"Q","options":[],"multiselect":true,"multiline":true})"));
  // The read succeeds although `multiSelect` itself is missing, so the flag falls back to false;
  // `multiline` shows that correctly spelled keys are still taken.
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(read->multi_select);
  EXPECT_TRUE(read->multiline);
}

TEST(AgentRecords, ToolCalls) {
  // The tag comes after `command` here: `kind` need not be the first key.
  auto exec = read_tool_call(*value(R"({"command":"ls","kind":"exec"})"));
  ASSERT_TRUE(exec) << exec.error().display();
  // Stops the test before `std::get`, which throws when another alternative is held.
  ASSERT_TRUE(std::holds_alternative<proto::ToolCall::Exec>(exec->value));
  EXPECT_EQ(std::get<proto::ToolCall::Exec>(exec->value).command, "ls");

  // An unknown call keeps its name and its input as JSON, and the stray `other` key does not make
  // the read fail.
  auto unknown = read_tool_call(*value(R"({"kind":"unknown","name":"mystery","input":{"a":1},"other":2})"));
  ASSERT_TRUE(unknown) << unknown.error().display();
  const auto& u = std::get<proto::ToolCall::Unknown>(unknown->value);
  EXPECT_EQ(u.name, "mystery");
  ASSERT_TRUE(u.input);
  EXPECT_EQ(tavik::testing::text(*u.input), R"({"a":1})");

  // Only the exact spelling `inProgress` gives a status. Another spelling, a number, null and a
  // missing key each leave it empty, without failing the item or the call around it.
  auto todo = read_tool_call(*value(
      R"({"kind":"todo","items":[{"text":"a","done":false,"status":"inProgress"},)"
      R"({"text":"b","done":true,"status":"in_progress"},{"text":"c","done":false,"status":3},)"
      R"({"text":"d","done":false,"status":null},{"text":"e","done":false}]})"));
  ASSERT_TRUE(todo) << todo.error().display();
  const auto& items = std::get<proto::ToolCall::Todo>(todo->value).items;
  // The indexing below relies on this count, so a mismatch ends the test here.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].status, proto::TodoStatus::InProgress);
  for (std::size_t i = 1; i < items.size(); ++i) EXPECT_FALSE(items[i].status) << i;

  // Part of the expected error text, so the names and their order must match the reader's message
  // exactly.
  constexpr std::string_view kKinds =
      "expected one of `exec`, `readFile`, `writeFile`, `editFile`, `applyPatch`, `search`, `glob`, `webFetch`, "
      "`webSearch`, `todo`, `mcp`, `unknown`";
  struct Case {
    std::string_view input;
    std::string want;
  };
  const Case cases[] = {
      {R"({"kind":"Exec","command":"ls"})", "unknown variant `Exec`, " + std::string(kKinds)},
      {R"({"kind":"read_file","path":"a"})", "unknown variant `read_file`, " + std::string(kKinds)},
      {R"({"command":"ls"})", "missing field `kind`"},
      {R"("exec")", "invalid type: string \"exec\", expected internally tagged enum ToolCall"},
      {R"({"kind":"exec"})", "missing field `command`"},
      {R"({"kind":"mcp","server":"s"})", "missing field `tool`"},
      {R"({"kind":"todo","items":[{"text":"a"}]})", "missing field `done`"},
  };
  for (const auto& [input, want] : cases) {
    auto call = read_tool_call(*value(input));
    // A call that is read by mistake becomes "ok", which matches no expected message and so fails
    // the comparison.
    EXPECT_EQ(call ? std::string("ok") : call.error().display(), want) << input;
  }
}

}  // namespace
}  // namespace tavik::mcp
