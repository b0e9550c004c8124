/*
 * Runs short Lua scripts against a canvas and compares what they leave behind: draw commands,
 * error texts, point lists and parsed paint. Frame puts a canvas into a fresh Lua state as the
 * global g, run executes a script and gives back its error text or an empty string, and take moves
 * the recorded frame out, after which the Lua object is dead. drawn chains these steps for tests
 * that need the commands alone. The paint and geometry tests further down mostly call the parser
 * and the point builders directly.
 */
#include "visual/draw.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "lua_fixture.hpp"
#include "visual/luau_libs.hpp"

namespace tavik::visual::draw {
namespace {

using style::Color;
using style::Token;
using testing::LuaFixture;

const std::string kNumber = "(expected number or string coercible to number)";
const Color kText = Color::plain(Token::text);

// One frame of a canvas: the object is the global `g`.
struct Frame {
  LuaFixture lua;

  // The canvas is 200 by 100 at time 1.5, numbers the first test reads back through g. Without a
  // pointer argument g.pointer is nil.
  explicit Frame(std::optional<Pointer> pointer = std::nullopt) {
    push_graphics(lua.L(), Graphics::create(200, 100, pointer, 1.5));
    lua_setglobal(lua.L(), "g");
  }

  std::string run(std::string_view code) const { return lua.run(code); }

