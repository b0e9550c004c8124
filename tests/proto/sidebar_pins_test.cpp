/*
 * Checks how a pin change is applied to a list of ids, how changes and sections are read from
 * JSON, and how ordering keys are made. The list tests go through project, which returns the
 * changed list so that the whole order can be compared. The JSON tests parse the text into a value
 * first and read the record from that, which brings tagged variants and some failure wording of
 * its own. The key tests ask pin_order_key_between for text that sorts strictly between two
 * bounds, so a new key fits between its neighbours as they stand.
 */
#include "proto/sidebar_pins.hpp"

#include <gtest/gtest.h>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;

using List = std::vector<std::string>;

// Works on its own copy of the list, because the member function changes the list in place.
List project(SidebarPinChange change, List list) {
  change.project(list);
  return list;
}

// The arguments run id, after, before, although `before` is tried first when the place is chosen.
SidebarPinChange pin(std::string id, std::optional<std::string> after, std::optional<std::string> before) {
  return {SidebarPinChange::Pin{std::move(id), std::move(after), std::move(before)}};
}

TEST(SidebarPinChange, PinPlacesBeforeThenAfterThenAtTheEnd) {
  EXPECT_EQ(project(pin("c", std::nullopt, "b"), {"a", "b"}), (List{"a", "c", "b"}));
  EXPECT_EQ(project(pin("c", "a", std::nullopt), {"a", "b"}), (List{"a", "c", "b"}));
  EXPECT_EQ(project(pin("c", "a", "b"), {"a", "b"}), (List{"a", "c", "b"}));
  // Neither neighbour is in the list, so the id goes to the end instead of being refused.
  EXPECT_EQ(project(pin("c", "x", "x"), {"a", "b"}), (List{"a", "b", "c"}));
  EXPECT_EQ(project(pin("c", std::nullopt, std::nullopt), {}), (List{"c"}));
  // The id leaves the list before its place is chosen.
  EXPECT_EQ(project(pin("a", "b", std::nullopt), {"a", "b"}), (List{"b", "a"}));
  // The id is named as its own neighbour. Once it is removed, `a` is no longer found, so it ends
  // up last.
  EXPECT_EQ(project(pin("a", std::nullopt, "a"), {"a", "b"}), (List{"b", "a"}));
}

TEST(SidebarPinChange, MoveUnpinAndSection) {
  // Move acts on an id that is already in the list: `z` is not, so nothing is added even though
  // `a` would give it a place.
  EXPECT_EQ(project({SidebarPinChange::Move{"z", std::nullopt, "a"}}, {"a", "b"}), (List{"a", "b"}));
  EXPECT_EQ(project({SidebarPinChange::Move{"b", std::nullopt, "a"}}, {"a", "b"}), (List{"b", "a"}));
  // Both copies of `a` go, not just the first.
  EXPECT_EQ(project({SidebarPinChange::Unpin{"a"}}, {"a", "b", "a"}), (List{"b"}));

  // Assigning a session to a section takes it off the pinned list, repeats included.
  const SidebarSectionChange assign{SidebarSectionChange::Assign{"a", "s1", std::nullopt, std::nullopt}};
  EXPECT_EQ(project({SidebarPinChange::Section{assign}}, {"a", "b", "a"}), (List{"b"}));
  // A rename leaves the list alone, even though the section's id equals a pinned one.
  const SidebarSectionChange rename{SidebarSectionChange::Rename{"a", "New"}};
  EXPECT_EQ(project({SidebarPinChange::Section{rename}}, {"a", "b"}), (List{"a", "b"}));
}

// The mutation hands the buffered value of its `change` key to the reader.
std::string read_change(std::string_view text) {
  // Text that does not parse gives an answer of its own, so a mistyped row is not taken for a
  // reader failure.
  auto value = json::parse(text);
  if (!value) return "not JSON";
  auto change = json::read_buffered<SidebarPinChange>(value->root());
  return change ? json::to_text(*change) : "error: " + change.error().display();
}

