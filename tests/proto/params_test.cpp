/*
 * Pins down the rules by which a JSON value becomes a parameter record, and the exact words of
 * each refusal. The records declared first describe themselves through a `json` member that lists
 * keys, field kinds and aliases; enumerations do so through `json_description`. `params` parses a
 * text and reads it as one of these records, and `failure` reduces the outcome to `ok` or the
 * error text. Most tests are tables of input and expected text run through `failure`, followed by
 * a few reads through `params` that look at the values. The order of the fields in a description
 * matters, since it gives the positions of the array form.
 */
#include "proto/params.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/agent.hpp"
#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;

// Small records of the shapes the methods' records take, so the rules are
// checked once here, apart from any one method.

struct ChatParams {
  std::string chat_id;
  // The first argument is the name that error texts print, and `chatId` is the only key accepted
  // for the field. With one field the message says `1 element`, in the singular.
  static constexpr auto json = json::record<ChatParams>("ChatParams", json::field<&ChatParams::chat_id>("chatId"));
};

// Two required keys, under the name most methods' records share.
struct SignIn {
  std::string email;
  std::string password;
  // The printed name comes from this string and not from the C++ type, so failures speak of
  // `struct P`.
  static constexpr auto json =
      json::record<SignIn>("P", json::field<&SignIn::email>("email"), json::field<&SignIn::password>("password"));
};

enum class EditAction : std::uint8_t { Commit, Cancel, Discard, ReleaseUnchanged };
// An enumeration cannot carry a static `json` member as the records do, so its description is a
// function overloaded on the tag type.
constexpr auto json_description(json::tag<EditAction>) {
  using enum EditAction;
  // The order of the pairs is the order in which an unknown-variant message lists the names. Names
  // are compared with their case, so `Commit` is not `commit`.
  return json::enumeration<EditAction>(
      "FinishQueuedMessageEditAction",
      {{Commit, "commit"}, {Cancel, "cancel"}, {Discard, "discard"}, {ReleaseUnchanged, "releaseUnchanged"}});
}

// One name alone covers the shortest wording, ``expected `only` ``. Two names are joined by `or`,
// and four are introduced by `one of`.
enum class Solo : std::uint8_t { Only };
constexpr auto json_description(json::tag<Solo>) { return json::enumeration<Solo>("Solo", {{Solo::Only, "only"}}); }

// One field of each kind a parameter record holds.
struct Kinds {
  // The only key an object must have. The tables below therefore start each object with
  // `"name":"n"` and put the value under test after it.
  std::string name;
  bool flag = false;
  std::uint16_t port = 0;
  std::uint64_t offset = 0;
  // The same C++ type as `offset`, but described with `json::Usize`, so its errors say `usize`
  // where those of `offset` say `u64`.
  std::uint64_t count = 0;
  std::int64_t at = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;
  EditAction action = EditAction::Commit;
  std::optional<HarnessId> harness;
  Solo solo = Solo::Only;
  // The only field here marked `json::optional`. An object may leave the key out, but an array
  // must still give the element, as null if need be.
  std::optional<std::string> note;
  // A nested record, which may itself be written as an object or as an array.
  std::optional<ChatParams> chat;

  // The list gives the 13 positions of the array form, counted from `name` at 0 to `chat` at 12.
  // Moving an entry changes what each array row below means.
  static constexpr auto json = json::record<Kinds>(
      "Kinds", json::field<&Kinds::name>("name"), json::field<&Kinds::flag>("flag", json::defaulted),
      json::field<&Kinds::port>("port", json::defaulted), json::field<&Kinds::offset>("offset", json::defaulted),
      json::field<&Kinds::count, json::Usize>("count", json::defaulted),
      json::field<&Kinds::at>("at", json::defaulted), json::field<&Kinds::tags>("tags", json::defaulted),
      json::field<&Kinds::env>("env", json::defaulted), json::field<&Kinds::action>("action", json::defaulted),
      json::field<&Kinds::harness>("harness", json::optional_default_none),
      json::field<&Kinds::solo>("solo", json::defaulted), json::field<&Kinds::note>("note", json::optional),
      json::field<&Kinds::chat>("chat", json::optional_default_none));
};

