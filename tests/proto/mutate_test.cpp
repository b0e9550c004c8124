/*
 * Checks how a change request, given as JSON text, is read into the variant held by
 * `MutateParams`, and how it is written back. The `op` tag picks the alternative; the other values
 * come either as an object's keys or as array elements after the tag. Each test goes through
 * `mutate`, which parses the text and hands the value to `read_params`. On top of it, `failure`
 * turns the outcome into text for the error table, and `kind_of` takes out one expected
 * alternative for checks on its fields. The tests share no changing state, so their order does not
 * matter.
 */
#include "proto/mutate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "proto/json_cases.hpp"
#include "proto/params.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using M = MutateParams;

// Read as the dispatcher reads it.
ParamsResult<MutateParams> mutate(std::string_view text) {
  auto value = json::parse(text);
  // Text that does not parse is a slip in the test itself, not a result under test. It is recorded
  // with `ADD_FAILURE` because the fatal `ASSERT` macros need a function returning void; the error
  // returned after it lets the caller go on.
  if (!value) {
    ADD_FAILURE() << "not JSON: " << text;
    return std::unexpected(ParamsError{"not JSON"});
  }
  return read_params<MutateParams>(*value);
}

// Success becomes `ok`, so a row that expects an error shows a plain mismatch when the input is
// accepted, and the error is not touched unless there is one.
std::string failure(std::string_view text) {
  auto r = mutate(text);
  return r ? std::string("ok") : r.error().display();
}

// Reads the text and returns the alternative `Kind`. When that fails it returns a default `Kind`,
// which alone could satisfy a check such as `EXPECT_FALSE(....name)`; the failure recorded first
// keeps such a test from passing.
template <class Kind>
Kind kind_of(std::string_view text) {
  auto r = mutate(text);
  if (!r) {
    ADD_FAILURE() << text << ": " << r.error().display();
    return Kind{};
  }
  // `get_if` gives a null pointer when the change holds another alternative, where `std::get`
  // would throw and cut the test short.
  const Kind* k = std::get_if<Kind>(&r->change);
  if (!k) {
    ADD_FAILURE() << text << ": another kind";
    return Kind{};
  }
  // Returned by value because the pointer leads into the local result, which ends with this
  // function.
  return *k;
}

// The 18 tags in the order in which the unknown-variant message lists them, which is also the
// order of the rows in the next table. A new kind needs its name here at the matching place.
constexpr std::string_view kAllOps =
    "`createChat`, `createSpace`, `renameSpace`, `setSpaceIcon`, `deleteSpace`, `renameChat`, `setChatBranch`, "
    "`setChatCwd`, `setChatActivity`, `setChatHost`, `setChatArchived`, `changeSidebarPin`, `setChatConfig`, "
    "`deleteChat`, `renameDevice`, `removeDevice`, `markChatSeen`, `setChatSleep`";

