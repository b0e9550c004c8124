/*
 * Pins down how the requests for listing, deleting, running and saving project actions are read
 * from JSON and written back, along with the draft that a save carries. Tables pair an input with
 * the expected rewrite; a failed read shows up in the same column as its message after "error: ",
 * so good and bad inputs share one loop. Objects and positional arrays are both accepted, and the
 * output is an object in field order.
 */
#include "proto/project_actions.hpp"

#include <gtest/gtest.h>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read;
using testing::read_error;
using testing::rewrite;

// runOnWorktreeCreate has a default without being nullable: left out, it becomes false, and null
// is refused. The other three fields are required.
TEST(ProjectActionDraft, Reading) {
  // An icon may be a string or a one-key map with null, so {"debug":null} is written as "debug".
  // With several fields absent, the error names the first in field order: only an icon given still
  // reports `name`. Three array elements are enough, but the message for two speaks of 4, the full
  // field count.
  constexpr Case kCases[] = {
      {R"({"name":"Tests","command":"make test","icon":"test"})",
       R"({"name":"Tests","command":"make test","icon":"test","runOnWorktreeCreate":false})"},
      {R"({"runOnWorktreeCreate":true,"icon":{"debug":null},"command":"c","name":"n","id":"ignored"})",
       R"({"name":"n","command":"c","icon":"debug","runOnWorktreeCreate":true})"},
      {R"(["n","c","configure"])",
       R"({"name":"n","command":"c","icon":"configure","runOnWorktreeCreate":false})"},
      {R"(["n","c","build",true])",
       R"({"name":"n","command":"c","icon":"build","runOnWorktreeCreate":true})"},
      {R"(["n","c"])", "error: invalid length 2, expected struct ProjectActionDraft with 4 elements"},
      {R"(["n","c","lint",false,1])", "error: invalid length 5, expected fewer elements in array"},
      {R"({"command":"c","icon":"play"})", "error: missing field `name`"},
      {R"({"icon":"play"})", "error: missing field `name`"},
      {R"({"name":"n","icon":"play"})", "error: missing field `command`"},
      {R"({"name":"n","command":"c"})", "error: missing field `icon`"},
      {R"({"name":"n","command":"c","icon":"run"})",
       "error: unknown variant `run`, expected one of `play`, "
       "`test`, `lint`, `configure`, `build`, `debug`"},
      {R"({"name":"n","command":"c","icon":"play","runOnWorktreeCreate":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"name":null,"command":"c","icon":"play"})", "error: invalid type: null, expected a string"},
      {R"({"name":"n","name":"m","command":"c","icon":"play"})", "error: duplicate field `name`"},
      {R"("n")", "error: invalid type: string \"n\", expected struct ProjectActionDraft"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<ProjectActionDraft>(input), want) << input;
}

TEST(ProjectActionParams, ListAndDelete) {
  // The same lack of a spaceId reads differently by form: an empty object names the field, an
  // empty array reports its length. The extra chatId is skipped and doesn't come back out.
  constexpr Case kList[] = {
      {R"({"spaceId":"s","chatId":"c"})", R"({"spaceId":"s"})"},
      {R"(["s"])", R"({"spaceId":"s"})"},
      {"{}", "error: missing field `spaceId`"},
      {R"({"spaceId":null})", "error: invalid type: null, expected a string"},
      {"[]", "error: invalid length 0, expected struct ListProjectActionsParams with 1 element"},
  };
  for (auto [input, want] : kList) EXPECT_EQ(rewrite<ListProjectActionsParams>(input), want) << input;

  // A null actionId is an error here, while the upsert request below takes it as no id.
  constexpr Case kDelete[] = {
      {R"({"spaceId":"s","actionId":"a"})", R"({"spaceId":"s","actionId":"a"})"},
      {R"({"spaceId":"s","actionId":null})", "error: invalid type: null, expected a string"},
      {R"({"spaceId":"s"})", "error: missing field `actionId`"},
      {R"(["s"])", "error: invalid length 1, expected struct DeleteProjectActionParams with 2 elements"},
  };
  for (auto [input, want] : kDelete) EXPECT_EQ(rewrite<DeleteProjectActionParams>(input), want) << input;

  // The first input has commandId in front, and the output puts chatId first, so the order comes
  // from the type and not from the input.
  constexpr Case kTake[] = {
      {R"({"commandId":"cmd-1","chatId":"c"})", R"({"chatId":"c","commandId":"cmd-1"})"},
      {R"({"chatId":"c"})", "error: missing field `commandId`"},
      {R"(["c"])", "error: invalid length 1, expected struct TakeProjectActionSetupParams with 2 elements"},
  };
  for (auto [input, want] : kTake) EXPECT_EQ(rewrite<TakeProjectActionSetupParams>(input), want) << input;
}

TEST(ProjectActionParams, Upsert) {
  // The draft as it is written, with the default false filled in. Inputs below that leave the flag
  // out must still come back as this text.
  constexpr std::string_view kDraft =
      R"({"name":"n","command":"c","icon":"test","runOnWorktreeCreate":false})";
  // These strings are put together at run time, so the table using them is const and not
  // constexpr, and they have to be declared before it.
  const std::string with_id = R"({"spaceId":"s","actionId":"a","action":)" + std::string(kDraft) + "}";
  const std::string without_id = R"({"spaceId":"s","action":)" + std::string(kDraft) + "}";
  // An absent and a null actionId give the same output, without the key. In an array the id can't
  // be skipped, since position alone decides the field: in ["s",{...}] the draft lands in the id's
  // place and fails as a map where a string is expected. With no id, null has to hold the place,
  // as in ["s",null,["n","c","test"]].
  const Case kCases[] = {
      {with_id, with_id},
      {R"({"spaceId":"s","action":{"name":"n","command":"c","icon":"test"}})", without_id},
      {R"({"spaceId":"s","actionId":null,"action":{"name":"n","command":"c","icon":"test"}})", without_id},
      {R"(["s",null,["n","c","test"]])", without_id},
      {R"(["s"])", "error: invalid length 1, expected struct UpsertProjectActionParams with 3 elements"},
      {R"(["s","a"])", "error: invalid length 2, expected struct UpsertProjectActionParams with 3 elements"},
      {R"(["s",{"name":"n","command":"c","icon":"test"}])", "error: invalid type: map, expected a string"},
      // A failure inside the draft reads as the draft's own.
      {R"({"spaceId":"s","action":{"name":"n","command":"c"}})", "error: missing field `icon`"},
      {R"({"spaceId":"s","action":{"name":"n","command":"c","icon":"Test"}})",
       "error: unknown variant `Test`, expected one of `play`, `test`, `lint`, `configure`, `build`, "
       "`debug`"},
      {R"({"spaceId":"s","action":null})", "error: invalid type: null, expected struct ProjectActionDraft"},
      {R"({"spaceId":"s"})", "error: missing field `action`"},
  };
  for (const auto& [input, want] : kCases)
    EXPECT_EQ(rewrite<UpsertProjectActionParams>(input), want) << input;

  // The rewrites compare only text; this looks at the value itself. The assertion has to come
  // first, because the lines after it dereference the result.
  auto p = read<UpsertProjectActionParams>(without_id);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->action_id);
  EXPECT_EQ(p->action.icon, ProjectActionIcon::Test);
}