TEST(SidebarPinChangeJson, Reads) {
  // The tag need not come first, and members that the variant lacks are dropped, such as `after`
  // on unpin. A tag may also be an index counted from 0: 3 is `section`, and within a section
  // change 4 is `assign`. In an array the tag is the first element and the members follow, so
  // `["assign","s",null,"a"]` leaves the section unset and puts `a` in `after`. A section's move
  // may stop after its id.
  constexpr Case kCases[] = {
      {R"({"action":"unpin","sessionId":"s","after":"x"})", R"({"action":"unpin","sessionId":"s"})"},
      {R"({"sessionId":"s","action":"pin"})", R"({"action":"pin","sessionId":"s"})"},
      {R"({"action":"pin","sessionId":"s","after":null,"before":"b"})",
       R"({"action":"pin","sessionId":"s","before":"b"})"},
      {R"({"action":"move","sessionId":"","after":"a"})", R"({"action":"move","sessionId":"","after":"a"})"},
      {R"(["pin","s",null,null])", R"({"action":"pin","sessionId":"s"})"},
      {R"({"action":3,"change":{"action":"delete","id":"d","name":"ignored"}})",
       R"({"action":"section","change":{"action":"delete","id":"d"}})"},
      {R"({"action":"section","change":{"id":"c","collapsed":true,"action":"collapse"}})",
       R"({"action":"section","change":{"action":"collapse","id":"c","collapsed":true}})"},
      {R"({"action":"section","change":["move","m"]})",
       R"({"action":"section","change":{"action":"move","id":"m"}})"},
      {R"({"action":"section","change":{"action":"move","id":"m","before":"b","after":"a"}})",
       R"({"action":"section","change":{"action":"move","id":"m","after":"a","before":"b"}})"},
      {R"({"action":"section","change":["assign","s",null,"a"]})",
       R"({"action":"section","change":{"action":"assign","sessionId":"s","after":"a"}})"},
      {R"({"action":"section","change":{"action":"import","sections":[]}})",
       R"({"action":"section","change":{"action":"import","sections":[]}})"},
      {R"({"action":"section","change":{"action":"import","sections":[{"id":"i","name":"N","session_ids":["a"],"collapsed":false},["j","M",[],true]]}})",
       R"({"action":"section","change":{"action":"import","sections":[{"id":"i","name":"N","session_ids":["a"],"collapsed":false},{"id":"j","name":"M","session_ids":[],"collapsed":true}]}})"},
      {R"({"action":"section","change":{"action":4,"sessionId":"s"}})",
       R"({"action":"section","change":{"action":"assign","sessionId":"s"}})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_change(input), want) << input;
}

TEST(SidebarPinChangeJson, ReadFailures) {
  // The tag is taken off before the length is counted, so `["pin","s"]` reports 1. Pin needs its
  // three elements although two of them may be null. Index 4 is one past the last of four variants
  // and fails as a value, while -1 fails as a type. An unknown name lists the variants in index
  // order, so adding or moving one changes these texts and the numeric tags alike.
  constexpr Case kCases[] = {
      {R"({"sessionId":"s"})", "missing field `action`"},
      {"[]", "missing field `action`"},
      {R"({"action":"pin","action":"pin","sessionId":"s"})", "duplicate field `action`"},
      {R"({"action":"Pin","sessionId":"s"})",
       "unknown variant `Pin`, expected one of `pin`, `move`, `unpin`, `section`"},
      {R"({"action":"archive"})",
       "unknown variant `archive`, expected one of `pin`, `move`, `unpin`, `section`"},
      {R"({"action":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"action":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"action":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"("unpin")", "invalid type: string \"unpin\", expected internally tagged enum SidebarPinChange"},
      {R"({"action":"pin"})", "missing field `sessionId`"},
      {R"({"action":"unpin","sessionId":null})", "invalid type: null, expected a string"},
      {R"(["pin","s"])", "invalid length 1, expected struct variant SidebarPinChange::Pin with 3 elements"},
      {R"(["unpin","s","t"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"action":"section"})", "missing field `change`"},
      {R"({"action":"section","change":{"id":"c"}})", "missing field `action`"},
      {R"({"action":"section","change":"delete"})",
       "invalid type: string \"delete\", expected internally tagged enum SidebarSectionChange"},
      {R"({"action":"section","change":{"action":"remove"}})",
       "unknown variant `remove`, expected one of `create`, `rename`, `collapse`, `delete`, `assign`, "
       "`import`, "
       "`move`"},
      {R"({"action":"section","change":{"action":7}})",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"action":"section","change":{"action":"collapse","id":"c","collapsed":"true"}})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"action":"section","change":{"action":"collapse","id":"c"}})", "missing field `collapsed`"},
      {R"({"action":"section","change":{"action":"import","sections":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"action":"section","change":{"action":"import","sections":[{"id":"i","session_ids":[]}]}})",
       "missing field `name`"},
      {R"({"action":"section","change":{"action":"import","sections":[["i","N",[],false,1]]}})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"action":"section","change":["assign","s"]})",
       "invalid length 1, expected struct variant SidebarSectionChange::Assign with 4 elements"},
      {R"({"action":"section","change":["create","c"]})",
       "invalid length 1, expected struct variant SidebarSectionChange::Create with 2 elements"},
      {R"({"action":"section","change":["move","m","a","b","c"]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"action":"section","change":{"action":"rename","id":"r","name":"a","name":"b"}})",
       "duplicate field `name`"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_change(input), "error: " + std::string(want)) << input;
}