  // Scripts must do their drawing before this call, because later use of g from Lua raises an
  // error. If the canvas cannot be taken, the test is marked as failed and an empty Graphics comes
  // back, so the caller can go on.
  Graphics take() const {
    lua_getglobal(lua.L(), "g");
    VisualResult<Graphics> graphics = take_graphics(lua.L(), -1);
    lua_pop(lua.L(), 1);
    // The streamed message is evaluated on failure alone, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(graphics.has_value()) << graphics.error().message;
    return graphics ? std::move(*graphics) : Graphics{};
  }
};

// The commands a script draws in one frame; a failure of the script fails the test.
std::vector<DrawCmd> drawn(std::string_view code) {
  Frame frame;
  std::string failure = frame.run(code);
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void. Commands recorded
  // before a script error are still returned.
  EXPECT_EQ(failure, "") << code;
  return frame.take().commands;
}

TEST(Canvas, FieldsDescribeTheFrame) {
  Frame frame;
  EXPECT_EQ(frame.run("assert(g.width == 200 and g.height == 100 and g.time == 1.5); assert(g.pointer == nil)"), "");

  Frame pointed(Pointer{3.5f, 4, true});
  // A read of g.pointer builds a new table: a and b differ as references while their fields match,
  // and writing a.x = 99 leaves the canvas at 3.5.
  EXPECT_EQ(pointed.run(R"(
    local a, b = g.pointer, g.pointer
    assert(a ~= b)
    assert(a.x == 3.5 and a.y == 4 and a.down == true)
    assert(b.x == a.x and b.y == a.y and b.down == a.down)
    a.x = 99
    assert(g.pointer.x == 3.5)
  )"),
            "");
}

TEST(Canvas, ArgumentAndOptionErrors) {
  struct Case {
    std::string_view script;
    std::string want;
  };
  // The receiver counts as argument 1, so the first number of g:line is #2 and its missing fourth
  // number is #5. Errors in positional arguments name the method and position; errors inside an
  // options table do not. The case with both a bad radius and an unknown colour fixes the order:
  // the radius is converted first. With size = 14 the number becomes the string '14' before the
  // size names are searched.
  const Case cases[] = {
      {"g.line(1, 2, 3, 4)",
       "bad argument `self` to `Graphics.line`: error converting Lua number to userdata (expected userdata of type "
       "'Graphics')"},
      {"g.line()", "bad argument `self` to `Graphics.line`: error converting Lua missing argument to userdata"},
      {"g:line(1, 2, 3)", "bad argument #5 to `Graphics.line`: error converting Lua nil to f32 " + kNumber},
      {"g:line(1, 'a', 3, 4)", "bad argument #3 to `Graphics.line`: error converting Lua string to f32 " + kNumber},
      {"g:line(1, 2, 3, 4, 5)", "bad argument #6 to `Graphics.line`: error converting Lua number to table"},
      {"g:polygon(nil)", "bad argument #2 to `Graphics.polygon`: error converting Lua nil to table"},
      {"g:polygon({}, 'x')", "bad argument #3 to `Graphics.polygon`: error converting Lua string to table"},
      {"g:polyline(5)", "bad argument #2 to `Graphics.polyline`: error converting Lua number to table"},
      {"g:circle(1, 2)", "bad argument #4 to `Graphics.circle`: error converting Lua nil to f32 " + kNumber},
      {"g:circle(1, 2, 3, true)", "bad argument #5 to `Graphics.circle`: error converting Lua boolean to table"},
      {"g:arc(1, 2, 3, 4)", "bad argument #6 to `Graphics.arc`: error converting Lua nil to f32 " + kNumber},
      {"g:arc(1, 2, 3, 4, 5, 6)", "bad argument #7 to `Graphics.arc`: error converting Lua number to table"},
      {"g:text(1)", "bad argument #3 to `Graphics.text`: error converting Lua nil to f32 " + kNumber},
      {"g:text(1, 2, 'x', 'y')", "bad argument #5 to `Graphics.text`: error converting Lua string to table"},
      // Option conversions come unwrapped.
      {"g:rect(0, 0, 10, 10, {radius = {}})", "error converting Lua table to f32 " + kNumber},
      {"g:rect(0, 0, 10, 10, {radius = {}, color = 'nope'})", "error converting Lua table to f32 " + kNumber},
      {"g:line(0, 0, 1, 1, {width = 'wide'})", "error converting Lua string to f32 " + kNumber},
      {"g:line(0, 0, 1, 1, {dash = true})", "error converting Lua boolean to f32 " + kNumber},
      {"g:circle(0, 0, 1, {alpha = {}})", "error converting Lua table to f32 " + kNumber},
      {"g:arc(0, 0, 1, 0, 1, {inner = 'x'})", "error converting Lua string to f32 " + kNumber},
      {"g:text(0, 0, 'x', {size = {}})", "error converting Lua table to string (expected string or number)"},
      {"g:text(0, 0, 'x', {align = true})", "error converting Lua boolean to string (expected string or number)"},
      // The style parsers' messages, unchanged.
      {"g:rect(0, 0, 1, 1, {color = 3})", "a color is a theme token name or ui.color/ui.mix, not a number"},
      {"g:line(0, 0, 1, 1, {stroke = 'Accent'})",
       "unknown color 'Accent': colors are theme tokens (text, muted, faint, accent, on-accent, success, warning, "
       "danger, border, chart1, chart2, chart3, chart4, chart5, chart6), so a visual reads on glass and opaque, "
       "light and dark"},
      {"g:text(0, 0, 'x', {size = 14})",
       "unknown text size '14': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)"},
      {"g:text(0, 0, 'x', {weight = '500'})", "unknown weight '500': use 400-700 or regular, medium, semibold, bold"},
      {"g:text(0, 0, 'x', {baseline = 'centre'})", "unknown alignment 'centre': use start, center, or end"},
      {"g:polygon({1, 2, 3, 4, 0/0, 6})", "a point is NaN or infinite"},
  };
  for (const Case& c : cases) {
    Frame frame;
    EXPECT_EQ(frame.run(c.script), c.want) << c.script;
  }
}

// freeze(t): the script's table.freeze.
int freeze_argument(lua_State* L) {
  freeze_table(L, 1);
  // Drops extra arguments, leaving the table just frozen on top as the single result. The script
  // gets back the same table and can freeze inline.
  lua_settop(L, 1);
  return 1;
}

TEST(Canvas, FrozenTablesReadAsTheScriptSeesThem) {
  Frame frame;
  lua_pushcfunction(frame.lua.L(), freeze_argument);
  lua_setglobal(frame.lua.L(), "freeze");
  // Tables are frozen at several depths: the colour, the options, the flat point list, and both
  // the list of pairs and the pairs in it.
  ASSERT_EQ(frame.run(R"(
    local faded = freeze({__color = true, token = 'accent', alpha = 0.5})
    g:polygon(freeze({0, 0, 10, 0, 10, 10}), freeze({fill = faded, stroke = 'border'}))
    g:polyline(freeze({freeze({0, 0}), freeze({5, 5})}), {width = 3})
  )"),
            "");
  Graphics g = frame.take();
  ASSERT_EQ(g.commands.size(), 3u);
  const Fill& fill = std::get<Fill>(g.commands[0]);
  EXPECT_EQ(fill.color, (Color{Token::accent, std::nullopt, 0.0f, 0.5f}));
  EXPECT_EQ(fill.points, (std::vector<Point>{{0, 0}, {10, 0}, {10, 10}}));
  EXPECT_EQ(std::get<Stroke>(g.commands[1]).color, Color::plain(Token::border));
  const Stroke& line = std::get<Stroke>(g.commands[2]);
  EXPECT_EQ(line.points, (std::vector<Point>{{0, 0}, {5, 5}}));
  EXPECT_EQ(line.width, 3.0f);
}

// kept and g name one userdata, so taking the frame through g kills the object under both names.
// The line drawn before the take still arrives; afterwards a method call and a field read raise
// the same error, so a script cannot draw into a frame already handed over.
TEST(Canvas, ACanvasKeptForALaterFrameIsDead) {
  Frame frame;
  ASSERT_EQ(frame.run("kept = g; g:line(0, 0, 1, 1)"), "");
  EXPECT_EQ(frame.take().commands.size(), 1u);
  EXPECT_EQ(frame.run("kept:line(0, 0, 1, 1)"), "a destructed callback or destructed userdata method was called");
  EXPECT_EQ(frame.run("return kept.width"), "a destructed callback or destructed userdata method was called");
}

// Numeric strings are coerced, so '1' and 1 must give equal points. The first command also pins
// the stroke defaults: open, width 1, text colour, no dash.
TEST(Canvas, LinesAndNumericStrings) {
  std::vector<DrawCmd> numbers = drawn("g:line(1, 2, 3, 4)");
  std::vector<DrawCmd> texts = drawn("g:line('1', '2', '3', '4')");
  ASSERT_EQ(numbers.size(), 1u);
  ASSERT_EQ(texts.size(), 1u);
  const Stroke& a = std::get<Stroke>(numbers[0]);
  const Stroke& b = std::get<Stroke>(texts[0]);
  EXPECT_FALSE(a.closed);
  EXPECT_EQ(a.width, 1.0f);
  EXPECT_EQ(a.color, kText);
  EXPECT_EQ(a.dash, std::nullopt);
  EXPECT_EQ(a.points, (std::vector<Point>{{1, 2}, {3, 4}}));
  EXPECT_EQ(b.points, a.points);

  std::vector<DrawCmd> polyline = drawn("g:polyline({{0, 0}, {1, 1}, {2, 0}}, {color = 'accent', dash = 4})");
  ASSERT_EQ(polyline.size(), 1u);
  const Stroke& p = std::get<Stroke>(polyline[0]);
  EXPECT_FALSE(p.closed);
  EXPECT_EQ(p.points.size(), 3u);
  EXPECT_EQ(p.color, Color::plain(Token::accent));
  EXPECT_EQ(p.dash, std::optional<float>(4));
}

TEST(Canvas, ShortListsDrawNothing) {
  // A polygon needs three points and a polyline two; {0, 0, 1, 1} is two points and {{0, 0}} is
  // one. Shorter lists are dropped without an error, which drawn would have reported.
  EXPECT_TRUE(drawn("g:polygon({0, 0, 1, 1}); g:polyline({{0, 0}}); g:polygon({}); g:polyline({})").empty());
}

TEST(Canvas, AFilledAndStrokedPolygonCountsTwice) {
  Frame frame;
  ASSERT_EQ(frame.run("g:polygon({0, 0, 10, 0, 10, 10}, {fill = 'accent', stroke = 'border', width = 2})"), "");
  Graphics g = frame.take();
  ASSERT_EQ(g.commands.size(), 2u);
  // Three points for the fill plus three for the stroke: a shape painted both ways uses up the
  // point limit twice as fast.
  EXPECT_EQ(g.point_count, 6u);
  const Fill& fill = std::get<Fill>(g.commands[0]);
  const Stroke& stroke = std::get<Stroke>(g.commands[1]);
  EXPECT_EQ(fill.color, Color::plain(Token::accent));
  EXPECT_TRUE(stroke.closed);
  EXPECT_EQ(stroke.color, Color::plain(Token::border));
  EXPECT_EQ(stroke.width, 2.0f);
  EXPECT_EQ(stroke.points, fill.points);
}

TEST(Canvas, PerFrameLimits) {
  Graphics g = Graphics::create(10, 10, std::nullopt, 0);
  // A text counts as one point, so 40000 of them stay far below the 200000 point limit and the
  // command limit is the one that trips.
  for (std::size_t i = 0; i < kMaxCommands; ++i) ASSERT_TRUE(g.push(Text{}).has_value()) << i;
  VisualResult<void> refused = g.push(Text{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "a canvas draws at most 40000 shapes per frame");
  EXPECT_EQ(g.commands.size(), kMaxCommands);

  Graphics points = Graphics::create(10, 10, std::nullopt, 0);
  // 199999 fill points and one for the text make exactly 200000, which is accepted; the next text
  // brings the count to 200001 and is refused.
  ASSERT_TRUE(points.push(Fill{kText, std::vector<Point>(199999)}).has_value());
  ASSERT_TRUE(points.push(Text{}).has_value());
  EXPECT_EQ(points.point_count, kMaxPoints);
  VisualResult<void> over = points.push(Text{});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "a canvas draws at most 200000 points per frame");
  // The refused points stay counted: every later point fails too.
  EXPECT_EQ(points.point_count, kMaxPoints + 1);
  EXPECT_FALSE(points.push(Text{}).has_value());
  EXPECT_EQ(points.commands.size(), 2u);

  // A shape whose stroke is refused keeps its fill.
  Graphics shape = Graphics::create(10, 10, std::nullopt, 0);
  ASSERT_TRUE(shape.push(Fill{kText, std::vector<Point>(199990)}).has_value());
  // The members are dash, fill, stroke and width. The fill takes the count from 199990 to 199996
  // and fits; the stroke's 6 points would make 200002, so shape fails after the fill was stored.
  Paint both{std::nullopt, kText, kText, 1};
  EXPECT_FALSE(shape.shape(std::vector<Point>(6), both).has_value());
  EXPECT_EQ(shape.commands.size(), 2u);
}

TEST(Canvas, LimitsReachTheScriptAsErrors) {
  Frame frame;
  // The refusal reaches the script as a Lua error with the bare message and no script position.
  // The 40000 texts stay recorded, and the canvas can still be taken after the failure.
  EXPECT_EQ(frame.run("for i = 1, 40000 do g:text(0, 0, i) end; g:line(0, 0, 1, 1)"),
            "a canvas draws at most 40000 shapes per frame");
  EXPECT_EQ(frame.take().commands.size(), kMaxCommands);
}

TEST(Canvas, CirclesAndArcs) {
  // A negative radius is used by its magnitude: the first point lies at x = 5 + 10 = 15, not at
  // -5.
  std::vector<DrawCmd> circle = drawn("g:circle(5, 5, -10)");
  ASSERT_EQ(circle.size(), 1u);
  const Fill& disc = std::get<Fill>(circle[0]);
  EXPECT_EQ(disc.color, kText);
  ASSERT_EQ(disc.points.size(), 19u);  // the 20 points of the arc, less the repeated first one
  EXPECT_FLOAT_EQ(disc.points[0][0], 15);
  EXPECT_FLOAT_EQ(disc.points[0][1], 5);

  std::vector<Point> outer = arc_points(0, 0, 10, 0, 1);
  std::vector<Point> inner = arc_points(0, 0, 4, 0, 1);

  std::vector<DrawCmd> stroked = drawn("g:arc(0, 0, 10, 0, 1)");
  ASSERT_EQ(stroked.size(), 1u);
  EXPECT_FALSE(std::get<Stroke>(stroked[0]).closed);
  EXPECT_EQ(std::get<Stroke>(stroked[0]).points, outer);

  // An inner option, even zero or negative, or a fill turns the open arc into a closed shape.
  // Without a positive inner radius the outline ends at the centre, hence the appended {0, 0}.
  for (std::string_view wedge : {"g:arc(0, 0, 10, 0, 1, {inner = 0})", "g:arc(0, 0, 10, 0, 1, {inner = -3})",
                                 "g:arc(0, 0, 10, 0, 1, {fill = 'accent'})"}) {
    std::vector<DrawCmd> cmds = drawn(wedge);
    ASSERT_EQ(cmds.size(), 1u) << wedge;
    std::vector<Point> want = outer;
    want.push_back({0, 0});
    EXPECT_EQ(std::get<Fill>(cmds[0]).points, want) << wedge;
  }

  std::vector<DrawCmd> ring = drawn("g:arc(0, 0, 10, 0, 1, {inner = 4, stroke = 'border'})");
  ASSERT_EQ(ring.size(), 1u);
  std::vector<Point> want = outer;
  // The inner arc is walked backwards, so the outline goes out along radius 10 and returns along
  // radius 4. In forward order the two joining edges would cross.
  want.insert(want.end(), inner.rbegin(), inner.rend());
  EXPECT_EQ(std::get<Stroke>(ring[0]).points, want);
  EXPECT_TRUE(std::get<Stroke>(ring[0]).closed);
}

// Repeats a text of several bytes, as the two-byte character in the length case needs. There 1 +
// 4000 * 2 = 8001 bytes go in; a cut at 8000 would split the last character, so 3999 of them and
// the 'a' remain, 7999 bytes.
std::string repeated(std::string_view text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

TEST(Canvas, Text) {
  struct Case {
    std::string_view script;
    std::string text;
    std::uint8_t size, weight, align, baseline;
    bool mono;
    Color color;
  };
  const Color accent = Color::plain(Token::accent);
  // A size is its place in xs, sm, body, lg, xl, 2xl counted from 0, with sm as the default and md
  // sharing body's place. Numeric weights go to the nearest hundred from 400 up: 449.9 gives 0,
  // 450 gives 1, 649 gives 2, 650 gives 3. Alignments become 0, 1 or 2, with right, middle and
  // bottom accepted as further names. mono follows Lua truth, so 1 switches it on.
  const Case cases[] = {
      {"g:text(1, 2)", "", 1, 0, 0, 0, false, kText},
      {"g:text(1, 2, nil, {})", "", 1, 0, 0, 0, false, kText},
      {"g:text(1, 2, 'a\\nb\\nc')", "a b c", 1, 0, 0, 0, false, kText},
      {"g:text(1, 2, 42)", "42", 1, 0, 0, 0, false, kText},
      {"g:text(1, 2, true)", "true", 1, 0, 0, 0, false, kText},
      {"g:text(1, 2, {})", "table", 1, 0, 0, 0, false, kText},
      {"g:text(1, 2, 'x', {size = 'lg', weight = 'bold', color = 'accent', mono = 1, align = 'right', "
       "baseline = 'middle'})",
       "x", 3, 3, 2, 1, true, accent},
      {"g:text(1, 2, 'x', {size = 'md', weight = 449.9, mono = false, align = 'end', baseline = 'bottom'})", "x", 2,
       0, 2, 2, false, kText},
      {"g:text(1, 2, 'x', {weight = 450})", "x", 1, 1, 0, 0, false, kText},
      {"g:text(1, 2, 'x', {weight = 649})", "x", 1, 2, 0, 0, false, kText},
      {"g:text(1, 2, 'x', {weight = 650})", "x", 1, 3, 0, 0, false, kText},
      {"g:text(1, 2, 'x', {weight = true, size = 'xs'})", "x", 0, 0, 0, 0, false, kText},
      {"g:text(1, 2, 'x', {weight = 'normal', size = '2xl'})", "x", 5, 0, 0, 0, false, kText},
      // Long texts keep their first 8000 bytes, cut at a character boundary.
      {"g:text(1, 2, string.rep('x', 9000))", std::string(8000, 'x'), 1, 0, 0, 0, false, kText},
      {"g:text(1, 2, 'a' .. string.rep('\\u{e9}', 4000))", "a" + repeated("\xC3\xA9", 3999), 1, 0, 0, 0, false, kText},
  };
  for (const Case& c : cases) {
    std::vector<DrawCmd> cmds = drawn(c.script);
    ASSERT_EQ(cmds.size(), 1u) << c.script;
    const Text& text = std::get<Text>(cmds[0]);
    EXPECT_EQ(text.text, c.text) << c.script;
    EXPECT_EQ(text.x, 1.0f);
    EXPECT_EQ(text.y, 2.0f);
    EXPECT_EQ(text.size, c.size) << c.script;
    EXPECT_EQ(text.weight, c.weight) << c.script;
    EXPECT_EQ(text.align, c.align) << c.script;
    EXPECT_EQ(text.baseline, c.baseline) << c.script;
    EXPECT_EQ(text.mono, c.mono) << c.script;
    EXPECT_EQ(text.color, c.color) << c.script;
  }
}

// ---------------------------------------------------------------------------
// Paint.

TEST(PaintParse, ResolvesColoursAndClampsNumbers) {
  const Color accent = Color::plain(Token::accent);
  const Color border = Color::plain(Token::border);
  const Color danger = Color::plain(Token::danger);
  auto faded = [](Color c, float alpha) {
    c.alpha = alpha;
    return c;
  };
  struct Case {
    std::string_view options;  // a Lua expression, or "" for no options
    bool fill_default;
    Paint want;
  };
  // fill_default picks the role painted when neither fill nor stroke is named. In the cases that
  // name one of them, color goes to the other; once both are named it is ignored. Width is held to
  // 0.25 to 32, dash to 1 to 64 and alpha to 0 to 1, and alpha multiplies the colour's own: 0.5 *
  // 0.5 = 0.25. The metatable case expects plain defaults, because options are read without
  // __index.
  const Case cases[] = {
      {"", true, {std::nullopt, kText, std::nullopt, 1}},
      {"", false, {std::nullopt, std::nullopt, kText, 1}},
      {"{}", true, {std::nullopt, kText, std::nullopt, 1}},
      {"{color = 'accent'}", true, {std::nullopt, accent, std::nullopt, 1}},
      {"{color = 'accent'}", false, {std::nullopt, std::nullopt, accent, 1}},
      {"{fill = 'accent', color = 'border'}", true, {std::nullopt, accent, border, 1}},
      {"{fill = 'accent', stroke = 'border', color = 'danger'}", true, {std::nullopt, accent, border, 1}},
      {"{stroke = 'border', color = 'danger'}", true, {std::nullopt, danger, border, 1}},
      {"{stroke = 'border'}", true, {std::nullopt, std::nullopt, border, 1}},
      {"{fill = 'accent'}", false, {std::nullopt, accent, std::nullopt, 1}},
      {"{width = 100}", false, {std::nullopt, std::nullopt, kText, 32}},
      {"{width = 0}", false, {std::nullopt, std::nullopt, kText, 0.25f}},
      {"{width = '3'}", false, {std::nullopt, std::nullopt, kText, 3}},
      {"{dash = 0.5}", false, {1.0f, std::nullopt, kText, 1}},
      {"{dash = 1000}", false, {64.0f, std::nullopt, kText, 1}},
      {"{alpha = 2, color = 'accent'}", true, {std::nullopt, accent, std::nullopt, 1}},
      {"{alpha = -1, fill = 'accent', stroke = 'border'}", true, {std::nullopt, faded(accent, 0), faded(border, 0), 1}},
      {"{alpha = 0.5}", true, {std::nullopt, faded(kText, 0.5f), std::nullopt, 1}},
      {"{alpha = 0.5, fill = {__color = true, token = 'accent', alpha = 0.5}}", true,
       {std::nullopt, faded(accent, 0.25f), std::nullopt, 1}},
      {"setmetatable({}, {__index = {color = 'accent', width = 5}})", true, {std::nullopt, kText, std::nullopt, 1}},
  };
  for (const Case& c : cases) {
    LuaFixture lua;
    // No value means a call without options, which is distinct from an empty table. Otherwise the
    // table that run left on the stack is passed by its absolute index.
    std::optional<int> options;
    if (!c.options.empty()) {
      ASSERT_EQ(lua.run("return " + std::string(c.options)), "") << c.options;
      options = lua_gettop(lua.L());
    }
    binding::BindingResult<Paint> paint = Paint::parse(lua.L(), options, c.fill_default);
    ASSERT_TRUE(paint.has_value()) << c.options << ": " << paint.error().display();
    EXPECT_EQ(paint->fill, c.want.fill) << c.options;
    EXPECT_EQ(paint->stroke, c.want.stroke) << c.options;
    EXPECT_EQ(paint->width, c.want.width) << c.options;
    EXPECT_EQ(paint->dash, c.want.dash) << c.options;
  }
}

TEST(PaintParse, RectangleAndLineTakeThePlainColourInTheirOwnRole) {
  std::vector<DrawCmd> rect = drawn("g:rect(0, 0, 10, 10, {color = 'accent'})");
  ASSERT_EQ(rect.size(), 1u);
  EXPECT_EQ(std::get<Fill>(rect[0]).color, Color::plain(Token::accent));
  std::vector<DrawCmd> line = drawn("g:line(0, 0, 10, 10, {color = 'accent'})");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(std::get<Stroke>(line[0]).color, Color::plain(Token::accent));
  // A line has no interior, so a fill named for it becomes the stroke colour.
  std::vector<DrawCmd> filled_line = drawn("g:line(0, 0, 10, 10, {fill = 'danger'})");
  EXPECT_EQ(std::get<Stroke>(filled_line[0]).color, Color::plain(Token::danger));
}

// ---------------------------------------------------------------------------
// Geometry.

TEST(Geometry, ArcPointCounts) {
  struct Case {
    float r, a0, a1;
    std::size_t points;
  };
  // A full turn at radius 10 has 20 points: 19 steps and an end that repeats the start. Points
  // grow more slowly than the radius, 63 for ten times the size. A zero radius or zero sweep still
  // gives 7 points, and a backward sweep counts like a forward one.
  const Case cases[] = {
      {10, 0, 6.2831855f, 20}, {100, 0, 6.2831855f, 63}, {700, 0, 6.2831855f, 161},
      {0, 0, 6.2831855f, 7},   {10, 1, 1, 7},            {10, 6.2831855f, 0, 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arc_points(0, 0, c.r, c.a0, c.a1).size(), c.points) << c.r << " " << c.a0 << " " << c.a1;
  }
  std::vector<Point> arc = arc_points(1, 2, 10, 0, 1.5707964f);
  // The start at angle 0 is exact and compared for equality, while the end rests on a rounded
  // quarter turn and needs a tolerance. Growing angles move towards larger y, here from (11, 2) to
  // (1, 12).
  EXPECT_EQ(arc.front(), (Point{11, 2}));
  EXPECT_NEAR(arc.back()[0], 1, 1e-5);
  EXPECT_NEAR(arc.back()[1], 12, 1e-5);
  for (const Point& p : arc_points(3, 4, 0, 0, 6.2831855f)) EXPECT_EQ(p, (Point{3, 4}));
  // A NaN radius counts as 1 for the count and gives NaN points.
  std::vector<Point> nan = arc_points(0, 0, std::nanf(""), 0, 6.2831855f);
  EXPECT_EQ(nan.size(), 7u);
  EXPECT_TRUE(std::isnan(nan[1][0]));
}

TEST(Geometry, Rectangles) {
  // A negative side is turned round: x = 5 with width -10 spans -5 to 5. The list starts at the
  // smallest x and y whichever sign was passed.
  EXPECT_EQ(rect_points(5, 0, -10, 4, 0), (std::vector<Point>{{-5, 0}, {5, 0}, {5, 4}, {-5, 4}}));
  EXPECT_EQ(rect_points(0, 4, 2, -4, 0), (std::vector<Point>{{0, 0}, {2, 0}, {2, 4}, {0, 4}}));
  EXPECT_EQ(rect_points(0, 0, 10, 10, 0.2f).size(), 4u);
  EXPECT_EQ(rect_points(0, 0, 10, 10, -5).size(), 4u);

  std::vector<Point> rounded = rect_points(0, 0, 20, 10, 2);
  // A corner has as many points as a quarter arc of its radius. The outline begins with the corner
  // at large x and small y, at x = 20 - 2 = 18.
  std::size_t per_corner = arc_points(0, 0, 2, 0, 1.5707964f).size();
  EXPECT_EQ(rounded.size(), 4 * per_corner);
  EXPECT_NEAR(rounded.front()[0], 18, 1e-5);
  EXPECT_NEAR(rounded.front()[1], 0, 1e-5);
  for (const Point& p : rounded) {
    EXPECT_GE(p[0], -1e-4);
    EXPECT_LE(p[0], 20 + 1e-4);
    EXPECT_GE(p[1], -1e-4);
    EXPECT_LE(p[1], 10 + 1e-4);
  }

  // A radius beyond half the shorter side makes the short sides half circles.
  std::vector<Point> capsule = rect_points(0, 0, 20, 10, 50);
  // The radius 50 is cut to 5, half the height of 10, so the first corner starts at x = 20 - 5 =
  // 15.
  EXPECT_NEAR(capsule.front()[0], 15, 1e-5);
  std::vector<DrawCmd> drawn_rect = drawn("g:rect(0, 0, 20, 10, {radius = 50})");
  EXPECT_EQ(std::get<Fill>(drawn_rect[0]).points, capsule);
}

TEST(Geometry, PointLists) {
  struct Case {
    std::string_view table;
    std::vector<Point> want;
    std::string error;
  };
  // A list holds flat numbers or pairs. An odd number at the end of a flat list is dropped, and
  // reading stops at the first nil, so {5, 6} behind it is lost. 1e300 is finite as a double but
  // overflows a float coordinate, so it is refused like NaN.
  const Case cases[] = {
      {"{1, 2, 3, 4, 5}", {{1, 2}, {3, 4}}, ""},
      {"{{1, 2}, {3, 4}}", {{1, 2}, {3, 4}}, ""},
      {"{{1, 2}, {3, 4}, nil, {5, 6}}", {{1, 2}, {3, 4}}, ""},
      {"{'1', '2'}", {{1, 2}}, ""},
      {"{}", {}, ""},
      {"{1e300, 1}", {}, "a point is NaN or infinite"},
      {"{{1, 2}, 5}", {}, "error converting Lua number to table"},
      {"{{1}}", {}, "error converting Lua nil to f64 " + kNumber},
      {"{1, 'x'}", {}, "error converting Lua string to f64 " + kNumber},
      {"{0/0, 1}", {}, "a point is NaN or infinite"},
      // A reading error further on wins over an earlier bad value.
      {"{0/0, 1, 2, {}}", {}, "error converting Lua table to f64 " + kNumber},
  };
  for (const Case& c : cases) {
    LuaFixture lua;
    ASSERT_EQ(lua.run("return " + std::string(c.table)), "");
    binding::BindingResult<std::vector<Point>> list = points(lua.L(), -1);
    if (c.error.empty()) {
      ASSERT_TRUE(list.has_value()) << c.table << ": " << list.error().display();
      EXPECT_EQ(*list, c.want) << c.table;
    } else {
      ASSERT_FALSE(list.has_value()) << c.table;
      EXPECT_EQ(list.error().display(), c.error) << c.table;
    }
  }
}

}  // namespace
}  // namespace tavik::visual::draw