// Every kind with every field given, as an object in declaration order and
// as the array of the same values: both read to one change, which is written
// back as the object.
TEST(Mutate, EveryKindInBothForms) {
  // The rows follow the order of the variant's alternatives, because the loop compares positions.
  // The object text must be exactly what the writer produces: an icon's empty middle field is left
  // out, while a config's empty model and reasoning are written as null, and `modelOptions` keeps
  // `b` before `a`. Some array rows give the nested record as an array too.
  constexpr Case kKinds[] = {
      {R"({"op":"createChat","chatId":"c1","spaceId":"s1","deviceId":"d1",)"
       R"("config":{"harness":"mock","model":"m","reasoning":"high","modelOptions":{"b":1,"a":[2]},)"
       R"("sandbox":"workspace-write","access":"supervised","plan":true},)"
       R"("branch":"main","cwd":"/w","parentChatId":"c0","childKind":"subagent"})",
       R"(["createChat","c1","s1","d1",{"harness":"mock","model":"m","reasoning":"high","modelOptions":{"b":1,"a":[2]},)"
       R"("sandbox":"workspace-write","access":"supervised","plan":true},"main","/w","c0","subagent"])"},
      {R"({"op":"createSpace","spaceId":"s1","deviceId":"d1","path":"/p","name":"P","gitDetected":true})",
       R"(["createSpace","s1","d1","/p","P",true])"},
      {R"({"op":"renameSpace","spaceId":"s1","name":"N"})", R"(["renameSpace","s1","N"])"},
      {R"({"op":"setSpaceIcon","spaceId":"s1","icon":{"emoji":"🚀","hue":"blue"}})",
       R"(["setSpaceIcon","s1",["🚀",null,"blue"]])"},
      {R"({"op":"deleteSpace","spaceId":"s1"})", R"(["deleteSpace","s1"])"},
      {R"({"op":"renameChat","chatId":"c1","title":"T"})", R"(["renameChat","c1","T"])"},
      {R"({"op":"setChatBranch","chatId":"c1","branch":"b"})", R"(["setChatBranch","c1","b"])"},
      {R"({"op":"setChatCwd","chatId":"c1","cwd":"/w"})", R"(["setChatCwd","c1","/w"])"},
      {R"({"op":"setChatActivity","chatId":"c1","lastMessageAt":1765900000123,"createdAt":-5})",
       R"(["setChatActivity","c1",1765900000123,-5])"},
      {R"({"op":"setChatHost","chatId":"c1","deviceId":"d2"})", R"(["setChatHost","c1","d2"])"},
      {R"({"op":"setChatArchived","chatId":"c1","archived":true})", R"(["setChatArchived","c1",true])"},
      {R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"c1","after":"c0"}})",
       R"(["changeSidebarPin",{"action":"pin","sessionId":"c1","after":"c0"}])"},
      {R"({"op":"setChatConfig","chatId":"c1","config":{"harness":"codex","model":null,"reasoning":null,)"
       R"("modelOptions":{},"sandbox":"read-only"}})",
       R"(["setChatConfig","c1",["codex",null,null,{},"read-only"]])"},
      {R"({"op":"deleteChat","chatId":"c1"})", R"(["deleteChat","c1"])"},
      {R"({"op":"renameDevice","deviceId":"d1","name":"Laptop"})", R"(["renameDevice","d1","Laptop"])"},
      {R"({"op":"removeDevice","deviceId":"d1"})", R"(["removeDevice","d1"])"},
      {R"({"op":"markChatSeen","chatId":"c1","at":1765900000000})", R"(["markChatSeen","c1",1765900000000])"},
      {R"({"op":"setChatSleep","chatId":"c1","until":9223372036854775807})",
       R"(["setChatSleep","c1",9223372036854775807])"},
  };
  std::size_t index = 0;
  for (auto [object, array] : kKinds) {
    auto from_object = mutate(object);
    auto from_array = mutate(array);
    // Both results must hold a value before the comparisons below dereference them.
    ASSERT_TRUE(from_object) << object << ": " << from_object.error().display();
    ASSERT_TRUE(from_array) << array << ": " << from_array.error().display();
    // The running index ties each row to one alternative: the first row must give index 0, the
    // second 1, and so on. A swapped or repeated row fails here.
    EXPECT_EQ(from_object->change.index(), index++) << object;
    EXPECT_EQ(*from_object, *from_array) << array;
    // An exact text comparison, so key order, spacing and the choice between null and an absent
    // key all count.
    EXPECT_EQ(json::to_text(*from_object), object);
  }
  // After the loop the index equals the number of rows, so an alternative added without a row of
  // its own fails the test.
  EXPECT_EQ(index, std::variant_size_v<MutateParams::Change>);
}

TEST(Mutate, TheTagMayStandAnywhere) {
  // In an object the tag may come before, after or between the fields. In an array it is the first
  // element, with nothing but its position to mark it.
  EXPECT_EQ(kind_of<M::DeleteChat>(R"({"op":"deleteChat","chatId":"c1"})").chat_id, "c1");
  EXPECT_EQ(kind_of<M::DeleteChat>(R"({"chatId":"c1","op":"deleteChat"})").chat_id, "c1");
  EXPECT_EQ(kind_of<M::DeleteChat>(R"(["deleteChat","c1"])").chat_id, "c1");
  EXPECT_EQ(kind_of<M::RenameChat>(R"({"title":"T","op":"renameChat","chatId":"c1"})").title, "T");
}

