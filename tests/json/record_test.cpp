/*
 * Describes small records, enumerations and unions to the JSON layer and pins what reading and
 * writing them gives, down to the wording of failures. A text goes through one of three paths:
 * read directly, read from a parsed value, or read from a buffered copy of it. The helper via runs
 * the chosen path and returns the rewritten JSON or the failure as one string. The paths agree on
 * most inputs; where they differ, as in positions, surplus array elements and integer tags, a test
 * states each result.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace tavik::json::testing {

enum class Access { ReadOnly, WorkspaceWrite, FullAccess };
// An enum can't have a static json member like the structs below, so its description comes from
// this function, selected by the tag argument.
constexpr auto json_description(tag<Access>) {
  return enumeration<Access>("Access", {{Access::ReadOnly, "read-only"},
                                        {Access::WorkspaceWrite, "workspace-write"},
                                        {Access::FullAccess, "full-access"}});
}

// Two names give the failure wording "expected `LEFT` or `RIGHT`", where three or more give
// "expected one of". Case counts, so `left` is refused.
enum class Side { Left, Right };
constexpr auto json_description(tag<Side>) {
  return enumeration<Side>("Side", {{Side::Left, "LEFT"}, {Side::Right, "RIGHT"}});
}

// The fallback covers unknown names only. A name with contents other than null, as in
// {"cancelled":1}, still fails.
enum class Ci { Passing, Failing, Unknown };
constexpr auto json_description(tag<Ci>) {
  return enumeration<Ci>("Ci", {{Ci::Passing, "passing"}, {Ci::Failing, "failing"}, {Ci::Unknown, "unknown"}})
      .fallback(Ci::Unknown);
}

enum class Only { One };
constexpr auto json_description(tag<Only>) { return enumeration<Only>("Only", {{Only::One, "one"}}); }

// Combines the reading and writing rules in one record. The order in the description below fixes
// both the order of the written keys and the position of each field in the array form, so moving
// an entry changes what arrays mean.
struct Chat {
  std::string id;
  std::optional<std::string> title;
  bool archived = false;
  std::vector<std::string> tags;
  Access access = Access::FullAccess;
  std::uint8_t small = 0;
  std::int32_t code = 0;
  float fraction = 0;
  // The Usize codec decides the wording: failures say "expected usize" although the member is a
  // 64-bit integer.
  std::uint64_t count = 0;
  std::optional<base::Timestamp> at;
  // A std::map, so its keys are written in sorted order whatever order they were read in, and a
  // repeated key keeps its last value.
  std::map<std::string, std::string> env;
  // Takes any JSON value as it stands. An explicit null reads as none, and the key is then not
  // written back.
  std::optional<Value> input;
  std::optional<Ci> ci;

  static constexpr auto json = record<Chat>(
      "Chat", field<&Chat::id>("id"), field<&Chat::title>("title", optional, null_when_absent),
      field<&Chat::archived>("archived", defaulted, omitted_when_false),
      field<&Chat::tags>("tags", defaulted), field<&Chat::access>("access", defaulted, omitted_when_default),
      field<&Chat::small>("small", defaulted, omitted_when_default),
      field<&Chat::code>("code", defaulted, omitted_when_default),
      field<&Chat::fraction>("fraction", defaulted, omitted_when_default),
      field<&Chat::count, Usize>("count", defaulted, omitted_when_default),
      field<&Chat::at>("at", optional_default_none), field<&Chat::env>("env", defaulted, omitted_when_empty),
      field<&Chat::input>("input", optional_default_none), field<&Chat::ci>("ci", lenient));
};

// Three fields, the second defaulted: positions in short arrays.
struct Triple {
  std::string a;
  bool b = false;
  std::optional<std::string> c;
  static constexpr auto json =
      record<Triple>("Triple", field<&Triple::a>("a"), field<&Triple::b>("b", defaulted), field<&Triple::c>("c", optional));
};

struct One {
  std::string chat_id;
  static constexpr auto json = record<One>("One", field<&One::chat_id>("chatId"));
};

// The alias is for reading. Writing always uses `repoPath`, and so do failures about the field.
struct RepoPath {
  std::string repo_path;
  static constexpr auto json =
      record<RepoPath>("RepoPath", field<&RepoPath::repo_path>("repoPath").aliased("repo"));
};

struct Strict {
  std::string name;
  std::uint16_t port = 0;
  static constexpr auto json = record<Strict>("Strict", field<&Strict::name>("name"),
                                              field<&Strict::port>("port", defaulted))
                                   .deny_unknown_fields();
};

struct Empty {
  static constexpr auto json = record<Empty>("Empty").deny_unknown_fields();
};

struct ReviewLine {
  std::string path;
  std::uint32_t line = 0;
  Side side = Side::Left;
  std::string commit_id;
  static constexpr auto json =
      record<ReviewLine>("ReviewLine", field<&ReviewLine::path>("path"), field<&ReviewLine::line>("line"),
                         field<&ReviewLine::side>("side"), field<&ReviewLine::commit_id>("commitId"));
};

// Its one field is optional, so a record that flattens it does not fail when the key is absent.
struct Target {
  std::optional<std::string> chat_id;
  static constexpr auto json = record<Target>("Target", field<&Target::chat_id>("chatId", optional));
};

struct PostComment {
  std::string url;
  std::string body;
  ReviewLine line;
  Target target;
  // The parts' keys sit on the same level as the record's own. They are written at the place of
  // the flatten entry: url, the line's four keys, body, then chatId.
  static constexpr auto json =
      record<PostComment>("PostComment", field<&PostComment::url>("url"), flatten<&PostComment::line>(),
                          field<&PostComment::body>("body"), flatten<&PostComment::target>());
};

// Unions.
struct Pending {};
struct Done {};
struct Text {
  std::string text;
  static constexpr auto json = record<Text>("Text", field<&Text::text>("text"));
};
struct Shell {
  std::string command;
  std::optional<std::int32_t> exit_code;
  Access access = Access::FullAccess;
  static constexpr auto json =
      record<Shell>("Shell", field<&Shell::command>("command"), field<&Shell::exit_code>("exitCode", optional),
                    field<&Shell::access>("access", defaulted));
};

// Pending comes first and is therefore the default state, which is why a defaulted Status field
// that is absent is written as "pending".
struct Status {
  std::variant<Pending, Done, std::string> value;
  static constexpr auto json =
      externally_tagged<&Status::value>("Status", unit<Pending>("pending"), unit<Done>("done"), newtype<std::string>("failed"));
};

struct Subagent;

// Contains itself through a vector, which may hold a type that is still incomplete. The order of
// the alternatives in the description also numbers them for integer tags: text 0, shell 1, pending
// 2, group 3.
struct Part {
  std::variant<Text, Shell, Pending, std::vector<Part>> value;
  static constexpr auto json = internally_tagged<&Part::value>(
      "Part", "kind", struct_variant<Text>("text", "Text"), newtype<Shell>("shell"), unit<Pending>("pending"),
      newtype<std::vector<Part>>("group"));
};

// Every field is defaulted, so an empty object reads. Placed inside Event, it shows how nested
// unions and enums behave in a buffered copy.
struct Wrapper {
  Status status;
  Access access = Access::FullAccess;
  std::vector<Part> parts;
  static constexpr auto json =
      record<Wrapper>("Wrapper", field<&Wrapper::status>("status", defaulted), field<&Wrapper::access>("access", defaulted),
                      field<&Wrapper::parts>("parts", defaulted));
};

struct Event {
  std::variant<Text, Wrapper, Pending> value;
  static constexpr auto json =
      internally_tagged<&Event::value>("Event", "type", struct_variant<Text>("text", "Text"),
                                       struct_variant<Wrapper>("wrapped", "Wrapped"), unit<Pending>("idle"));
};

struct Reset {
  std::vector<std::string> items;
  static constexpr auto json = record<Reset>("Reset", field<&Reset::items>("items"));
};
struct Delta {
  std::uint64_t after = 0;
  std::vector<std::string> add;
  static constexpr auto json =
      record<Delta>("Delta", field<&Delta::after>("after"), field<&Delta::add>("add", defaulted));
};
// Without a tag the contents alone must decide. Each alternative has one required key the other
// lacks, `items` for Reset and `after` for Delta.
struct Frame {
  std::variant<Reset, Delta> value;
  static constexpr auto json =
      untagged<&Frame::value>("Frame", struct_variant<Reset>("reset", "Reset"), struct_variant<Delta>("delta", "Delta"));
};

struct External {
  std::variant<Pending, Text, std::uint32_t> value;
  static constexpr auto json = externally_tagged<&External::value>(
      "External", unit<Pending>("pending"), struct_variant<Text>("text", "Text"), newtype<std::uint32_t>("count"));
};

// A setting that may be left alone (absent), cleared (null) or replaced.
struct Settings {
  std::string id;
  Tristate<Text> text;
  // With `always` an absent count is written as null, so the two states no longer differ after a
  // round trip: what was absent reads back as null. The text field above keeps them apart by
  // leaving the key out.
  Tristate<std::uint64_t> count;
  static constexpr auto json =
      record<Settings>("Settings", field<&Settings::id>("id"), field<&Settings::text>("text", defaulted),
                       field<&Settings::count, Usize>("count", defaulted, always));
};

// ---------------------------------------------------------------------------

// What each path makes of one text: the record written back, or the failure.
template <class T>
std::string via(Path path, std::string_view text, const ReadOptions& options = {}) {
  std::expected<T, Error> r;
  // This path reads the characters directly and can name a line and column. The other two first
  // build a value, which no longer knows its place in the text.
  if (path == Path::Text) {
    r = read_text<T>(text, options);
  } else {
    auto v = parse(text);
    // The prefix tells text that is not JSON at all from a failure of the reader under test.
    if (!v) return "unparsable: " + v.error().display();
    r = path == Path::Parsed ? read_value<T>(**v, options) : read_buffered<T>(**v, options);
  }
  if (!r) return r.error().display();
  return to_text(*r);
}

template <class T>
std::string text_read(std::string_view text, const ReadOptions& options = {}) {
  return via<T>(Path::Text, text, options);
}
template <class T>
std::string parsed_read(std::string_view text, const ReadOptions& options = {}) {
  return via<T>(Path::Parsed, text, options);
}
// Reads at the top level by the rules for the contents of an internally tagged union, so they can
// be tested without a union around the type.
template <class T>
std::string buffered_read(std::string_view text, const ReadOptions& options = {}) {
  return via<T>(Path::Buffered, text, options);
}

struct Case {
  std::string_view input;
  std::string_view want;  // from a parsed value; the same from a buffered copy
};

// ---------------------------------------------------------------------------
// Records from objects
// ---------------------------------------------------------------------------

TEST(Record, AbsentNullAndDefaults) {
  // Three emit rules at once: an absent title is written as null, tags are written even when
  // empty, and the other fields left at their defaults are omitted.
  EXPECT_EQ(parsed_read<Chat>(R"({"id":"c"})"), R"({"id":"c","title":null,"tags":[]})");
  EXPECT_EQ(parsed_read<Chat>(R"({"id":"c","title":null,"at":null,"input":null})"),
            R"({"id":"c","title":null,"tags":[]})");
  // Of repeated keys the last value wins, both in the map and in the free-form input, where `z`
  // keeps its first place but gets the value 2. The time is converted to UTC, so 07:06:07.25 at
  // +02:00 becomes 05:06:07.250Z. The float nearest to 0.1 shows its extra digits once written,
  // and the unknown ci name falls back to "unknown".
  EXPECT_EQ(parsed_read<Chat>(R"({"title":"t","id":"c","archived":true,"tags":["x"],"access":"read-only",)"
                              R"("small":255,"code":-7,"fraction":0.1,"count":9,"at":"2025-03-04T07:06:07.25+02:00",)"
                              R"("env":{"B":"2","A":"1","B":"3"},"input":{"z":1,"a":[true],"z":2},"ci":"weird"})"),
            R"({"id":"c","title":"t","archived":true,"tags":["x"],"access":"read-only","small":255,"code":-7,)"
            R"("fraction":0.10000000149011612,"count":9,"at":"2025-03-04T05:06:07.250Z","env":{"A":"1","B":"3"},)"
            R"("input":{"z":2,"a":[true]},"ci":"unknown"})");
}

TEST(Record, FailureTexts) {
  // A repeated key is refused before its value is looked at, so {"id":"a","id":5} reports the
  // duplicate and not the type. An integer outside the range is an invalid value, but any floating
  // point number is an invalid type, even 5.0. 18446744073709551616 is 2^64, one more than 64 bits
  // hold, and so arrives as a floating point number. [1] is read by position, which makes 1 the id
  // and the complaint one about a string.
  const Case cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"title":"t"})", "missing field `id`"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"title":null,"id":"a","title":"x"})", "duplicate field `title`"},
      {R"({"id":"a","id":5})", "duplicate field `id`"},
      {R"({"small":"x"})", "invalid type: string \"x\", expected u8"},  // a bad value before a missing key
      {R"({"id":"a","archived":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","tags":["x",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"a","small":300})", "invalid value: integer `300`, expected u8"},
      {R"({"id":"a","small":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"id":"a","small":5.0})", "invalid type: floating point `5.0`, expected u8"},
      {R"({"id":"a","small":1e3})", "invalid type: floating point `1000.0`, expected u8"},
      {R"({"id":"a","code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"a","code":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"id":"a","code":true})", "invalid type: boolean `true`, expected i32"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"id":"a","count":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected usize"},
      {R"({"id":"a","fraction":"1"})", "invalid type: string \"1\", expected f32"},
      {R"({"id":"a","env":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":"a","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","at":5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"id":"a","at":"2025-03-04"})", "premature end of input"},
      {R"({"id":"a","at":"2025-03-04T05:06:07Zx"})", "trailing input"},
      {R"({"id":"a","at":"2025-13-04T05:06:07Z"})", "input is out of range"},
      {R"({"id":"a","at":"2025-03-04X05:06:07Z"})", "input contains invalid characters"},
      {R"({"id":"a","access":"all"})",
       "unknown variant `all`, expected one of `read-only`, `workspace-write`, `full-access`"},
      {R"({"id":"a","title":"t\"\\\t\r\n\u0000\u001b\u00a0é"})", ""},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"\"chat\"", "invalid type: string \"chat\", expected struct Chat"},
      {"null", "invalid type: null, expected struct Chat"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Chat"},
  };
  for (const auto& c : cases) {
    // An entry with an empty `want` is not compared.
    if (c.want.empty()) continue;
    EXPECT_EQ(parsed_read<Chat>(c.input), c.want) << c.input;
    EXPECT_EQ(buffered_read<Chat>(c.input), c.want) << c.input;
  }
}

TEST(Record, FoundTextsOfStrings) {
  EXPECT_EQ(parsed_read<One>(R"({"chatId":"q\"b\\t\tr\rn\nz\u0000e\u001bnb\u00a0é😀"})"),
            R"({"chatId":"q\"b\\t\tr\rn\nz\u0000e\u001bnb)"
            "\xc2\xa0"
            R"(é😀"})");
  EXPECT_EQ(parsed_read<Triple>(R"("q\"b\\t\tr\rn\nz\u0000e\u001bnb\u00a0é")"),
            R"(invalid type: string "q\"b\\t\tr\rn\nz\0e\u{1b}nb\u{a0}é", expected struct Triple)");
}

TEST(Record, NullIsShownAsTheReaderSays) {
  // The option changes only the word used for null in failures, not what is accepted. In the text
  // read below, null covers columns 7 to 10, and the column named is its last.
  ReadOptions unit_value;
  unit_value.null_name = "unit value";
  EXPECT_EQ(parsed_read<Chat>(R"({"id":"a","archived":null})", unit_value),
            "invalid type: unit value, expected a boolean");
  EXPECT_EQ(text_read<Chat>(R"({"id":null})", unit_value),
            "invalid type: unit value, expected a string at line 1 column 10");
}

TEST(Record, DateTimesStrictOrLenient) {
  ReadOptions lenient_times;
  lenient_times.date_time = base::DateTimeReading::Lenient;
  // Has a blank before the offset and no colon in it. Strict reading refuses the text, while
  // lenient reading takes 09:30 at +02:00 as 07:30 UTC.
  const std::string_view spaced = R"({"id":"a","at":"2025-03-01 09:30:00 +0200"})";
  EXPECT_EQ(parsed_read<Chat>(spaced), "input contains invalid characters");
  EXPECT_EQ(parsed_read<Chat>(spaced, lenient_times),
            R"({"id":"a","title":null,"tags":[],"at":"2025-03-01T07:30:00Z"})");
  // Strict reading still allows a space in place of the T and a lower-case `utc`.
  EXPECT_EQ(parsed_read<Chat>(R"({"id":"a","at":"2025-03-04 05:06:07utc"})"),
            R"({"id":"a","title":null,"tags":[],"at":"2025-03-04T05:06:07Z"})");
}

TEST(Record, UnknownKeysAreSkippedUnread) {
  // Keys match by exact case, so `ChatId` is an unknown key here, and its number is skipped
  // instead of being refused as a string.
  EXPECT_EQ(parsed_read<One>(R"({"x":{"deep":[1,{"y":null}]},"chatId":"c","ChatId":5})"), R"({"chatId":"c"})");
  EXPECT_EQ(parsed_read<One>(R"({"ChatId":"c"})"), "missing field `chatId`");
}

TEST(Record, RefusingUnknownKeys) {
  EXPECT_EQ(parsed_read<Strict>(R"({"name":"a","prot":1})"), "unknown field `prot`, expected `name` or `port`");
  EXPECT_EQ(parsed_read<Empty>(R"({"a":1})"), "unknown field `a`, there are no fields");
  // Column 18 is the closing quote of "prot": the key is refused once it is read, before its
  // value.
  EXPECT_EQ(text_read<Strict>(R"({"name":"a","prot":1})"),
            "unknown field `prot`, expected `name` or `port` at line 1 column 18");
}

TEST(Record, AliasFillsTheSameField) {
  EXPECT_EQ(parsed_read<RepoPath>(R"({"repo":"/r"})"), R"({"repoPath":"/r"})");
  // The alias and the real name fill one field, so giving both is a duplicate, reported under the
  // real name.
  EXPECT_EQ(parsed_read<RepoPath>(R"({"repo":"/r","repoPath":"/s"})"), "duplicate field `repoPath`");
}

// ---------------------------------------------------------------------------
// Records from arrays
// ---------------------------------------------------------------------------

TEST(Record, PositionalForm) {
  EXPECT_EQ(parsed_read<Triple>(R"(["a",true,"c"])"), R"({"a":"a","b":true,"c":"c"})");
  EXPECT_EQ(parsed_read<Triple>(R"(["a",true,null])"), R"({"a":"a","b":true})");
  // An optional field still needs its element; a defaulted one does not.
  // The length named is the array's, however many fields were left off.
  EXPECT_EQ(parsed_read<Triple>(R"(["a"])"), "invalid length 1, expected struct Triple with 3 elements");
  EXPECT_EQ(text_read<Triple>(R"(["a"])"), "invalid length 1, expected struct Triple with 3 elements at line 1 column 5");
  EXPECT_EQ(parsed_read<Triple>(R"([])"), "invalid length 0, expected struct Triple with 3 elements");
  EXPECT_EQ(parsed_read<One>(R"([])"), "invalid length 0, expected struct One with 1 element");
  // Only id and title need an element. The eleven fields after them have defaults or read as none,
  // so the array may end early; the next check drops the title as well and fails.
  EXPECT_EQ(parsed_read<Chat>(R"(["c",null])"), R"({"id":"c","title":null,"tags":[]})");
  EXPECT_EQ(parsed_read<Chat>(R"(["c"])"), "invalid length 1, expected struct Chat with 13 elements");
  // A default stands in for a missing element, not for a null one.
  EXPECT_EQ(parsed_read<Triple>(R"(["a",null,"c"])"), "invalid type: null, expected a boolean");
}

TEST(Record, SurplusElementsByPath) {
  // One element too many for Triple. The text path stops where the extra element begins, at column
  // 15, and the other two count the whole array and report its length of 4.
  const std::string_view four = R"(["a",true,"c","d"])";
  EXPECT_EQ(text_read<Triple>(four), "trailing characters at line 1 column 15");
  EXPECT_EQ(parsed_read<Triple>(four), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(buffered_read<Triple>(four), "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(buffered_read<One>(R"(["a","b"])"), "invalid length 2, expected 1 element in sequence");
  ReadOptions fewer;
  // Gives the text and buffered paths the wording of the parsed one. The text read now has to
  // reach the end of the array to count it, so its position moves from column 15 to the closing
  // bracket at 18.
  fewer.surplus = Surplus::FewerInArray;
  EXPECT_EQ(buffered_read<Triple>(four, fewer), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(text_read<Triple>(four, fewer), "invalid length 4, expected fewer elements in array at line 1 column 18");
}

// ---------------------------------------------------------------------------
// Text reads: positions
// ---------------------------------------------------------------------------

TEST(Record, TextReadsCarryPositions) {
  // The column is usually that of the last character read. In the duplicate case it is 22, the
  // closing quote of the second key. A sequence where a string belongs is refused before its
  // bracket is consumed, so column 10 is the colon before it. Surplus text is reported where it
  // starts, as with the x at column 16.
  const Case cases[] = {
      {"{}", "missing field `chatId` at line 1 column 2"},
      {"{\n  \"chatId\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 13"},
      {R"({"chatId":"a","chatId":"b"})", "duplicate field `chatId` at line 1 column 22"},
      {R"({"chatId":[1]})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"([])", "invalid length 0, expected struct One with 1 element at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct One at line 1 column 3"},
      {R"({"chatId":"a"} x)", "trailing characters at line 1 column 16"},
      {R"({"chatId":"a")", "EOF while parsing an object at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_read<One>(c.input), c.want) << c.input;
}

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

TEST(Enumeration, FromValues) {
  // A value may be a plain string or an object with the name as its single key and null as its
  // content. No key and two keys fail with the same text, and the name is checked before the
  // content.
  const Case cases[] = {
      {R"("LEFT")", R"("LEFT")"},
      {R"({"RIGHT":null})", R"("RIGHT")"},
      {R"("left")", "unknown variant `left`, expected `LEFT` or `RIGHT`"},
      {R"({"up":null})", "unknown variant `up`, expected `LEFT` or `RIGHT`"},
      {R"({"up":1})", "unknown variant `up`, expected `LEFT` or `RIGHT`"},  // the key first
      {R"({"LEFT":1})", "invalid type: integer `1`, expected unit"},
      {R"({"LEFT":{}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"LEFT":null,"RIGHT":null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed_read<Side>(c.input), c.want) << c.input;
    EXPECT_EQ(buffered_read<Side>(c.input), c.want) << c.input;
  }
  EXPECT_EQ(parsed_read<Only>(R"("two")"), "unknown variant `two`, expected `one`");
  EXPECT_EQ(to_text(Access::WorkspaceWrite), R"("workspace-write")");
  EXPECT_EQ(name_of(Access::ReadOnly), "read-only");
}

TEST(Enumeration, FromText) {
  // Reading directly from text, a wrong shape fails as a syntax error, "expected value", and not
  // as a wrong type. After the first name and its null the object must close, so a second key
  // fails at column 12, the end of that null.
  const Case cases[] = {
      {R"( "RIGHT" )", R"("RIGHT")"},
      {R"({"LEFT":null})", R"("LEFT")"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"LEFT":null,"RIGHT":null})", "expected value at line 1 column 12"},
      {R"("up")", "unknown variant `up`, expected `LEFT` or `RIGHT` at line 1 column 4"},
      {R"({"LEFT":true})", "invalid type: boolean `true`, expected unit at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_read<Side>(c.input), c.want) << c.input;
}

TEST(Enumeration, FallbackAndLenientFields) {
  // An empty string is just another unknown name, so the fallback applies to it too.
  EXPECT_EQ(parsed_read<Ci>(R"("")"), R"("unknown")");
  EXPECT_EQ(parsed_read<Ci>(R"({"cancelled":null})"), R"("unknown")");
  EXPECT_EQ(parsed_read<Ci>(R"({"cancelled":1})"), "invalid type: integer `1`, expected unit");
  // A lenient field never fails: anything that does not read gives none.
  for (std::string_view ci : {R"("passing")", "3", R"({"failing":{}})", "[1]", "null"}) {
    // {"failing":{}} names a known value with wrong contents and gives none, not "unknown". The
    // lenient field drops a failed read, whereas the fallback belongs to the enum and makes the
    // read succeed.
    auto got = parsed_read<Chat>(std::string(R"({"id":"a","ci":)") + std::string(ci) + "}");
    EXPECT_EQ(got, ci == R"("passing")" ? R"({"id":"a","title":null,"tags":[],"ci":"passing"})"
                                        : R"({"id":"a","title":null,"tags":[]})")
        << ci;
  }
}

// ---------------------------------------------------------------------------
// Unions
// ---------------------------------------------------------------------------

TEST(ExternallyTagged, Forms) {
  // A variant without contents may be a bare string or a key with null, and is written back as the
  // string. One with contents can't be given by name alone, so "failed" by itself is refused.
  const Case cases[] = {
      {R"("pending")", R"("pending")"},
      {R"({"pending":null})", R"("pending")"},
      {R"({"failed":"boom"})", R"({"failed":"boom"})"},
      {R"({"failed":1})", "invalid type: integer `1`, expected a string"},
      {R"("failed")", "invalid type: unit variant, expected newtype variant"},
      {R"({"pending":{}})", "invalid type: map, expected unit"},
      {R"({"gone":null})", "unknown variant `gone`, expected one of `pending`, `done`, `failed`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"true", "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed_read<Status>(c.input), c.want) << c.input;
  EXPECT_EQ(parsed_read<External>(R"({"text":{"text":"hi"}})"), R"({"text":{"text":"hi"}})");
  // The contents of a struct variant may be given by position as well, and are written back as an
  // object.
  EXPECT_EQ(parsed_read<External>(R"({"text":["hi"]})"), R"({"text":{"text":"hi"}})");
  EXPECT_EQ(parsed_read<External>(R"({"text":[]})"),
            "invalid length 0, expected struct variant External::Text with 1 element");
  EXPECT_EQ(parsed_read<External>(R"({"text":"hi"})"),
            "invalid type: string \"hi\", expected struct variant External::Text");
  EXPECT_EQ(parsed_read<External>(R"("text")"), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(parsed_read<External>(R"({"count":7})"), R"({"count":7})");
}

TEST(InternallyTagged, ObjectForm) {
  // The tag may stand anywhere among the keys, and `pending` ignores whatever else is there. An
  // unknown tag is reported as soon as it is read, so "nope" followed by a second `kind` is an
  // unknown variant and not a duplicate. The contents are the rest of the object, always a map, so
  // `group`, which needs a sequence, can't be read from this form.
  const Case cases[] = {
      {R"({"kind":"text","text":"hi"})", R"({"kind":"text","text":"hi"})"},
      {R"({"text":"hi","other":1,"kind":"text"})", R"({"kind":"text","text":"hi"})"},
      {R"({"kind":"shell","command":"ls","exitCode":null})", R"({"kind":"shell","command":"ls","access":"full-access"})"},
      {R"({"kind":"pending","text":5})", R"({"kind":"pending"})"},
      {R"({"text":"hi"})", "missing field `kind`"},
      {R"({"kind":"text"})", "missing field `text`"},
      {R"({"kind":"text","kind":"text","text":"x"})", "duplicate field `kind`"},
      {R"({"kind":"nope","kind":"text"})", "unknown variant `nope`, expected one of `text`, `shell`, `pending`, `group`"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":"shell","command":"ls","access":{"read-only":{}}})",
       R"({"kind":"shell","command":"ls","access":"read-only"})"},
      {R"({"kind":"text","text":1})", "invalid type: integer `1`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum Part"},
      {R"({"kind":"group","group":[]})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed_read<Part>(c.input), c.want) << c.input;
    EXPECT_EQ(buffered_read<Part>(c.input), c.want) << c.input;
  }
}

TEST(InternallyTagged, ArrayForm) {
  EXPECT_EQ(parsed_read<Part>(R"(["text","hi"])"), R"({"kind":"text","text":"hi"})");
  EXPECT_EQ(parsed_read<Part>(R"(["shell","ls",3])"), R"({"kind":"shell","command":"ls","exitCode":3,"access":"full-access"})");
  // The tag is taken off before counting: two elements leave a length of 1 for the three fields of
  // Shell. exitCode is optional but still needs its element.
  EXPECT_EQ(parsed_read<Part>(R"(["shell","ls"])"), "invalid length 1, expected struct Shell with 3 elements");
  EXPECT_EQ(parsed_read<Part>(R"(["text"])"), "invalid length 0, expected struct variant Part::Text with 1 element");
  // The content is a buffered copy: surplus by the buffered rule.
  EXPECT_EQ(parsed_read<Part>(R"(["text","a","b"])"), "invalid length 2, expected 1 element in sequence");
  // An empty array has no first element to serve as the tag, so it reports the missing tag and not
  // a length.
  EXPECT_EQ(parsed_read<Part>(R"([])"), "missing field `kind`");
}

TEST(InternallyTagged, IntegerTagsOnlyFromABufferedCopy) {
  EXPECT_EQ(parsed_read<Part>(R"({"kind":1,"command":"ls"})"), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(text_read<Part>(R"({"kind":1,"command":"ls"})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(buffered_read<Part>(R"({"kind":1,"command":"ls"})"),
            R"({"kind":"shell","command":"ls","access":"full-access"})");
  // Integer tags count the variants from zero, so 4 is one past the last of the four.
  EXPECT_EQ(buffered_read<Part>(R"({"kind":4})"), "invalid value: integer `4`, expected variant index 0 <= i < 4");
  // Nested inside another internally tagged union, the copy is buffered.
  EXPECT_EQ(parsed_read<Event>(R"({"type":"wrapped","parts":[{"kind":2},["text","x"]]})"),
            R"({"type":"wrapped","status":"pending","access":"full-access","parts":[{"kind":"pending"},{"kind":"text","text":"x"}]})");
}

TEST(InternallyTagged, EmptyMapAsUnitOnlyInsideTheCopy) {
  EXPECT_EQ(parsed_read<Event>(R"({"type":"wrapped","status":{"done":{}},"access":{"read-only":{}}})"),
            R"({"type":"wrapped","status":"done","access":"read-only","parts":[]})");
  EXPECT_EQ(parsed_read<Wrapper>(R"({"status":{"done":{}}})"), "invalid type: map, expected unit");
  // A buffered read by itself does not accept the empty map. The field has to sit inside a tagged
  // union, as in the Event above.
  EXPECT_EQ(buffered_read<Wrapper>(R"({"status":{"done":{}}})"), "invalid type: map, expected unit");
}

TEST(InternallyTagged, TextReads) {
  EXPECT_EQ(text_read<Event>(R"({"type":"text","text":"x"})"), R"({"type":"text","text":"x"})");
  EXPECT_EQ(text_read<Event>(R"({"text":"x"})"), "missing field `type` at line 1 column 12");
  EXPECT_EQ(text_read<Event>(R"({"type":"txt"})"),
            "unknown variant `txt`, expected one of `text`, `wrapped`, `idle` at line 1 column 13");
  EXPECT_EQ(text_read<Event>(R"({"type":"idle","type":"idle"})"), "duplicate field `type` at line 1 column 21");
  // Failures inside the buffered copy carry no position.
  EXPECT_EQ(text_read<Event>(R"({"type":"text","text":5})"), "invalid type: integer `5`, expected a string");
  // The object is read to its end before the contents are interpreted, so broken syntax within
  // them still gives a position.
  EXPECT_EQ(text_read<Event>(R"({"type":"text", "text":"x")"), "EOF while parsing an object at line 1 column 26");
}

TEST(Untagged, TriesVariantsInOrder) {
  EXPECT_EQ(parsed_read<Frame>(R"({"items":["a"],"window":3})"), R"({"items":["a"]})");
  EXPECT_EQ(parsed_read<Frame>(R"({"after":2,"add":["b"]})"), R"({"after":2,"add":["b"]})");
  // `items` has the wrong type for Reset, so Delta is tried next. To Delta it is an unknown key,
  // and it is skipped.
  EXPECT_EQ(parsed_read<Frame>(R"({"items":5,"after":1})"), R"({"after":1,"add":[]})");
  // The reasons the single variants failed are not reported, and a text read gives no position
  // either. The array is refused although its one element would fit Reset by position.
  for (std::string_view bad : {R"({"items":5})", R"([["a"]])", "null", R"({"after":-1})"}) {
    EXPECT_EQ(parsed_read<Frame>(bad), "data did not match any variant of untagged enum Frame") << bad;
    EXPECT_EQ(text_read<Frame>(bad), "data did not match any variant of untagged enum Frame") << bad;
  }
}

// ---------------------------------------------------------------------------
// Flattened parts
// ---------------------------------------------------------------------------

TEST(Flatten, PartsTakeTheirKeys) {
  EXPECT_EQ(parsed_read<PostComment>(
                R"({"side":"RIGHT","url":"u","line":3,"x":1,"body":"b","path":"p","commitId":"c","chatId":"k"})"),
            R"({"url":"u","path":"p","line":3,"side":"RIGHT","commitId":"c","body":"b","chatId":"k"})");
  // The record's own keys first, then each part's in its order.
  EXPECT_EQ(parsed_read<PostComment>(R"({"commitId":"c"})"), "missing field `url`");
  EXPECT_EQ(parsed_read<PostComment>(R"({"url":"u","commitId":"c","body":"b"})"), "missing field `path`");
  EXPECT_EQ(parsed_read<PostComment>(R"({"url":"u","body":"b","path":"p","side":"LEFT","commitId":"c"})"),
            "missing field `line`");
  // The duplicate is found while the keys are read, before the missing `line`, `side` and
  // `commitId` are noticed.
  EXPECT_EQ(parsed_read<PostComment>(R"({"url":"u","body":"b","path":"p","path":"q"})"), "duplicate field `path`");
  // A record with flattened parts has no array form, not even for its own fields.
  EXPECT_EQ(parsed_read<PostComment>(R"(["u","b"])"), "invalid type: sequence, expected struct PostComment");
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

TEST(Write, OmissionRulesAndRoundTrip) {
  Chat c;
  c.id = "c";
  EXPECT_EQ(to_text(c), R"({"id":"c","title":null,"tags":[]})");
  c.archived = true;
  c.access = Access::ReadOnly;
  c.env = {{"b", "2"}, {"a", "1"}};
  // Seconds since the epoch and nanoseconds; the quarter second is written as .250.
  c.at = base::Timestamp{1740821400, 250000000};
  c.input = *parse(R"({"k":[1,2.5,"s"]})");
  c.fraction = 0.5f;
  std::string text = to_text(c);
  EXPECT_EQ(text,
            R"({"id":"c","title":null,"archived":true,"tags":[],"access":"read-only","fraction":0.5,)"
            R"("at":"2025-03-01T09:30:00.250Z","env":{"a":"1","b":"2"},"input":{"k":[1,2.5,"s"]}})");
  // What was written reads back to the same text, and building a value first, as in the next
  // check, gives that text too.
  EXPECT_EQ(text_read<Chat>(text), text);
  EXPECT_EQ(to_text(*to_value(c)), text);
  EXPECT_EQ(to_text(c, WriteOptions{true}).substr(0, 15), "{\n  \"id\": \"c\",\n");
}

// ---------------------------------------------------------------------------
// Three states
// ---------------------------------------------------------------------------

TEST(Tristate, AbsentNullAndValueStayApart) {
  auto state = [](std::string_view text) -> std::string {
    auto v = parse(text);
    auto r = read_value<Settings>(**v);
    if (!r) return r.error().display();
    if (r->text.absent()) return "absent";
    if (r->text.is_null()) return "null";
    return "text " + r->text->text;
  };
  // In an array, an element left off is absent while a null one is null, just as for keys.
  // {"text":{}} is a value whose own required `text` is missing, so that failure comes from the
  // inner record. The last entry has four elements for three fields.
  constexpr Case kCases[] = {
      {R"({"id":"a"})", "absent"},
      {R"({"id":"a","text":null})", "null"},
      {R"({"id":"a","text":{"text":"t"}})", "text t"},
      {R"(["a"])", "absent"},
      {R"(["a",null])", "null"},
      {R"(["a",["t"]])", "text t"},
      {R"({"id":"a","text":null,"text":null})", "duplicate field `text`"},
      {R"({"id":"a","text":{}})", "missing field `text`"},
      {R"({"id":"a","text":"t"})", "invalid type: string \"t\", expected struct Text"},
      {R"({"id":"a","count":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"(["a",null,null,null])", "invalid length 4, expected fewer elements in array"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(state(input), want) << input;

  using Count = Tristate<std::uint64_t>;
  // A default-made state is absent. It differs from null, and null in turn differs from a value of
  // zero.
  EXPECT_EQ(Settings{}.count, Count{});
  EXPECT_NE(Count::null(), Count{});
  EXPECT_NE(Count::null(), Count{0});
  EXPECT_EQ(Count{0}, Count{0});
}

TEST(Tristate, WrittenAsLeftOutNullOrTheValue) {
  // The default emit leaves an absent value out; `always` writes it as null.
  constexpr Case kCases[] = {
      {R"({"id":"a"})", R"({"id":"a","count":null})"},
      {R"({"id":"a","text":null,"count":null})", R"({"id":"a","text":null,"count":null})"},
      {R"({"id":"a","text":["t"],"count":7})", R"({"id":"a","text":{"text":"t"},"count":7})"},
  };
  for (auto [input, want] : kCases) {
    EXPECT_EQ(parsed_read<Settings>(input), want) << input;
    // Reading the written text must give it back unchanged, so one round trip already reaches the
    // final form.
    EXPECT_EQ(text_read<Settings>(want), want) << input;
  }
}

TEST(Write, Unions) {
  Part p{Text{"hi"}};
  EXPECT_EQ(to_text(p), R"({"kind":"text","text":"hi"})");
  Status s{std::string("x")};
  EXPECT_EQ(to_text(s), R"({"failed":"x"})");
  // The form follows the active alternative: with contents it is an object with one key, without
  // them a bare string.
  s.value = Done{};
  EXPECT_EQ(to_text(s), R"("done")");
  Frame f{Delta{3, {"a"}}};
  // An untagged union writes its contents alone, so a reader has nothing but the keys to tell the
  // variants apart.
  EXPECT_EQ(to_text(f), R"({"after":3,"add":["a"]})");
  External e{std::uint32_t{4}};
  EXPECT_EQ(to_text(e), R"({"count":4})");
  e.value = Text{"t"};
  EXPECT_EQ(to_text(e), R"({"text":{"text":"t"}})");
}

}  // namespace tavik::json::testing
