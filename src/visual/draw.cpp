/*
 * Gives scripts a Graphics object whose methods turn Lua arguments into a list of Stroke, Fill and
 * Text commands. The shape methods read their numbers or point table, resolve the options with
 * Paint::parse, build an outline and hand it to Graphics::push, directly or through shape; text
 * reads its own options and pushes one Text. push is where the limits on commands and points per
 * frame are kept. Failures are returned as values, and to_lua turns a message into the error a
 * binding reports. push_graphics moves a Graphics into Lua before a draw, and take_graphics moves
 * it out again with the commands gathered.
 */
#include "visual/draw.hpp"

#include <lua.hpp>

#include <cmath>
#include <string>
#include <utility>

#include "visual/luau_libs.hpp"
#include "visual/node.hpp"

namespace tavik::visual::draw {

using binding::BindingError;
using binding::BindingResult;

namespace {

constexpr float kFullTurn = 6.2831855f;

// Below lo gives lo, above hi gives hi; anything else (NaN too) is kept.
float bounded(float value, float lo, float hi) {
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

// A Text counts as one point whatever its length; strokes and fills count their whole outline.
std::size_t point_count_of(const DrawCmd& command) {
  if (const auto* stroke = std::get_if<Stroke>(&command)) return stroke->points.size();
  if (const auto* fill = std::get_if<Fill>(&command)) return fill->points.size();
  return 1;
}

// Reads the option `key` of the options table with parse_color.
BindingResult<std::optional<style::Color>> color_option(lua_State* L, int options, std::string_view key) {
  binding::raw_field(L, options, key);
  VisualResult<std::optional<style::Color>> color = node::parse_color(L, -1);
  // Popped before the result is looked at, so the Lua stack is level on the error path as well.
  lua_pop(L, 1);
  if (!color) return std::unexpected(to_lua(std::move(color.error().message)));
  return *color;
}

}  // namespace

BindingError to_lua(std::string message) { return BindingError::runtime(std::move(message)); }

// ---------------------------------------------------------------------------
// Paint and geometry.

BindingResult<Paint> Paint::parse(lua_State* L, std::optional<int> options, bool fill_default) {
  // Settles which roles a shape is painted in. fill_default is true for shapes that are filled
  // when the script names no role, false for lines. On success at least one of fill and stroke is
  // set, so a shape never ends up with nothing to draw.
  const style::Color text_color = style::Color::plain(style::Token::text);
  Paint paint;
  if (!options) {
    (fill_default ? paint.fill : paint.stroke) = text_color;
    return paint;
  }
  // Made absolute because reading an option pushes onto the stack, which would shift what a
  // negative index refers to.
  int t = lua_absindex(L, *options);
  BindingResult<std::optional<style::Color>> color = color_option(L, t, "color");
  if (!color) return std::unexpected(color.error());
  BindingResult<std::optional<style::Color>> fill = color_option(L, t, "fill");
  if (!fill) return std::unexpected(fill.error());
  BindingResult<std::optional<style::Color>> stroke = color_option(L, t, "stroke");
  if (!stroke) return std::unexpected(stroke.error());

  paint.fill = *fill;
  paint.stroke = *stroke;
  // For a rect, color alone becomes the fill; color with fill keeps the fill and colours the
  // stroke; with both fill and stroke given, color goes unused. For a line, color goes to the
  // stroke, and is unused if stroke is given.
  if (*color) {
    // The plain colour takes the first role left open: the fill of a filled
    // shape, else the stroke.
    if (fill_default && !*fill) {
      paint.fill = *color;
    } else if (!*stroke) {
      paint.stroke = *color;
    }
  } else if (!*fill && !*stroke) {
    (fill_default ? paint.fill : paint.stroke) = text_color;
  }

  BindingResult<std::optional<float>> alpha = binding::raw_f32(L, t, "alpha");
  if (!alpha) return std::unexpected(alpha.error());
  if (*alpha) {
    // The factor multiplies the alpha each colour already has, so a colour at 0.5 with alpha 0.5
    // ends at 0.25. It is applied after the roles are settled and so reaches the default text
    // colour too.
    float factor = bounded(**alpha, 0.0f, 1.0f);
    if (paint.fill) paint.fill->alpha *= factor;
    if (paint.stroke) paint.stroke->alpha *= factor;
  }
  BindingResult<std::optional<float>> width = binding::raw_f32(L, t, "width");
  if (!width) return std::unexpected(width.error());
  // Out-of-range widths are pulled in, not refused: 0 draws at 0.25 and 100 at 32.
  paint.width = bounded(width->value_or(1.0f), 0.25f, 32.0f);
  BindingResult<std::optional<float>> dash = binding::raw_f32(L, t, "dash");
  if (!dash) return std::unexpected(dash.error());
  // Without the option, dash keeps the value Paint starts with; a given 0 is raised to 1 and does
  // not mean undashed.
  if (*dash) paint.dash = bounded(**dash, 1.0f, 64.0f);
  return paint;
}

// Splits the arc into n equal steps and returns n + 1 points, both ends included. The count grows
// with the square root of sweep times radius, so large arcs stay smooth without a point per unit
// of length. A full turn at radius 100 gives 2.5 * sqrt(628.3), about 62.7, so 62 steps and 63
// points.
std::vector<Point> arc_points(float cx, float cy, float r, float a0, float a1) {
  float sweep = a1 - a0;
  // fmaxf ignores a NaN radius, so it counts as 1 here.
  float count = 2.5f * std::sqrt(std::fabs(sweep) * std::fmax(r, 1.0f));
  // At least 6 steps keep a tiny arc round; the cap of 160 is reached once sweep times radius is
  // 4096.
  count = bounded(count, 6.0f, 160.0f);
  // Converting NaN to an integer is undefined, and a NaN angle gets past bounded, so it is caught
  // here. Then n is 0 and the loop runs once, giving a single point with NaN coordinates.
  std::size_t n = std::isnan(count) ? 0 : static_cast<std::size_t>(count);
  std::vector<Point> points;
  points.reserve(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    float angle = a0 + (sweep * static_cast<float>(i)) / static_cast<float>(n);
    points.push_back({cx + r * std::cos(angle), cy + r * std::sin(angle)});
  }
  return points;
}

// Outline of a rectangle without repeating the first point at the end, since shape closes it.
std::vector<Point> rect_points(float x, float y, float w, float h, float radius) {
  // A negative size is turned into the same area measured from the other side: x = 100, w = -30
  // becomes x = 70, w = 30. The corner arithmetic below relies on sizes that are not negative.
  if (w < 0) {
    x += w;
    w = -w;
  }
  if (h < 0) {
    y += h;
    h = -h;
  }
  float half = std::fmin(w, h) / 2.0f;  // fmin ignores a side that is NaN
  float r = radius;
  if (r < 0) r = 0;
  // The radius is at most half the shorter side, so opposite arcs meet but never overlap: 100 by
  // 20 with radius 50 uses 10.
  if (r > half) r = half;
  // Too small a radius to see gives four plain corners; a rectangle with a zero side also ends
  // here, as its half is 0.
  if (r < 0.25f) return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  constexpr float kQuarter = 1.5707964f;  // pi / 2 in f32
  constexpr float kHalf = 3.1415927f;
  constexpr float kThreeQuarters = 4.712389f;
  std::vector<Point> points;
  auto corner = [&](float cx, float cy, float a0, float a1) {
    std::vector<Point> arc = arc_points(cx, cy, r, a0, a1);
    points.insert(points.end(), arc.begin(), arc.end());
  };
  // The corners follow the outline in order, each arc ending where a straight side begins. The
  // sides need no points of their own: they are the joins between one arc's last point and the
  // next arc's first.
  corner(x + w - r, y + r, -kQuarter, 0.0f);
  corner(x + w - r, y + h - r, 0.0f, kQuarter);
  corner(x + r, y + h - r, kQuarter, kHalf);
  corner(x + r, y + r, kHalf, kThreeQuarters);
  return points;
}

// Accepts a list of pairs, {{0, 0}, {10, 5}}, or the same numbers flat, {0, 0, 10, 5}. The first
// entry alone decides which form the whole table is read as.
BindingResult<std::vector<Point>> points(lua_State* L, int table) {
  table = lua_absindex(L, table);
  std::vector<Point> list;
  bool nested = binding::raw_index(L, table, 1) == LUA_TTABLE;
  lua_pop(L, 1);
  if (nested) {
    BindingResult<void> walked = binding::list_tables(L, table, [&](int entry) -> BindingResult<void> {
      BindingResult<double> px = binding::raw_index_f64(L, entry, 1);
      if (!px) return std::unexpected(px.error());
      BindingResult<double> py = binding::raw_index_f64(L, entry, 2);
      if (!py) return std::unexpected(py.error());
      list.push_back({static_cast<float>(*px), static_cast<float>(*py)});
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  } else {
    // An odd number left at the end is dropped: five numbers make two points. An empty table makes
    // none, and the callers decide what that means.
    std::size_t pairs = binding::raw_len(L, table) / 2;
    list.reserve(pairs);
    for (std::size_t k = 1; k <= pairs; ++k) {
      auto index = static_cast<lua_Integer>(k);
      // Lua positions start at 1, so pair k = 2 is read from positions 3 and 4.
      BindingResult<double> px = binding::raw_index_f64(L, table, 2 * index - 1);
      if (!px) return std::unexpected(px.error());
      BindingResult<double> py = binding::raw_index_f64(L, table, 2 * index);
      if (!py) return std::unexpected(py.error());
      list.push_back({static_cast<float>(*px), static_cast<float>(*py)});
    }
  }
  // Checked only once everything is read, so a reading error further on wins.
  for (const Point& point : list) {
    // The test is on the narrowed floats, so a script number too large for a float, such as 1e300,
    // is refused although it was finite in Lua.
    if (!std::isfinite(point[0]) || !std::isfinite(point[1])) {
      return std::unexpected(to_lua("a point is NaN or infinite"));
    }
  }
  return list;
}

// ---------------------------------------------------------------------------
// Graphics.

Graphics Graphics::create(float width, float height, std::optional<Pointer> pointer, double time) {
  Graphics graphics;
  graphics.width = width;
  graphics.height = height;
  graphics.pointer = pointer;
  graphics.time = time;
  return graphics;
}

// Exactly kMaxCommands commands and kMaxPoints points still fit. A refused command is not stored,
// but its points stay in point_count, so once the point limit is crossed later pushes fail as
// well.
VisualResult<void> Graphics::push(DrawCmd command) {
  if (commands.size() >= kMaxCommands) {
    return visual_error("a canvas draws at most " + std::to_string(kMaxCommands) + " shapes per frame");
  }
  point_count += point_count_of(command);
  if (point_count > kMaxPoints) {
    return visual_error("a canvas draws at most " + std::to_string(kMaxPoints) + " points per frame");
  }
  commands.push_back(std::move(command));
  return {};
}

// Fill goes into the list before stroke, so the outline comes after the area it borders. Each
// takes its own copy of the points: a plain rectangle with both roles costs two commands and eight
// points towards the limits.
VisualResult<void> Graphics::shape(const std::vector<Point>& points, const Paint& paint) {
  if (paint.fill) {
    VisualResult<void> pushed = push(Fill{*paint.fill, points});
    if (!pushed) return pushed;
  }
  if (paint.stroke) {
    // The leading true marks a closed outline, joined from the last point back to the first;
    // open_stroke passes false.
    VisualResult<void> pushed = push(Stroke{true, paint.width, *paint.stroke, paint.dash, points});
    if (!pushed) return pushed;
  }
  return {};
}

// ---------------------------------------------------------------------------
// The script's methods.

namespace {

BindingResult<void> lua_result(VisualResult<void> result) {
  if (!result) return std::unexpected(to_lua(std::move(result.error().message)));
  return {};
}

// The colour of an open outline: the stroke, else the fill.
style::Color line_color(const Paint& paint) {
  // A line given only fill is still drawn, in the fill colour, because an open outline has no area
  // to fill.
  if (paint.stroke) return *paint.stroke;
  return paint.fill.value_or(style::Color::plain(style::Token::text));
}

BindingResult<void> open_stroke(Graphics& g, const Paint& paint, std::vector<Point> points) {
  return lua_result(g.push(Stroke{false, paint.width, line_color(paint), paint.dash, std::move(points)}));
}

BindingResult<void> method_line(lua_State* L, Graphics& g) {
  BindingResult<binding::FourNumbersAndOptions> args = binding::read_four_numbers_and_options(L);
  if (!args) return std::unexpected(args.error());
  BindingResult<Paint> paint = Paint::parse(L, args->options, false);
  if (!paint) return std::unexpected(paint.error());
  return open_stroke(g, *paint, {{args->a, args->b}, {args->c, args->d}});
}

// The arguments of polyline and polygon: the point table and the options,
// read as a paint, then the points.
struct PaintedPoints {
  Paint paint;
  std::vector<Point> points;
};

BindingResult<PaintedPoints> painted_points(lua_State* L, bool fill_default) {
  BindingResult<binding::TableAndOptions> args = binding::read_table_and_options(L);
  if (!args) return std::unexpected(args.error());
  BindingResult<Paint> paint = Paint::parse(L, args->options, fill_default);
  if (!paint) return std::unexpected(paint.error());
  BindingResult<std::vector<Point>> list = points(L, args->table);
  if (!list) return std::unexpected(list.error());
  return PaintedPoints{*paint, std::move(*list)};
}

BindingResult<void> method_polyline(lua_State* L, Graphics& g) {
  BindingResult<PaintedPoints> args = painted_points(L, false);
  if (!args) return std::unexpected(args.error());
  // Too few points draw nothing and raise no error, so a script can plot a series that is still
  // growing. The arguments were read first, so a bad option or point is reported even then.
  if (args->points.size() < 2) return {};
  return open_stroke(g, args->paint, std::move(args->points));
}

BindingResult<void> method_polygon(lua_State* L, Graphics& g) {
  BindingResult<PaintedPoints> args = painted_points(L, true);
  if (!args) return std::unexpected(args.error());
  if (args->points.size() < 3) return {};
  return lua_result(g.shape(args->points, args->paint));
}

BindingResult<void> method_rect(lua_State* L, Graphics& g) {
  BindingResult<binding::FourNumbersAndOptions> args = binding::read_four_numbers_and_options(L);
  if (!args) return std::unexpected(args.error());
  float radius = 0;
  if (args->options) {
    BindingResult<std::optional<float>> given = binding::raw_f32(L, *args->options, "radius");
    if (!given) return std::unexpected(given.error());
    radius = given->value_or(0.0f);
  }
  BindingResult<Paint> paint = Paint::parse(L, args->options, true);
  if (!paint) return std::unexpected(paint.error());
  return lua_result(g.shape(rect_points(args->a, args->b, args->c, args->d, radius), *paint));
}

// Numbers at positions 2 .. 1 + count, then options.
template <std::size_t N>
BindingResult<std::pair<std::array<float, N>, std::optional<int>>> numbers_and_options(lua_State* L) {
  // Position 1 holds the Graphics object itself, so the numbers start at 2. For circle, N = 3: x,
  // y and r are at 2 to 4 and the options at 5.
  std::array<float, N> numbers{};
  for (std::size_t i = 0; i < N; ++i) {
    BindingResult<float> value = binding::arg_number(L, static_cast<int>(2 + i));
    if (!value) return std::unexpected(value.error());
    numbers[i] = *value;
  }
  BindingResult<std::optional<int>> options = binding::read_options_arg(L, static_cast<int>(2 + N));
  if (!options) return std::unexpected(options.error());
  return std::pair{numbers, *options};
}

BindingResult<void> method_circle(lua_State* L, Graphics& g) {
  auto args = numbers_and_options<3>(L);
  if (!args) return std::unexpected(args.error());
  auto [x, y, r] = args->first;
  BindingResult<Paint> paint = Paint::parse(L, args->second, true);
  if (!paint) return std::unexpected(paint.error());
  // The sign of the radius is ignored, so -5 draws the same circle as 5. The sweep is fixed at a
  // full turn, so there are at least 7 points before the last is removed.
  std::vector<Point> outline = arc_points(x, y, std::fabs(r), 0.0f, kFullTurn);
  outline.pop_back();  // a full turn ends on its first point
  return lua_result(g.shape(outline, *paint));
}

// Draws one of three shapes. Without inner or fill it is an open curve; with fill, or an inner of
// 0 or less, a wedge closed through the centre; with a positive inner, a ring segment.
BindingResult<void> method_arc(lua_State* L, Graphics& g) {
  auto args = numbers_and_options<5>(L);
  if (!args) return std::unexpected(args.error());
  auto [x, y, r, a0, a1] = args->first;
  std::optional<int> options = args->second;
  std::optional<float> inner;
  bool fill_mode = false;
  if (options) {
    BindingResult<std::optional<float>> given = binding::raw_f32(L, *options, "inner");
    if (!given) return std::unexpected(given.error());
    inner = *given;
    if (inner) {
      fill_mode = true;
    } else {
      // Only the presence of fill matters here; its colour is read by Paint::parse, which must
      // know the mode first, because the mode decides whether a plain color fills or strokes.
      fill_mode = binding::raw_field(L, *options, "fill") != LUA_TNIL;
      lua_pop(L, 1);
    }
  }
  BindingResult<Paint> paint = Paint::parse(L, options, fill_mode);
  if (!paint) return std::unexpected(paint.error());
  std::vector<Point> outline = arc_points(x, y, std::fabs(r), a0, a1);
  if (!fill_mode) return open_stroke(g, *paint, std::move(outline));
  if (inner && *inner > 0) {
    // The inner edge is appended backwards, so the outline runs a0 to a1 outside and a1 to a0
    // inside. In the same direction both times, the joining edges would cross the shape.
    std::vector<Point> back = arc_points(x, y, *inner, a0, a1);
    outline.insert(outline.end(), back.rbegin(), back.rend());
  } else {
    // The centre closes the wedge: its two straight sides run from the arc's ends to this point.
    outline.push_back({x, y});
  }
  return lua_result(g.shape(outline, *paint));
}

// `size`, `align` and `baseline`: a word (a number as its text) or nothing.
BindingResult<std::optional<std::string>> word_option(lua_State* L, int options, std::string_view key) {
  return binding::raw_text(L, options, key);
}

BindingResult<void> method_text(lua_State* L, Graphics& g) {
  BindingResult<float> x = binding::arg_number(L, 2);
  if (!x) return std::unexpected(x.error());
  BindingResult<float> y = binding::arg_number(L, 3);
  if (!y) return std::unexpected(y.error());
  BindingResult<std::optional<int>> options = binding::read_options_arg(L, 5);
  if (!options) return std::unexpected(options.error());

  Text text;
  text.x = *x;
  text.y = *y;
  // lua_isnone is true only when the argument was left out; an explicit nil goes through
  // value_text like other values.
  text.text = lua_isnone(L, 4) ? std::string() : value_text(L, 4);
  for (char& c : text.text) {
    // Line breaks become spaces, one byte for one byte, so a label stays on a single line.
    if (c == '\n') c = ' ';
  }
  // A frame keeps up to 40000 texts outside the script's memory cap, and the
  // time budget is checked between script instructions, not inside a copy:
  // so one long script string drawn over and over must not be kept whole.
  node::cut_text(text.text, node::kMaxTextBytes);
  text.color = style::Color::plain(style::Token::text);
  text.size = style::TextSize::sm;

  if (*options) {
    int t = **options;
    BindingResult<std::optional<std::string>> size = word_option(L, t, "size");
    if (!size) return std::unexpected(size.error());
    if (*size) {
      VisualResult<style::TextSize> parsed = style::TextSize::parse(**size);
      if (!parsed) return std::unexpected(to_lua(std::move(parsed.error().message)));
      text.size = parsed->step;
    }

    int weight_type = binding::raw_field(L, t, "weight");
    // The type is tested before the value is read because lua_tolstring would accept a number too
    // and convert it in place. A weight of another type is ignored and the default stays.
    if (weight_type == LUA_TNUMBER) {
      text.weight = style::Weight::from_number(lua_tonumber(L, -1)).step;
      lua_pop(L, 1);
    } else if (weight_type == LUA_TSTRING) {
      std::size_t length = 0;
      const char* data = lua_tolstring(L, -1, &length);
      // Parsed before the pop: data points into the Lua string, which is only sure to stay alive
      // while the stack holds it.
      VisualResult<style::Weight> parsed = style::Weight::parse(std::string_view(data, length));
      lua_pop(L, 1);
      if (!parsed) return std::unexpected(to_lua(std::move(parsed.error().message)));
      text.weight = parsed->step;
    } else {
      lua_pop(L, 1);
    }

    BindingResult<std::optional<style::Color>> color = color_option(L, t, "color");
    if (!color) return std::unexpected(color.error());
    if (*color) text.color = **color;

    text.mono = binding::raw_bool(L, t, "mono").value_or(false);

    // Both options share one parser and differ only in the field written; an absent one leaves its
    // field at the default.
    for (auto [key, slot] : {std::pair{"align", &text.align}, std::pair{"baseline", &text.baseline}}) {
      BindingResult<std::optional<std::string>> word = word_option(L, t, key);
      if (!word) return std::unexpected(word.error());
      if (!*word) continue;
      VisualResult<style::Align> parsed = style::Align::parse(**word);
      if (!parsed) return std::unexpected(to_lua(std::move(parsed.error().message)));
      *slot = parsed->step;
    }
  }
  return lua_result(g.push(std::move(text)));
}

// A script has to allow for nil when there is no pointer. Otherwise each read builds a new table,
// so changing its fields does not alter the Graphics.
void push_pointer(lua_State* L, const Graphics& g) {
  if (!g.pointer) {
    lua_pushnil(L);
    return;
  }
  lua_createtable(L, 0, 3);
  lua_pushnumber(L, g.pointer->x);
  lua_setfield(L, -2, "x");
  lua_pushnumber(L, g.pointer->y);
  lua_setfield(L, -2, "y");
  lua_pushboolean(L, g.pointer->down);
  lua_setfield(L, -2, "down");
}

binding::ObjectType<Graphics> make_graphics_type() {
  binding::ObjectType<Graphics> type("Graphics");
  type.field("width", [](lua_State* L, const Graphics& g) { lua_pushnumber(L, g.width); })
      .field("height", [](lua_State* L, const Graphics& g) { lua_pushnumber(L, g.height); })
      .field("time", [](lua_State* L, const Graphics& g) { lua_pushnumber(L, g.time); })
      .field("pointer", push_pointer)
      .method("line", method_line)
      .method("polyline", method_polyline)
      .method("polygon", method_polygon)
      .method("rect", method_rect)
      .method("circle", method_circle)
      .method("arc", method_arc)
      .method("text", method_text);
  return type;
}

}  // namespace

const binding::ObjectType<Graphics>& graphics_type() {
  // Built on first use and then shared, so push_graphics and take_graphics name the same type
  // object; C++ makes this initialisation run once even with several threads.
  static const binding::ObjectType<Graphics> type = make_graphics_type();
  return type;
}

void push_graphics(lua_State* L, Graphics graphics) {
  binding::push_object(L, graphics_type(), std::move(graphics));
}

// Call after the draw has returned: the commands are moved out to the caller, and a value that
// cannot be taken comes back as a visual error.
VisualResult<Graphics> take_graphics(lua_State* L, int idx) {
  BindingResult<Graphics> taken = binding::take_object(L, idx, graphics_type());
  if (!taken) return std::unexpected(binding::to_visual(taken.error()));
  return std::move(*taken);
}

}  // namespace tavik::visual::draw