TEST(Mutate, OptionalFieldsAndDefaults) {
  // Three spellings of a chat with nothing but an id: keys absent, array ended early, and null for
  // each of the seven optional elements.
  for (std::string_view text : {R"({"op":"createChat","chatId":"c"})", R"(["createChat","c"])",
                                R"(["createChat","c",null,null,null,null,null,null,null])"}) {
    auto chat = kind_of<M::CreateChat>(text);
    // The members not named in the initialiser keep their defaults, so this one comparison covers
    // all the optional fields.
    EXPECT_EQ(chat, M::CreateChat{.chat_id = "c"}) << text;
  }
  EXPECT_FALSE(kind_of<M::RenameSpace>(R"({"op":"renameSpace","spaceId":"s","name":null})").name);
  EXPECT_FALSE(kind_of<M::SetSpaceIcon>(R"({"op":"setSpaceIcon","spaceId":"s"})").icon);
  EXPECT_FALSE(kind_of<M::SetSpaceIcon>(R"(["setSpaceIcon","s"])").icon);
  // `gitDetected` is a plain boolean that falls back to false when absent. That does not make null
  // acceptable: the failure table below refuses it.
  EXPECT_FALSE(kind_of<M::CreateSpace>(R"({"op":"createSpace","spaceId":"s","deviceId":"d","path":"/p"})")
                   .git_detected);
  EXPECT_FALSE(kind_of<M::CreateSpace>(R"(["createSpace","s","d","/p"])").git_detected);
  auto activity = kind_of<M::SetChatActivity>(R"({"op":"setChatActivity","chatId":"c","createdAt":7})");
  EXPECT_FALSE(activity.last_message_at);
  EXPECT_EQ(activity.created_at, 7);
  // `seenAt` is an unknown key and is skipped, so its 5 does not end up in `at`.
  EXPECT_FALSE(kind_of<M::MarkChatSeen>(R"({"op":"markChatSeen","chatId":"c","seenAt":5,"at":null})").at);
  EXPECT_FALSE(kind_of<M::MarkChatSeen>(R"({"op":"markChatSeen","chatId":"c","extra":{"a":[1]}})").at);
  EXPECT_FALSE(kind_of<M::SetChatSleep>(R"({"op":"setChatSleep","chatId":"c"})").until);
  // A negative time is kept as given; zero is not a lower bound.
  EXPECT_EQ(kind_of<M::SetChatSleep>(R"({"op":"setChatSleep","chatId":"c","until":-1})").until, -1);
}

// Only the exact names make a child; any other value is no child kind, and
// the change still reads.
TEST(Mutate, ChildKindIsReadLeniently) {
  // Left unfinished on purpose: each check appends a value and the closing brace.
  const std::string object = R"({"op":"createChat","chatId":"c","childKind":)";
  EXPECT_EQ(kind_of<M::CreateChat>(object + R"("side"})").child_kind, ChildKind::Side);
  EXPECT_EQ(kind_of<M::CreateChat>(object + R"("subagent"})").child_kind, ChildKind::Subagent);
  // As an array, the child kind is the eighth element after the tag, behind the chat id and six
  // nulls.
  EXPECT_EQ(kind_of<M::CreateChat>(R"(["createChat","c",null,null,null,null,null,null,"side"])").child_kind,
            ChildKind::Side);
  // Wrong case, wrong types and the map form `{"side":null}` all lead to no child kind rather than
  // an error. The array `[]` and the map must still be consumed whole, or the text after them
  // would not read.
  for (std::string_view other : {R"("Side")", R"("chat")", "7", "{}", R"({"side":null})", "null", "[]", "true"}) {
    EXPECT_FALSE(kind_of<M::CreateChat>(object + std::string(other) + "}").child_kind) << other;
    EXPECT_FALSE(
        kind_of<M::CreateChat>(R"(["createChat","c",null,null,null,null,null,null,)" + std::string(other) + "]")
            .child_kind)
        << other;
  }
}

