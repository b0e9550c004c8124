/*
 * Checks how the JSON arguments of a tool call become typed records, and what is then made of
 * their values. The path under test runs from a tool's name through tool_named and json::parse to
 * parse_tool_arguments, which picks the record for that tool or returns a refusal that is compared
 * word for word. Reading checks only shape and type; names, modes, limits and batch sizes are
 * judged afterwards by separate functions, tested at the end. Batches are read in two stages, so
 * one bad request does not spoil its neighbours.
 */
#include "proto/tool_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::read;

// A tool called with `arguments` (JSON text): "ok", or the failure the agent is given.
std::string call(std::string_view tool, std::string_view arguments) {
  // Neither early return starts with "invalid arguments:", as the refusals do, so a mistyped tool
  // name or broken JSON in a table row shows up as such and is not mistaken for a refusal.
  auto name = tool_named(tool);
  if (!name) return "no tool " + std::string(tool);
  auto value = json::parse(arguments);
  if (!value) return "not JSON: " + std::string(arguments);
  auto args = parse_tool_arguments(*name, value->root());
  return args ? "ok" : args.error().display();
}

// One refusal to provoke: want is the complete text that call returns, prefix included.
struct ToolCase {
  std::string_view tool;
  std::string_view arguments;
  std::string_view want;
};

// ---------------------------------------------------------------------------
// Object form
// ---------------------------------------------------------------------------

TEST(ToolArguments, ObjectsReadEveryKey) {
  // An unknown key is skipped with everything nested in it; it is no error.
  EXPECT_EQ(read<ShowImageArgs>(R"({"path":"/tmp/a.png","extra":[1,{"x":null}]})"),
            ShowImageArgs{"/tmp/a.png"});
  // List order is kept as sent, "b" before "a". The parentheses around the expected record are
  // needed because the macro would otherwise split its arguments at the commas inside the braces.
  EXPECT_EQ(read<WaitOnBackgroundArgs>(R"({"task_ids":["b","a"],"waiting":false})"),
            (WaitOnBackgroundArgs{{"b", "a"}, false}));
  // Key order does not matter, neither for the record, where title arrives before script, nor for
  // the assets, where "b" arrives before "a".
  EXPECT_EQ(read<ShowVisualArgs>(R"({"title":"t","script":"s","assets":{"b":"/b.png","a":"a.png"}})"),
            (ShowVisualArgs{"s", "t", {{"a", "a.png"}, {"b", "/b.png"}}}));
  // An empty chat reads without complaint, because reading tests the type and not whether the text
  // names anything. For the same reason "anything" passes as a harness below, and "Whatever Mode"
  // as a mode.
  EXPECT_EQ(read<ChatArgs>(R"({"chat":""})"), ChatArgs{""});
  EXPECT_EQ(read<ListModelsArgs>(R"({"harness":"anything","device":"laptop"})"),
            (ListModelsArgs{"anything", "laptop"}));
  // The limit of 0 is stored as given. Raising it to 1 is left to chat_list_limit.
  EXPECT_EQ(
      read<ListChatsArgs>(R"({"project":"p","device":"d","include_archived":true,"parent":"c","limit":0})"),
      (ListChatsArgs{"p", "d", true, "c", 0}));
  EXPECT_EQ(read<DeviceArgs>(R"({"device":"d"})"), DeviceArgs{"d"});
  EXPECT_EQ(read<ListArgs>(R"({"device":"d"})"), ListArgs{"d"});
  // UINT64_MAX must arrive unchanged, so the limit cannot pass through a narrower or floating
  // point type on the way.
  EXPECT_EQ(
      read<ReadChatArgs>(
          R"({"chat":"c","limit":18446744073709551615,"offset":3,"include_reasoning":true,"include_tools":false})"),
      (ReadChatArgs{"c", UINT64_MAX, 3, true, false}));
  EXPECT_EQ(read<SendArgs>(R"({"chat":"c","text":"hi","mode":"Whatever Mode","wait":true,"timeout_secs":0})"),
            (SendArgs{"c", "hi", "Whatever Mode", true, 0}));
  EXPECT_EQ(read<WaitArgs>(R"({"chat":"c","timeout_secs":30})"), (WaitArgs{"c", 30}));
  EXPECT_EQ(read<ArchiveArgs>(R"({"chat":"c","archived":false})"), (ArchiveArgs{"c", false}));
  // Nested records take both forms too: the second answer, ["p",[]], is positional and means
  // question "p" with no labels.
  EXPECT_EQ(
      read<RespondArgs>(
          R"({"chat":"c","request_id":"r","answers":[{"question_id":"q","labels":["yes","no"]},["p",[]]]})"),
      (RespondArgs{"c", "r", {{"q", {"yes", "no"}}, {"p", {}}}}));
  EXPECT_EQ(
      read<RunArgs>(R"({"command":"ls -l","device":"d","cwd":"/w","timeout_secs":5,"background":true})"),
      (RunArgs{"ls -l", "d", "/w", 5, true}));
  EXPECT_EQ(read<IdArgs>(R"({"id":"cmd-1"})"), IdArgs{"cmd-1"});

  // All 17 keys are given at once, so a key that is dropped or stored in the wrong type of field
  // breaks the comparison. The adjacent raw literals are joined into one JSON text.
  auto create = read<CreateChatArgs>(
      R"({"kind":"side","project":"p","device":"d","parent":"c","harness":"h","model":"m","reasoning":"r",)"
      R"("sandbox":"s","access":"a","plan":true,"title":"t","branch":"b","cwd":"/w","cloud":true,"prompt":"go",)"
      R"("wait":true,"timeout_secs":60})");
  ASSERT_TRUE(create) << create.error().display();
  EXPECT_EQ(*create, (CreateChatArgs{ChatKind::Side, "p", "d", "c", "h", "m", "r", "s", "a", true, "t", "b",
                                     "/w", true, "go", true, 60}));
}

