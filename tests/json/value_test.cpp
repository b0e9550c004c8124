/*
 * Checks what the JSON parser, the value tree, the Writer and the Builder promise one another.
 * Many tests go round a loop: text is parsed into a Value, the tree is read or copied, and to_text
 * writes it back for comparison with the input or a second parse. parse gives either a Value or an
 * error, so `*v` is the Value and `**v` the Node at its root. Some tests let the first Value go
 * before they read a copy, and there the order of steps is itself the check. No state passes from
 * one test to the next.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "json/writer.hpp"

namespace tavik::json {
namespace {

// Turns either outcome into a string, so one EXPECT_EQ covers both. An input that parses when it
// should fail comes back as "parsed: " plus its text, which matches no wanted message and shows in
// the failure what was read.
std::string parse_error(std::string_view text, ParseOptions options = {}) {
  auto v = parse(text, options);
  if (v) return "parsed: " + to_text(**v);
  return v.error().display();
}

// The wanted text includes the position, so a case pins how far the parser read as well as which
// failure it chose.
struct SyntaxCase {
  std::string_view input;
  std::string_view want;
};

// Every syntax text, with the position of the last character read.
constexpr SyntaxCase kSyntax[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"  ", "EOF while parsing a value at line 1 column 2"},
    {"[1,2", "EOF while parsing a list at line 1 column 4"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"[,1]", "expected value at line 1 column 2"},
    {"x", "expected value at line 1 column 1"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
    {"01", "invalid number at line 1 column 2"},
    {"-x", "invalid number at line 1 column 2"},
    {"1.x", "invalid number at line 1 column 3"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"1ex", "invalid number at line 1 column 3"},
    {"1e400", "number out of range at line 1 column 5"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
    {"\"a\xc3\"", "invalid unicode code point at line 1 column 4"},
    {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
    {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
    {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
    {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
    {"\"\\ud800\\x\"", "invalid escape at line 1 column 9"},
    {"\"\\ud800\\ud\"", "EOF while parsing a string at line 1 column 11"},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"[1] x", "trailing characters at line 1 column 5"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"nulx", "expected ident at line 1 column 4"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
    {"{\n\"a\": x}", "expected value at line 2 column 6"},
};

TEST(Parse, SyntaxFailures) {
  for (const auto& c : kSyntax) EXPECT_EQ(parse_error(c.input), c.want) << c.input;
}

// An escape of half a surrogate pair with no other half (text from a
// program that cuts UTF-16 apart, as a web service may pass through) reads
// as U+FFFD, so that one damaged character does not lose the whole value.
TEST(Parse, LoneSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  constexpr Case cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("a\ud800x")", "a\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00 \uDBFF\uDFFF")", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {R"("caf\u00e9 \ude00")", "caf\xC3\xA9 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().display();
    EXPECT_EQ((*v)->as_string(), c.want) << c.text;
    // As a key too, and what is read writes back as text that reads.
    auto o = parse("{" + std::string(c.text) + ":1}");
    ASSERT_TRUE(o.has_value()) << c.text;
    EXPECT_EQ((*o)->members()[0].name(), c.want) << c.text;
    EXPECT_EQ(parse(to_text(**o)).value(), *o);
  }
}

// 128 nested containers are allowed, and the bracket that opens number 129 fails. Objects count
// like arrays: each `{"a":` is 5 characters, so the 129th brace stands at 128 * 5 + 1 = 641.
// ParseOptions{1} allows a single level, so the second bracket of `[[1]]` fails at column 2.
TEST(Parse, DepthLimit) {
  std::string ok(128, '['), deep(129, '[');
  ok += std::string(128, ']');
  deep += std::string(129, ']');
  EXPECT_TRUE(parse(ok).has_value());
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
  EXPECT_EQ(parse_error("[[1]]", ParseOptions{1}), "recursion limit exceeded at line 1 column 2");
}

TEST(Parse, KeepsRepeatedKeysInOrder) {
  auto v = parse(R"({"b":1,"a":2,"b":[3]})");
  ASSERT_TRUE(v.has_value());
  auto ms = (*v)->members();
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].name(), "b");
  EXPECT_EQ(ms[1].name(), "a");
  EXPECT_EQ(ms[2].name(), "b");
  EXPECT_TRUE(ms[2].value.is_array());
  // find gives the first of the repeated members, here 1 and not [3]. A merged copy keeps the last
  // value instead, so the two can answer differently for the same key.
  EXPECT_EQ((*v)->find("b")->as_unsigned(), 1u);
  EXPECT_EQ(to_text(**v), R"({"b":1,"a":2,"b":[3]})");
}

TEST(Parse, TellsNumberClassesApart) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  // The cases sit on both sides of each limit: 2^64 - 1 is still Unsigned and 2^64 is a Float;
  // -2^63 is still Negative and one below it is a Float. A fraction or an exponent makes a Float
  // even of a whole number, as in 1.0 and 1e2. -0 is a Float because no integer kind can hold its
  // sign.
  constexpr Case cases[] = {
      {"0", Kind::Unsigned},        {"42", Kind::Unsigned}, {"18446744073709551615", Kind::Unsigned},
      {"-3", Kind::Negative},       {"-9223372036854775808", Kind::Negative},
      {"-0", Kind::Float},          {"1.0", Kind::Float},   {"1e2", Kind::Float},
      {"18446744073709551616", Kind::Float},                {"-9223372036854775809", Kind::Float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ((*v)->kind(), c.kind) << c.text;
  }
  EXPECT_EQ((*parse("18446744073709551615"))->as_unsigned(), UINT64_MAX);
  EXPECT_EQ((*parse("-9223372036854775808"))->as_negative(), INT64_MIN);
  // A number too small for a double reads as zero, while one too large, such as 1e400, is a
  // failure.
  EXPECT_EQ((*parse("1e-400"))->as_float(), 0.0);
}

// An integer beyond 64 bits is a float to whoever reads its value, but it
// is written back with the digits it came with, through copies and merges.
TEST(Value, IntegersBeyondSixtyFourBitsKeepTheirDigits) {
  const std::string text =
      R"({"big":18446744073709551616,"low":-9223372036854775809,"long":123456789012345678901234567890,)"
      R"("nine":99999999999999999999,"f":1.5,"tiny":0.0,"u":18446744073709551615})";
  // Declared outside the block so that they outlive the parsed value; the checks after the block
  // would otherwise not show that the digits were copied too.
  Value copy, merged;
  {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(to_text(**v), text);
    EXPECT_EQ((*v)->find("big")->kind(), Kind::Float);
    EXPECT_EQ((*v)->find("big")->as_float(), 18446744073709551616.0);
    EXPECT_EQ((*v)->find("low")->as_number(), -9223372036854775809.0);
    // integer_digits is how a reader tells such a Float from an ordinary one: it has the source
    // digits for an integer beyond 64 bits and is empty for 1.5.
    EXPECT_EQ((*v)->find("nine")->integer_digits(), "99999999999999999999");
    EXPECT_EQ((*v)->find("f")->integer_digits(), "");
    copy = Value::copy_of(**v);
    merged = Value::merged_copy_of(**v);
    EXPECT_EQ(copy, *v);
  }
  EXPECT_EQ(to_text(*copy), text);
  EXPECT_EQ(to_text(*merged), text);
  // Both round to the same double, 2^64, so equality has to compare the digits as well as the
  // value.
  EXPECT_NE(*parse("18446744073709551616"), *parse("18446744073709551617"));
  std::string indented;
  Writer w(indented, WriteOptions{true});
  w.value(**parse(text));
  // Indented output puts a space after the colon, hence the one in the searched text. The digits
  // must survive this way of writing as well as the compact one.
  EXPECT_NE(indented.find(R"("long": 123456789012345678901234567890)"), std::string::npos) << indented;
}

TEST(Parse, DecodesEscapesAndKeepsUtf8) {
  // Short and long strings are both read, with and without escapes. The second item spells in
  // escapes what the third holds as plain UTF-8, and both must give the same bytes.
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "é中😀", "short", "a string longer than eight"])");
  ASSERT_TRUE(v.has_value());
  auto items = (*v)->items();
  EXPECT_EQ(items[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(items[1].as_string(), "é中😀");
  EXPECT_EQ(items[2].as_string(), "é中😀");
  EXPECT_EQ(items[3].as_string(), "short");
  EXPECT_EQ(items[4].as_string(), "a string longer than eight");
}

TEST(Value, CopiesOutliveTheSource) {
  Value copy, merged;
  {
    auto v = parse(R"({"a":"a long string value","b":[1,{"c":null}],"a":2})");
    ASSERT_TRUE(v.has_value());
    copy = Value::copy_of(**v);
    merged = Value::merged_copy_of(**v);
    // Compared while the source still exists; once the block ends, the written text is what is
    // left to compare with.
    EXPECT_EQ(copy, *v);
  }
  EXPECT_EQ(to_text(*copy), R"({"a":"a long string value","b":[1,{"c":null}],"a":2})");
  // A repeated key keeps its first position and its last value.
  EXPECT_EQ(to_text(*merged), R"({"a":2,"b":[1,{"c":null}]})");
}

TEST(Value, MergedWithinMergesAsACopyDoes) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Copied from `wide` while that still ends in a comma, so another member can follow. The next
  // line then turns that comma into the closing brace of the version without a repeat; swapping
  // the two lines would break the JSON of this one.
  std::string wide_repeat = wide + "\"k7\":\"last\"}";
  wide.back() = '}';
  // Keys of one length and the same outer bytes, one of them repeated late.
  std::string alike = "{";
  // Gives aAz to aZz and then aaz to adz: 30 distinct keys that differ in the middle byte alone,
  // so a comparison by length and outer bytes would take them all for one key. The repeat added
  // below, aCz, is the third of them.
  for (int i = 0; i < 30; ++i) alike += "\"a" + std::string(1, static_cast<char>(i < 26 ? 'A' + i : 'a' + i - 26)) + "z\":1,";
  std::string alike_repeat = alike + "\"aCz\":2}";
  alike.back() = '}';
  const std::string cases[] = {
      "1", "\"a string longer than eight\"", "[]", "{}", R"({"a":1,"b":2})", R"({"a":1,"a":2})",
      R"([{"x":[{"y":1,"z":2,"y":3}]},{"":1,"":2}])", R"({"id":"c","title":"t","cwd":"/","id":"d"})",
      wide, wide_repeat, alike, alike_repeat,
      // Long keys: repeated, and alike but for their last byte.
      R"({"a long key name":1,"a long key name":2})", R"({"a long key nameA":1,"a long key nameB":2})",
      // A key spelt with an escape is the same key.
      R"({"x":[1,{"k\u0065y":1,"key":2}],"y":3})", R"({"x":{"\u00e9t\u00e9 long":1,"été long":2}})",
      // Keys of one length and the same first eight bytes.
      R"({"createdAt1":1,"createdAt2":2,"createdAt1":3})",
      // Only a sibling of a node repeats a key; only a deep node does.
      R"([{"id":"a","parts":[{"kind":"text"}]},{"id":"b","id":"c"}])",
      R"({"a":{"b":{"c":{"d":[{"e":1,"f":2,"e":3}]}}},"g":{"h":1}})",
  };
  for (const std::string& text : cases) {
    auto owner = parse(text);
    ASSERT_TRUE(owner.has_value()) << text;
    // Takes the owning Value along with the node to merge, since the result may share the owner's
    // storage. merged_copy_of is the reference here: the two must write the same text.
    const Value within = Value::merged_within(*owner, **owner);
    EXPECT_EQ(to_text(*within), to_text(*Value::merged_copy_of(**owner))) << text;
    // Every node of the tree as a value of its own, merged the same.
    std::vector<const Node*> nodes{&**owner};
    // Walks the tree breadth first while the list grows. An index is used because push_back may
    // move the vector's elements and would leave an iterator dangling. Each node is asked for both
    // items and members, which relies on a node of another kind giving an empty range.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      for (const Node& item : nodes[i]->items()) nodes.push_back(&item);
      for (const Member& m : nodes[i]->members()) nodes.push_back(&m.value);
    }
    // This has to run before owner is overwritten below, because the collected pointers lead into
    // the owner's tree.
    for (const Node* node : nodes)
      EXPECT_EQ(to_text(*Value::merged_within(*owner, *node)), to_text(*Value::merged_copy_of(*node)))
          << text << " at " << to_text(*Value::copy_of(*node));
    owner = Value();  // a value within keeps the storage it shares
    // Reads the whole of `within` after the owner has let go, and also checks that merging a
    // merged value changes nothing.
    EXPECT_EQ(within, Value::merged_copy_of(*within)) << text;
  }
}

// Equal means the same kinds, values and member order, whatever the spacing. So 1 differs from
// 1.0, one being Unsigned and the other a Float, and two objects with the same members in another
// order differ.
TEST(Value, EqualityIsStructural) {
  EXPECT_EQ(*parse("[1,\"x\",{\"a\":null}]"), *parse("[ 1, \"x\", {\"a\": null} ]"));
  EXPECT_NE(*parse("1"), *parse("1.0"));
  EXPECT_NE(*parse("{\"a\":1,\"b\":2}"), *parse("{\"b\":2,\"a\":1}"));
  EXPECT_EQ(Value(), *parse("null"));
}

// A transcript-like document of about `bytes`: entries with long texts
// holding escapes and non-ASCII characters, numbers of every kind, nesting.
std::string long_document(std::size_t bytes) {
  std::string out;
  Writer w(out);
  w.begin_array();
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    w.begin_object();
    w.key("id");
    w.string("entry-" + std::to_string(i));
    w.key("createdAt");
    w.unsigned_integer(1750000000000 + i * 7);
    w.key("parts");
    w.begin_array();
    w.begin_object();
    w.key("kind");
    w.string(i % 3 ? "text" : "tool");
    w.key("text");
    std::string text;
    for (std::uint64_t k = 0; k < 8 + i % 13; ++k)
      text += "line " + std::to_string(k) + " of \"entry\"\t\u00e9t\u00e9 \u4e2d \U0001F600\n";
    w.string(text);
    w.key("score");
    w.number(static_cast<double>(i) / 8.0 - 3.5);
    w.key("delta");
    // Zero for every thousandth entry, which reads back as Unsigned; the others read back as
    // Negative.
    w.integer(-static_cast<std::int64_t>(i % 1000));
    w.end_object();
    w.end_array();
    w.key("done");
    w.boolean(i % 2 == 0);
    w.key("note");
    w.null();
    w.end_object();
  }
  w.end_array();
  return out;
}

// Long inputs, which the parser reads with help once they are large
// enough, give the tree and the failures short ones give.
TEST(Parse, LongInputsParseAsShortOnesDo) {
  const std::string doc = long_document(12u << 20);
  {
    auto v = parse(doc);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(to_text(**v), doc);  // every byte of every string and number kept
    // Each entry as its own (short) text parses to the same value.
    std::size_t checked = 0;
    // Samples every 997th entry, as parsing each one again would be slow. The count checked
    // afterwards makes sure that the document held enough entries for the sample to mean
    // something.
    for (std::size_t i = 0; i < (*v)->size(); i += 997, ++checked) {
      const Node& item = (*v)->items()[i];
      auto alone = parse(to_text(item));
      ASSERT_TRUE(alone.has_value());
      EXPECT_EQ(**alone, item) << i;
    }
    EXPECT_GT(checked, 10u);
  }
  // Failures near the end of a long input, with their positions.
  const std::size_t last_text = doc.rfind("\"text\":\"") + 8;
  struct Broken {
    std::string text;
    std::string want;
  };
  std::string no_close = doc.substr(0, doc.size() - 1);
  std::string trailing_comma = no_close + ",";
  std::string control = doc;
  // Index last_text + 3 counts from 0 and columns count from 1, so the failure is expected at
  // column last_text + 4. The document being one line is what lets a byte index serve as a column.
  control[last_text + 3] = '\x01';
  std::string bad_utf8 = doc;
  bad_utf8[last_text + 3] = '\xff';
  // As with short inputs, bad UTF-8 is reported at the string's closing quote and not at the bad
  // byte. The index just past the quote, counted from 0, is the quote's own column.
  const std::size_t bad_end = bad_utf8.find(R"(","score")", last_text) + 1;  // past the closing quote
  std::string trailing = doc + " x";
  const Broken cases[] = {
      {no_close, "EOF while parsing a list at line 1 column " + std::to_string(no_close.size())},
      {trailing_comma, "EOF while parsing a value at line 1 column " + std::to_string(trailing_comma.size())},
      {control, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                    std::to_string(last_text + 4)},
      {bad_utf8, "invalid unicode code point at line 1 column " + std::to_string(bad_end)},
      {trailing, "trailing characters at line 1 column " + std::to_string(trailing.size())},
  };
  for (const Broken& c : cases) EXPECT_EQ(parse_error(c.text), c.want);
}

TEST(Value, TreeStaysWithinTwiceTheInput) {
  // Transcript-like: nested objects holding long strings.
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i) text += ",";
    text += R"({"role":"assistant","id":")" + std::to_string(i) + R"(","parts":[{"kind":"text","text":")" +
            std::string(400, 'x') + R"("}]})";
  }
  text += "]";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  // Entry 0 is 465 characters, 400 of them the long text, so it may take about 930 bytes of
  // storage for its nodes, keys and strings together. A larger node or a second copy of the
  // strings would show up here.
  EXPECT_LE(v->storage_bytes(), 2 * text.size());
}


// The same calls given to a Writer and to a Builder: the built tree is the
// parsed text's, and where parsing the text fails the built value is null.
struct BuildCase {
  std::string_view name;
  std::function<void(Writer&)> write;
  std::function<void(Builder&)> build;
};

// `calls` is a generic lambda, which a single std::function cannot hold for two argument types.
// Each wrapper keeps its own copy and instantiates it for one type, so every method a case uses
// must exist under the same name in both Writer and Builder.
template <class F>
BuildCase both(std::string_view name, F calls) {
  return {name, [calls](Writer& w) { calls(w); }, [calls](Builder& b) { calls(b); }};
}

TEST(Builder, BuildsWhatParsingTheWrittenTextGives) {
  const std::string long_text(300, 'x');
  // The cases look for places where the two could part: signed calls with values of either sign,
  // whole doubles, which must stay Floats, NaN and infinity, which JSON cannot spell, bytes that
  // are not UTF-8, and the depth limit. At 129 levels the written text fails to parse, so the
  // Builder has to refuse the same calls and give null. The lambda that captures by reference
  // relies on long_text outliving this array.
  const BuildCase cases[] = {
      both("scalars",
           [](auto& s) {
             s.begin_array();
             s.null();
             s.boolean(true);
             s.boolean(false);
             s.integer(0);
             s.integer(7);
             s.integer(-7);
             s.integer(std::numeric_limits<std::int64_t>::min());
             s.integer(std::numeric_limits<std::int64_t>::max());
             s.number(3.0);
             s.number(-0.0);
             s.number(0.1);
             s.number(1e300);
             s.number(std::nan(""));
             s.number(std::numeric_limits<double>::infinity());
             s.end_array();
           }),
      both("strings",
           [&](auto& s) {
             s.begin_object();
             s.key("short");
             s.string("12345678");
             s.key("long enough to leave the node");
             s.string(long_text);
             s.key("escapes");
             s.string("a\"b\\c\n\t\x01 é ✓ 🎉");
             s.key("");
             s.string("");
             s.end_object();
           }),
      both("nesting and repeated keys",
           [](auto& s) {
             s.begin_object();
             s.key("a");
             s.begin_array();
             s.begin_object();
             s.end_object();
             s.begin_array();
             s.end_array();
             s.begin_object();
             s.key("x");
             s.integer(1);
             s.key("x");
             s.integer(2);
             s.end_object();
             s.end_array();
             s.key("b");
             s.begin_object();
             s.key("c");
             s.string("d");
             s.end_object();
             s.key("a");
             s.null();
             s.end_object();
           }),
      both("a lone string", [](auto& s) { s.string("alone"); }),
      both("a string that is not UTF-8",
           [](auto& s) {
             s.begin_array();
             s.string("ok");
             s.string("bad \xC3\x28");
             s.end_array();
           }),
      both("a key that is not UTF-8",
           [](auto& s) {
             s.begin_object();
             s.key("\xED\xA0\x80");
             s.integer(1);
             s.end_object();
           }),
      both("as deep as parsing allows",
           [](auto& s) {
             for (int i = 0; i < 128; ++i) s.begin_array();
             for (int i = 0; i < 128; ++i) s.end_array();
           }),
      both("one level deeper",
           [](auto& s) {
             for (int i = 0; i < 129; ++i) s.begin_array();
             for (int i = 0; i < 129; ++i) s.end_array();
           }),
  };
  for (const BuildCase& c : cases) {
    std::string text;
    Writer w(text);
    c.write(w);
    auto parsed = parse(text);
    // Receives the calls directly and never sees the text, so agreement with the parsed value is
    // not a matter of shared input.
    Builder b;
    c.build(b);
    const Value built = b.finish();
    EXPECT_EQ(built, parsed ? *parsed : Value()) << c.name << ": " << text;
  }
  // A string that is not UTF-8 is kept as the writer writes it.
  Builder lossy;
  lossy.string("\xFF");
  EXPECT_EQ(lossy.finish()->as_string(), "\xEF\xBF\xBD");
}

TEST(Builder, KeepsNumberKindsAndStrings) {
  Builder b;
  b.begin_object();
  b.key("n");
  b.integer(-3);
  b.key("u");
  // The sign of the value picks the kind, not the signed type of the call: 3 becomes Unsigned, as
  // it does when parsed. number(3.0) stays a Float although it is whole.
  b.integer(3);
  b.key("f");
  b.number(3.0);
  b.key("text");
  b.string("a longer string than a node holds");
  b.end_object();
  const Value v = b.finish();
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(v->find("n")->kind(), Kind::Negative);
  EXPECT_EQ(v->find("u")->kind(), Kind::Unsigned);
  EXPECT_EQ(v->find("f")->kind(), Kind::Float);
  EXPECT_EQ(v->find("text")->as_string(), "a longer string than a node holds");
  // An unfinished value is no value.
  Builder open;
  // The array is never closed, so finish has no complete value to hand over and gives null instead
  // of a partial tree.
  open.begin_array();
  EXPECT_TRUE(open.finish()->is_null());
}

}  // namespace
}  // namespace tavik::json
