/*
 * Checks the words and values a visual's script may use for styling, and the exact text it gets
 * back for anything else. The first tests cover the parsers from word to token, size, weight and
 * alignment, along with number-to-weight steps and default values. The later ones run a Lua
 * expression through `read_color`, which hands the resulting value to `node::parse_color`. Unknown
 * token names give the same message on both paths, so `token_message` builds the expected text for
 * each.
 */
#include "visual/style.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "lua_fixture.hpp"

namespace tavik::visual::style {
namespace {

// Begins with the quote that closes the offending word, so it only makes sense appended by
// `token_message`.
const std::string kTokenMessageTail =
    "': colors are theme tokens (text, muted, faint, accent, on-accent, success, warning, danger, border, "
    "chart1, chart2, chart3, chart4, chart5, chart6), so a visual reads on glass and opaque, light and dark";

std::string token_message(std::string_view word) { return "unknown color '" + std::string(word) + kTokenMessageTail; }

TEST(Token, ParsesTheThemeNamesAndChartColours) {
  struct Case {
    std::string_view word;
    Token want;
  };
  // Chart names count from 1 while the stored index counts from 0, so `chart6` is index 5. The
  // digits are read as a number, which is why leading zeros and a plus sign are accepted and
  // compare equal to the plain form.
  const Case cases[] = {
      {"text", Token::text},       {"muted", Token::muted},          {"faint", Token::faint},
      {"accent", Token::accent},   {"on-accent", Token::on_accent},  {"success", Token::success},
      {"warning", Token::warning}, {"danger", Token::danger},        {"border", Token::border},
      {"chart1", Token::chart_color(0)}, {"chart6", Token::chart_color(5)},
      {"chart06", Token::chart_color(5)}, {"chart+6", Token::chart_color(5)},
      {"chart0006", Token::chart_color(5)}, {"chart3", Token::chart_color(2)},
  };
  for (const Case& c : cases) {
    VisualResult<Token> token = Token::parse(c.word);
    ASSERT_TRUE(token.has_value()) << c.word << ": " << token.error().message;
    EXPECT_EQ(*token, c.want) << c.word;
  }
  EXPECT_EQ(Token::parse("chart4")->chart_index, 3);
}

TEST(Token, RefusesEverythingElseWithTheListOfNames) {
  // Matching is exact: case, a trailing space or an underscore in place of the hyphen is enough to
  // be refused. Chart numbers outside 1 to 6, trailing letters and non-ASCII digits are refused
  // too.
  for (std::string_view word : {"chart0", "chart7", "chart", "chart-1", "chart+", "chart256", "chart1x", "Chart1",
                                "TEXT", "on_accent", "", "accent ", "#ff0000", "chart٣"}) {
    VisualResult<Token> token = Token::parse(word);
    ASSERT_FALSE(token.has_value()) << word;
    EXPECT_EQ(token.error().message, token_message(word));
  }
  // The word is quoted back in full, with no shortening even at 10000 characters.
  std::string long_word(10000, 'x');
  EXPECT_EQ(Token::parse(long_word).error().message, token_message(long_word));
}

TEST(StyleWords, SizesWeightsAndAlignments) {
  EXPECT_EQ(TextSize::parse("xs").value(), TextSize::xs);
  EXPECT_EQ(TextSize::parse("sm").value(), TextSize::sm);
  // Three spellings share one size, so comparing parsed values treats them as equal.
  for (std::string_view body : {"md", "body", "base"}) EXPECT_EQ(TextSize::parse(body).value(), TextSize::body);
  EXPECT_EQ(TextSize::parse("lg").value(), TextSize::lg);
  EXPECT_EQ(TextSize::parse("xl").value(), TextSize::xl);
  EXPECT_EQ(TextSize::parse("2xl").value(), TextSize::xxl);
  // The numeric value of `step` is pinned as well as the name, so reordering the sizes shows up
  // here.
  EXPECT_EQ(static_cast<int>(TextSize::parse("2xl")->step), 5);

  EXPECT_EQ(Weight::parse("regular").value(), Weight::regular);
  EXPECT_EQ(Weight::parse("normal").value(), Weight::regular);
  EXPECT_EQ(Weight::parse("medium").value(), Weight::medium);
  EXPECT_EQ(Weight::parse("semibold").value(), Weight::semibold);
  EXPECT_EQ(Weight::parse("bold").value(), Weight::bold);

  // Horizontal and vertical words map to the same three values, so the parsed result no longer
  // tells `left` from `top`.
  for (std::string_view word : {"start", "left", "top"}) EXPECT_EQ(Align::parse(word).value(), Align::start);
  for (std::string_view word : {"center", "middle"}) EXPECT_EQ(Align::parse(word).value(), Align::center);
  for (std::string_view word : {"end", "right", "bottom"}) EXPECT_EQ(Align::parse(word).value(), Align::end);
}

TEST(StyleWords, WordsOutsideAVocabularyGetItsMessage) {
  struct Case {
    std::string_view word;
    std::string want;
  };
  // The enumerator is called `xxl`, but the script word is `2xl`, and only the latter is accepted.
  // Digits are not read as a point size.
  for (std::string_view word : {"2XL", "xxl", "huge", "", "14", "Body"}) {
    EXPECT_EQ(TextSize::parse(word).error().message,
              "unknown text size '" + std::string(word) +
                  "': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)");
  }
  // "400" is refused as a word even though the message offers 400-700: numeric weights go through
  // `from_number`, not `parse`.
  for (std::string_view word : {"400", "Bold", "bold ", "", "heavy"}) {
    EXPECT_EQ(Weight::parse(word).error().message,
              "unknown weight '" + std::string(word) + "': use 400-700 or regular, medium, semibold, bold");
  }
  for (std::string_view word : {"centre", "", "Left", "between"}) {
    EXPECT_EQ(Align::parse(word).error().message,
              "unknown alignment '" + std::string(word) + "': use start, center, or end");
  }
}

TEST(StyleWords, NumericWeightsStepAtTheHundredsBoundaries) {
  struct Case {
    double value;
    Weight want;
  };
  // The steps lie midway between hundreds, at 450, 550 and 650, and each boundary belongs to the
  // heavier side: 449.9 is regular, 450 is medium. Values beyond either end settle on the nearest
  // weight, so -5 is regular and 900 is bold.
  const Case cases[] = {{400, Weight::regular}, {449.9, Weight::regular}, {-5, Weight::regular},
                        {450, Weight::medium},  {500, Weight::medium},    {549.99, Weight::medium},
                        {550, Weight::semibold}, {600, Weight::semibold}, {649, Weight::semibold},
                        {650, Weight::bold},    {700, Weight::bold},      {900, Weight::bold}};
  for (const Case& c : cases) EXPECT_EQ(Weight::from_number(c.value), c.want) << c.value;
}

TEST(ColorAndMaterial, PlainColoursAndTheDefaultMaterial) {
  Color accent = Color::plain(Token::accent);
  EXPECT_EQ(accent.token, Token::accent);
  EXPECT_FALSE(accent.mix.has_value());
  EXPECT_EQ(accent.alpha, 1.0f);

  // These are the values a material has when nothing is set. They compare exactly because each
  // expected literal is a float too.
  Material material;
  EXPECT_EQ(material.roughness, 0.55f);
  EXPECT_EQ(material.metal, 0.0f);
  EXPECT_EQ(material.glow, 0.0f);
  EXPECT_EQ(material.glass, 0.0f);
  EXPECT_EQ(material.ior, 1.5f);
  EXPECT_EQ(material.dispersion, 0.0f);
  // Only the low 24 bits are kept, so the top byte 0x12 is dropped.
  EXPECT_EQ(Token::from_rgb(0x12345678).rgb_value, 0x345678u);
}

// What a script value reads as: the colour, or the error text.
using ColorOutcome = std::variant<std::optional<Color>, std::string>;

ColorOutcome read_color(std::string_view expression) {
  // The fixture owns the Lua state, so it has to outlive the `parse_color` call that reads from
  // its stack.
  testing::LuaFixture lua;
  std::string failure = lua.run("return " + std::string(expression));
  // The prefix keeps an expression that fails to run from passing for a refusal by `parse_color`.
  if (!failure.empty()) return "script: " + failure;
  // Index -1 is the top of the stack, where the returned value sits.
  VisualResult<std::optional<Color>> color = node::parse_color(lua.L(), -1);
  if (!color) return color.error().message;
  return *color;
}

Color mixed(Token token, Token mix, float t, float alpha) { return Color{token, mix, t, alpha}; }

TEST(ParseColor, ReadsTokensAndColourTables) {
  struct Case {
    std::string_view expression;
    std::optional<Color> want;
  };
  // `alpha` is limited to 0..1, so 1.7 becomes 1 and -1 becomes 0, and a numeric string is
  // converted. With a mix, `t` defaults to 0.5 and is limited the same way. Without one, `t` is
  // not even converted, so 'x' causes no error and the stored value matches a plain colour.
  const Case cases[] = {
      {"nil", std::nullopt},
      {"'accent'", Color::plain(Token::accent)},
      {"'chart2'", Color::plain(Token::chart_color(1))},
      {"{__color = true, token = 'muted'}", Color::plain(Token::muted)},
      {"{__color = true, token = 'muted', alpha = 1.7}", Color{Token::muted, std::nullopt, 0.0f, 1.0f}},
      {"{__color = true, token = 'muted', alpha = -1}", Color{Token::muted, std::nullopt, 0.0f, 0.0f}},
      {"{__color = true, token = 'muted', alpha = 0.25}", Color{Token::muted, std::nullopt, 0.0f, 0.25f}},
      {"{__color = true, token = 'muted', alpha = '0.5'}", Color{Token::muted, std::nullopt, 0.0f, 0.5f}},
      {"{__color = true, token = 'accent', mix = 'danger'}", mixed(Token::accent, Token::danger, 0.5f, 1.0f)},
      {"{__color = true, token = 'accent', mix = 'danger', t = 2}", mixed(Token::accent, Token::danger, 1.0f, 1.0f)},
      {"{__color = true, token = 'accent', mix = 'danger', t = 0.25, alpha = 0.5}",
       mixed(Token::accent, Token::danger, 0.25f, 0.5f)},
      // Any true value marks a colour table; `t` means nothing without a mix.
      {"{__color = 1, token = 'text', t = 'x'}", Color::plain(Token::text)},
      // Read raw: a metatable's fields are not seen.
      {"setmetatable({__color = true, token = 'border'}, {__index = {alpha = 0}})", Color::plain(Token::border)},
  };
  for (const Case& c : cases) {
    ColorOutcome outcome = read_color(c.expression);
    // The streamed `std::get` runs only when the assertion fails, and then the variant does hold
    // the string.
    ASSERT_TRUE(std::holds_alternative<std::optional<Color>>(outcome))
        << c.expression << ": " << std::get<std::string>(outcome);
    EXPECT_EQ(std::get<std::optional<Color>>(outcome), c.want) << c.expression;
  }
}

TEST(ParseColor, RefusesOtherValuesWithTheirMessages) {
  const std::string not_a = "a color is a theme token name or ui.color/ui.mix, not a ";
  struct Case {
    std::string_view expression;
    std::string want;
  };
  // A table without a true `__color` is reported as a plain table whatever else it holds. In a
  // marked table, a wrong type gives a conversion error, but the number 5 converts to "5" and
  // fails as an unknown name instead. The last row holds a byte that is not valid UTF-8, which
  // appears in the message as U+FFFD.
  const Case cases[] = {
      {"3", not_a + "number"},
      {"true", not_a + "boolean"},
      {"print", not_a + "function"},
      {"{}", not_a + "table"},
      {"{1, 2, 3}", not_a + "table"},
      {"{__color = false, token = 'accent'}", not_a + "table"},
      {"'Accent'", token_message("Accent")},
      {"{__color = true}", "expected string, got nil"},
      {"{__color = true, token = {}}", "expected string, got table"},
      {"{__color = true, token = 5}", token_message("5")},
      {"{__color = true, token = 'accnt'}", token_message("accnt")},
      {"{__color = true, token = 'accent', mix = 'nope'}", token_message("nope")},
      {"{__color = true, token = 'accent', alpha = 'opaque'}", "expected f64, got string"},
      {"{__color = true, token = 'accent', mix = 'text', t = {}}", "expected f64, got table"},
      {"'\\xff'", token_message("\xEF\xBF\xBD")},
  };
  for (const Case& c : cases) {
    ColorOutcome outcome = read_color(c.expression);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << c.expression;
    EXPECT_EQ(std::get<std::string>(outcome), c.want) << c.expression;
  }
}

}  // namespace
}  // namespace tavik::visual::style