TEST(ToolArguments, AbsentAndNullKeys) {
  // What a read_chat call means when it names just the chat: no limit, offset 0, no reasoning, and
  // include_tools left undecided, which is not the same as false.
  const ReadChatArgs kChatOnly{"c", std::nullopt, 0, false, std::nullopt};
  // Nothing required: every key none, the booleans false.
  EXPECT_EQ(read<CreateChatArgs>("{}"), CreateChatArgs{});
  EXPECT_EQ(read<CreateChatArgs>(R"({"kind":null,"project":null,"timeout_secs":null})"), CreateChatArgs{});
  // A kind may also be written as a map with a single key whose value is null. RefusalTexts covers
  // the empty map and a value other than null.
  EXPECT_EQ(read<CreateChatArgs>(R"({"kind":{"subagent":null}})")->kind, ChatKind::Subagent);
  EXPECT_EQ(read<ListChatsArgs>(R"({"parent":null,"limit":null})"), ListChatsArgs{});
  EXPECT_EQ(read<DeviceArgs>("{}"), DeviceArgs{});
  EXPECT_EQ(read<ReadChatArgs>(R"({"chat":"c","limit":null})"), kChatOnly);
  EXPECT_EQ(read<ShowVisualArgs>(R"({"script":"s","title":"t"})"), (ShowVisualArgs{"s", "t", {}}));
  // Absent answers and an empty list give the same record, so later code cannot tell which of them
  // was sent.
  EXPECT_EQ(read<RespondArgs>(R"({"chat":"c"})"), (RespondArgs{"c", std::nullopt, {}}));
  EXPECT_EQ(read<RespondArgs>(R"({"chat":"c","answers":[]})"), (RespondArgs{"c", std::nullopt, {}}));
  // task_ids is required, yet it may be empty. With waiting null as well, the result equals a
  // default record.
  EXPECT_EQ(read<WaitOnBackgroundArgs>(R"({"task_ids":[],"waiting":null})"), WaitOnBackgroundArgs{});
  EXPECT_EQ(read<ArchiveArgs>(R"({"chat":"c","archived":null})"), (ArchiveArgs{"c", std::nullopt}));
}

