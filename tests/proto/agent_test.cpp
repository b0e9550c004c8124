/*
 * Pins down how the agent protocol's records are read from JSON, what text they are written back
 * as, and the exact wording when reading fails. Tables of input and wanted text go through
 * `rewrite`, which reads a value and writes it again, or `read_error`, which yields the failure's
 * text, so key order, left-out keys and message wording are all compared. Records may come in as
 * objects or as positional arrays but are written as objects. Values nested in a tagged command or
 * event are read from a buffered copy, which accepts more forms and words surplus elements
 * differently. The closing tests round-trip seeded generated values and check that copying an
 * event copies its nested event.
 */
#include "proto/agent.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto/agent_generator.hpp"
#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read;
using testing::read_error;
using testing::rewrite;

// ---------------------------------------------------------------------------
// Settings enumerations
// ---------------------------------------------------------------------------

TEST(AgentSettings, EnumerationsReadTheirTextsOrASingleNullKey) {
  // An enumeration has two input spellings: its name as a string, or an object whose one key is
  // the name and whose value is null. Both give the same enumerator, and the writer uses the
  // string form.
  EXPECT_EQ(read<HarnessId>(R"("mock")"), HarnessId::Mock);
  EXPECT_EQ(read<ReasoningLevel>(R"({"high":null})"), ReasoningLevel::High);
  EXPECT_EQ(read<SandboxLevel>(R"("danger-full-access")"), SandboxLevel::DangerFullAccess);
  EXPECT_EQ(read<AccessMode>(R"("auto")"), AccessMode::Auto);
  // Names of several words are written in kebab case, so `WorkspaceWrite` becomes
  // `workspace-write`. The readers compare these names exactly, so renaming one breaks stored text
  // as well as this line.
  EXPECT_EQ(json::to_text(SandboxLevel::WorkspaceWrite), R"("workspace-write")");
  EXPECT_EQ(json::to_text(AccessMode::AutoAcceptEdits), R"("auto-accept-edits")");
}

// Only writing is covered here. The object spelling `{"step-boundary":null}` is read in the
// HarnessInfo table below, where it comes back out as the plain string checked here.
TEST(AgentSettings, SteeringModeIsWrittenAsItsTag) {
  EXPECT_EQ(json::to_text(SteeringMode::StepBoundary), R"("step-boundary")");
  EXPECT_EQ(json::to_text(SteeringMode::TurnBoundary), R"("turn-boundary")");
}

// A catalogue entry's reasoning levels are read straight from text, where a
// level given as an object must close right after its null.
TEST(AgentSettings, ReasoningLevelFromText) {
  EXPECT_EQ(json::read_text<ReasoningLevel>(R"({"ultrathink":null})"), ReasoningLevel::Ultrathink);
  // The second key has to make the whole read fail. A reader that stopped once it had `high` and
  // its null would return a level and leave `,"low":null}` unread in the text.
  EXPECT_FALSE(json::read_text<ReasoningLevel>(R"({"high":null,"low":null})"));
  // Names are case sensitive, so `Max` is not `max`. The message lists the levels in their
  // declared order, so adding or moving one changes this text and its copies in the RunRequest and
  // HarnessInfo failure tables.
  auto bad = json::read_text<ReasoningLevel>(R"("Max")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message,
      "unknown variant `Max`, expected one of `minimal`, `low`, `medium`, `high`, `xhigh`, `max`, `ultra`, "
      "`ultracode`, `ultrathink`");
}

// The wording depends on how many names there are: two are joined as "`codex` or `mock`", while
// three or more follow "one of" and are parted by commas. A third harness would therefore change
// each message here that names the two.
TEST(AgentSettings, EnumerationFailures) {
  EXPECT_EQ(read_error<HarnessId>(R"("Codex")"), "unknown variant `Codex`, expected `codex` or `mock`");
  EXPECT_EQ(read_error<HarnessId>(R"(" codex")"), "unknown variant ` codex`, expected `codex` or `mock`");
  EXPECT_EQ(
      read_error<AccessMode>(R"("Auto")"),
      "unknown variant `Auto`, expected one of `supervised`, `auto-accept-edits`, `auto`, `full-access`");
  // An object with two keys and one with none get the same message, because the rule is exactly
  // one key. Both names in the first are valid, so the failure comes from the count and not from
  // the names.
  EXPECT_EQ(read_error<ReasoningLevel>(R"({"high":null,"low":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_error<ReasoningLevel>("{}"), "invalid value: map, expected map with a single key");
  // The key `auto` is a known name, so the complaint is about its value: "unit" is what a name
  // without data carries, and from plain JSON text that has to be null.
  EXPECT_EQ(read_error<AccessMode>(R"({"auto":1})"), "invalid type: integer `1`, expected unit");
  // A number does not select an enumerator by its position; only a string or a map is considered.
  // `null` and an array fail below with the same expectation.
  EXPECT_EQ(read_error<SandboxLevel>("2"), "invalid type: integer `2`, expected string or map");
  // A prefix of a valid name is still unknown: `auto-accept` matches neither `auto` nor
  // `auto-accept-edits`. Blanks are not trimmed either, as `codex ` shows in the next check.
  EXPECT_EQ(read_error<AccessMode>(R"("auto-accept")"),
            "unknown variant `auto-accept`, expected one of `supervised`, `auto-accept-edits`, `auto`, "
            "`full-access`");
  EXPECT_EQ(read_error<HarnessId>(R"("codex ")"), "unknown variant `codex `, expected `codex` or `mock`");
  EXPECT_EQ(read_error<HarnessId>("null"), "invalid type: null, expected string or map");
  EXPECT_EQ(read_error<HarnessId>("[]"), "invalid type: sequence, expected string or map");
}

// ---------------------------------------------------------------------------
// ChatConfig
// ---------------------------------------------------------------------------

TEST(ChatConfig, Writer) {
  // `model`, `reasoning` and `modelOptions` are written even when unset, as null, null and `{}`.
  // `access` and `plan` are dropped when they hold full access and false, as in the second row,
  // which also shows that output follows declared order and not input order. The array row gives
  // the positions: harness, model, reasoning, modelOptions, sandbox. The two after them may be
  // left off, and an unknown key is skipped.
  constexpr Case kCases[] = {
      {R"({"harness":"codex","sandbox":"read-only"})",
       R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"read-only"})"},
      {R"({"sandbox":"read-only","harness":"mock","access":"full-access","plan":false,"model":"m"})",
       R"({"harness":"mock","model":"m","reasoning":null,"modelOptions":{},"sandbox":"read-only"})"},
      {R"({"harness":"codex","sandbox":"workspace-write","access":"auto","plan":true,"reasoning":"xhigh"})",
       R"({"harness":"codex","model":null,"reasoning":"xhigh","modelOptions":{},"sandbox":"workspace-write","access":"auto","plan":true})"},
      // Free-form options keep their order and values.
      {R"({"harness":"codex","sandbox":"read-only","modelOptions":{"b":1,"a":{"x":null},"c":[2.5,"t"]}})",
       R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{"b":1,"a":{"x":null},"c":[2.5,"t"]},"sandbox":"read-only"})"},
      {R"(["codex",null,null,{},"read-only"])",
       R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"read-only"})"},
      {R"({"harness":"codex","sandbox":"read-only","unknown":[1,2]})",
       R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"read-only"})"},
  };
  // The input is streamed into the assertion so that a failure names the row. EXPECT rather than
  // ASSERT lets the remaining rows run after a mismatch.
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<ChatConfig>(input), want) << input;
}

TEST(ChatConfig, ReadFailures) {
  // With several fields missing, the first in declared order is reported: `{}` lacks both required
  // fields but names `harness`. For `plan`, `modelOptions`, `sandbox` and `access`, null is a
  // wrong type and not another way of leaving the key out. An array of three stops before
  // `sandbox`, the fifth element, and the message gives the length found together with the full
  // count of seven.
  constexpr Case kCases[] = {
      {R"({"harness":"codex"})", "missing field `sandbox`"},
      {"{}", "missing field `harness`"},
      {R"({"harness":"codex","sandbox":"read-only","plan":null})", "invalid type: null, expected a boolean"},
      {R"({"harness":"codex","sandbox":"read-only","modelOptions":null})",
       "invalid type: null, expected a map"},
      {R"({"harness":"codex","sandbox":"read-only","modelOptions":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"harness":"codex","sandbox":null})", "invalid type: null, expected string or map"},
      {R"({"harness":"codex","sandbox":"read-only","access":null})",
       "invalid type: null, expected string or map"},
      {R"({"harness":"codex","harness":"mock","sandbox":"read-only"})", "duplicate field `harness`"},
      {R"(["codex",null,null])", "invalid length 3, expected struct ChatConfig with 7 elements"},
      {R"("codex")", "invalid type: string \"codex\", expected struct ChatConfig"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_error<ChatConfig>(input), want) << input;
}

// ---------------------------------------------------------------------------
// RunRequest and what it carries
// ---------------------------------------------------------------------------

TEST(RunRequest, DefaultsAndTheEightKeysWrittenForThem) {
  // These three keys are the ones a request can't do without; the checks below go through what the
  // others become when left out.
  auto r = read<RunRequest>(R"({"prompt":"p","cwd":"/w","sandbox":"read-only"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->harness);
  EXPECT_FALSE(r->model);
  EXPECT_FALSE(r->reasoning);
  // Absent model options become an empty object and not null, which is why the written text below
  // has `"modelOptions":{}`.
  EXPECT_EQ(r->model_options, empty_json_object());
  EXPECT_FALSE(r->auto_approve);
  EXPECT_FALSE(r->access);
  // `access` stays empty in the record, and the fallback to full access happens only in this
  // accessor. Code that has to know whether the sender chose a mode must look at `access` itself.
  EXPECT_EQ(r->access_or_default(), AccessMode::FullAccess);
  EXPECT_FALSE(r->plan);
  EXPECT_FALSE(r->resume);
  EXPECT_TRUE(r->attachments.empty());
  EXPECT_FALSE(r->worktree);
  EXPECT_FALSE(r->mcp);
  EXPECT_TRUE(r->extra_mcp.empty());
  EXPECT_FALSE(r->developer_instructions);
  // Of the unset optional fields, `model`, `reasoning` and `resume` are written as null, while
  // `harness`, `access`, `worktree`, `mcp` and `developerInstructions` leave no key at all. Empty
  // lists and a false `plan` leave no key either, but a false `autoApprove` is written.
  EXPECT_EQ(
      json::to_text(*r),
      R"({"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"read-only",)"
      R"("autoApprove":false,"resume":null})");
}

TEST(RunRequest, Writer) {
  // Row two gives `full-access` and `plan` false, and both vanish from the output, while the
  // positional row keeps `access` because `auto` is not the default. Servers are written with
  // `args` and `env` filled in even when the input left them out. In the last row, null for
  // `harness`, `mcp` and `worktree` counts as absent.
  constexpr Case kCases[] = {
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","access":"supervised","harness":"mock","plan":true})",
       R"({"prompt":"p","harness":"mock","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w",)"
       R"("sandbox":"read-only","autoApprove":false,"access":"supervised","plan":true,"resume":null})"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","access":"full-access","plan":false,"resume":"t1",)"
       R"("attachments":["a"],"worktree":{"repoPath":"/r","base":"main"},"mcp":{"name":"tavik","command":"e"},)"
       R"("extraMcp":[{"name":"x","command":"y","args":["1"]}],"developerInstructions":"d","autoApprove":true})",
       R"({"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"read-only",)"
       R"("autoApprove":true,"resume":"t1","attachments":["a"],"worktree":{"repoPath":"/r","base":"main"},)"
       R"("mcp":{"name":"tavik","command":"e","args":[],"env":{}},)"
       R"("extraMcp":[{"name":"x","command":"y","args":["1"],"env":{}}],"developerInstructions":"d"})"},
      // Positional: eleven elements reach `resume`; the rest take defaults.
      {R"(["p",null,null,null,{},"/w","read-only",false,"auto",false,null])",
       R"({"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"read-only",)"
       R"("autoApprove":false,"access":"auto","resume":null})"},
      // Keys are matched exactly: one that differs only in case is skipped.
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","Harness":"mock","extramcp":5,"PLAN":true})",
       R"({"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"read-only",)"
       R"("autoApprove":false,"resume":null})"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","harness":null,"mcp":null,"worktree":null})",
       R"({"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"read-only",)"
       R"("autoApprove":false,"resume":null})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<RunRequest>(input), want) << input;
}