// An optional field that must still be given in the array form, and one
// that may be left off its end.
struct PageInfo {
  bool has_next_page = false;
  std::optional<std::string> end_cursor;
  // `endCursor` is `json::optional`: absent is fine in an object, while `[true]` is one element
  // short.
  static constexpr auto json =
      json::record<PageInfo>("GhPageInfo", json::field<&PageInfo::has_next_page>("hasNextPage"),
                             json::field<&PageInfo::end_cursor>("endCursor", json::optional));
};

struct Upsert {
  std::string space_id;
  // May be omitted, but it stands before the required `action`, so an array can never use that
  // freedom: leaving it out would move the action into its place.
  std::optional<std::string> action_id;
  std::string action;
  static constexpr auto json = json::record<Upsert>(
      "UpsertProjectActionParams", json::field<&Upsert::space_id>("spaceId"),
      json::field<&Upsert::action_id>("actionId", json::optional_default_none), json::field<&Upsert::action>("action"));
};

// Second keys for a field, and a record that has none.
struct DeleteWorktree {
  std::string repo_path;
  std::string worktree_path;
  // Each field has one further key. Error texts use the first key, even when the request used the
  // alias.
  static constexpr auto json = json::record<DeleteWorktree>(
      "DeleteWorktreeParams", json::field<&DeleteWorktree::repo_path>("repoPath").aliased("repo"),
      json::field<&DeleteWorktree::worktree_path>("worktreePath").aliased("path"));
};

struct SwitchRef {
  std::string repo_path;
  std::string ref_name;
  // The same `repoPath` field without an alias, as a contrast to the record above.
  static constexpr auto json =
      json::record<SwitchRef>("SwitchRefParams", json::field<&SwitchRef::repo_path>("repoPath"),
                              json::field<&SwitchRef::ref_name>("refName"));
};

// Every key may be absent.
struct Window {
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
  std::optional<std::string> after;
  // All three fields default to no value, so both `{}` and `[]` make a complete record.
  static constexpr auto json = json::record<Window>(
      "TranscriptWindow", json::field<&Window::limit>("limit", json::optional_default_none),
      json::field<&Window::offset>("offset", json::optional_default_none),
      json::field<&Window::after>("after", json::optional_default_none));
};

// Parses the text and reads it as `T`. Text that is not JSON is a mistake in the test and is
// recorded as a failure of its own; the returned error still gives the caller a result to handle.
// The parsed value ends with this function, while the records here own their strings, so a result
// outlives it.
template <class T>
ParamsResult<T> params(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    ADD_FAILURE() << "not JSON: " << text;
    return std::unexpected(ParamsError{"not JSON"});
  }
  return read_params<T>(*value);
}

template <class T>
std::string failure(std::string_view text) {
  auto r = params<T>(text);
  // The error is read only when there is no value. Since no error text is `ok`, the tables can
  // hold accepted and refused inputs side by side.
  return r ? std::string("ok") : r.error().display();
}

// ---------------------------------------------------------------------------
// The value as a whole
// ---------------------------------------------------------------------------

