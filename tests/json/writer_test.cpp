#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "json/json.hpp"
#include "json/value.hpp"

namespace tavik::json {
namespace {

std::string float_text(double d) {
  std::string out;
  append_float(out, d);
  return out;
}

TEST(Writer, FloatsAreShortestRoundTripWithPointOrExponent) {
  struct Case {
    double value;
    std::string_view want;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {1e21, "1e21"},
      {5e-324, "5e-324"},
      {1670000000.0, "1670000000.0"},
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value), c.want);
    if (std::isfinite(c.value)) {
      auto v = parse(c.want);
      ASSERT_TRUE(v.has_value()) << c.want;
      EXPECT_EQ((*v)->as_float(), c.value) << c.want;
      EXPECT_EQ((*v)->kind(), Kind::Float) << c.want;
    }
  }
}

TEST(Writer, FloatsRoundTripAcrossMagnitudes) {
  // A spread of doubles, each written and read back bit for bit.
  std::uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = float_text(d);
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    double back = (*v)->kind() == Kind::Float ? (*v)->as_float() : (*v)->as_number();
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
}

TEST(Writer, EscapesOnlyWhatMustBe) {
  std::string out;
  const std::string raw = "q\" b\\ \b\f\n\r\t \x01\x1f / é \x7f";
  append_string(out, raw);
  EXPECT_EQ(out, R"("q\" b\\ \b\f\n\r\t \u0001\u001f / é )" "\x7f\"");
  auto v = parse(out);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)->as_string(), raw);
}