TEST(RunRequest, ReadFailures) {
  // The first row lacks `cwd` and `sandbox` and names `cwd`, which is declared earlier. A server
  // described through `http` still needs `command`. The array of ten elements ends just before
  // `resume`, the eleventh: a missing `resume` key reads as null, but an array has to reach that
  // place. Seventeen elements are one more than the sixteen fields, and the message for surplus
  // differs from the one for too few.
  constexpr Case kCases[] = {
      {R"({"prompt":"p"})", "missing field `cwd`"},
      {R"({"cwd":"/w","sandbox":"read-only"})", "missing field `prompt`"},
      {R"({"prompt":"p","cwd":"/w"})", "missing field `sandbox`"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","harness":"Codex"})",
       "unknown variant `Codex`, expected `codex` or `mock`"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","extraMcp":null})",
       "invalid type: null, expected a sequence"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","modelOptions":null})",
       "invalid type: null, expected a map"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","mcp":{"name":"n","http":{"url":"u"}}})",
       "missing field `command`"},
      {"[]", "invalid length 0, expected struct RunRequest with 16 elements"},
      {R"(["p"])", "invalid length 1, expected struct RunRequest with 16 elements"},
      {R"(["p",null,null,null,{},"/w","read-only",false,"auto",false])",
       "invalid length 10, expected struct RunRequest with 16 elements"},
      {R"(["p",null,null,null,{},"/w","read-only",false,"auto",false,null,[],null,null,[],null,1])",
       "invalid length 17, expected fewer elements in array"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_error<RunRequest>(input), want) << input;
}

// A request that leaves `access` out is told apart from one that gives it, so
// that the engine can fill it from the chat a run is for; full access is not
// written, as before, and reads back as the default.
TEST(RunRequest, AccessIsAbsentUnlessGiven) {
  // The closing brace is left off on purpose so that each use can append its own keys; every read
  // below has to add the `}`.
  const std::string base = R"({"prompt":"p","cwd":"/w","sandbox":"read-only")";
  EXPECT_FALSE(read<RunRequest>(base + "}")->access);
  auto full = read<RunRequest>(base + R"(,"access":"full-access"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access, AccessMode::FullAccess);
  // Searching for the bare word works because none of the other keys or values in this request
  // contain `access`.
  EXPECT_EQ(json::to_text(*full).find("access"), std::string::npos);
  // Writing loses the fact that full access was given: the copy read back has no `access`. The
  // mode that takes effect stays the same, since the accessor falls back to full access.
  auto back = read<RunRequest>(json::to_text(*full));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->access);
  EXPECT_EQ(back->access_or_default(), AccessMode::FullAccess);

  // Full access is left out of this loop because it does not come back equal, as just shown. The
  // other three modes are written out, so the whole request compares equal after the trip.
  for (auto mode : {AccessMode::Supervised, AccessMode::AutoAcceptEdits, AccessMode::Auto}) {
    RunRequest given = *read<RunRequest>(base + "}");
    given.access = mode;
    auto again = read<RunRequest>(json::to_text(given));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, given) << json::to_text(given);
  }
  // `access` is the ninth element of the array form, and the object spelling of an enumeration
  // works there as well.
  EXPECT_EQ(read<RunRequest>(R"(["p",null,null,null,{},"/w","read-only",false,{"supervised":null},false,null])")
                ->access,
            AccessMode::Supervised);

  // Null does not stand for an absent `access`, neither under its key nor as the ninth element, so
  // an array that goes on to `resume` has to name a mode. A repeated key is an error even when its
  // first value was null, as the two `harness` keys show. A nested failure is passed on in its own
  // words: the `["c"]` inside `extraMcp` is reported as an McpServer of length 1.
  constexpr Case kFailures[] = {
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","access":null})",
       "invalid type: null, expected string or map"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","access":"Full-Access"})",
       "unknown variant `Full-Access`, expected one of `supervised`, `auto-accept-edits`, `auto`, `full-access`"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","access":"auto","access":"auto"})",
       "duplicate field `access`"},
      {R"(["p",null,null,null,{},"/w","read-only",false,null,false,null])",
       "invalid type: null, expected string or map"},
      {R"({"prompt":"p","cwd":"/w","sandbox":null})", "invalid type: null, expected string or map"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","reasoning":"Max"})",
       "unknown variant `Max`, expected one of `minimal`, `low`, `medium`, `high`, `xhigh`, `max`, `ultra`, "
       "`ultracode`, `ultrathink`"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","harness":null,"harness":"mock"})",
       "duplicate field `harness`"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","autoApprove":null})",
       "invalid type: null, expected a boolean"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","attachments":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","extraMcp":[{"name":"a","command":"b"},["c"]]})",
       "invalid length 1, expected struct McpServer with 5 elements"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","worktree":{"repoPath":"/r"}})",
       "missing field `base`"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","mcp":[]})",
       "invalid length 0, expected struct McpServer with 5 elements"},
      {R"({"cwd":"/w","prompt":"p"})", "missing field `sandbox`"},
      {R"({"sandbox":"read-only"})", "missing field `prompt`"},
      {"null", "invalid type: null, expected struct RunRequest"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<RunRequest>(input), want) << input;
}

