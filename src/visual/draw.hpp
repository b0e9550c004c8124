#pragma once
// The canvas a draw function paints on. The script gets a `Graphics` object
// for one frame; its methods check their arguments and options and record
// drawing commands under the per-frame limits. Nothing is rasterised here:
// the commands are the record of what the script drew.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "visual/binding.hpp"
#include "visual/error.hpp"
#include "visual/style.hpp"

namespace tavik::visual::draw {

// (x, y) in canvas units: origin top left, y down.
using Point = std::array<float, 2>;

struct Pointer {
  float x = 0;
  float y = 0;
  bool down = false;
};

// An outline; an open one joins its points in order, a closed one also joins
// the last to the first.
struct Stroke {
  bool closed = false;
  float width = 1;
  style::Color color;
  std::optional<float> dash;
  std::vector<Point> points;
};

// A polygon's interior (closed implicitly).
struct Fill {
  style::Color color;
  std::vector<Point> points;
};

// One line of text anchored at (x, y).
struct Text {
  std::string text;
  float x = 0;
  float y = 0;
  style::Color color;
  std::uint8_t size = 1;      // xs 0 .. 2xl 5
  std::uint8_t weight = 0;    // regular 0 .. bold 3
  bool mono = false;
  std::uint8_t align = 0;     // along x: start 0, center 1, end 2
  std::uint8_t baseline = 0;  // along y: start 0, center 1, end 2
};

// One recorded command (a variant, so std::visit and std::get apply).
struct DrawCmd : std::variant<Stroke, Fill, Text> {
  using std::variant<Stroke, Fill, Text>::variant;
};

inline constexpr std::size_t kMaxCommands = 40000;
inline constexpr std::uint64_t kMaxPoints = 200000;

// The resolved style of one shape.
struct Paint {
  std::optional<float> dash;
  std::optional<style::Color> fill;
  std::optional<style::Color> stroke;
  float width = 1;

  // Reads `color`, `fill`, `stroke`, `alpha`, `width` and `dash` from the
  // options table at the given stack index (none: the default paint, which
  // fills when `fill_default`, else strokes, in the theme's text colour).
  static binding::BindingResult<Paint> parse(lua_State* L, std::optional<int> options, bool fill_default);
};

struct Graphics {
  std::vector<DrawCmd> commands;
  double time = 0;
  std::uint64_t point_count = 0;
  std::optional<Pointer> pointer;
  float width = 0;
  float height = 0;

  static Graphics create(float width, float height, std::optional<Pointer> pointer, double time);

  // Appends one command under the per-frame limits. A command refused for its
  // points keeps them counted for the rest of the frame.
  VisualResult<void> push(DrawCmd command);
  // A closed outline as the paint asks: its fill, then its stroke.
  VisualResult<void> shape(const std::vector<Point>& points, const Paint& paint);
};

// n + 1 points from angle a0 to a1 (radians, from +x toward +y) on the circle
// of radius r around (cx, cy), n growing with the sweep and the radius.
std::vector<Point> arc_points(float cx, float cy, float r, float a0, float a1);
// The outline of a rectangle (negative sizes flip it), with rounded corners
// when the radius (bounded by half the shorter side) is at least 0.25.
std::vector<Point> rect_points(float x, float y, float w, float h, float radius);
// A point list given as {x1, y1, x2, y2, ...} or {{x1, y1}, {x2, y2}, ...}.
binding::BindingResult<std::vector<Point>> points(lua_State* L, int table);
// A message of the visual's own parsers as the script error, unchanged.
binding::BindingError to_lua(std::string message);

// The script's object type of the canvas.
const binding::ObjectType<Graphics>& graphics_type();

// Hands a canvas to the script (the object is left on the stack).
void push_graphics(lua_State* L, Graphics graphics);
// Takes the canvas back from the object at idx; the object is dead afterwards.
VisualResult<Graphics> take_graphics(lua_State* L, int idx);

}  // namespace tavik::visual::draw