TEST(ProjectActionParams, Run) {
  // cols and rows are 16-bit: 65535 is accepted and 70000 is not. Zero rows are accepted too, so
  // reading checks the range of the type and not whether the size is usable. Each of the two has
  // its own 70000 row, so a limit missing on one would show. All five fields are required, which
  // makes four elements too few and six too many.
  constexpr Case kCases[] = {
      {R"({"spaceId":"s","chatId":"c","actionId":"a","cols":80,"rows":24})",
       R"({"spaceId":"s","chatId":"c","actionId":"a","cols":80,"rows":24})"},
      {R"(["s","c","a",65535,0])", R"({"spaceId":"s","chatId":"c","actionId":"a","cols":65535,"rows":0})"},
      {R"({"spaceId":"s","chatId":"c","actionId":"a","cols":70000,"rows":24})",
       "error: invalid value: integer `70000`, expected u16"},
      {R"({"spaceId":"s","chatId":"c","actionId":"a","cols":80,"rows":70000})",
       "error: invalid value: integer `70000`, expected u16"},
      {R"({"spaceId":"s","chatId":"c","actionId":"a","cols":-1,"rows":24})",
       "error: invalid value: integer `-1`, expected u16"},
      {R"({"spaceId":"s","chatId":"c","actionId":"a","cols":80.5,"rows":24})",
       "error: invalid type: floating point `80.5`, expected u16"},
      {R"({"spaceId":"s","chatId":"c","actionId":"a","cols":80})", "error: missing field `rows`"},
      {R"(["s","c","a",80])",
       "error: invalid length 4, expected struct RunProjectActionParams with 5 elements"},
      {R"(["s","c","a",80,24,1])", "error: invalid length 6, expected fewer elements in array"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<RunProjectActionParams>(input), want) << input;
}

}  // namespace
}  // namespace tavik::proto