// ---------------------------------------------------------------------------
// Positional form
// ---------------------------------------------------------------------------

TEST(ToolArguments, ArraysReadByPosition) {
  EXPECT_EQ(read<IdArgs>(R"(["cmd-1"])"), IdArgs{"cmd-1"});
  // The outer array is the record and the inner one is task_ids.
  EXPECT_EQ(read<WaitOnBackgroundArgs>(R"([["a"]])"), (WaitOnBackgroundArgs{{"a"}, std::nullopt}));
  EXPECT_EQ(read<ShowVisualArgs>(R"(["s","t"])"), (ShowVisualArgs{"s", "t", {}}));
  EXPECT_EQ(read<RespondArgs>(R"(["c",null])"), (RespondArgs{"c", std::nullopt, {}}));
  // Four elements are enough because background may be left out. This is not so for every optional
  // value: SendArgs without its last element, timeout_secs, is refused for its length in
  // RefusalTexts, although the object form may omit that key. There an explicit null has to hold
  // the place.
  EXPECT_EQ(read<RunArgs>(R"(["ls",null,null,null])"),
            (RunArgs{"ls", std::nullopt, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(read<RunArgs>(R"(["ls",null,"/w",9,true])"), (RunArgs{"ls", std::nullopt, "/w", 9, true}));
  EXPECT_EQ(read<ReadChatArgs>(R"(["c",null,2,true,null])"),
            (ReadChatArgs{"c", std::nullopt, 2, true, std::nullopt}));
  EXPECT_EQ(read<ArchiveArgs>(R"(["c",null])"), (ArchiveArgs{"c", std::nullopt}));
  // The plan, cloud and wait positions hold false because a plain boolean does not accept null;
  // the other 14 hold null. One element fewer is refused, as RefusalTexts shows.
  EXPECT_EQ(read<CreateChatArgs>(
                "[null,null,null,null,null,null,null,null,null,false,null,null,null,false,null,false,null]"),
            CreateChatArgs{});
}

// ---------------------------------------------------------------------------
// Failures, as the agent is given them
// ---------------------------------------------------------------------------

TEST(ToolArguments, RefusalTexts) {
  // The wording tells two kinds of number failure apart. An integer outside the range is an
  // invalid value, as with -1. Anything held as floating point is an invalid type, even when
  // whole: 1e3 is reported as `1000.0`. 18446744073709551616 is 2^64, one more than a u64 can
  // hold; it is read as floating point and so fails by type, printed as `1.8446744073709552e19`.
  constexpr ToolCase kCases[] = {
      // Missing keys: the first required key in declaration order is named.
      {"show_image", "{}", "invalid arguments: missing field `path`"},
      {"send_message", R"({"chat":"c"})", "invalid arguments: missing field `text`"},
      {"send_message", "{}", "invalid arguments: missing field `chat`"},
      {"show_visual", "{}", "invalid arguments: missing field `script`"},
      {"get_chat", "{}", "invalid arguments: missing field `chat`"},
      {"list_models", R"({"device":"d"})", "invalid arguments: missing field `harness`"},
      {"run_command", "{}", "invalid arguments: missing field `command`"},
      {"stop_command", R"({"ID":"x"})", "invalid arguments: missing field `id`"},
      // Camel-case spellings are unknown keys, skipped like any other.
      {"wait_on_background", R"({"taskIds":["a"]})", "invalid arguments: missing field `task_ids`"},
      {"respond_to_input", R"({"chat":"c","answers":[{"questionId":"q","labels":[]}]})",
       "invalid arguments: missing field `question_id`"},
      {"respond_to_input", R"({"chat":"c","answers":[{"question_id":"q"}]})",
       "invalid arguments: missing field `labels`"},
      // A wrong type ends the read at once, before missing keys are counted.
      {"send_message", R"({"wait":"yes"})",
       R"(invalid arguments: invalid type: string "yes", expected a boolean)"},
      {"get_chat", R"({"chat":null})", "invalid arguments: invalid type: null, expected a string"},
      {"get_chat", R"({"chat":5,"other":1})",
       "invalid arguments: invalid type: integer `5`, expected a string"},
      {"list_chats", R"({"include_archived":null})",
       "invalid arguments: invalid type: null, expected a boolean"},
      {"create_chat", R"({"plan":null})", "invalid arguments: invalid type: null, expected a boolean"},
      {"create_chat", R"({"cloud":1})", "invalid arguments: invalid type: integer `1`, expected a boolean"},
      {"run_command", R"({"command":"ls","background":null})",
       "invalid arguments: invalid type: null, expected a boolean"},
      {"read_chat", R"({"chat":"c","include_reasoning":null})",
       "invalid arguments: invalid type: null, expected a boolean"},
      // Integers: usize for limit and offset, u64 for timeout_secs.
      {"read_chat", R"({"chat":"c","offset":null})", "invalid arguments: invalid type: null, expected usize"},
      {"read_chat", R"({"chat":"c","offset":-3})",
       "invalid arguments: invalid value: integer `-3`, expected usize"},
      {"list_chats", R"({"limit":-1})", "invalid arguments: invalid value: integer `-1`, expected usize"},
      {"list_chats", R"({"limit":2.0})",
       "invalid arguments: invalid type: floating point `2.0`, expected usize"},
      {"list_chats", R"({"limit":"5"})", R"(invalid arguments: invalid type: string "5", expected usize)"},
      {"wait_for_turn", R"({"chat":"c","timeout_secs":2.5})",
       "invalid arguments: invalid type: floating point `2.5`, expected u64"},
      {"wait_for_turn", R"({"chat":"c","timeout_secs":1e3})",
       "invalid arguments: invalid type: floating point `1000.0`, expected u64"},
      {"run_command", R"({"command":"ls","timeout_secs":-1})",
       "invalid arguments: invalid value: integer `-1`, expected u64"},
      {"send_message", R"({"chat":"c","text":"t","timeout_secs":18446744073709551616})",
       "invalid arguments: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      // Lists and maps.
      {"show_visual", R"({"script":"s","title":"t","assets":null})",
       "invalid arguments: invalid type: null, expected a map"},
      {"show_visual", R"({"script":"s","title":"t","assets":{"a":7}})",
       "invalid arguments: invalid type: integer `7`, expected a string"},
      {"show_visual", R"({"script":"s","title":"t","assets":["a"]})",
       "invalid arguments: invalid type: sequence, expected a map"},
      {"respond_to_input", R"({"chat":"c","answers":null})",
       "invalid arguments: invalid type: null, expected a sequence"},
      {"respond_to_input", R"({"chat":"c","answers":[{"question_id":"q","labels":[]},5]})",
       "invalid arguments: invalid type: integer `5`, expected struct AnswerArg"},
      {"respond_to_input", R"({"chat":"c","answers":[{"question_id":"q","labels":"yes"}]})",
       R"(invalid arguments: invalid type: string "yes", expected a sequence)"},
      {"wait_on_background", R"({"task_ids":["a",1]})",
       "invalid arguments: invalid type: integer `1`, expected a string"},
      {"wait_on_background", R"({"task_ids":"a"})",
       R"(invalid arguments: invalid type: string "a", expected a sequence)"},
      {"send_messages", "{}", "invalid arguments: missing field `requests`"},
      {"create_chats", R"({"requests":{}})", "invalid arguments: invalid type: map, expected a sequence"},
      // The chat kind is the one strictly named key.
      {"create_chat", R"({"kind":"Chat"})",
       "invalid arguments: unknown variant `Chat`, expected one of `chat`, `side`, `subagent`"},
      {"create_chat", R"({"kind":5})",
       "invalid arguments: invalid type: integer `5`, expected string or map"},
      {"create_chat", R"({"kind":{}})",
       "invalid arguments: invalid value: map, expected map with a single key"},
      {"create_chat", R"({"kind":{"side":1}})",
       "invalid arguments: invalid type: integer `1`, expected unit"},
      // The arguments themselves: an object or an array.
      {"device_stats", "null", "invalid arguments: invalid type: null, expected struct DeviceArgs"},
      {"list_projects", R"("laptop")",
       R"(invalid arguments: invalid type: string "laptop", expected struct DeviceArgs)"},
      {"list_commands", "true", "invalid arguments: invalid type: boolean `true`, expected struct ListArgs"},
      {"get_chat", "5", "invalid arguments: invalid type: integer `5`, expected struct ChatArgs"},
      // A key given twice is refused, whatever its first value.
      {"get_chat", R"({"chat":"a","chat":"b"})", "invalid arguments: duplicate field `chat`"},
      {"create_chat", R"({"title":null,"title":"t"})", "invalid arguments: duplicate field `title`"},
      // Positional form: too short gives the array's length.
      {"read_chat", R"(["c",null])",
       "invalid arguments: invalid length 2, expected struct ReadChatArgs with 5 elements"},
      {"read_chat", R"(["c"])",
       "invalid arguments: invalid length 1, expected struct ReadChatArgs with 5 elements"},
      {"command_output", "[]", "invalid arguments: invalid length 0, expected struct IdArgs with 1 element"},
      {"show_image", "[]",
       "invalid arguments: invalid length 0, expected struct ShowImageArgs with 1 element"},
      {"list_chats", R"(["a","b"])",
       "invalid arguments: invalid length 2, expected struct ListChatsArgs with 5 elements"},
      {"send_message", R"(["c","t",null,false])",
       "invalid arguments: invalid length 4, expected struct SendArgs with 5 elements"},
      {"respond_to_input", R"(["c"])",
       "invalid arguments: invalid length 1, expected struct RespondArgs with 3 elements"},
      {"create_chat", "[null,null,null,null,null,null,null,null,null,false,null,null,null,false,null,false]",
       "invalid arguments: invalid length 16, expected struct CreateChatArgs with 17 elements"},
      // ... and so does too long.
      {"run_command", R"(["ls",null,null,null,false,1])",
       "invalid arguments: invalid length 6, expected fewer elements in array"},
      {"get_chat", R"(["a","b"])", "invalid arguments: invalid length 2, expected fewer elements in array"},
  };
  // Tool and arguments are both printed on failure, since several tools are tried with the same
  // arguments, such as "{}".
  for (auto [tool, arguments, want] : kCases)
    EXPECT_EQ(call(tool, arguments), want) << tool << " " << arguments;
}

// ---------------------------------------------------------------------------
// Which tool reads which record
// ---------------------------------------------------------------------------

template <class T>
bool reads_as(std::string_view tool, std::string_view arguments) {
  // Both results are used directly, so callers pass a known tool name and well-formed JSON.
  auto value = json::parse(arguments);
  auto args = parse_tool_arguments(*tool_named(tool), value->root());
  // A refusal and a different record both give false. std::holds_alternative compiles only if T
  // occurs exactly once among the variant's types, so tools with the same record have to share one
  // alternative.
  return args && std::holds_alternative<T>(*args);
}

// The record does not identify the tool: get_chat and interrupt_chat both give ChatArgs, and
// create_chats and send_messages both give BatchArgs, so code acting on the result still needs the
// tool's name. Each call passes little more than the required keys. The tools without arguments
// accept even null, which device_stats refuses.
TEST(ToolArguments, EachToolReadsItsRecord) {
  EXPECT_TRUE(reads_as<DeviceArgs>("device_stats", "{}"));
  EXPECT_TRUE(reads_as<DeviceArgs>("list_projects", "{}"));
  EXPECT_TRUE(reads_as<DeviceArgs>("list_harnesses", "{}"));
  EXPECT_TRUE(reads_as<ListModelsArgs>("list_models", R"({"harness":"codex"})"));
  EXPECT_TRUE(reads_as<ListChatsArgs>("list_chats", "{}"));
  EXPECT_TRUE(reads_as<ChatArgs>("get_chat", R"({"chat":"c"})"));
  EXPECT_TRUE(reads_as<ChatArgs>("interrupt_chat", R"({"chat":"c"})"));
  EXPECT_TRUE(reads_as<ReadChatArgs>("read_chat", R"({"chat":"c"})"));
  EXPECT_TRUE(reads_as<CreateChatArgs>("create_chat", "{}"));
  EXPECT_TRUE(reads_as<BatchArgs>("create_chats", R"({"requests":[]})"));
  EXPECT_TRUE(reads_as<SendArgs>("send_message", R"({"chat":"c","text":"t"})"));
  EXPECT_TRUE(reads_as<BatchArgs>("send_messages", R"({"requests":[]})"));
  EXPECT_TRUE(reads_as<ArchiveArgs>("archive_chat", R"({"chat":"c"})"));
  EXPECT_TRUE(reads_as<WaitArgs>("wait_for_turn", R"({"chat":"c"})"));
  EXPECT_TRUE(reads_as<RespondArgs>("respond_to_input", R"({"chat":"c"})"));
  EXPECT_TRUE(reads_as<WaitOnBackgroundArgs>("wait_on_background", R"({"task_ids":[]})"));
  EXPECT_TRUE(reads_as<ShowImageArgs>("show_image", R"({"path":"p"})"));
  EXPECT_TRUE(reads_as<ShowVisualArgs>("show_visual", R"({"script":"s","title":"t"})"));
  EXPECT_TRUE(reads_as<RunArgs>("run_command", R"({"command":"ls"})"));
  EXPECT_TRUE(reads_as<IdArgs>("command_output", R"({"id":"i"})"));
  EXPECT_TRUE(reads_as<IdArgs>("stop_command", R"({"id":"i"})"));
  EXPECT_TRUE(reads_as<ListArgs>("list_commands", "{}"));

  // Tools without arguments never fail on what they are given.
  for (std::string_view tool : {"whoami", "list_devices"})
    for (std::string_view arguments : {"{}", "null", "5", R"("x")", "[1,2]", R"({"a":1,"a":2})"})
      EXPECT_TRUE(reads_as<NoArguments>(tool, arguments)) << tool << " " << arguments;
}

TEST(ToolArguments, ToolNames) {
  // The loop relies on ToolName values running without gaps from 0 to ListCommands. A tool added
  // after ListCommands is covered only once this bound is moved.
  for (int i = 0; i <= static_cast<int>(ToolName::ListCommands); ++i) {
    auto tool = static_cast<ToolName>(i);
    EXPECT_EQ(tool_named(tool_name(tool)), tool) << tool_name(tool);
  }
  // The round trip above would also succeed if a name were misspelled in both directions, so one
  // name is pinned as a literal.
  EXPECT_EQ(tool_name(ToolName::WaitOnBackground), "wait_on_background");
  // Names match exactly.
  for (std::string_view other : {"", "Whoami", "send_message ", "sendMessage", "list_command"})
    EXPECT_FALSE(tool_named(other)) << other;
}

// ---------------------------------------------------------------------------
// Batches: each request reads on its own
// ---------------------------------------------------------------------------

TEST(ToolArguments, BatchRequestsFailAlone) {
  // Only the outer object and its list have to be right for the first stage. The items are an
  // empty object, a number, an object with a repeated key and a short array, and none of them
  // makes the batch fail.
  auto value = json::parse(R"({"requests":[{},5,{"kind":"side","title":"t","title":"u"},["c"]]})");
  auto args = parse_tool_arguments(ToolName::CreateChats, value->root());
  ASSERT_TRUE(args) << args.error().display();
  // This refers to the list inside args, so args has to outlive it.
  const auto& requests = std::get<BatchArgs>(*args).requests;
  // The size is asserted first because the lines below index up to requests[3].
  ASSERT_EQ(requests.size(), 4u);

  EXPECT_EQ(read_batch_request<CreateChatArgs>(requests[0]), CreateChatArgs{});
  // The bare failure, without the arguments' prefix.
  EXPECT_EQ(read_batch_request<CreateChatArgs>(requests[1]).error().display(),
            "invalid type: integer `5`, expected struct CreateChatArgs");
  // The request is kept as given, so a repeated key is still refused.
  EXPECT_EQ(read_batch_request<CreateChatArgs>(requests[2]).error().display(), "duplicate field `title`");
  EXPECT_EQ(read_batch_request<SendArgs>(requests[3]).error().display(),
            "invalid length 1, expected struct SendArgs with 5 elements");
  // The caller chooses the record for each item, and the choice matters: this same empty object
  // read as a complete CreateChatArgs above, but a SendArgs needs a chat.
  EXPECT_EQ(read_batch_request<SendArgs>(requests[0]).error().display(), "missing field `chat`");

  auto sends = json::parse(R"({"requests":[{"chat":"c","text":"hi","wait":true},null]})");
  // Naming the record skips the lookup by tool, so the result is a BatchArgs itself rather than a
  // variant holding one.
  auto batch = read_tool_arguments<BatchArgs>(sends->root());
  ASSERT_TRUE(batch);
  EXPECT_EQ(read_batch_request<SendArgs>(batch->requests[0]),
            (SendArgs{"c", "hi", std::nullopt, true, std::nullopt}));
  EXPECT_EQ(read_batch_request<SendArgs>(batch->requests[1]).error().display(),
            "invalid type: null, expected struct SendArgs");
}

// ---------------------------------------------------------------------------
// What the tools make of what they read
// ---------------------------------------------------------------------------

template <class E>
std::string name_outcome(std::expected<E, ToolNameError> r) {
  // The "=" marks an accepted name, so "=auto" cannot be confused with a refusal's text.
  return r ? "=" + std::string(json::name_of(*r)) : r.error().display();
}

// Surrounding spaces, tabs and newlines are ignored for matching, but case counts. A refusal
// quotes the name as it was sent, before trimming: " full\"access" keeps its leading space. The
// expected texts are raw literals, so \n in them is a backslash and an n, the escaped form of the
// newline sent.
TEST(ToolChecks, NamesAreTrimmedThenMatchedExactly) {
  EXPECT_EQ(name_outcome(accepted_sandbox(" read-only ")), "=read-only");
  EXPECT_EQ(name_outcome(accepted_sandbox("READ-ONLY")), R"(unknown sandbox: "READ-ONLY")");
  EXPECT_EQ(name_outcome(accepted_sandbox("wide\n")), R"(unknown sandbox: "wide\n")");
  EXPECT_EQ(name_outcome(accepted_harness("\tmock")), "=mock");
  EXPECT_EQ(name_outcome(accepted_harness("claude")), R"(unknown harness: "claude")");
  EXPECT_EQ(name_outcome(accepted_reasoning("xhigh")), "=xhigh");
  EXPECT_EQ(name_outcome(accepted_reasoning("")), R"(unknown reasoning level: "")");
  EXPECT_EQ(name_outcome(accepted_access("auto")), "=auto");
  EXPECT_EQ(name_outcome(accepted_access(" full\"access")), R"(unknown access: " full\"access")");
  // An object form is no name here.
  EXPECT_FALSE(accepted_access(R"({"auto":null})"));
  // What would not show as itself is escaped, and a long name cut.
  EXPECT_EQ(name_outcome(accepted_harness("a\u202eb\u0007")), R"(unknown harness: "a\u{202e}b\u{7}")");
  // The first 200 of the 250 characters are shown and the other 50 are only counted.
  EXPECT_EQ(name_outcome(accepted_sandbox(std::string(250, 'w'))),
            "unknown sandbox: \"" + std::string(200, 'w') + "\" (and 50 more characters)");
}

// A tool's arguments that do not read repeat what the caller sent escaped
// and bounded: an unknown name of any length, with characters that would
// reorder the text around it.
TEST(ToolChecks, ArgumentFailuresRepeatTheCallerEscapedAndBounded) {
  // Successful reading gives the text "read", which contains neither of the fragments searched for
  // below, so an accepted kind fails the test.
  const auto failure = [](std::string_view arguments) {
    auto args = read_tool_arguments<CreateChatArgs>(*json::parse(arguments).value());
    return args ? std::string("read") : args.error().display();
  };
  const std::string bidi = failure(R"({"kind":"a\u202eb"})");
  EXPECT_EQ(bidi.find("\u202e"), std::string::npos) << bidi;
  // The absence of the raw character would also hold for a message that left the name out. This
  // shows that it is still there, in escaped form.
  EXPECT_NE(bidi.find("a\\u{202e}b"), std::string::npos) << bidi;
  const std::string long_name = failure(R"({"kind":")" + std::string(100000, 'k') + R"("})");
  // The bound is deliberately loose: it shows that 100000 characters do not pass through, without
  // fixing the exact length. The printed text is cut to 300 characters to keep a failure readable.
  EXPECT_LT(long_name.size(), 1100u) << long_name.substr(0, 300);
  EXPECT_NE(long_name.find("more characters)"), std::string::npos) << long_name.substr(0, 300);
}

TEST(ToolChecks, SendModes) {
  // A missing mode means Auto, but an empty one is refused below.
  EXPECT_EQ(accepted_send_mode(std::nullopt), SendMode::Auto);
  EXPECT_EQ(accepted_send_mode("auto"), SendMode::Auto);
  EXPECT_EQ(accepted_send_mode("run"), SendMode::Run);
  EXPECT_EQ(accepted_send_mode("steer"), SendMode::Steer);
  EXPECT_EQ(accepted_send_mode("queue"), SendMode::Queue);
  // Modes are not trimmed, unlike the names above, so " run" is unknown. The refused text is
  // quoted as JSON, giving for instance: unknown mode "Steer"; expected auto, run, steer, or
  // queue.
  for (const char* bad : {"Steer", " run", ""})
    EXPECT_EQ(accepted_send_mode(bad).error().display(),
              "unknown mode " + json::to_text(std::string(bad)) + "; expected auto, run, steer, or queue");
}

TEST(ToolChecks, LimitsAndWaits) {
  // An unset limit gives 50, and a given one is brought into the range 1 to 500, so 0 becomes 1
  // and 100000 becomes 500.
  ListChatsArgs list;
  EXPECT_EQ(chat_list_limit(list), 50u);
  list.limit = 0;
  EXPECT_EQ(chat_list_limit(list), 1u);
  list.limit = 100000;
  EXPECT_EQ(chat_list_limit(list), 500u);

  // Transcripts have the same range but a default of 40. 501 tests the upper bound from just
  // outside it.
  ReadChatArgs read_args;
  EXPECT_EQ(transcript_limit(read_args), 40u);
  read_args.limit = 0;
  EXPECT_EQ(transcript_limit(read_args), 1u);
  read_args.limit = 501;
  EXPECT_EQ(transcript_limit(read_args), 500u);

  EXPECT_EQ(turn_wait_secs(std::nullopt), 600u);
  // Waiting has no lower bound, so 0 is kept, unlike the limits above where it becomes 1. Only the
  // top is capped, at 3600 seconds.
  EXPECT_EQ(turn_wait_secs(0), 0u);
  EXPECT_EQ(turn_wait_secs(UINT64_MAX), 3600u);

  // Commands have their own default of 120 seconds and a cap of 600, lower than that of a turn.
  RunArgs run;
  EXPECT_EQ(command_wait_secs(run), 120u);
  run.timeout_secs = 601;
  EXPECT_EQ(command_wait_secs(run), 600u);

  BatchArgs batch;
  // A fresh batch holds no requests, so this is the lower edge: zero items are refused.
  EXPECT_EQ(check_batch_size(batch).error().display(), "requests must contain between 1 and 32 items");
  // 32 default items pass, so the check goes by the count and not by what the requests contain. 33
  // is the first size refused at the top.
  batch.requests.resize(32);
  EXPECT_TRUE(check_batch_size(batch));
  batch.requests.resize(33);
  EXPECT_FALSE(check_batch_size(batch));
}

}  // namespace
}  // namespace tavik::proto