// Escapes at every offset of a run of sixteen bytes, and strings longer
// than the writer escapes in one piece, read back as they were written.
TEST(Writer, LongStringsWithEscapesAtEveryOffsetReadBack) {
  const std::string specials = "\"\\\b\f\n\r\t\x01\x1f";
  for (std::size_t total : {std::size_t{40}, std::size_t{17}, std::size_t{200'000}}) {
    std::string raw;
    for (std::size_t i = 0; raw.size() < total; ++i) {
      raw.append(i % 23, 'a' + static_cast<char>(i % 26));
      raw.push_back(specials[i % specials.size()]);
      if (i % 5 == 0) raw += "é";
    }
    std::string out = "[";
    append_string(out, raw);
    out += "]";
    auto v = parse(out);
    ASSERT_TRUE(v.has_value()) << total;
    ASSERT_EQ((*v)->items().size(), 1u);
    EXPECT_EQ((*v)->items()[0].as_string(), raw) << total;
  }
}

// A large value is written container by container, a small one whole: both
// give the same text as writing it call by call, commas included.
TEST(Writer, BufferedValuesOfAnySizeWriteAsTheirCalls) {
  for (int entries : {3, 5'000}) {
    std::string by_calls;
    Writer w(by_calls);
    w.begin_object();
    w.key("entries");
    w.begin_array();
    for (int i = 0; i < entries; ++i) {
      w.begin_object();
      w.key("id");
      w.unsigned_integer(static_cast<std::uint64_t>(i));
      w.key("text");
      w.string("line " + std::to_string(i) + "\n\"quoted\" and a long tail of words to pass the size");
      w.key("score");
      w.number(i / 7.0);
      w.key("delta");
      w.integer(-i);
      w.key("flags");
      w.begin_array();
      w.boolean(i % 2 == 0);
      w.null();
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.end_object();
    auto v = parse(by_calls);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(to_text(**v), by_calls) << entries;
    std::string nested;
    Writer n(nested);
    n.begin_array();
    n.value(**v);
    n.value(**v);
    n.end_array();
    EXPECT_EQ(nested, "[" + by_calls + "," + by_calls + "]") << entries;
  }
}

TEST(Writer, CompactAndIndentedForms) {
  auto v = parse(R"({"a":[1,{"b":null},[]],"c":{},"d":"x"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_text(**v), R"({"a":[1,{"b":null},[]],"c":{},"d":"x"})");
  EXPECT_EQ(to_text(**v, WriteOptions{true}),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": \"x\"\n"
            "}");
}

TEST(Writer, IntegersAndScalars) {
  std::string out;
  Writer w(out);
  w.begin_array();
  w.integer(-3);
  w.integer(INT64_MIN);
  w.unsigned_integer(UINT64_MAX);
  w.boolean(true);
  w.null();
  w.number(2.0);
  w.end_array();
  EXPECT_EQ(out, "[-3,-9223372036854775808,18446744073709551615,true,null,2.0]");
}

// Bytes that are not UTF-8 (a file's Latin-1 text, a name on disk) leave the
// writer as one U+FFFD per maximal ill-formed sequence, in strings and keys
// alike, so that whatever it writes parses back, and a record's value is
// never lost on the way.
struct NamedBytes {
  std::string name;
  std::map<std::string, std::string, std::less<>> tags;
  static constexpr auto json =
      record<NamedBytes>("NamedBytes", field<&NamedBytes::name>("name"), field<&NamedBytes::tags>("tags"));
};

TEST(Writer, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  struct Case {
    std::string_view bytes;
    std::string_view want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"caf\xE9 menu", "caf\xEF\xBF\xBD menu"},                           // Latin-1
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},                             // a byte no UTF-8 has
      {"a\xC3", "a\xEF\xBF\xBD"},                                         // cut at the end
      {"\xE2\x82 x", "\xEF\xBF\xBD x"},                                   // cut before a space
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                                   // four-byte form cut
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},           // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                           // overlong solidus
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong, three bytes
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                           // lone continuations
      {"\xF8\x88\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xFF\\\n", "\"\xEF\xBF\xBD\\\n"},                               // beside escapes
      {"\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC", "\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC"},  // kept
  };
  for (const auto& [bytes, want] : cases) {
    // At every offset of the sixteen-byte runs the writer scans.
    for (std::size_t pad : {std::size_t{0}, std::size_t{7}, std::size_t{15}, std::size_t{16}, std::size_t{31}}) {
      const std::string raw = std::string(pad, 'a') + std::string(bytes) + "\xFF";
      const std::string wanted = std::string(pad, 'a') + std::string(want) + r;
      std::string text;
      Writer w(text);
      w.begin_object();
      w.key(raw);
      w.string(raw);
      w.end_object();
      auto v = parse(text);
      ASSERT_TRUE(v.has_value()) << ::testing::PrintToString(raw) << ": " << v.error().display();
      ASSERT_EQ((*v)->members().size(), 1u);
      EXPECT_EQ((*v)->members()[0].name(), wanted) << ::testing::PrintToString(raw);
      EXPECT_EQ((*v)->members()[0].value.as_string(), wanted) << ::testing::PrintToString(raw);

      Builder b;
      b.begin_object();
      b.key(raw);
      b.string(raw);
      b.end_object();
      EXPECT_EQ(b.finish(), *v) << ::testing::PrintToString(raw);

      const NamedBytes named{raw, {{raw, raw}}};
      const Value value = to_value(named);
      ASSERT_TRUE(value->is_object()) << ::testing::PrintToString(raw);
      auto back = read_value<NamedBytes>(*value);
      ASSERT_TRUE(back.has_value()) << back.error().display();
      EXPECT_EQ(back->name, wanted);
      EXPECT_EQ(back->tags, (std::map<std::string, std::string, std::less<>>{{wanted, wanted}}));
      EXPECT_EQ(to_text(*value), to_text(named));
    }
  }
  // Strings longer than the writer escapes in one piece: a character that
  // spans a piece's end is kept whole, a damaged one is still replaced.
  for (std::size_t at : {std::size_t{64 * 1024 - 1}, std::size_t{64 * 1024 - 2}, std::size_t{64 * 1024 - 3}}) {
    std::string raw(at, 'x');
    raw += "\xF0\x9F\x98\x80 caf\xE9";
    raw += std::string(70'000, 'y');
    std::string text;
    append_string(text, raw);
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << at << ": " << v.error().display();
    std::string want(at, 'x');
    want += "\xF0\x9F\x98\x80 caf" + r + std::string(70'000, 'y');
    EXPECT_EQ((*v)->as_string(), want) << at;
  }
}

}  // namespace
}  // namespace tavik::json