// Failures are matched by their full text. The tag is settled before any field: `{"chatId":5}`
// reports the missing `op`, and the wrong type of `chatId` is reported only once a valid `op` is
// present, even if it stands later.
TEST(Mutate, ReadFailures) {
  // Tags are matched with their case, so `createchat` is unknown. The object and the array row
  // expect the same message.
  const std::string unknown = "unknown variant `createchat`, expected one of " + std::string(kAllOps);
  // Not constexpr, since two rows use the string built above. 9223372036854775808 still fits an
  // unsigned 64-bit integer and so is an integer out of range, while -9223372036854775809 fits no
  // 64-bit type and is reported as floating point. Array lengths leave out the tag:
  // `["renameChat","c1"]` has length 1 of 2, and one value too many makes it 3.
  const Case kCases[] = {
      // The whole value.
      {"null", "invalid type: null, expected internally tagged enum MutateParams"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum MutateParams"},
      {R"("deleteChat")", "invalid type: string \"deleteChat\", expected internally tagged enum MutateParams"},
      {"4", "invalid type: integer `4`, expected internally tagged enum MutateParams"},
      // The tag comes first, wherever it stands.
      {"{}", "missing field `op`"},
      {"[]", "missing field `op`"},
      {R"({"chatId":5})", "missing field `op`"},
      {R"({"Op":"deleteChat","chatId":"c"})", "missing field `op`"},
      {R"({"chatId":5,"op":"deleteChat"})", "invalid type: integer `5`, expected a string"},
      {R"({"op":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"([3,"c"])", "invalid type: integer `3`, expected variant identifier"},
      {R"({"op":null,"chatId":"c"})", "invalid type: null, expected variant identifier"},
      {R"({"op":{"deleteChat":null},"chatId":"c"})", "invalid type: map, expected variant identifier"},
      {R"({"op":"createchat","chatId":"c"})", unknown},
      {R"(["createchat","c"])", unknown},
      {R"({"op":"deleteChat","op":"deleteChat","chatId":"c"})", "duplicate field `op`"},
      {R"({"op":"deleteChat","chatId":"a","chatId":"b"})", "duplicate field `chatId`"},
      // Object bodies.
      {R"({"op":"renameChat","chatId":"c1"})", "missing field `title`"},
      {R"({"op":"renameChat","title":"t"})", "missing field `chatId`"},
      {R"({"op":"renameChat","chatId":"c1","title":5})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"setChatArchived","chatId":"c1","archived":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"op":"setChatArchived","chatId":"c1","archived":null})", "invalid type: null, expected a boolean"},
      {R"({"op":"createSpace","spaceId":"s","deviceId":"d","path":"/p","gitDetected":null})",
       "invalid type: null, expected a boolean"},
      {R"({"op":"createSpace","spaceId":"s","path":"/p"})", "missing field `deviceId`"},
      {R"({"op":"setChatSleep","chatId":"c","until":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"setChatSleep","chatId":"c","until":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"op":"setChatSleep","chatId":"c","until":"soon"})", "invalid type: string \"soon\", expected i64"},
      {R"({"op":"markChatSeen","chatId":"c","at":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      // Nested records keep their own texts.
      {R"({"op":"setChatConfig","chatId":"c","config":{"harness":"codex"}})", "missing field `sandbox`"},
      {R"({"op":"setChatConfig","chatId":"c","config":null})", "invalid type: null, expected struct ChatConfig"},
      {R"({"op":"setChatConfig","chatId":"c"})", "missing field `config`"},
      {R"({"op":"createChat","chatId":"c","config":{"harness":"other","sandbox":"read-only"}})",
       "unknown variant `other`, expected `codex` or `mock`"},
      {R"({"op":"setSpaceIcon","spaceId":"s","icon":5})", "invalid type: integer `5`, expected struct SpaceIcon"},
      {R"({"op":"changeSidebarPin","change":{"action":"pin"}})", "missing field `sessionId`"},
      {R"({"op":"changeSidebarPin"})", "missing field `change`"},
      // Array bodies: too short names the body's length, too long the count read.
      {R"(["createChat"])", "invalid length 0, expected struct variant MutateParams::CreateChat with 8 elements"},
      {R"(["renameChat","c1"])", "invalid length 1, expected struct variant MutateParams::RenameChat with 2 elements"},
      {R"(["createSpace","s","d"])",
       "invalid length 2, expected struct variant MutateParams::CreateSpace with 5 elements"},
      {R"(["deleteSpace"])", "invalid length 0, expected struct variant MutateParams::DeleteSpace with 1 element"},
      {R"(["changeSidebarPin"])",
       "invalid length 0, expected struct variant MutateParams::ChangeSidebarPin with 1 element"},
      {R"(["deleteChat","c1","c2"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["renameChat","c1","t",3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["createChat","c",null,null,null,null,null,null,null,null])",
       "invalid length 9, expected 8 elements in sequence"},
      {R"(["setChatArchived","c1",null])", "invalid type: null, expected a boolean"},
  };
  for (const auto& [input, want] : kCases) EXPECT_EQ(failure(input), want) << input;
}

}  // namespace
}  // namespace tavik::proto