// Two kinds of map behave differently here. `modelOptions` keeps the order of arrival, so `b`
// stays in front and takes its later value `x`, while `env` comes out sorted by key, with `A`
// before `Z` although `Z` was given first. The nested arrays also fix positions: `http` is the
// fifth element of a server, and `spaceId` the third of a worktree.
TEST(RunRequest, ValuesPassThroughAsGiven) {
  // Model options keep their order and values (a repeated key its first
  // place and last value); `mcp` in its array form; `extraMcp` mixing forms.
  EXPECT_EQ(rewrite<RunRequest>(
                R"({"prompt":"p","cwd":"/w","sandbox":"danger-full-access","harness":"codex","model":"m",)"
                R"("reasoning":"ultrathink","modelOptions":{"b":1.5,"a":[1,{"z":null}],"b":"x"},)"
                R"("mcp":["m","run",["--stdio"],{"Z":"1","A":"2"},["http://127.0.0.1:1/mcp"]],)"
                R"("extraMcp":[{"name":"one","command":"c1"},["two","c2"]],"worktree":["/r","main","s1"]})"),
            R"({"prompt":"p","harness":"codex","model":"m","reasoning":"ultrathink",)"
            R"("modelOptions":{"b":"x","a":[1,{"z":null}]},"cwd":"/w","sandbox":"danger-full-access",)"
            R"("autoApprove":false,"resume":null,"worktree":{"repoPath":"/r","base":"main","spaceId":"s1"},)"
            R"("mcp":{"name":"m","command":"run","args":["--stdio"],"env":{"A":"2","Z":"1"},)"
            R"("http":{"url":"http://127.0.0.1:1/mcp","headers":{}}},)"
            R"("extraMcp":[{"name":"one","command":"c1","args":[],"env":{}},)"
            R"({"name":"two","command":"c2","args":[],"env":{}}]})");
  // Empty strings satisfy the required fields: `prompt` and `cwd` are present, just empty. Null is
  // accepted for the optional fields named here and reads as absent.
  auto r = read<RunRequest>(R"({"prompt":"","cwd":"","sandbox":"read-only","reasoning":null,"resume":null,)"
                            R"("developerInstructions":null,"model":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->prompt, "");
  EXPECT_FALSE(r->reasoning);
  EXPECT_FALSE(r->developer_instructions);
  // Every key of the array form, the last five included.
  EXPECT_EQ(rewrite<RunRequest>(R"(["p","mock","m","low",{"k":true},"/w","workspace-write",true,"auto",true,"t1",)"
                                R"(["a.png"],null,null,[],"d"])"),
            R"({"prompt":"p","harness":"mock","model":"m","reasoning":"low","modelOptions":{"k":true},"cwd":"/w",)"
            R"("sandbox":"workspace-write","autoApprove":true,"access":"auto","plan":true,"resume":"t1",)"
            R"("attachments":["a.png"],"developerInstructions":"d"})");
}

// A run request inside an internally tagged command reads from the command's
// buffered copy, where enumerations may also be given by their index.
struct RunCommand {
  // The run's data sits under its own `request` key rather than being spread beside the tag, so
  // the request is read as a nested value.
  struct Run {
    RunRequest request;
    friend bool operator==(const Run&, const Run&) = default;
    static constexpr auto json = json::record<Run>("Run", json::field<&Run::request>("request"));
  };
  std::variant<Run> value;
  // The tag and the variant's members share one object, as in `{"kind":"run","request":{...}}`.
  // The tag has to be known before the members can be given their types, which is why they are
  // held in a buffered copy until then.
  static constexpr auto json = json::internally_tagged<&RunCommand::value>(
      "SessionCommandPayload", "kind", json::struct_variant<Run>("run", "Run"));
};

TEST(RunRequest, InsideATaggedCommandAUnitMayBeAnEmptyObject) {
  // The value of `auto` is `{}` rather than null. The buffered copy takes an empty object for a
  // unit, while the same request read directly refuses it two checks further on. Moving a record
  // in or out of a tagged type therefore changes what it accepts.
  auto r = read<RunCommand>(
      R"({"kind":"run","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","access":{"auto":{}}}})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(std::get<RunCommand::Run>(r->value).request.access, AccessMode::Auto);
  EXPECT_EQ(read_error<RunRequest>(R"({"prompt":"p","cwd":"/w","sandbox":"read-only","access":{"auto":{}}})"),
            "invalid type: map, expected unit");
  // The array has one element more than the sixteen fields. Read directly this gives "expected
  // fewer elements in array"; from the buffered copy the message names the exact count instead.
  EXPECT_EQ(read_error<RunCommand>(R"({"kind":"run","request":["p",null,null,null,{},"/w","read-only",false,)"
                                   R"("auto",false,null,[],null,null,[],null,1]})"),
            "invalid length 17, expected 16 elements in sequence");
}

// Option enumerations are names only, wherever they are read: an integer
// never stands for a variant, not even inside a tagged command's copy.
TEST(RunRequest, EnumerationsRefuseIntegersEvenInsideATaggedCommand) {
  // This differs from the tag of a variant, which may be an index in a buffered copy, as the
  // ToolCall and AgentEvent tests show. `sandbox` is an ordinary enumeration and gives the same
  // failure on both paths.
  EXPECT_EQ(read_error<RunCommand>(R"({"kind":"run","request":{"prompt":"p","cwd":"/w","sandbox":2}})"),
            "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(read_error<RunRequest>(R"({"prompt":"p","cwd":"/w","sandbox":2})"),
            "invalid type: integer `2`, expected string or map");
}

TEST(McpServer, DefaultsOrderAndFailures) {
  // `args` and `env` are written even when empty, but `http` leaves no key when it is absent or
  // null.
  EXPECT_EQ(rewrite<McpServer>(R"({"name":"n","command":"c"})"),
            R"({"name":"n","command":"c","args":[],"env":{}})");
  // A repeated `env` key keeps its last value and the map is written in key order: `B`=1, `A`=2,
  // `B`=3 comes out as `A`=2, `B`=3. This is unlike a repeated struct field such as `name`, which
  // fails below. The unknown `timeout` is skipped.
  EXPECT_EQ(rewrite<McpServer>(R"({"name":"n","command":"c","env":{"B":"1","A":"2","B":"3"},"timeout":5})"),
            R"({"name":"n","command":"c","args":[],"env":{"A":"2","B":"3"}})");
  EXPECT_EQ(
      rewrite<McpServer>(R"({"name":"n","command":"c","http":{"url":"u","headers":{"b":"2","a":"1"}}})"),
      R"({"name":"n","command":"c","args":[],"env":{},"http":{"url":"u","headers":{"a":"1","b":"2"}}})");
  // Only `name` and `command` have to be present in the array form; the three fields after them
  // take their defaults.
  EXPECT_EQ(rewrite<McpServer>(R"(["n","c"])"), R"({"name":"n","command":"c","args":[],"env":{}})");
  EXPECT_EQ(rewrite<McpServer>(R"({"name":"n","command":"c","http":{"url":"u"}})"),
            R"({"name":"n","command":"c","args":[],"env":{},"http":{"url":"u","headers":{}}})");
  EXPECT_EQ(rewrite<McpServer>(R"({"name":"n","command":"c","http":null})"),
            R"({"name":"n","command":"c","args":[],"env":{}})");
  EXPECT_EQ(read_error<McpHttp>("[]"), "invalid length 0, expected struct McpHttp with 2 elements");
  EXPECT_EQ(read_error<McpHttp>(R"("u")"), "invalid type: string \"u\", expected struct McpHttp");
  EXPECT_EQ(read_error<McpServer>("7"), "invalid type: integer `7`, expected struct McpServer");
  // `headers` belongs to `http`. The one beside `name` is an unknown key and is skipped, so the
  // failure comes from the nested `headers`, which is an array where a map is required.
  EXPECT_EQ(read_error<McpServer>(
                R"({"name":"n","command":"c","headers":{"a":"1"},"http":{"url":"u","headers":[]}})"),
            "invalid type: sequence, expected a map");

  // `http` may be null or absent, but once it is an object it needs its `url`. In the last row the
  // null in fifth place is fine, and only the sixth element is too many.
  constexpr Case kFailures[] = {
      {"{}", "missing field `name`"},
      {R"({"name":"n"})", "missing field `command`"},
      {R"({"name":"n","name":"m","command":"c"})", "duplicate field `name`"},
      {R"({"name":"n","command":"c","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","command":"c","env":null})", "invalid type: null, expected a map"},
      {R"({"name":"n","command":"c","args":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"n","command":"c","http":{}})", "missing field `url`"},
      {R"(["n"])", "invalid length 1, expected struct McpServer with 5 elements"},
      {R"(["n","c",[],{},null,1])", "invalid length 6, expected fewer elements in array"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<McpServer>(input), want) << input;

  // `base` is required and must be a string, whereas a null `spaceId` reads as absent and is then
  // not written, as the rewrite below shows. A one-element array fails for lack of `base`.
  EXPECT_EQ(read_error<WorktreeSpec>(R"({"repoPath":"/r","base":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_error<WorktreeSpec>(R"(["/r"])"),
            "invalid length 1, expected struct WorktreeSpec with 3 elements");
  EXPECT_EQ(rewrite<WorktreeSpec>(R"({"base":"b","repoPath":"/r","spaceId":null})"),
            R"({"repoPath":"/r","base":"b"})");
}

// The check is on the exact text of one environment variable: only `1` turns it on. Spellings that
// often mean yes, such as `true`, `01` or a `1` followed by a blank, leave it off.
TEST(McpServer, SideChatsOnlyOnlyForExactlyOne) {
  struct EnvCase {
    std::optional<std::string> value;
    bool want;
  };
  const EnvCase kCases[] = {{"1", true},   {"true", false}, {"0", false},         {"01", false},
                            {"1 ", false}, {"", false},     {std::nullopt, false}};
  for (const auto& c : kCases) {
    McpServer s;
    s.name = "tavik";
    s.command = "e";
    // An empty optional leaves the variable out altogether, while `""` sets it to an empty string.
    // The table has both because they are different states of the map, even though both give
    // false.
    if (c.value) s.env["TAVIK_SIDE_CHATS_ONLY"] = *c.value;
    // A second variable is present in each case, so a false result doesn't merely come from an
    // empty environment.
    s.env["TAVIK_CHAT_ID"] = "c1";
    EXPECT_EQ(s.side_chats_only(), c.want) << c.value.value_or("<absent>");
  }
  // Variable names are matched with their case, so the lower-case key with the value `1` has no
  // effect.
  McpServer lower;
  lower.env["tavik_side_chats_only"] = "1";
  EXPECT_FALSE(lower.side_chats_only());
}

TEST(CommandOutputCap, KeepsTheEndOnACharacterBoundary) {
  // Empty output gives no value at all rather than an empty string, so callers have to test the
  // result before using it.
  EXPECT_EQ(command_output_cap(""), std::nullopt);
  EXPECT_EQ(command_output_cap("ok\n"), "ok\n");

  const std::string exact(kCommandOutputCap, 'a');
  // The cap is inclusive: text of exactly `kCommandOutputCap` bytes comes back whole. One byte
  // more, as in the next check, loses its first byte, because the end of the output is what is
  // kept.
  EXPECT_EQ(command_output_cap(exact), exact);

  const std::string one_over = "b" + exact;
  EXPECT_EQ(command_output_cap(one_over), exact);

  // A two-byte character just before the kept part is dropped whole.
  EXPECT_EQ(command_output_cap("\u00e9" + exact), exact);

  // The cut falls on the second byte of a three-byte character (U+20AC):
  // the kept text starts at the next character.
  const std::string tail(kCommandOutputCap - 2, 'c');
  // The text has 2 + 3 + (cap - 2) = cap + 3 bytes, so three go: both `x` and the first byte of
  // the euro sign. Two continuation bytes would then open the kept part and are dropped as well,
  // leaving just the cap - 2 bytes of `tail`.
  const auto kept = command_output_cap("xx\u20ac" + tail);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, tail);

  // A four-byte character cut after its first byte.
  const std::string tail3(kCommandOutputCap - 3, 'd');
  // Here 4 + (cap - 3) = cap + 1 bytes, so the cut removes one byte and leaves three continuation
  // bytes. Skipping all three gives `tail3`; stopping after two would leave a broken character at
  // the front.
  EXPECT_EQ(command_output_cap("\U0001F600" + tail3), tail3);

  // Damaged text: a run of stray continuation bytes costs at most three.
  const std::string stray(kCommandOutputCap + 10, '\x80');
  // The cut brings cap + 10 bytes down to cap, and then at most three more are skipped, because a
  // UTF-8 character has no more than three continuation bytes. Without that bound, output made of
  // such bytes would be skipped to its end and vanish.
  const auto cut = command_output_cap(stray);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), kCommandOutputCap - 3);
}

// ---------------------------------------------------------------------------
// Model catalogue
// ---------------------------------------------------------------------------

TEST(Model, WriterAndDefaults) {
  // `reasoningLevels` and `options` are written even when empty, while a false `default` and a
  // null `description` leave no key. 4294967295 is the largest value `estimatedTokensPerSec` can
  // hold. The level given as `{"high":null}` comes back as plain `"high"`, and the provider's
  // unknown key `x` is dropped.
  constexpr Case kCases[] = {
      {R"({"id":"m","label":"M"})", R"({"id":"m","label":"M","reasoningLevels":[],"options":[]})"},
      {R"({"id":"m","label":"M","default":true,"estimatedTokensPerSec":4294967295,"description":null,)"
       R"("provider":{"id":"p","name":"P","x":1},"reasoningLevels":["low",{"high":null}],)"
       R"("options":[{"id":"speed","label":"Speed","choices":[{"id":"f","label":"Fast"}],"defaultChoice":"f"}]})",
       R"({"id":"m","label":"M","provider":{"id":"p","name":"P"},"reasoningLevels":["low","high"],)"
       R"("options":[{"id":"speed","label":"Speed","choices":[{"id":"f","label":"Fast"}],"defaultChoice":"f"}],)"
       R"("default":true,"estimatedTokensPerSec":4294967295})"},
      {R"({"id":"m","label":"M","default":false})",
       R"({"id":"m","label":"M","reasoningLevels":[],"options":[]})"},
      {R"(["m","M"])", R"({"id":"m","label":"M","reasoningLevels":[],"options":[]})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<Model>(input), want) << input;
}

TEST(Model, ReadFailures) {
  // 4294967296 is one past the 32-bit range. It and -1 are reported as an invalid value and not an
  // invalid type, because an integer is the right kind of input and only its size is wrong. An
  // option needs both `choices` and `defaultChoice`; neither has a fallback.
  constexpr Case kCases[] = {
      {R"({"id":"m"})", "missing field `label`"},
      {R"({"id":"m","label":"M","estimatedTokensPerSec":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"m","label":"M","estimatedTokensPerSec":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"m","label":"M","default":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"m","label":"M","reasoningLevels":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"m","label":"M","options":[{"id":"o","label":"O","choices":[]}]})",
       "missing field `defaultChoice`"},
      {R"({"id":"m","label":"M","options":[{"id":"o","label":"O","defaultChoice":"x"}]})",
       "missing field `choices`"},
      {R"(["m"])", "invalid length 1, expected struct Model with 8 elements"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_error<Model>(input), want) << input;
  // `read_error` gives `ok` when reading succeeds. The reader does not compare `defaultChoice`
  // with `choices`: here the default is `x` although the list is empty, so code that looks the
  // default up must cope with not finding it.
  EXPECT_EQ(read_error<ModelOption>(R"({"id":"o","label":"O","choices":[],"defaultChoice":"x"})"), "ok");
}

TEST(HarnessInfo, DefaultsAndWriter) {
  // This is the full text for a harness given only its id and name, shared by several rows.
  // `installed` defaults to true, unlike the other flag written here, `supportsSteering`, which
  // defaults to false.
  constexpr std::string_view kBare =
      R"({"id":"codex","name":"Codex","supportsSteering":false,"steeringMode":"turn-boundary","reasoningLevels":[],"installed":true})";
  // `enabled` has three states: absent or null writes no key, while true and false are both
  // written. An empty `accessModes` and a false `supportsPlan` are dropped, so they can't be told
  // from keys that were never sent.
  constexpr Case kCases[] = {
      {R"({"id":"codex","name":"Codex"})", kBare},
      {R"(["codex","Codex"])", kBare},
      // The keys only the desktop application reads are skipped.
      {R"({"icon":"i","name":"Codex","canInstall":true,"id":"codex","enabled":null})", kBare},
      {R"({"id":"mock","name":"Mock","supportsSteering":true,"steeringMode":{"step-boundary":null},)"
       R"("reasoningLevels":["low","high"],"installed":false,"enabled":false,"accessModes":["auto","full-access"],)"
       R"("supportsPlan":true})",
       R"({"id":"mock","name":"Mock","supportsSteering":true,"steeringMode":"step-boundary",)"
       R"("reasoningLevels":["low","high"],"installed":false,"enabled":false,"accessModes":["auto","full-access"],)"
       R"("supportsPlan":true})"},
      {R"({"id":"codex","name":"Codex","accessModes":[],"supportsPlan":false,"enabled":true})",
       R"({"id":"codex","name":"Codex","supportsSteering":false,"steeringMode":"turn-boundary","reasoningLevels":[],)"
       R"("installed":true,"enabled":true})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<HarnessInfo>(input), want) << input;
  // The account mark is not one of the nine JSON fields, so a harness just read does not have it
  // set. `set_active_accounts` fills it in afterwards.
  EXPECT_FALSE(read<HarnessInfo>(kBare)->has_active_account);
}

TEST(HarnessInfo, ReadFailures) {
  // Only `id` and `name` have no default, so an array of one is too short. The row with ten
  // elements has valid values in all nine places, null for `enabled` included, and fails on its
  // tenth. A repeated `enabled` is refused even though its first value was null.
  constexpr Case kCases[] = {
      {R"({"id":"claude","name":"C"})", "unknown variant `claude`, expected `codex` or `mock`"},
      {R"({"name":"C"})", "missing field `id`"},
      {R"({"id":"codex"})", "missing field `name`"},
      {R"(["codex"])", "invalid length 1, expected struct HarnessInfo with 9 elements"},
      {R"(["codex","C",false,"turn-boundary",[],true,null,[],false,null])",
       "invalid length 10, expected fewer elements in array"},
      {R"({"id":"codex","name":"C","reasoningLevels":["HIGH"]})",
       "unknown variant `HIGH`, expected one of `minimal`, `low`, `medium`, `high`, `xhigh`, `max`, `ultra`, "
       "`ultracode`, `ultrathink`"},
      {R"({"id":"codex","name":"C","steeringMode":{"step-boundary":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"id":"codex","name":"C","installed":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"codex","name":"C","accessModes":"auto"})", "invalid type: string \"auto\", expected a sequence"},
      {R"({"id":"codex","name":"C","enabled":null,"enabled":true})", "duplicate field `enabled`"},
      {R"("codex")", "invalid type: string \"codex\", expected struct HarnessInfo"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_error<HarnessInfo>(input), want) << input;
}

TEST(HarnessDescription, EngineKeysSitAmongTheClientsKeys) {
  // The id is never set, so the `codex` in the text below is the default. The members of `harness`
  // are written at the same level as the engine's own keys, not under a nested object.
  HarnessDescription d;
  d.harness.name = "Codex";
  d.harness.reasoning_levels = {ReasoningLevel::Medium};
  EXPECT_EQ(json::to_text(d),
            R"({"id":"codex","name":"Codex","supportsSteering":false,"steeringMode":"turn-boundary",)"
            R"("reasoningLevels":["medium"],"installed":true,"canInstall":false})");

  // With everything set, the order shows where the engine's keys go: `canInstall` straight after
  // `installed`, and `icon` at the very end. A false `canInstall` is still written, as above,
  // whereas an unset `icon` is not.
  d.can_install = true;
  d.icon = "codex.svg";
  d.harness.enabled = true;
  d.harness.access_modes = {AccessMode::Supervised};
  d.harness.supports_plan = true;
  const std::string text = json::to_text(std::vector<HarnessDescription>{d});
  EXPECT_EQ(text, R"([{"id":"codex","name":"Codex","supportsSteering":false,"steeringMode":"turn-boundary",)"
                  R"("reasoningLevels":["medium"],"installed":true,"canInstall":true,"enabled":true,)"
                  R"("accessModes":["supervised"],"supportsPlan":true,"icon":"codex.svg"}])");
  // The text written from the engine's type reads as the client's type. `canInstall` and `icon`
  // are unknown keys there and are skipped, so what comes back equals the embedded `harness`.
  EXPECT_EQ(read<std::vector<HarnessInfo>>(text), std::vector<HarnessInfo>{d.harness});
}

TEST(HarnessInfo, ActiveAccountsMarkTheirHarness) {
  // Both harnesses start out as the default, Codex, and the second is turned into Mock. The
  // accounts are set up alike: the first is left at its defaults and only the Mock one is active,
  // so the mark has to follow the harness id and not merely the presence of an account.
  std::vector<HarnessInfo> harnesses(2);
  harnesses[1].id = HarnessId::Mock;
  AgentAccountsSnapshot snapshot;
  snapshot.accounts.resize(2);
  snapshot.accounts[1].harness = HarnessId::Mock;
  snapshot.accounts[1].active = true;
  set_active_accounts(harnesses, snapshot);
  EXPECT_EQ(harnesses[0].has_active_account, false);
  EXPECT_EQ(harnesses[1].has_active_account, true);
}

TEST(SlashCommand, DefaultsAndSurplusFromABufferedCopy) {
  // A missing `description` becomes an empty string and is written, while a missing `inputHint`
  // leaves no key. Null is not taken for `description`.
  EXPECT_EQ(rewrite<SlashCommand>(R"({"name":"review"})"), R"({"name":"review","description":""})");
  EXPECT_EQ(read_error<SlashCommand>(R"({"name":"review","description":null})"),
            "invalid type: null, expected a string");
  // The template argument picks the buffered reader, whose message for surplus names the exact
  // count of three. The extra parentheses are needed because the comma between the template
  // arguments would otherwise split the macro's arguments.
  EXPECT_EQ((read_error<SlashCommand, testing::Reader::Buffered>(R"(["review","d",null,null])")),
            "invalid length 4, expected 3 elements in sequence");
}

// ---------------------------------------------------------------------------
// Agent accounts
// ---------------------------------------------------------------------------

TEST(AgentAccount, DefaultsAndWriter) {
  // An account written with nothing but its required fields set. `email` and `planLabel` are
  // written as null when unset, whereas the later optional fields leave no key.
  constexpr std::string_view kBare =
      R"({"id":"a","harness":"codex","email":null,"planLabel":null,"active":true,"usageWindows":[],"switchable":false})";
  // The long row gives its keys in a shuffled order to show that output follows declared order. It
  // also holds limits: 18446744073709551615 is the largest unsigned 64-bit value,
  // 9223372036854775807 the largest signed one, and `savedAt` may be negative. 10:30 at +02:00 is
  // written as 08:30Z, and a fraction of 1 as 1.0. A credit's null `description` and `expiresAt`
  // are written out.
  constexpr Case kCases[] = {
      {R"({"id":"a","harness":"codex","active":true})", kBare},
      {R"(["a","codex",null,null,true])", kBare},
      {R"({"id":"a","harness":"codex","active":true,"usageError":null,"authKind":null,"savedAt":null})", kBare},
      // Every key set; a time read with a blank and an offset is written in UTC.
      {R"({"provider":"openai","savedAt":-5,"switchable":true,"authKind":"api-key","organization":"o",)"
       R"("displayName":"Me","codexResetCredits":{"availableCount":18446744073709551615,"credits":[)"
       R"({"id":"c","title":"T"},{"id":"d","title":"U","description":"x","expiresAt":"2025-03-01 10:30:00+02:00"}]},)"
       R"("usageError":"e","usageFetchedAt":9223372036854775807,)"
       R"("usageWindows":[{"label":"5h","usedFraction":1,"resetsAt":"2025-03-01 10:30:00+02:00"}],)"
       R"("active":false,"planLabel":"Pro","email":"me@x","harness":"mock","id":"a"})",
       R"({"id":"a","harness":"mock","email":"me@x","planLabel":"Pro","active":false,)"
       R"("usageWindows":[{"label":"5h","usedFraction":1.0,"resetsAt":"2025-03-01T08:30:00Z"}],)"
       R"("usageFetchedAt":9223372036854775807,"usageError":"e","codexResetCredits":{"availableCount":18446744073709551615,)"
       R"("credits":[{"id":"c","title":"T","description":null,"expiresAt":null},)"
       R"({"id":"d","title":"U","description":"x","expiresAt":"2025-03-01T08:30:00Z"}]},)"
       R"("displayName":"Me","organization":"o","authKind":"api-key","switchable":true,"savedAt":-5,"provider":"openai"})"},
  };
  for (auto [input, want] : kCases) {
    EXPECT_EQ(rewrite<AgentAccount>(input), want) << input;
    auto once = read<AgentAccount>(input);
    ASSERT_TRUE(once) << input;
    // Writing may change the form, such as the offset of a time, but not the value: reading the
    // written text again must give an equal account.
    EXPECT_EQ(read<AgentAccount>(json::to_text(*once)), *once) << input;
  }
}

TEST(AgentAccount, ReadFailures) {
  // An array of four ends just before `active`, the fifth field and the last one required; sixteen
  // elements are one beyond the fifteen fields. For numbers, 1.5 is a wrong type for
  // `usageFetchedAt`, while 9223372036854775808 is the right type but one past the signed 64-bit
  // limit. Null suits `email` but not the flags or `usageWindows`.
  constexpr Case kCases[] = {
      {R"({"id":"a","harness":"codex","email":"e","planLabel":"p","usageWindows":[],"switchable":true})",
       "missing field `active`"},
      {R"(["a","codex",null,null])", "invalid length 4, expected struct AgentAccount with 15 elements"},
      {R"(["a","codex",null,null,true,[],null,null,null,null,null,null,false,null,null,null])",
       "invalid length 16, expected fewer elements in array"},
      {R"({"id":"a","harness":"codex","active":true,"authKind":"OAuth"})",
       "unknown variant `OAuth`, expected `oauth` or `api-key`"},
      {R"({"id":"a","harness":5,"active":true})", "invalid type: integer `5`, expected string or map"},
      {R"({"id":"a","harness":"codex","active":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","harness":"codex","active":true,"switchable":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","harness":"codex","active":true,"usageWindows":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"a","harness":"codex","active":true,"usageFetchedAt":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"a","harness":"codex","active":true,"savedAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"a","harness":"codex","active":true,"codexResetCredits":{"availableCount":-1,"credits":[]}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","harness":"codex","active":true,"codexResetCredits":{"availableCount":1}})",
       "missing field `credits`"},
      {R"({"id":"a","harness":"codex","active":true,"usageWindows":[{"label":"5h","usedFraction":0.5,"resetsAt":5}]})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"id":"a","harness":"codex","active":true,"email":null,"email":"e"})", "duplicate field `email`"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_error<AgentAccount>(input), want) << input;

  // As an object, a credit may leave out `description` and `expiresAt`, but the array form has to
  // reach the fourth place. An optional field without a default may be missing as a key and not as
  // an element.
  EXPECT_EQ(read_error<CodexResetCredit>(R"(["c","T",null])"),
            "invalid length 3, expected struct CodexResetCredit with 4 elements");
  EXPECT_EQ(read_error<CodexResetCredit>(R"({"id":"c","description":"x"})"), "missing field `title`");
  EXPECT_EQ(read_error<CodexResetCredits>(R"([1])"),
            "invalid length 1, expected struct CodexResetCredits with 2 elements");
  EXPECT_EQ(read_error<AgentAccountWarning>(R"({"harness":"codex"})"), "missing field `message`");

  // Surplus elements of a usage window: an account read from a reply, and a
  // plan usage event read from its buffered copy.
  EXPECT_EQ(read_error<AgentAccount>(R"({"id":"a","harness":"codex","active":true,"usageWindows":[["5h",0.5,null,1]]})"),
            "invalid length 4, expected fewer elements in array");
  // The window has the same surplus element as in the account above, but an event's members come
  // from a buffered copy, so the message gives the exact count of three.
  EXPECT_EQ(read_error<AgentEvent>(R"({"type":"planUsage","windows":[["5h",0.5,null,1]]})"),
            "invalid length 4, expected 3 elements in sequence");
}

TEST(AgentAccountsSnapshot, BothListsRequired) {
  // Both lists are written when empty and required when read, so the text of a default snapshot is
  // itself valid input. Sending only `accounts` is refused even when there are no warnings to
  // send.
  EXPECT_EQ(json::to_text(AgentAccountsSnapshot{}), R"({"accounts":[],"warnings":[]})");
  EXPECT_EQ(read_error<AgentAccountsSnapshot>(R"({"accounts":[]})"), "missing field `warnings`");
  EXPECT_EQ(read_error<AgentAccountsSnapshot>(R"({"accounts":null,"warnings":[]})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(read_error<AgentAccountsSnapshot>(R"([[]])"),
            "invalid length 1, expected struct AgentAccountsSnapshot with 2 elements");
  // Arrays may be nested all the way down: the snapshot, its lists, the account and the warning
  // are all positional here, and each is written back as an object with its keys.
  EXPECT_EQ(rewrite<AgentAccountsSnapshot>(
                R"([[["a","codex",null,null,true]],[{"harness":"mock","message":"signed out"}]])"),
            R"({"accounts":[{"id":"a","harness":"codex","email":null,"planLabel":null,"active":true,)"
            R"("usageWindows":[],"switchable":false}],"warnings":[{"harness":"mock","message":"signed out"}]})");
  // The first bad account fails the whole snapshot.
  EXPECT_EQ(read_error<AgentAccountsSnapshot>(
                R"({"accounts":[{"id":"a","harness":"codex","active":true},{"id":"b","harness":"x","active":true}],)"
                R"("warnings":[]})"),
            "unknown variant `x`, expected `codex` or `mock`");
}

// ---------------------------------------------------------------------------
// Tool calls
// ---------------------------------------------------------------------------

TEST(ToolCall, Writer) {
  constexpr Case kCases[] = {
      {R"({"kind":"exec","command":"ls -la"})", R"({"kind":"exec","command":"ls -la"})"},
      {R"({"command":"ls","cwd":"/tmp","kind":"exec"})", R"({"kind":"exec","command":"ls"})"},
      {R"({"kind":"readFile","path":"a.png"})", R"({"kind":"readFile","path":"a.png"})"},
      {R"({"kind":"writeFile","path":"a"})", R"({"kind":"writeFile","path":"a"})"},
      {R"({"kind":"writeFile","path":"a","content":null})", R"({"kind":"writeFile","path":"a"})"},
      {R"({"kind":"writeFile","path":"a","content":""})", R"({"kind":"writeFile","path":"a","content":""})"},
      {R"({"kind":"editFile","path":"a","old_string":"x","new_string":""})",
       R"({"kind":"editFile","path":"a","old_string":"x","new_string":""})"},
      {R"({"kind":"editFile","path":"a","oldText":"x","newText":"y"})", R"({"kind":"editFile","path":"a"})"},
      {R"({"kind":"applyPatch"})", R"({"kind":"applyPatch"})"},
      {R"({"kind":"search","pattern":"p"})", R"({"kind":"search","pattern":"p"})"},
      {R"({"kind":"search","pattern":"p","path":"src"})", R"({"kind":"search","pattern":"p","path":"src"})"},
      {R"({"kind":"glob","pattern":"*.cpp"})", R"({"kind":"glob","pattern":"*.cpp"})"},
      {R"({"kind":"webFetch","url":"https://x","prompt":"sum"})",
       R"({"kind":"webFetch","url":"https://x","prompt":"sum"})"},
      {R"({"kind":"webSearch","query":"q"})", R"({"kind":"webSearch","query":"q"})"},
      {R"({"kind":"todo"})", R"({"kind":"todo","items":[]})"},
      {R"({"kind":"todo","items":[{"text":"a","done":true},{"text":"b","done":false,"status":"inProgress"}]})",
       R"({"kind":"todo","items":[{"text":"a","done":true},{"text":"b","done":false,"status":"inProgress"}]})"},
      {R"({"kind":"mcp","server":"s","tool":"t","input":null})", R"({"kind":"mcp","server":"s","tool":"t"})"},
      {R"({"kind":"mcp","server":"s","tool":"t","input":{"z":1,"a":[true,null]}})",
       R"({"kind":"mcp","server":"s","tool":"t","input":{"z":1,"a":[true,null]}})"},
      // Any JSON is kept as it came, an integer wider than 64 bits included.
      {R"({"kind":"mcp","server":"s","tool":"t","input":{"id":18446744073709551616123,"n":-99999999999999999999}})",
       R"({"kind":"mcp","server":"s","tool":"t","input":{"id":18446744073709551616123,"n":-99999999999999999999}})"},
      {R"({"kind":"unknown","name":"n","input":{"zeta":1,"mid":2,"alpha":3}})",
       R"({"kind":"unknown","name":"n","input":{"zeta":1,"mid":2,"alpha":3}})"},
      {R"({"kind":"unknown","name":"n","input":"text"})", R"({"kind":"unknown","name":"n","input":"text"})"},
      // Positional forms: the tag first, then the members.
      {R"(["exec","ls"])", R"({"kind":"exec","command":"ls"})"},
      {R"(["todo"])", R"({"kind":"todo","items":[]})"},
      {R"(["editFile","a",null,"n"])", R"({"kind":"editFile","path":"a","new_string":"n"})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<ToolCall>(input), want) << input;
}

TEST(ToolCall, ReadFailures) {
  // Lengths in the messages for arrays leave out the tag: `["writeFile","a"]` has length 1 of 2.
  // `["applyPatch"]` fails for want of its one element although the same key may be absent in an
  // object. An extra element gets the buffered wording even here, because the members are read
  // from a copy once the tag is known. A wrong tag is reported before the members are looked at.
  constexpr Case kCases[] = {
      {R"({"command":"ls"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"exec","kind":"exec","command":"ls"})", "duplicate field `kind`"},
      {R"({"kind":"exec"})", "missing field `command`"},
      {R"({"kind":"editFile","old_string":"a","new_string":"b"})", "missing field `path`"},
      {R"({"kind":"mcp"})", "missing field `server`"},
      {R"({"kind":"readFile","path":"a","path":"b"})", "duplicate field `path`"},
      {R"({"kind":"writeFile","path":"a","content":null,"content":"x"})", "duplicate field `content`"},
      {R"({"kind":"Exec","command":"ls"})",
       "unknown variant `Exec`, expected one of `exec`, `readFile`, `writeFile`, `editFile`, `applyPatch`, "
       "`search`, "
       "`glob`, `webFetch`, `webSearch`, `todo`, `mcp`, `unknown`"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":"exec","command":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"exec","command":null})", "invalid type: null, expected a string"},
      {R"({"kind":"todo","items":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"todo","items":[{"text":"a"}]})", "missing field `done`"},
      {R"({"kind":"todo","items":[{"text":"a","done":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"("exec")", "invalid type: string \"exec\", expected internally tagged enum ToolCall"},
      {R"(["writeFile","a"])",
       "invalid length 1, expected struct variant ToolCall::WriteFile with 2 elements"},
      {R"(["mcp","s","t"])", "invalid length 2, expected struct variant ToolCall::Mcp with 3 elements"},
      {R"(["applyPatch"])", "invalid length 0, expected struct variant ToolCall::ApplyPatch with 1 element"},
      {R"(["exec","ls","extra"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_error<ToolCall>(input), want) << input;
}

// Inside an agent event (a buffered copy), a tool call's tag may be an index.
TEST(ToolCall, IndexTagsInsideAnEvent) {
  // The event's own tag is a name, but the call nested in it may use an index: 0 is `exec`, the
  // first in the list of kinds. These indices follow the order of the variants, so inserting one
  // anywhere but at the end changes what an index means.
  auto e = read<AgentEvent>(R"({"type":"toolCall","id":"c","call":{"kind":0,"command":"ls"}})");
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(std::get<AgentEvent::ToolCall>(e->value).call, ToolCall{ToolCall::Exec{"ls"}});
  // There are twelve kinds, numbered 0 to 11, so 12 is the first index out of range. The message
  // states the bound, so adding a kind changes this text.
  EXPECT_EQ(read_error<AgentEvent>(R"({"type":"toolCall","id":"c","call":{"kind":12,"command":"ls"}})"),
            "invalid value: integer `12`, expected variant index 0 <= i < 12");
}

TEST(TodoItem, StatusIsReadLeniently) {
  struct StatusCase {
    std::string_view input;
    std::optional<TodoStatus> want;
  };
  // A status that can't be read becomes no status and does not fail the item, so one odd entry
  // doesn't cost the whole list. That covers a name in another style, a number, null, and an
  // object with a wrong value or two keys. The object spelling with null still counts as a proper
  // status.
  const StatusCase kCases[] = {
      {R"({"text":"a","done":false,"status":"inProgress"})", TodoStatus::InProgress},
      {R"({"text":"a","done":false,"status":{"completed":null}})", TodoStatus::Completed},
      {R"({"text":"a","done":false,"status":"in_progress"})", std::nullopt},
      {R"({"text":"a","done":false,"status":2})", std::nullopt},
      {R"({"text":"a","done":false,"status":null})", std::nullopt},
      {R"({"text":"a","done":false,"status":{"completed":1}})", std::nullopt},
      {R"({"text":"a","done":false,"status":{"completed":{}}})", std::nullopt},
      {R"({"text":"a","done":false,"status":{"completed":null,"pending":null}})", std::nullopt},
      {R"({"text":"a","done":false})", std::nullopt},
      {R"(["a",true])", std::nullopt},
      {R"(["a",true,"pending"])", TodoStatus::Pending},
  };
  for (auto [input, want] : kCases) {
    auto item = read<TodoItem>(input);
    ASSERT_TRUE(item) << input << ": " << item.error().display();
    EXPECT_EQ(item->status, want) << input;
  }
  // Inside a tool call (an internally tagged copy) an empty object still is
  // no status, and an index is not one either.
  auto call = read<ToolCall>(R"({"kind":"todo","items":[{"text":"a","done":true,"status":{"pending":{}}},)"
                             R"({"text":"b","done":false,"status":1}]})");
  ASSERT_TRUE(call) << call.error().display();
  for (const TodoItem& item : std::get<ToolCall::Todo>(call->value).items)
    EXPECT_FALSE(item.status) << item.text;

  EXPECT_EQ(json::to_text(TodoItem{"a", true, std::nullopt}), R"({"text":"a","done":true})");
  EXPECT_EQ(read_error<TodoItem>(R"({"text":"a"})"), "missing field `done`");
  EXPECT_EQ(read_error<TodoItem>(R"({"done":true})"), "missing field `text`");
  // `done` is required, so one element is too few, while the status may be left off the end of the
  // array, as the `["a",true]` row above shows.
  EXPECT_EQ(read_error<TodoItem>(R"(["a"])"), "invalid length 1, expected struct TodoItem with 3 elements");
  EXPECT_EQ(read_error<TodoItem>(R"(["a",true,null,1])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read_error<TodoItem>("true"), "invalid type: boolean `true`, expected struct TodoItem");
  // The leniency covers the status's value and not its key: giving `status` twice is still an
  // error, even though the first was null.
  EXPECT_EQ(read_error<TodoItem>(R"({"text":"a","done":true,"status":null,"status":"pending"})"),
            "duplicate field `status`");
}

// A todo status by itself is a plain name: no leniency outside a todo item.
TEST(TodoItem, StatusNames) {
  EXPECT_EQ(json::to_text(TodoStatus::Pending), R"("pending")");
  EXPECT_EQ(json::to_text(TodoStatus::InProgress), R"("inProgress")");
  EXPECT_EQ(json::to_text(TodoStatus::Completed), R"("completed")");
  EXPECT_EQ(read<TodoStatus>(R"({"inProgress":null})"), TodoStatus::InProgress);
  constexpr Case kFailures[] = {
      {R"("in_progress")",
       "unknown variant `in_progress`, expected one of `pending`, `inProgress`, `completed`"},
      {R"("Pending")", "unknown variant `Pending`, expected one of `pending`, `inProgress`, `completed`"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"pending":null,"completed":null})", "invalid value: map, expected map with a single key"},
      {R"({"pending":0})", "invalid type: integer `0`, expected unit"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<TodoStatus>(input), want) << input;
}

// ---------------------------------------------------------------------------
// Reviews, diffs, questions and answers
// ---------------------------------------------------------------------------

TEST(ToolReviewAndDiff, WriterAndFailures) {
  // `risk` and `reason` are optional and leave no key when null, and they may also be missing from
  // the end of an array, so `["reviewing"]` is complete. The verdict `timed-out` is written with a
  // hyphen, and the spelling with an underscore is refused below.
  constexpr Case kWrites[] = {
      {R"({"status":"timed-out"})", R"({"status":"timed-out"})"},
      {R"({"status":{"approved":null},"risk":null})", R"({"status":"approved"})"},
      {R"({"status":"denied","reason":"r"})", R"({"status":"denied","reason":"r"})"},
      {R"(["reviewing"])", R"({"status":"reviewing"})"},
  };
  for (auto [input, want] : kWrites) EXPECT_EQ(rewrite<ToolReview>(input), want) << input;
  EXPECT_EQ(read_error<ToolReview>(R"({"status":"timed_out"})"),
            "unknown variant `timed_out`, expected one of `reviewing`, `approved`, `denied`, `timed-out`");
  EXPECT_EQ(read_error<ToolReview>(R"({"status":"Approved"})"),
            "unknown variant `Approved`, expected one of `reviewing`, `approved`, `denied`, `timed-out`");
  // The repeated `risk` is the failure reported although a valid `status` follows, because a
  // duplicate key ends the reading where it is met.
  EXPECT_EQ(read_error<ToolReview>(R"({"risk":"low","risk":"high","status":"approved"})"),
            "duplicate field `risk`");
  EXPECT_EQ(read_error<ToolReview>("{}"), "missing field `status`");

  EXPECT_EQ(rewrite<ToolDiff>(R"({"path":"a","newText":"n"})"), R"({"path":"a","newText":"n"})");
  EXPECT_EQ(rewrite<ToolDiff>(R"({"path":"a","oldText":null,"newText":"n"})"),
            R"({"path":"a","newText":"n"})");
  // An empty old text is not an absent one.
  EXPECT_EQ(rewrite<ToolDiff>(R"({"path":"a","oldText":"","newText":"n"})"),
            R"({"path":"a","oldText":"","newText":"n"})");
  EXPECT_EQ(read_error<ToolDiff>(R"({"path":"a","oldText":"o"})"), "missing field `newText`");
  // Only `oldText` is optional in a diff, but it stands between the two required fields, so an
  // array has to fill all three places, with null for an absent old text.
  EXPECT_EQ(read_error<ToolDiff>(R"(["a"])"), "invalid length 1, expected struct ToolDiff with 3 elements");
  EXPECT_EQ(read_error<ToolDiff>("[]"), "invalid length 0, expected struct ToolDiff with 3 elements");
}

// Inside an event (an internally tagged copy) a verdict's unit value may also
// be an empty object; read on its own it must be null.
TEST(ToolReviewAndDiff, VerdictInsideAnEvent) {
  // The verdict's value is `{}`, which the event's buffered copy takes for a unit. The next check
  // reads the same review directly and gets a failure.
  auto e = read<AgentEvent>(R"({"type":"toolReviewed","id":"c","review":{"status":{"approved":{}}}})");
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(std::get<AgentEvent::ToolReviewed>(e->value).review.status, ToolReviewStatus::Approved);
  EXPECT_EQ(read_error<ToolReview>(R"({"status":{"approved":{}}})"), "invalid type: map, expected unit");
  EXPECT_EQ(read_error<AgentEvent>(R"({"type":"toolReviewed","id":"c","review":{"status":{"approved":1}}})"),
            "invalid type: integer `1`, expected unit");
  // An index is accepted for a tag but not for a verdict, since the status is a plain enumeration
  // even inside an event.
  EXPECT_EQ(read_error<AgentEvent>(R"({"type":"toolReviewed","id":"c","review":{"status":3}})"),
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(read_error<AgentEvent>(R"({"type":"toolReviewed","id":"c"})"), "missing field `review`");
  // The length in the message counts only what follows the tag: `c` is one of the two members, and
  // the review is missing.
  EXPECT_EQ(read_error<AgentEvent>(R"(["toolReviewed","c"])"),
            "invalid length 1, expected struct variant AgentEvent::ToolReviewed with 2 elements");
}

TEST(UserInput, QuestionsAndAnswers) {
  // `multiSelect` and `multiline` are written even when false, while `prefill` appears only when
  // there is one. `MultiSelect` with a capital is an unknown key, so the flag stays false in the
  // second row. Four elements are enough in an array, since the fields after `options` have
  // defaults.
  constexpr Case kWrites[] = {
      {R"({"id":"q","header":"H","question":"Q?","options":[]})",
       R"({"id":"q","header":"H","question":"Q?","options":[],"multiSelect":false,"multiline":false})"},
      {R"({"id":"q","header":"H","question":"Q?","options":["a"],"prefill":null,"MultiSelect":true})",
       R"({"id":"q","header":"H","question":"Q?","options":["a"],"multiSelect":false,"multiline":false})"},
      {R"({"id":"q","header":"H","question":"Q?","options":[],"multiSelect":true,"prefill":"p","multiline":true})",
       R"({"id":"q","header":"H","question":"Q?","options":[],"multiSelect":true,"prefill":"p","multiline":true})"},
      {R"(["q","H","Q?",["a","b"]])",
       R"({"id":"q","header":"H","question":"Q?","options":["a","b"],"multiSelect":false,"multiline":false})"},
  };
  for (auto [input, want] : kWrites) EXPECT_EQ(rewrite<UserInputQuestion>(input), want) << input;

  // Null is a wrong type for `multiSelect` and not a way to ask for its default. `options` is
  // required even when there are none to offer, in which case it has to be an empty list.
  constexpr Case kFailures[] = {
      {R"({"id":"q","header":"H","question":"Q?","options":[],"multiSelect":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"q","header":"H","question":"Q?"})", "missing field `options`"},
      {R"({"question":"Q?","options":[]})", "missing field `id`"},
      {R"(["q","H","Q?"])", "invalid length 3, expected struct UserInputQuestion with 8 elements"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<UserInputQuestion>(input), want) << input;

  EXPECT_EQ(read_error<UserInputQuestion>(R"({"id":"q","header":"H","question":"Q?","options":["a",1]})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_error<UserInputQuestion>(R"({"id":"q","id":"r","header":"H","question":"Q?","options":[]})"),
            "duplicate field `id`");

  // The aggregate names seven of the question's eight fields; the last, `is_secret`, keeps its
  // default and so has no key in the text below.
  PendingInput pending{"r1", {UserInputQuestion{"q", "H", "Q?", {"a"}, false, std::nullopt, false}}};
  EXPECT_EQ(json::to_text(pending),
            R"({"requestId":"r1","questions":[{"id":"q","header":"H","question":"Q?","options":["a"],)"
            R"("multiSelect":false,"multiline":false}]})");

  // An answer with no labels is valid, but the list itself must be there, so an empty answer can
  // be told from a malformed one.
  EXPECT_EQ(rewrite<UserInputAnswer>(R"({"questionId":"q","labels":[]})"),
            R"({"questionId":"q","labels":[]})");
  EXPECT_EQ(read_error<UserInputAnswer>(R"({"questionId":"q"})"), "missing field `labels`");
  EXPECT_EQ(read_error<UserInputAnswer>(R"(["q"])"),
            "invalid length 1, expected struct UserInputAnswer with 2 elements");
}

// A question whose answer is a secret says so; other questions are written
// as before, without the key.
TEST(UserInput, SecretQuestions) {
  // `isSecret` is written only when true, so a question with an explicit false gives the same text
  // as one that never had the key.
  constexpr Case kWrites[] = {
      {R"({"id":"q","header":"H","question":"Token?","options":[],"isSecret":true})",
       R"({"id":"q","header":"H","question":"Token?","options":[],"multiSelect":false,"multiline":false,)"
       R"("isSecret":true})"},
      {R"({"id":"q","header":"H","question":"Q?","options":[],"isSecret":false})",
       R"({"id":"q","header":"H","question":"Q?","options":[],"multiSelect":false,"multiline":false})"},
  };
  for (auto [input, want] : kWrites) EXPECT_EQ(rewrite<UserInputQuestion>(input), want) << input;
  // The table shows the key surviving a rewrite; this checks that it reaches the member, using the
  // reader that works directly on text.
  EXPECT_TRUE(json::read_text<UserInputQuestion>(kWrites[0].input)->is_secret);
  EXPECT_EQ(read_error<UserInputQuestion>(R"({"id":"q","header":"H","question":"Q?","options":[],"isSecret":1})"),
            "invalid type: integer `1`, expected a boolean");
}

// The edges of both records as the MCP side reads them from a parsed value:
// an empty prefill is a prefill, no key has a second spelling, and only
// `prefill` takes null.
TEST(UserInput, EdgesOfBothRecords) {
  // In an array, null in the sixth place means no prefill and lets a later flag still be given. An
  // array may also stop after the prefill, in which case `multiline` is false.
  constexpr Case kWrites[] = {
      {R"({"id":"q","header":"H","question":"Q?","options":[],"prefill":""})",
       R"({"id":"q","header":"H","question":"Q?","options":[],"multiSelect":false,"prefill":"","multiline":false})"},
      {R"(["q","H","Q?",["a"],true,null,true])",
       R"({"id":"q","header":"H","question":"Q?","options":["a"],"multiSelect":true,"multiline":true})"},
      {R"(["q","H","Q?",[],false,"p"])",
       R"({"id":"q","header":"H","question":"Q?","options":[],"multiSelect":false,"prefill":"p","multiline":false})"},
  };
  for (auto [input, want] : kWrites) EXPECT_EQ(rewrite<UserInputQuestion>(input), want) << input;

  // A null `prefill` still uses up the key, so a second one is a duplicate. In the array row all
  // eight places hold valid values and the ninth is the one too many.
  constexpr Case kQuestionFailures[] = {
      {R"({"id":"q","header":"H","question":"Q?","options":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"q","header":"H","question":"Q?","options":[],"multiline":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"q","header":"H","question":"Q?","options":[],"prefill":null,"prefill":"p"})",
       "duplicate field `prefill`"},
      {R"(["q","H","Q?",[],false,null,false,false,1])", "invalid length 9, expected fewer elements in array"},
      {R"("q")", "invalid type: string \"q\", expected struct UserInputQuestion"},
  };
  for (auto [input, want] : kQuestionFailures) EXPECT_EQ(read_error<UserInputQuestion>(input), want) << input;

  // `question_id` is not another name for `questionId`: it is skipped as unknown, and the failure
  // is then about the field that was never given.
  constexpr Case kAnswerFailures[] = {
      {R"({"question_id":"q","labels":[]})", "missing field `questionId`"},
      {R"({"questionId":"q","labels":null})", "invalid type: null, expected a sequence"},
      {R"({"questionId":"q","labels":["a",2]})", "invalid type: integer `2`, expected a string"},
      {R"(["q",[],"x"])", "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct UserInputAnswer"},
  };
  for (auto [input, want] : kAnswerFailures) EXPECT_EQ(read_error<UserInputAnswer>(input), want) << input;

  // A single question is not taken for a list of one. In the check after it, the second answer is
  // the broken one, and its message is passed on without saying which element failed.
  EXPECT_EQ(read_error<std::vector<UserInputQuestion>>(R"({"id":"q"})"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(
      read_error<std::vector<UserInputAnswer>>(R"([{"questionId":"a","labels":[]},{"questionId":"b"}])"),
      "missing field `labels`");
}

// ---------------------------------------------------------------------------
// Agent events
// ---------------------------------------------------------------------------

TEST(AgentEvent, Writer) {
  // Events differ in how they write unset fields. `contextUsage`, `done` and `steered` write null,
  // while `toolResult` leaves out `output`, `diff`, `exitCode` and empty `previewPaths`.
  // `inputResolved` keeps an empty `answers` list apart from none at all. A status of
  // `{"errored":{}}` passes because members are read from a buffered copy. In the nested event,
  // index 3 is `visual`, counting `sessionStarted` as 0.
  constexpr Case kCases[] = {
      {R"({"text":"hi","type":"textDelta"})", R"({"type":"textDelta","text":"hi"})"},
      {R"({"type":"sessionStarted","harness":"codex","model":"m","cwd":"/w","sessionId":"s","assistantMessageId":"a"})",
       R"({"type":"sessionStarted","harness":"codex","model":"m","tools":[],"cwd":"/w","sessionId":"s","assistantMessageId":"a"})"},
      {R"({"type":"toolResult","id":"c","isError":false})",
       R"({"type":"toolResult","id":"c","isError":false})"},
      {R"({"type":"toolResult","id":"c","isError":true,"output":"o","diff":null,"previewPaths":[],"exitCode":-1})",
       R"({"type":"toolResult","id":"c","isError":true,"output":"o","exitCode":-1})"},
      {R"({"type":"toolResult","id":"c","isError":false,"diff":{"path":"p","newText":"n"},"previewPaths":["x"]})",
       R"({"type":"toolResult","id":"c","isError":false,"diff":{"path":"p","newText":"n"},"previewPaths":["x"]})"},
      {R"(["toolResult","c",false])", R"({"type":"toolResult","id":"c","isError":false})"},
      {R"({"type":"contextUsage"})", R"({"type":"contextUsage","tokens":null,"window":null})"},
      {R"(["contextUsage",5,null])", R"({"type":"contextUsage","tokens":5,"window":null})"},
      {R"({"type":"done","status":"interrupted"})",
       R"({"type":"done","status":"interrupted","result":null,"error":null,"sessionId":null})"},
      {R"({"type":"done","status":{"errored":{}}})",
       R"({"type":"done","status":"errored","result":null,"error":null,"sessionId":null})"},
      {R"({"type":"steered"})",
       R"({"type":"steered","assistantMessageId":null,"nextAssistantMessageId":null})"},
      {R"({"type":"inputResolved","requestId":"r"})", R"({"type":"inputResolved","requestId":"r"})"},
      {R"({"type":"inputResolved","requestId":"r","answers":null})",
       R"({"type":"inputResolved","requestId":"r"})"},
      {R"({"type":"inputResolved","requestId":"r","answers":[]})",
       R"({"type":"inputResolved","requestId":"r","answers":[]})"},
      {R"({"type":"planUsage","windows":[]})", R"({"type":"planUsage","windows":[]})"},
      {R"(["planUsage",[]])", R"({"type":"planUsage","windows":[]})"},
      {R"({"type":"planUsage","windows":[{"label":"5h","usedFraction":0.5,"resetsAt":"2025-01-01T10:00:00+02:00"},)"
       R"(["week",1,null]],"planLabel":"Pro"})",
       R"({"type":"planUsage","windows":[{"label":"5h","usedFraction":0.5,"resetsAt":"2025-01-01T08:00:00Z"},)"
       R"({"label":"week","usedFraction":1.0,"resetsAt":null}],"planLabel":"Pro"})"},
      {R"({"type":"availableCommands","commands":[{"name":"review"},{"name":"x","description":"d","inputHint":"h"}]})",
       R"({"type":"availableCommands","commands":[{"name":"review","description":""},{"name":"x","description":"d","inputHint":"h"}]})"},
      {R"({"type":"visual","id":"v","path":"p","title":"t","isError":true})",
       R"({"type":"visual","id":"v","path":"p","title":"t"})"},
      {R"(["visual","v","p","t"])", R"({"type":"visual","id":"v","path":"p","title":"t"})"},
      {R"({"type":"subagent","parentToolUseId":"t","event":{"type":"subagent","parentToolUseId":"u","event":{"type":"textDelta","text":"x"}}})",
       R"({"type":"subagent","parentToolUseId":"t","event":{"type":"subagent","parentToolUseId":"u","event":{"type":"textDelta","text":"x"}}})"},
      // A nested event is a buffered copy: its tag may be an index.
      {R"({"type":"subagent","parentToolUseId":"t","event":{"type":3,"id":"v","path":"p","title":"t"}})",
       R"({"type":"subagent","parentToolUseId":"t","event":{"type":"visual","id":"v","path":"p","title":"t"}})"},
      {R"({"type":"usage","inputTokens":18446744073709551615,"outputTokens":0})",
       R"({"type":"usage","inputTokens":18446744073709551615,"outputTokens":0})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<AgentEvent>(input), want) << input;
}

TEST(AgentEvent, ReadFailures) {
  // The twenty tags are numbered 0 to 19, so index 20 is out of range, while -1 is not taken for
  // an index at all and fails as a wrong type. An `exitCode` of 2147483648 is one past the signed
  // 32-bit limit. `["contextUsage",5]` is too short although a missing `window` key is accepted in
  // an object. Failures inside nested calls, windows and commands come out in their own words.
  constexpr Case kCases[] = {
      {R"({"text":"x"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"visual","type":"visual","id":"v","path":"p","title":"t"})", "duplicate field `type`"},
      {R"({"type":"Visual"})",
       "unknown variant `Visual`, expected one of `sessionStarted`, `textDelta`, `generatedImage`, `visual`, "
       "`reasoningDelta`, `assistantMessageCompleted`, `toolCall`, `toolResult`, `toolReviewed`, "
       "`contextUsage`, "
       "`planUsage`, `usage`, `availableCommands`, `error`, `inputRequested`, `inputResolved`, `steered`, "
       "`done`, "
       "`userMessage`, `subagent`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum AgentEvent"},
      {R"({"type":"sessionStarted","harness":"codex","model":"m","sessionId":"s","assistantMessageId":"a"})",
       "missing field `cwd`"},
      {R"({"type":"sessionStarted","harness":"codex"})", "missing field `model`"},
      {R"({"type":"sessionStarted","harness":"codex","model":"m","tools":null,"cwd":"/w","sessionId":"s",)"
       R"("assistantMessageId":"a"})",
       "invalid type: null, expected a sequence"},
      {R"(["sessionStarted","codex","m"])",
       "invalid length 2, expected struct variant AgentEvent::SessionStarted with 6 elements"},
      {R"(["visual","v","p"])",
       "invalid length 2, expected struct variant AgentEvent::Visual with 3 elements"},
      {R"(["toolResult","c"])",
       "invalid length 1, expected struct variant AgentEvent::ToolResult with 6 elements"},
      {R"(["contextUsage",5])",
       "invalid length 1, expected struct variant AgentEvent::ContextUsage with 2 elements"},
      {R"(["steered",null])",
       "invalid length 1, expected struct variant AgentEvent::Steered with 2 elements"},
      {R"({"type":"toolResult","id":"c","isError":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {R"({"type":"toolResult","id":"c","isError":false,"previewPaths":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"toolResult","id":"c","isError":false,"exitCode":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"toolResult","id":"c","isError":false,"exitCode":1.5})",
       "invalid type: floating point `1.5`, expected i32"},
      {R"({"type":"toolCall","id":"c","call":{"kind":"exec"}})", "missing field `command`"},
      {R"({"type":"usage","inputTokens":1})", "missing field `outputTokens`"},
      {R"({"type":"usage","inputTokens":-1,"outputTokens":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"usage","inputTokens":2.5,"outputTokens":1})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"type":"planUsage","planLabel":"Pro"})", "missing field `windows`"},
      {R"({"type":"planUsage","windows":[{"label":"5h"}]})", "missing field `usedFraction`"},
      {R"({"type":"done"})", "missing field `status`"},
      {R"({"type":"done","status":{"errored":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"done","status":{"errored":null,"completed":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"done","status":"Completed"})",
       "unknown variant `Completed`, expected one of `completed`, `interrupted`, `errored`"},
      {R"({"type":"done","status":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"type":"error","message":"a","message":"b"})", "duplicate field `message`"},
      {R"({"type":"textDelta","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"subagent","parentToolUseId":"t"})", "missing field `event`"},
      {R"({"type":"subagent","parentToolUseId":"t","event":null})",
       "invalid type: null, expected internally tagged enum AgentEvent"},
      {R"({"type":"subagent","parentToolUseId":"t","event":{"type":20}})",
       "invalid value: integer `20`, expected variant index 0 <= i < 20"},
      {R"({"type":"subagent","parentToolUseId":"t","event":{"type":-1}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"availableCommands","commands":[[]]})",
       "invalid length 0, expected struct SlashCommand with 3 elements"},
      {R"({"type":"availableCommands","commands":[{"description":"d"}]})", "missing field `name`"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_error<AgentEvent>(input), want) << input;
}

// The journal reads events from text, where the outermost tag must be a
// name; failures there carry their position.
TEST(AgentEvent, FromTextTheOuterTagIsAName) {
  // Index 3 means `visual` when the event is nested, but the outermost tag is read from the text
  // itself and has to be a name.
  auto e = json::read_text<AgentEvent>(R"({"type":3,"id":"v","path":"p","title":"t"})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "invalid type: integer `3`, expected variant identifier");
  // Only whether a position was recorded is checked: a line of 0 would mean that the error carries
  // none.
  EXPECT_NE(e.error().line, 0u);
  // The tag comes last here, so the reader has to hold the members until it knows which variant
  // they belong to.
  auto ok = json::read_text<AgentEvent>(R"({"id":"v","path":"p","title":"t","type":"visual"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (AgentEvent{AgentEvent::Visual{"v", "p", "t"}}));
}

// A tool result's images live in memory only: the JSON form neither carries
// them nor reads any ("images" is an unknown member, ignored like others).
TEST(AgentEvent, ToolResultImagesStayOutOfTheJsonForm) {
  // The images are assigned separately, after the fields that do have a JSON form, and the
  // expected line below shows no trace of them.
  AgentEvent::ToolResult result{"c", false, "out", std::nullopt, {}, std::nullopt};
  result.images = {{"image/png", "iVBORw0KGgo="}};
  std::string line;
  AgentEvent{result}.write_json(line);
  EXPECT_EQ(line, R"({"type":"toolResult","id":"c","isError":false,"output":"out"})");
  auto read = AgentEvent::read_json(R"({"type":"toolResult","id":"c","isError":false,"images":[["a","b"]]})");
  ASSERT_TRUE(read) << read.error().message;
  // `get_if` gives a null pointer for another variant, which the assertion reports; `std::get`
  // would throw instead.
  const auto* back = std::get_if<AgentEvent::ToolResult>(&read->value);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->images.empty());
}

// The journal's entry points: a line's event from text, a nested event from a
// buffered copy, and the writer appending to the line being built.
TEST(AgentEvent, JournalEntryPoints) {
  // The line already holds its opening when the event is written, so `write_json` has to append.
  // If it cleared or replaced the string, the sequence number would be lost.
  std::string line = R"({"seq":7,"event":)";
  // An exit code of 0 is a value and is written. Only an absent code leaves the key out, so the
  // writer must test for presence and not for a nonzero number.
  AgentEvent{AgentEvent::ToolResult{"c", false, "out", std::nullopt, {}, 0}}.write_json(line);
  line += '}';
  EXPECT_EQ(
      line,
      R"({"seq":7,"event":{"type":"toolResult","id":"c","isError":false,"output":"out","exitCode":0}})");

  auto e = AgentEvent::read_json(R"({"id":"v","type":"visual","path":"p","title":"t"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (AgentEvent{AgentEvent::Visual{"v", "p", "t"}}));
  auto missing = AgentEvent::read_json(R"({"type":"visual","id":"v","path":"p"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `title`");
  EXPECT_EQ(AgentEvent::read_json(R"({"type":3,"id":"v","path":"p","title":"t"})").error().message,
            "invalid type: integer `3`, expected variant identifier");

  // The same variant in the form only the buffered entry point accepts: a positional array whose
  // tag is the index 3. `read_json` has just refused that index.
  auto value = json::parse(R"([3,"v","p","t"])");
  ASSERT_TRUE(value);
  auto nested = AgentEvent::read_buffered(value->root());
  ASSERT_TRUE(nested) << nested.error().display();
  EXPECT_EQ(*nested, (AgentEvent{AgentEvent::Visual{"v", "p", "t"}}));
  // Without the tag, four elements remain for the three members of `visual`, and the message
  // counts those four.
  auto surplus = json::parse(R"(["visual","v","p","t","x"])");
  EXPECT_EQ(AgentEvent::read_buffered(surplus->root()).error().display(),
            "invalid length 4, expected 3 elements in sequence");
}

// A fraction the harness could not give is written as null, and a line so
// written reads back.
TEST(AgentEvent, NonFiniteUsedFractionReadsBackAsNaN) {
  // JSON has no spelling for NaN or infinity, so both are written as null. The reader turns null
  // into NaN, which means that infinity does not survive the trip as itself.
  AgentEvent::PlanUsage usage;
  usage.windows.push_back({"5h", std::numeric_limits<float>::quiet_NaN(), std::nullopt});
  usage.windows.push_back({"week", std::numeric_limits<float>::infinity(), std::nullopt});
  const std::string text = json::to_text(AgentEvent{usage});
  EXPECT_EQ(text, R"({"type":"planUsage","windows":[{"label":"5h","usedFraction":null,"resetsAt":null},)"
                  R"({"label":"week","usedFraction":null,"resetsAt":null}]})");
  auto back = AgentEvent::read_json(text);
  ASSERT_TRUE(back) << back.error().display();
  // NaN compares unequal even to itself, so the check has to use `isnan`; an equality test on the
  // windows would fail.
  for (const AgentUsageWindow& w : std::get<AgentEvent::PlanUsage>(back->value).windows)
    EXPECT_TRUE(std::isnan(w.used_fraction)) << w.label;
  // Accepting null does not open the field to other types, and the message names a 32-bit float.
  // The array form has to reach `resetsAt`, the third place, even if only with null.
  EXPECT_EQ(read_error<AgentUsageWindow>(R"({"label":"5h","usedFraction":"half"})"),
            "invalid type: string \"half\", expected f32");
  EXPECT_EQ(read_error<AgentUsageWindow>(R"(["5h",0.5])"),
            "invalid length 2, expected struct AgentUsageWindow with 3 elements");
}

// A used fraction is a 32-bit number and is written with its own shortest
// digits, not those of its widening to 64 bits.
TEST(AgentEvent, UsedFractionIsWrittenWithTheFloatsShortestDigits) {
  // The float nearest 0.1 is about 0.100000001490116 when widened to a double, and printing it
  // that way would give those digits. One third needs eight digits as a float, 0.33333334. Whole
  // numbers keep a decimal point, so 1 is written as `1.0`.
  const struct {
    float fraction;
    std::string_view want;
  } kCases[] = {{0.1f, "0.1"}, {1.0f, "1.0"}, {1.0f / 3.0f, "0.33333334"}, {0.0f, "0.0"}, {1e-7f, "1e-7"}};
  for (auto [fraction, want] : kCases) {
    const std::string text = json::to_text(AgentUsageWindow{"5h", fraction, std::nullopt});
    EXPECT_EQ(text, R"({"label":"5h","usedFraction":)" + std::string(want) + R"(,"resetsAt":null})");
    auto back = json::read_text<AgentUsageWindow>(text);
    ASSERT_TRUE(back);
    // Exact comparison is right here: the shortest digits are chosen so that reading them gives
    // the same float again.
    EXPECT_EQ(back->used_fraction, fraction) << want;
  }
}

TEST(AgentEvent, MoreFieldVectors) {
  constexpr Case kWrites[] = {
      {R"({"type":"generatedImage","id":"i","path":"p","name":"n","mimeType":"image/png"})",
       R"({"type":"generatedImage","id":"i","path":"p","name":"n","mimeType":"image/png"})"},
      {R"(["reasoningDelta","r"])", R"({"type":"reasoningDelta","text":"r"})"},
      {R"({"type":"assistantMessageCompleted","assistantMessageId":"a"})",
       R"({"type":"assistantMessageCompleted","assistantMessageId":"a"})"},
      {R"({"type":"inputRequested","requestId":"r","questions":[]})",
       R"({"type":"inputRequested","requestId":"r","questions":[]})"},
      {R"(["inputResolved","r"])", R"({"type":"inputResolved","requestId":"r"})"},
      {R"({"type":"error","message":"m","code":5})", R"({"type":"error","message":"m"})"},
      {R"({"type":"userMessage","text":"u"})", R"({"type":"userMessage","text":"u"})"},
      {R"({"type":"toolCall","id":"c","call":["todo"]})",
       R"({"type":"toolCall","id":"c","call":{"kind":"todo","items":[]}})"},
  };
  for (auto [input, want] : kWrites) EXPECT_EQ(rewrite<AgentEvent>(input), want) << input;

  // Array lengths leave out the tag here too, so `["textDelta"]` has length 0, and the message
  // says "element" in the singular for a variant with one. In the last row five values follow the
  // tag where `done` has four. The second `call` is a duplicate even though it is null.
  constexpr Case kFailures[] = {
      {R"({"type":"generatedImage","id":"i","path":"p","name":"n"})", "missing field `mimeType`"},
      {R"(["generatedImage","i","p","n"])",
       "invalid length 3, expected struct variant AgentEvent::GeneratedImage with 4 elements"},
      {R"(["textDelta"])", "invalid length 0, expected struct variant AgentEvent::TextDelta with 1 element"},
      {R"(["usage",1])", "invalid length 1, expected struct variant AgentEvent::Usage with 2 elements"},
      {R"(["done"])", "invalid length 0, expected struct variant AgentEvent::Done with 4 elements"},
      {R"(["subagent","t"])",
       "invalid length 1, expected struct variant AgentEvent::Subagent with 2 elements"},
      {R"(["inputRequested","r"])",
       "invalid length 1, expected struct variant AgentEvent::InputRequested with 2 elements"},
      {R"({"type":"toolCall","id":"c"})", "missing field `call`"},
      {R"({"type":"toolCall","id":"c","call":{"kind":"exec","command":"a"},"call":null})",
       "duplicate field `call`"},
      {R"({"type":"sessionStarted","harness":"Codex","model":"m","cwd":"/w","sessionId":"s","assistantMessageId":"a"})",
       "unknown variant `Codex`, expected `codex` or `mock`"},
      {R"({"type":"sessionStarted","harness":1,"model":"m","cwd":"/w","sessionId":"s","assistantMessageId":"a"})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"toolResult","id":"c","isError":false,"diff":{"path":"p"}})", "missing field `newText`"},
      {R"({"type":"inputResolved","requestId":"r","answers":[{"questionId":"q"}]})",
       "missing field `labels`"},
      {R"({"type":"contextUsage","tokens":-5})", "invalid value: integer `-5`, expected u64"},
      {R"(["done","completed",null,null,null,null])", "invalid length 5, expected 4 elements in sequence"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<AgentEvent>(input), want) << input;
}

// ---------------------------------------------------------------------------
// Round trips over generated values
// ---------------------------------------------------------------------------

using Generator = testing::AgentGenerator;

// Takes both ways an event can be read back: from its text and from a value tree. They accept
// different input, as the tests above show, but must agree on anything the writer produces.
TEST(AgentEvent, EveryWrittenEventReadsBackEqual) {
  // The fixed seed makes each run use the same events, so a failure can be repeated; the text
  // streamed into each assertion shows the event that caused it.
  Generator g(20251216);
  for (int i = 0; i < 3000; ++i) {
    const AgentEvent e = g.event();
    const std::string text = json::to_text(e);
    auto from_text = json::read_text<AgentEvent>(text);
    ASSERT_TRUE(from_text) << text << ": " << from_text.error().display();
    EXPECT_EQ(*from_text, e) << text;
    // The tree made by `to_value` is a temporary that lives until the end of this full expression,
    // so it is still there while `read_value` works on its root.
    auto from_value = json::read_value<AgentEvent>(json::to_value(e).root());
    ASSERT_TRUE(from_value) << text << ": " << from_value.error().display();
    EXPECT_EQ(*from_value, e) << text;
    // Writing the copy again has to give the same characters, which also catches differences in
    // form that the equality of two events might not show.
    EXPECT_EQ(json::to_text(*from_value), text);
  }
}

// Calls are tried on their own as well, so that they are read as the outermost value from text and
// not only from the buffered copy inside an event.
TEST(ToolCall, EveryWrittenCallReadsBackEqual) {
  Generator g(7);
  for (int i = 0; i < 3000; ++i) {
    const ToolCall call = g.tool_call();
    const std::string text = json::to_text(call);
    auto back = json::read_text<ToolCall>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().display();
    EXPECT_EQ(*back, call) << text;
  }
}

TEST(AgentEvent, CopiesOfNestedEventsAreDeep) {
  // A nested event is held through `Boxed`, since a variant can't directly contain the type it is
  // part of. That indirection is what makes the depth of a copy worth testing.
  AgentEvent inner{AgentEvent::TextDelta{"x"}};
  AgentEvent outer{AgentEvent::Subagent{"t", Boxed<AgentEvent>(inner)}};
  AgentEvent copy = outer;
  // The change goes through the copy's box. If copying had shared the nested event instead of
  // cloning it, `outer` would change too, the two would still compare equal, and the text checked
  // last would no longer be `x`.
  std::get<AgentEvent::TextDelta>(std::get<AgentEvent::Subagent>(copy.value).event->value).text = "changed";
  EXPECT_NE(copy, outer);
  EXPECT_EQ(std::get<AgentEvent::TextDelta>(std::get<AgentEvent::Subagent>(outer.value).event->value).text,
            "x");
}

}  // namespace
}  // namespace tavik::proto