TEST(SidebarSectionJson, ReadFromABufferedCopy) {
  using testing::Reader;
  // `id` and `name` are required; the other two members have defaults and may be left out, but
  // null is refused for them. An array that is too long is worded `expected 4 elements in
  // sequence` here, not `fewer elements in array` as when reading straight from text.
  constexpr Case kCases[] = {
      {R"({"id":"i","name":"N"})", R"({"id":"i","name":"N","session_ids":[],"collapsed":false})"},
      // Only the key with the underscore names the sessions.
      {R"({"id":"i","name":"N","sessionIds":["a"],"collapsed":true})",
       R"({"id":"i","name":"N","session_ids":[],"collapsed":true})"},
      {R"({"collapsed":true,"session_ids":["a","b"],"name":"N","id":"i"})",
       R"({"id":"i","name":"N","session_ids":["a","b"],"collapsed":true})"},
      {R"(["i","N"])", R"({"id":"i","name":"N","session_ids":[],"collapsed":false})"},
      {R"(["i","N",["a"]])", R"({"id":"i","name":"N","session_ids":["a"],"collapsed":false})"},
      {R"({"id":"i"})", "error: missing field `name`"},
      {"{}", "error: missing field `id`"},
      {R"(["i"])", "error: invalid length 1, expected struct SidebarSection with 4 elements"},
      {R"(["i","N",[],false,1])", "error: invalid length 5, expected 4 elements in sequence"},
      {R"({"id":"i","name":"N","session_ids":null})", "error: invalid type: null, expected a sequence"},
      {R"({"id":"i","name":"N","collapsed":null})", "error: invalid type: null, expected a boolean"},
      {R"({"id":"i","name":"N","session_ids":["a",1]})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"id":"i","name":"N","session_ids":[],"session_ids":[]})", "error: duplicate field `session_ids`"},
  };
  for (auto [input, want] : kCases)
    EXPECT_EQ((testing::rewrite<SidebarSection, Reader::Buffered>(input)), want) << input;
}

TEST(SidebarPinChangeJson, ReadsTheChangeItNames) {
  // Compares the value itself, so the variants and the section id are checked without the writer
  // in between.
  auto value =
      json::parse(R"({"action":"section","change":{"action":"assign","sessionId":"s","sectionId":"x"}})");
  ASSERT_TRUE(value);
  auto change = json::read_buffered<SidebarPinChange>(value->root());
  ASSERT_TRUE(change) << change.error().display();
  const SidebarSectionChange assign{SidebarSectionChange::Assign{"s", "x", std::nullopt, std::nullopt}};
  EXPECT_EQ(*change, (SidebarPinChange{SidebarPinChange::Section{assign}}));
}

// Gives the key or the failure as one string, so a test can compare either directly.
std::string key(std::optional<std::string_view> lower, std::optional<std::string_view> upper,
                std::string_view seed = "s1") {
  auto result = pin_order_key_between(lower, upper, seed);
  return result ? *result : "error: " + result.error().display();
}