TEST(ReadParams, ObjectArrayOrRefused) {
  // Keys must match to the letter: `ChatId`, `chatid` and `chatId` with a space after it are all
  // unknown, which leaves the field missing. An array too short names the record and its size,
  // while one too long says only that fewer elements were expected.
  constexpr Case kCases[] = {
      {"{}", "missing field `chatId`"},
      {R"({"chatId":null})", "invalid type: null, expected a string"},
      {R"({"ChatId":"c1"})", "missing field `chatId`"},
      {R"({"chatid":"c1","chatId ":"c2"})", "missing field `chatId`"},
      {"[]", "invalid length 0, expected struct ChatParams with 1 element"},
      {R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct ChatParams"},
      {R"("c1")", "invalid type: string \"c1\", expected struct ChatParams"},
      {"true", "invalid type: boolean `true`, expected struct ChatParams"},
      {"3", "invalid type: integer `3`, expected struct ChatParams"},
      {"-2.5", "invalid type: floating point `-2.5`, expected struct ChatParams"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(failure<ChatParams>(input), want) << input;

  EXPECT_EQ(params<ChatParams>(R"(["c1"])")->chat_id, "c1");
  // Unknown keys are no error. The next two lines show that strings are taken as they are: an
  // empty id is accepted and spaces are not trimmed.
  EXPECT_EQ(params<ChatParams>(R"({"chatId":"c1","other":1})")->chat_id, "c1");
  EXPECT_EQ(params<ChatParams>(R"({"chatId":""})")->chat_id, "");
  EXPECT_EQ(params<ChatParams>(R"({"chatId":"  c1 "})")->chat_id, "  c1 ");

  EXPECT_EQ(failure<SignIn>("null"), "invalid type: null, expected struct P");
  EXPECT_EQ(failure<SignIn>(R"(["e"])"), "invalid length 1, expected struct P with 2 elements");
  // With both keys missing, the first one in declaration order is reported.
  EXPECT_EQ(failure<SignIn>("{}"), "missing field `email`");
  EXPECT_EQ(failure<SignIn>(R"({"password":"x"})"), "missing field `email`");
}

// The text is the reader's alone: no position, and nothing of the path into
// a nested record or a list.
TEST(ReadParams, FailuresCarryNoPositionOrPath) {
  // The wrong value stands on the third line and inside `chat`, so a message that carried a line
  // number or a path would differ from the plain text expected below.
  auto r = params<Kinds>("{\n  \"name\": \"n\",\n  \"chat\": {\"chatId\": 7}\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(failure<Kinds>(R"({"name":"n","chat":{}})"), "missing field `chatId`");
  EXPECT_EQ(failure<Kinds>(R"({"name":"n","chat":5})"), "invalid type: integer `5`, expected struct ChatParams");
  EXPECT_EQ(failure<Kinds>(R"({"name":"n","chat":["a","b"]})"), "invalid length 2, expected fewer elements in array");
  // The second element is the bad one, yet the message names neither the list nor the index.
  EXPECT_EQ(failure<Kinds>(R"({"name":"n","tags":["a",[]]})"), "invalid type: sequence, expected a string");
}

// ---------------------------------------------------------------------------
// Found-value words
// ---------------------------------------------------------------------------

TEST(ReadParams, FoundValueWords) {
  // The right-hand column holds only the words for the found value; the loop adds the rest. A
  // fraction or an exponent makes a number floating point even if it is whole, so `1e3` is shown
  // as `1000.0`. In strings, quotes, backslashes, control and invisible characters are escaped,
  // while letters such as é and emoji stay as they are.
  constexpr Case kCases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"7", "integer `7`"},
      {"-7", "integer `-7`"},
      {"0", "integer `0`"},
      {"2.5", "floating point `2.5`"},
      {"3.0", "floating point `3.0`"},
      {"1e3", "floating point `1000.0`"},
      {"1E2", "floating point `100.0`"},
      {"-0.125", "floating point `-0.125`"},
      {"0.1", "floating point `0.1`"},
      {"1e100", "floating point `1e100`"},
      // Beyond 64 bits a whole number is floating point.
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {R"("")", R"(string "")"},
      {R"("plain text")", R"(string "plain text")"},
      {R"("q\"b\\t\tr\rn\nz\u0000")", R"(string "q\"b\\t\tr\rn\nz\0")"},
      {R"("\u0001\u001f\u007f")", R"(string "\u{1}\u{1f}\u{7f}")"},
      {R"("a\u200bb\u2028")", R"(string "a\u{200b}b\u{2028}")"},
      {R"("é ü 日本 😀 /")", R"(string "é ü 日本 😀 /")"},
      {"[]", "sequence"},
      {"[1,2]", "sequence"},
      {"{}", "map"},
      {R"({"a":1})", "map"},
  };
  for (auto [value, words] : kCases) {
    // Booleans through a string field, everything else through a boolean one.
    const bool boolean = value == "true" || value == "false";
    // A value shows up in an error only if its field refuses it, so the boolean field cannot serve
    // for booleans. The value 7 gives `{"name":"n","flag":7}`, and true gives `{"name":true}`.
    std::string input = R"({"name":)" + std::string(boolean ? value : "\"n\"") +
                        (boolean ? "" : R"(,"flag":)" + std::string(value)) + "}";
    // The expected ending has to follow the field chosen above: a string for booleans, a boolean
    // for all else.
    EXPECT_EQ(failure<Kinds>(input),
              "invalid type: " + std::string(words) + (boolean ? ", expected a string" : ", expected a boolean"))
        << value;
  }
}

// ---------------------------------------------------------------------------
// Values by kind
// ---------------------------------------------------------------------------

TEST(ReadParams, Integers) {
  // A whole number outside the field's range is an `invalid value`; any other kind is an `invalid
  // type`. Even `1.0` is refused, as floating point. 2^64 no longer fits 64 bits and becomes
  // floating point, whereas 9223372036854775808 still fits unsigned and so fails for `at` as an
  // integer out of range.
  constexpr Case kCases[] = {
      {R"("port":65535)", "ok"},
      {R"("port":0)", "ok"},
      {R"("port":65536)", "invalid value: integer `65536`, expected u16"},
      {R"("port":70000)", "invalid value: integer `70000`, expected u16"},
      {R"("port":-1)", "invalid value: integer `-1`, expected u16"},
      {R"("port":1.0)", "invalid type: floating point `1.0`, expected u16"},
      {R"("port":"80")", "invalid type: string \"80\", expected u16"},
      {R"("offset":18446744073709551615)", "ok"},
      {R"("offset":-1)", "invalid value: integer `-1`, expected u64"},
      {R"("offset":1.0)", "invalid type: floating point `1.0`, expected u64"},
      {R"("offset":1e3)", "invalid type: floating point `1000.0`, expected u64"},
      {R"("offset":"12")", "invalid type: string \"12\", expected u64"},
      {R"("offset":18446744073709551616)", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"("offset":null)", "invalid type: null, expected u64"},
      {R"("count":-1)", "invalid value: integer `-1`, expected usize"},
      {R"("count":2.0)", "invalid type: floating point `2.0`, expected usize"},
      {R"("count":true)", "invalid type: boolean `true`, expected usize"},
      {R"("at":-9223372036854775808)", "ok"},
      {R"("at":9223372036854775807)", "ok"},
      {R"("at":9223372036854775808)", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("at":1.5)", "invalid type: floating point `1.5`, expected i64"},
  };
  for (auto [member, want] : kCases)
    EXPECT_EQ(failure<Kinds>(R"({"name":"n",)" + std::string(member) + "}"), want) << member;

  // The table shows only that the limits are accepted; this read shows that they arrive unchanged,
  // with no wrapping or sign change.
  auto r = params<Kinds>(R"({"name":"n","port":65535,"offset":18446744073709551615,"count":3,"at":-5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, 65535);
  EXPECT_EQ(r->offset, UINT64_MAX);
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->at, -5);
}

TEST(ReadParams, Enumerations) {
  // An enumeration may be a string or a map with one key, whose value must be null. An empty map
  // and a map with two keys are refused before their names are looked at, and a bad name gives the
  // same message in both forms.
  constexpr Case kCases[] = {
      {R"("action":"discard")", "ok"},
      {R"("action":{"releaseUnchanged":null})", "ok"},
      {R"("action":"comit")",
       "unknown variant `comit`, expected one of `commit`, `cancel`, `discard`, `releaseUnchanged`"},
      {R"("action":"Commit")",
       "unknown variant `Commit`, expected one of `commit`, `cancel`, `discard`, `releaseUnchanged`"},
      {R"("action":{"Commit":null})",
       "unknown variant `Commit`, expected one of `commit`, `cancel`, `discard`, `releaseUnchanged`"},
      {R"("action":{"commit":1})", "invalid type: integer `1`, expected unit"},
      {R"("action":{"commit":{}})", "invalid type: map, expected unit"},
      {R"("action":{})", "invalid value: map, expected map with a single key"},
      {R"("action":{"commit":null,"cancel":null})", "invalid value: map, expected map with a single key"},
      {R"("action":3)", "invalid type: integer `3`, expected string or map"},
      {R"("action":["commit"])", "invalid type: sequence, expected string or map"},
      {R"("action":null)", "invalid type: null, expected string or map"},
      {R"("harness":"other")", "unknown variant `other`, expected `codex` or `mock`"},
      {R"("harness":null)", "ok"},
      {R"("solo":"two")", "unknown variant `two`, expected `only`"},
  };
  for (auto [member, want] : kCases)
    EXPECT_EQ(failure<Kinds>(R"({"name":"n",)" + std::string(member) + "}"), want) << member;

  // The map form yields the same value as the plain string, for a bare enumeration and for an
  // optional one alike.
  EXPECT_EQ(params<Kinds>(R"({"name":"n","action":{"releaseUnchanged":null}})")->action, EditAction::ReleaseUnchanged);
  EXPECT_EQ(params<Kinds>(R"({"name":"n","harness":{"mock":null}})")->harness, HarnessId::Mock);
}

TEST(ReadParams, StringsListsMapsAndOptionals) {
  // A default stands in for an absent key and not for null: `tags`, `env` and `flag` all refuse
  // null, while the optional `note` and `chat` accept it as no value.
  constexpr Case kCases[] = {
      {R"("tags":"x")", "invalid type: string \"x\", expected a sequence"},
      {R"("tags":[1])", "invalid type: integer `1`, expected a string"},
      {R"("tags":null)", "invalid type: null, expected a sequence"},
      {R"("env":[])", "invalid type: sequence, expected a map"},
      {R"("env":{"A":1})", "invalid type: integer `1`, expected a string"},
      {R"("env":null)", "invalid type: null, expected a map"},
      {R"("flag":null)", "invalid type: null, expected a boolean"},
      {R"("flag":"true")", "invalid type: string \"true\", expected a boolean"},
      // An optional field names its inner kind, never null.
      {R"("note":5)", "invalid type: integer `5`, expected a string"},
      {R"("note":null)", "ok"},
      {R"("chat":null)", "ok"},
  };
  for (auto [member, want] : kCases)
    EXPECT_EQ(failure<Kinds>(R"({"name":"n",)" + std::string(member) + "}"), want) << member;

  auto r = params<Kinds>(R"({"name":"","tags":["b","a","b"],"env":{"b":"2","a":"1"},"note":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(failure<Kinds>(R"({"name":5})"), "invalid type: integer `5`, expected a string");
  // A list keeps its order and its repeats. The map has no such order to keep, so `b` before `a`
  // in the request makes no difference.
  EXPECT_EQ(r->tags, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(r->note);

  // With nothing but `name` given, the checks below show what an absent key leaves behind: false,
  // zero, an empty container, `Commit` or no value.
  auto defaults = params<Kinds>(R"({"name":"n"})");
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->flag);
  EXPECT_EQ(defaults->port, 0);
  EXPECT_TRUE(defaults->tags.empty());
  EXPECT_TRUE(defaults->env.empty());
  EXPECT_EQ(defaults->action, EditAction::Commit);
  EXPECT_FALSE(defaults->harness);
  EXPECT_FALSE(defaults->note);
  EXPECT_FALSE(defaults->chat);
}

// ---------------------------------------------------------------------------
// Object form: order of checks, unknown keys, repeats, aliases
// ---------------------------------------------------------------------------

TEST(ReadParams, FirstFailureInObjectOrderWins) {
  // A bad value met before the end is reported even though `name` is missing.
  EXPECT_EQ(failure<Kinds>(R"({"flag":"x"})"), "invalid type: string \"x\", expected a boolean");
  // `port` is reported because it comes first in the request, although `flag` is declared before
  // it.
  EXPECT_EQ(failure<Kinds>(R"({"port":-1,"flag":"x","name":"n"})"), "invalid value: integer `-1`, expected u16");
  // All the values read well, so only now, at the end of the object, does the missing `name` show.
  EXPECT_EQ(failure<Kinds>(R"({"flag":true})"), "missing field `name`");
}

TEST(ReadParams, UnknownKeysAreSkippedWhateverTheyHold) {
  // The nested `{"chatId":5}` would be a type error if the reader looked for known keys inside a
  // value it skips.
  for (std::string_view extra : {"null", "{}", R"({"chatId":5})", "[1,[2,{}]]", "-1", "1.5", R"("x")", "true"}) {
    // The unknown value stands both before and after the real key, so skipping has to end at
    // exactly the right place each time. `chat_id`, the C++ member's name, is not a key.
    std::string input = R"({"other":)" + std::string(extra) + R"(,"chatId":"c1","chat_id":)" + std::string(extra) + "}";
    auto r = params<ChatParams>(input);
    ASSERT_TRUE(r) << input << ": " << r.error().display();
    EXPECT_EQ(r->chat_id, "c1");
  }
}

// A key the request gives twice is refused, whatever the first value was.
TEST(ReadParams, RepeatedKeysAreRefused) {
  constexpr Case kCases[] = {
      {R"({"chatId":"a","chatId":"b"})", "duplicate field `chatId`"},
      {R"({"chatId":"a","chatId":null})", "duplicate field `chatId`"},
      {R"({"chatId":"a","x":1,"chatId":5})", "duplicate field `chatId`"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(failure<ChatParams>(input), want) << input;
  // A first null leaves these optional fields without a value, yet the key still counts as given.
  // Seeing a repeat therefore cannot depend on whether the field holds something.
  EXPECT_EQ(failure<Kinds>(R"({"name":"n","note":null,"note":"x"})"), "duplicate field `note`");
  EXPECT_EQ(failure<Kinds>(R"({"name":"n","chat":null,"chat":null})"), "duplicate field `chat`");
  // A required key given null fails on that value before any repeat is seen.
  EXPECT_EQ(failure<ChatParams>(R"({"chatId":null,"chatId":"b"})"), "invalid type: null, expected a string");
  // Unknown keys may repeat: they are never looked at.
  EXPECT_EQ(failure<ChatParams>(R"({"x":1,"x":2,"chatId":"c"})"), "ok");
}

TEST(ReadParams, AnAliasIsTheSameField) {
  auto aliased = params<DeleteWorktree>(R"({"repo":"/r","path":"/r/w"})");
  auto primary = params<DeleteWorktree>(R"({"repoPath":"/r","worktreePath":"/r/w"})");
  ASSERT_TRUE(aliased);
  ASSERT_TRUE(primary);
  // Compared with a read through the first keys, so the test shows that the two spellings fill the
  // same members.
  EXPECT_EQ(aliased->repo_path, primary->repo_path);
  EXPECT_EQ(aliased->worktree_path, primary->worktree_path);

  // Alias and first key share one record of having been given, so either order counts as a repeat.
  // Even `repo` given twice is reported as `repoPath`. In that row the second key is missing too,
  // but the repeat is met first.
  constexpr Case kCases[] = {
      {R"({"repo":"a","repoPath":"b","path":"p"})", "duplicate field `repoPath`"},
      {R"({"repoPath":"b","repo":"a","path":"p"})", "duplicate field `repoPath`"},
      {R"({"repoPath":"r","path":"a","worktreePath":"b"})", "duplicate field `worktreePath`"},
      {R"({"repo":"a","repo":"b"})", "duplicate field `repoPath`"},
      // Missing fields are named by their first key.
      {R"({"path":"p"})", "missing field `repoPath`"},
      {R"({"repo":"r"})", "missing field `worktreePath`"},
      {R"({"Repo":"r","PATH":"p"})", "missing field `repoPath`"},
      {R"({"repo":5})", "invalid type: integer `5`, expected a string"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(failure<DeleteWorktree>(input), want) << input;

  // Without an alias, `repo` is just another unknown key.
  EXPECT_EQ(failure<SwitchRef>(R"({"repo":"/r","refName":"main"})"), "missing field `repoPath`");
  // An unknown `repo` next to `repoPath` is neither a repeat nor a rival value.
  EXPECT_EQ(failure<SwitchRef>(R"({"repo":"/r","repoPath":"/s","refName":"main"})"), "ok");
}

TEST(ReadParams, KeyOrderDoesNotMatterAndEveryKeyMayBeAbsent) {
  auto declared = params<Window>(R"({"limit":5,"offset":2,"after":"e1"})");
  auto reversed = params<Window>(R"({"after":"e1","offset":2,"limit":5})");
  ASSERT_TRUE(declared);
  ASSERT_TRUE(reversed);
  // The optionals are compared as wholes, so a key lost in one order would show as a missing value
  // against a present one.
  EXPECT_EQ(reversed->limit, declared->limit);
  EXPECT_EQ(reversed->offset, declared->offset);
  EXPECT_EQ(reversed->after, declared->after);
  // Arrays may stop at any point because no field needs its element, and null stands for no value
  // at each position.
  for (std::string_view empty : {"{}", "[]", "[5]", "[5,2]", "[null,null,null]"})
    EXPECT_EQ(failure<Window>(empty), "ok") << empty;
  EXPECT_FALSE(params<Window>("{}")->limit);
  // The count is that of the elements given, 4, against the three that the record has.
  EXPECT_EQ(failure<Window>("[1,2,null,4]"), "invalid length 4, expected fewer elements in array");
}

// ---------------------------------------------------------------------------
// Array form
// ---------------------------------------------------------------------------

TEST(ReadParams, ArrayForm) {
  // An optional field still needs its element; one that may be omitted, or
  // one with a default, does not, so the failing position can pass the end.
  constexpr Case kPageInfo[] = {
      {"[true]", "invalid length 1, expected struct GhPageInfo with 2 elements"},
      {"[true,null]", "ok"},
      {R"([true,"c"])", "ok"},
      {R"({"hasNextPage":true})", "ok"},
      {"[]", "invalid length 0, expected struct GhPageInfo with 2 elements"},
      {"[null,null]", "invalid type: null, expected a boolean"},
      {R"([true,null,"x"])", "invalid length 3, expected fewer elements in array"},
  };
  for (auto [input, want] : kPageInfo) EXPECT_EQ(failure<PageInfo>(input), want) << input;
  // The same absence that makes `[true]` fail is accepted in the object form and leaves the field
  // empty.
  EXPECT_FALSE(params<PageInfo>(R"({"hasNextPage":true})")->end_cursor);

  // `["s",null]` fails although its optional element is given, because the required third is not.
  // The message gives the length found, 2, and the full size of the record, 3.
  constexpr Case kUpsert[] = {
      {R"(["s"])", "invalid length 1, expected struct UpsertProjectActionParams with 3 elements"},
      {R"(["s",null])", "invalid length 2, expected struct UpsertProjectActionParams with 3 elements"},
      {R"(["s",null,"a"])", "ok"},
      {R"(["s",{"a":1},"a"])", "invalid type: map, expected a string"},
  };
  for (auto [input, want] : kUpsert) EXPECT_EQ(failure<Upsert>(input), want) << input;

  // Ten defaulted fields may be left off; the optional `note` may not.
  EXPECT_EQ(failure<Kinds>(R"(["n"])"), "invalid length 1, expected struct Kinds with 13 elements");
  // Twelve elements, ending with null for `note`. Only `chat`, the last field, is left off, which
  // its kind allows.
  auto r = params<Kinds>(R"(["n",true,8080,1,2,-3,["t"],{"K":"v"},"cancel","mock","only",null])");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(r->at, -3);
  EXPECT_EQ(r->env.at("K"), "v");
  EXPECT_EQ(r->action, EditAction::Cancel);
  EXPECT_EQ(r->harness, HarnessId::Mock);
  EXPECT_FALSE(r->chat);
  // A defaulted element given as null is refused like any wrong kind.
  EXPECT_EQ(failure<Kinds>(R"(["n",null])"), "invalid type: null, expected a boolean");
  // All 13 elements, with the nested record in its own array form as the last one.
  EXPECT_EQ(failure<Kinds>(R"(["n",false,0,0,0,0,[],{},"commit",null,"only",null,["c"]])"), "ok");
  // One element more than the record has fields. As with the other records, the message for a
  // surplus does not name the type.
  EXPECT_EQ(failure<Kinds>(R"(["n",false,0,0,0,0,[],{},"commit",null,"only",null,null,1])"),
            "invalid length 14, expected fewer elements in array");
}

}  // namespace
}  // namespace tavik::proto