TEST(PinOrderKey, WithoutBoundsIsTheMiddleThenTheSeed) {
  // The digits are hexadecimal. The first `8` is the middle of the range, `7331` is the two bytes
  // of the seed `s1`, zeros fill the seed's part up to 298 digits, and a last `8` brings the key
  // to 300.
  EXPECT_EQ(key(std::nullopt, std::nullopt), "87331" + std::string(294, '0') + "8");
}

TEST(PinOrderKey, SortsStrictlyBetweenItsBounds) {
  struct Case {
    std::optional<std::string_view> lower, upper;
    std::string_view prefix;
  };
  // When a digit fits between the bounds, a middle one is taken: `4` and `c` give `8`.
  // Neighbouring digits leave no room, so the lower one is copied and a middle digit follows: `5`
  // and `6` give `58`. A bound that has ended counts as zero, so `5` and `51` give `508`, and no
  // lower bound with `1` above gives `08`.
  const Case cases[] = {
      {"8", "9", "88"},
      {std::nullopt, "1", "08"},
      {"f", std::nullopt, "f8"},
      {"5", "51", "508"},
      {"5", "6", "58"},
      {"4", "c", "8"},
      {"ff", std::nullopt, "ff8"},
      {"0001", "0002", "00018"},
      {"7", "8", "78"},
      {std::nullopt, "01", "008"},
  };
  for (const Case& c : cases) {
    const std::string k = key(c.lower, c.upper);
    EXPECT_TRUE(k.starts_with(c.prefix)) << k;
    // The closing `8` keeps a key from ending in zero, an ending that is refused in a bound, so a
    // new key can serve as a bound later.
    EXPECT_EQ(k.back(), '8');
    if (c.lower) {
      EXPECT_LT(*c.lower, k);
    }
    if (c.upper) {
      EXPECT_LT(k, *c.upper);
    }
  }
}

TEST(PinOrderKey, SeedsTellConcurrentWritesApart) {
  // Both keys share the prefix `58` and differ in the seed digits after it.
  const std::string a = key("5", "6", "device-a:1");
  const std::string b = key("5", "6", "device-b:1");
  EXPECT_NE(a, b);
  // Inserting again between a new key and its neighbour keeps working.
  const std::string c = key(a, "6", "x");
  EXPECT_LT(a, c);
  EXPECT_LT(c, "6");
}

TEST(PinOrderKey, RefusesBadBounds) {
  const std::string invalid = "error: Invalid pin ordering bounds";
  EXPECT_EQ(key("5", "5"), invalid);
  EXPECT_EQ(key("6", "5"), invalid);
  // No string of these digits sorts between `a` and `a0`, so a bound ending in zero is refused.
  EXPECT_EQ(key("a0", std::nullopt), invalid);
  EXPECT_EQ(key("A1", std::nullopt), invalid);
  EXPECT_EQ(key("", std::nullopt), invalid);
  EXPECT_EQ(key(std::nullopt, ""), invalid);
  EXPECT_EQ(key(std::string(8193, '1'), std::nullopt), invalid);
  // 150 bytes would take 300 digits, more than the 298 kept for the seed; the 149 bytes in the
  // last check just fit.
  EXPECT_EQ(key(std::nullopt, std::nullopt, std::string(150, 's')), invalid);
  EXPECT_EQ(key(std::nullopt, std::nullopt, ""), invalid);
  EXPECT_EQ(key(std::nullopt, std::nullopt, "\xC3\xA9"), invalid);
  EXPECT_EQ(key(std::nullopt, std::nullopt, std::string("a\0b", 3)), invalid);
  EXPECT_NE(key(std::nullopt, std::nullopt, std::string(149, 's')), invalid);
}

TEST(PinOrderKey, RefusesKeysThatGrowTooLong) {
  // The bound itself is short enough, but 7900 copied digits and 300 new ones make 8200, over the
  // limit of 8192. This has its own message, apart from the one for bad bounds.
  EXPECT_EQ(key(std::string(7900, 'f'), std::nullopt), "error: Pin ordering key is too long");
  // 7892 and 300 make exactly 8192, which is still allowed.
  const std::string longest = key(std::string(7892, 'f'), std::nullopt);
  EXPECT_EQ(longest.size(), 8192u);
}

}  // namespace
}  // namespace tavik::proto
