// The kinds of the view tree that carry data or a drawing surface: tables,
// charts, canvases, scenes and shaders.

#include <algorithm>

#include "base/result.hpp"
#include "visual/node.hpp"
#include "visual/node_read.hpp"
#include "visual/shader.hpp"

namespace tavik::visual::node {

using binding::StackGuard;
using detail::bound;
using detail::fail;
using detail::push_field;

namespace {

// Turns Lua option tables into the table, chart, canvas, scene and shader values of the view tree.
// Each public reader makes its table index absolute, has the keys checked against a fixed list,
// then reads the fields one by one, filling in defaults and clamping numbers. A failure at any
// step returns at once through TAVIK_TRY, and StackGuard scopes drop what a step left on the Lua
// stack. Readers that can meet script functions or nested nodes also take the ViewWalk, which
// gathers the handlers for the visual. Table cells lead back into the general node reader, one
// level deeper.
constexpr std::size_t kMaxTableRows = 500;
// The error messages spell these caps out as literal text, so a changed cap needs its message
// changed with it.
constexpr std::size_t kMaxCategories = 2000;
// Shared by the values and the points of one series, not granted to each.
constexpr std::size_t kMaxSeriesValues = 20000;
constexpr const char* kTooManyValues = "ui.chart has more than 20,000 values in a series";
// Applies to buffers and to textures separately, so a shader may have four of each.
constexpr std::size_t kMaxShaderSources = 4;
constexpr std::size_t kMaxShaderInputs = 16;

// ---- Tables ----

VisualResult<Column> read_column(lua_State* L, int entry) {
  Column column;
  // A bare entry is shorthand for a column with only a label: columns = { "Name" } works like { {
  // label = "Name" } }. Alignment and width then keep the defaults of Column.
  if (lua_type(L, entry) != LUA_TTABLE) {
    column.label = detail::cut_value_text(L, entry, kMaxTextBytes);
    return column;
  }
  // A missing label gives an empty heading, while a label of the wrong type fails the whole table.
  std::optional<std::string> label = TAVIK_TRY(detail::raw_cut_text(L, entry, "label"));
  column.label = label.value_or("");
  std::optional<std::string> align = TAVIK_TRY(detail::raw_text(L, entry, "align"));
  if (align) column.align = TAVIK_TRY(style::Align::parse(*align));
  std::optional<double> width = TAVIK_TRY(detail::raw_number(L, entry, "width"));
  if (width) column.width = static_cast<float>(*width);
  return column;
}

// One cell: the nodes its value makes, as one node.
VisualResult<Node> read_cell(lua_State* L, ViewWalk& walk, int value, int depth) {
  // One cell value can make no node, one node or several, but a row needs exactly one node per
  // cell.
  std::vector<Node> nodes;
  TAVIK_TRY(push_child(L, walk, value, nodes, depth));
  // An empty text node holds the place; without it the later cells of the row would slide one
  // column to the left.
  if (nodes.empty()) return text_node(walk, std::string());
  if (nodes.size() == 1) return std::move(nodes.front());
  // Several nodes are laid side by side in a row stack, so the cell still counts as one.
  Stack row;
  row.children = std::move(nodes);
  row.row = true;
  row.gap = 6;
  return Node{std::nullopt, Kind(std::move(row)), std::nullopt, false};
}

// ---- Charts ----

VisualResult<double> point_coordinate(lua_State* L, int point, lua_Integer position, std::string_view field) {
  // Tries the position first and the named field second, for each coordinate on its own: {3, 4},
  // {x = 3, y = 4} and {3, y = 4} all give the point (3, 4). When neither reads as a number, the
  // error describes the named field, since that value is on top of the stack by then.
  StackGuard guard(L);
  lua_rawgeti(L, point, position);
  if (std::optional<double> value = binding::number_at(L, -1)) return *value;
  lua_pop(L, 1);
  push_field(L, point, field);
  if (std::optional<double> value = binding::number_at(L, -1)) return *value;
  return visual_error(conversion_text(L, -1, "f64"));
}

// `position` is the zero-based place of the series in the chart and serves only to choose a
// default color. Values and points are both read whatever the chart type is; read_chart decides
// afterwards which of them the type needs.
VisualResult<Series> read_series(lua_State* L, int t, std::size_t position) {
  constexpr std::string_view kKind = "chart series";
  TAVIK_TRY((check_props(L, t, kKind, {"name", "values", "points", "color"})));
  Series series;
  {
    StackGuard guard(L);
    int type = push_field(L, t, "values");
    if (type == LUA_TTABLE) {
      frozen_contents(L, -1);
      // An absolute index is needed because the loop pushes elements on top of the table, which
      // would shift a relative one.
      int values = lua_gettop(L);
      // A sparse list's length can be far beyond its entries, so the cap is
      // applied while walking it.
      lua_Unsigned length = lua_rawlen(L, values);
      for (lua_Unsigned i = 1; i <= length; ++i) {
        // Tested before an entry is added, so 20,000 entries pass and the 20,001st fails. Holes
        // count too, as they also take an element.
        if (series.values.size() == kMaxSeriesValues) return visual_error(kTooManyValues);
        StackGuard element(L);
        if (lua_rawgeti(L, values, static_cast<lua_Integer>(i)) == LUA_TNIL) {
          // A hole stays as an empty value so that later values keep their places: for a list of
          // length 3, {1, nil, 3} gives 1, empty, 3.
          series.values.emplace_back(std::nullopt);
          continue;
        }
        std::optional<double> value = binding::number_at(L, -1);
        if (!value) return visual_error(conversion_text(L, -1, "f64"));
        series.values.emplace_back(*value);
      }
    } else if (type != LUA_TNIL) {
      return visual_error(conversion_text(L, -1, "table"));
    }
  }
  {
    StackGuard guard(L);
    int type = push_field(L, t, "points");
    if (type == LUA_TTABLE) {
      frozen_contents(L, -1);
      int points = lua_gettop(L);
      // Unlike values, points stop at the first nil, because each point carries its own x and
      // needs no place in the list.
      for (lua_Integer i = 1;; ++i) {
        StackGuard element(L);
        int point_type = lua_rawgeti(L, points, i);
        if (point_type == LUA_TNIL) break;
        if (point_type != LUA_TTABLE) return visual_error(conversion_text(L, -1, "table"));
        frozen_contents(L, -1);
        int point = lua_gettop(L);
        double x = TAVIK_TRY(point_coordinate(L, point, 1, "x"));
        double y = TAVIK_TRY(point_coordinate(L, point, 2, "y"));
        series.points.emplace_back(x, y);
      }
    } else if (type != LUA_TNIL) {
      return visual_error(conversion_text(L, -1, "table"));
    }
  }
  // The loop above caps the values alone; this covers both lists together. 12,000 values with
  // 9,000 points make 21,000 and fail.
  if (series.values.size() + series.points.size() > kMaxSeriesValues)
    return visual_error(kTooManyValues);
  std::optional<std::string> name = TAVIK_TRY(opt_text(L, t, kKind, "name"));
  series.name = name.value_or("");
  std::optional<style::Color> color = TAVIK_TRY(opt_color(L, t, kKind, "color"));
  // Six chart colors repeat in turn: positions 0 to 5 take colors 0 to 5, and position 6 takes
  // color 0 again. The remainder also keeps the narrowing cast in range.
  series.color =
      color.value_or(style::Color::plain(style::Token::chart_color(static_cast<std::uint8_t>(position % 6))));
  return series;
}

// ---- Scenes and shaders ----

VisualResult<Camera> read_camera(lua_State* L, int t, std::string_view kind, Camera camera) {
  // `camera` arrives holding the caller's defaults, and only the fields present replace them: {
  // yaw = 1 } on a scene keeps pitch 0.45 and zoom 1. The numbers are not limited here, so callers
  // run bound_camera on the result.
  StackGuard guard(L);
  std::optional<int> table = TAVIK_TRY(opt_table(L, t, kind, "camera"));
  if (!table) return camera;
  std::optional<double> yaw = TAVIK_TRY(detail::raw_number(L, *table, "yaw"));
  std::optional<double> pitch = TAVIK_TRY(detail::raw_number(L, *table, "pitch"));
  std::optional<double> zoom = TAVIK_TRY(detail::raw_number(L, *table, "zoom"));
  if (yaw) camera.yaw = static_cast<float>(*yaw);
  if (pitch) camera.pitch = static_cast<float>(*pitch);
  if (zoom) camera.zoom = static_cast<float>(*zoom);
  return camera;
}

// Clamps pitch and zoom in place and leaves yaw free to take any angle: pitch 2 becomes 1.5, and
// zoom 0 becomes 0.2.
void bound_camera(Camera& camera) {
  camera.pitch = static_cast<float>(bound(camera.pitch, -1.5, 1.5));
  camera.zoom = static_cast<float>(bound(camera.zoom, 0.2, 5));
}

// GLSL text as the validator needs it: one byte beyond its size cap is
// enough to refuse it, so more of a long string is never copied.
std::string glsl_text(lua_State* L, int idx) { return detail::prefix_text(L, idx, shader::kMaxCodeBytes + 1); }

// A shader's list of GLSL texts or asset names, each written by `text_of`.
VisualResult<std::vector<std::string>> read_sources(lua_State* L, int t, std::string_view key,
                                                    std::string_view not_text, std::string_view too_many,
                                                    std::string (*text_of)(lua_State*, int)) {
  StackGuard guard(L);
  std::vector<std::string> out;
  std::optional<int> table = TAVIK_TRY(opt_table(L, t, "shader", key));
  if (!table) return out;
  // Counts all entries, also those not copied, so the size of `out` stays at the cap while the
  // count still shows the excess.
  std::size_t count = 0;
  for (lua_Integer i = 1;; ++i) {
    StackGuard element(L);
    int type = lua_rawgeti(L, *table, i);
    if (type == LUA_TNIL) break;
    // Only real strings are taken; a number is refused even though Lua could convert it. A wrong
    // type is reported ahead of an excess: five strings followed by a number fail with `not_text`.
    if (type != LUA_TSTRING) return std::unexpected(fail("shader", not_text));
    // Beyond the cap the list fails once every entry is checked.
    if (++count <= kMaxShaderSources) out.push_back(text_of(L, -1));
  }
  if (count > kMaxShaderSources) return std::unexpected(fail("shader", too_many));
  return out;
}

// Takes the name as text only. Whether an asset of that name exists is not checked while the view
// is read.
std::string asset_name(lua_State* L, int idx) { return detail::cut_value_text(L, idx, kMaxTextBytes); }

// Collects the name and number pairs in whatever order lua_next yields them, then sorts them.
// Every early return inside the loop first pops what the traversal still has on the stack.
VisualResult<std::vector<ShaderInput>> read_inputs(lua_State* L, int t) {
  StackGuard guard(L);
  std::vector<ShaderInput> inputs;
  std::optional<int> table = TAVIK_TRY(opt_table(L, t, "shader", "inputs"));
  if (!table) return inputs;
  lua_pushnil(L);
  while (lua_next(L, *table) != 0) {
    int key_type = lua_type(L, -2);
    std::optional<double> value = binding::number_at(L, -1);
    // Key and value are both still on the stack here, hence two pops. Number keys get this far and
    // are then judged as names like any other key.
    if ((key_type != LUA_TSTRING && key_type != LUA_TNUMBER) || !value) {
      lua_pop(L, 2);
      return std::unexpected(fail("shader", "'inputs' maps names to numbers"));
    }
    // value_text reads the key without converting it in place, which would
    // break the traversal.
    std::string name = value_text(L, -2);
    // Drops the value but leaves the key, which lua_next needs to find the following entry. From
    // here on an early return has one slot to pop.
    lua_pop(L, 1);
    if (!shader::valid_input_name(name)) {
      lua_pop(L, 1);
      return std::unexpected(fail("shader", "input '" + name + "' is not a usable GLSL name"));
    }
    inputs.push_back(ShaderInput{std::move(name), static_cast<float>(*value)});
    // Checked after the insertion, so 16 inputs pass and the 17th ends the walk.
    if (inputs.size() > kMaxShaderInputs) {
      lua_pop(L, 1);
      return std::unexpected(fail("shader", "takes at most 16 inputs"));
    }
  }
  // lua_next promises no order, so sorting by name keeps the result from depending on how the
  // table happens to be laid out.
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const ShaderInput& a, const ShaderInput& b) { return a.name < b.name; });
  return inputs;
}

}  // namespace

// Columns have to be read before rows, since number cells look up their column and may change its
// alignment.
VisualResult<Table> read_table(lua_State* L, ViewWalk& walk, int t, int depth) {
  StackGuard guard(L);
  t = lua_absindex(L, t);
  TAVIK_TRY((check_props(L, t, "table", {"columns", "rows", "hover"})));
  Table table;
  {
    StackGuard columns_guard(L);
    std::optional<ListRef> columns = TAVIK_TRY(opt_list(L, t, "table", "columns"));
    if (columns) {
      for (int i = 1; i <= columns->count; ++i) {
        StackGuard entry(L);
        lua_rawgeti(L, columns->table, i);
        frozen_contents(L, -1);
        Column column = TAVIK_TRY(read_column(L, lua_gettop(L)));
        table.columns.push_back(std::move(column));
      }
    }
  }
  {
    StackGuard rows_guard(L);
    std::optional<ListRef> rows = TAVIK_TRY(opt_table_list(L, t, "table", "rows"));
    if (rows) {
      for (int r = 1; r <= rows->count; ++r) {
        StackGuard row_guard(L);
        lua_rawgeti(L, rows->table, r);
        frozen_contents(L, -1);
        int row_table = lua_gettop(L);
        std::vector<Node> row;
        // A row ends at its first nil, so {1, nil, 3} gives a single cell; an empty string can
        // stand in for a blank one.
        for (lua_Integer i = 1;; ++i) {
          StackGuard cell_guard(L);
          int type = lua_rawgeti(L, row_table, i);
          if (type == LUA_TNIL) break;
          Node cell = TAVIK_TRY(read_cell(L, walk, lua_gettop(L), depth + 1));
          // Numbers line up on the right unless their column asked for
          // center or end.
          auto column = static_cast<std::size_t>(i - 1);
          // A single number in any row turns the alignment of the whole column, text cells
          // included. The test is on the Lua type, so the string "12" does not count, and cells
          // beyond the declared columns have nothing to adjust.
          if (type == LUA_TNUMBER && column < table.columns.size() &&
              table.columns[column].align == style::Align::start)
            table.columns[column].align = style::Align::end;
          row.push_back(std::move(cell));
        }
        table.rows.push_back(std::move(row));
      }
    }
  }
  if (table.rows.size() > kMaxTableRows) return visual_error("ui.table has more than 500 rows; summarize or paginate");
  std::optional<bool> hover = TAVIK_TRY(opt_bool(L, t, "table", "hover"));
  table.hover = hover.value_or(true);
  return table;
}

// The fields are read in a fixed order, so when several are wrong the script sees the error of the
// earliest check. No ViewWalk is needed, as a chart keeps no script functions.
VisualResult<Chart> read_chart(lua_State* L, int t) {
  StackGuard guard(L);
  t = lua_absindex(L, t);
  TAVIK_TRY((check_props(L, t, "chart",
                         {"type", "height", "x", "series", "stacked", "horizontal", "min", "max", "unit", "prefix",
                          "decimals", "x_unit", "x_decimals", "legend"})));
  auto chart = std::make_unique<ChartData>();
  // Without a type the chart keeps the default kind of ChartData.
  std::optional<std::string> type = TAVIK_TRY(opt_text(L, t, "chart", "type"));
  if (type) {
    if (*type == "bar") chart->kind = ChartKind::bar;
    else if (*type == "line") chart->kind = ChartKind::line;
    else if (*type == "area") chart->kind = ChartKind::area;
    else if (*type == "scatter") chart->kind = ChartKind::scatter;
    else
      return std::unexpected(fail(
          "chart", "has unknown type '" + *type + "': use bar, line, area, or scatter (draw anything else with ui.canvas)"));
  }
  chart->categories = TAVIK_TRY(detail::list_texts(L, t, "chart", "x"));
  {
    StackGuard series_guard(L);
    std::optional<ListRef> series = TAVIK_TRY(opt_table_list(L, t, "chart", "series"));
    if (series) {
      for (int i = 1; i <= series->count; ++i) {
        StackGuard entry(L);
        lua_rawgeti(L, series->table, i);
        frozen_contents(L, -1);
        Series one = TAVIK_TRY(read_series(L, lua_gettop(L), static_cast<std::size_t>(i - 1)));
        chart->series.push_back(std::move(one));
      }
    }
  }
  if (chart->series.empty())
    return std::unexpected(fail("chart", "needs series = { { name = ..., values = { ... } } }"));
  // One series with the right data is enough; the others may be empty. A scatter chart has to have
  // points, and every other kind has to have values.
  if (chart->kind == ChartKind::scatter) {
    bool has_points = std::ranges::any_of(chart->series, [](const Series& s) { return !s.points.empty(); });
    if (!has_points) return std::unexpected(fail("chart", "of type scatter needs series with points = { {x, y}, ... }"));
  } else {
    bool has_values = std::ranges::any_of(chart->series, [](const Series& s) { return !s.values.empty(); });
    if (!has_values) return std::unexpected(fail("chart", "needs values in its series"));
    // Each value takes a category even without a label, so the longest series counts as well as
    // the labels: 3 labels with 2,001 values fail. Scatter charts skip this limit.
    std::size_t longest = 0;
    for (const Series& s : chart->series) longest = std::max(longest, s.values.size());
    if (chart->categories.size() > kMaxCategories || longest > kMaxCategories)
      return std::unexpected(fail("chart", "has more than 2,000 categories"));
  }
  chart->y_format = TAVIK_TRY(read_number_format(L, t, "chart"));
  std::optional<double> height = TAVIK_TRY(opt_number(L, t, "chart", "height"));
  // Absent gives 220; 50 is raised to 80 and 1000 is lowered to 600.
  chart->height = static_cast<float>(bound(height.value_or(220), 80, 600));
  std::optional<bool> stacked = TAVIK_TRY(opt_bool(L, t, "chart", "stacked"));
  chart->stacked = stacked.value_or(false);
  std::optional<bool> horizontal = TAVIK_TRY(opt_bool(L, t, "chart", "horizontal"));
  chart->horizontal = horizontal.value_or(false);
  // Both stay empty when absent, so a limit the script left out remains distinct from a limit of
  // 0.
  chart->min = TAVIK_TRY(opt_number(L, t, "chart", "min"));
  chart->max = TAVIK_TRY(opt_number(L, t, "chart", "max"));
  std::optional<std::string> x_unit = TAVIK_TRY(opt_text(L, t, "chart", "x_unit"));
  chart->x_format.unit = x_unit.value_or("");
  std::optional<double> x_decimals = TAVIK_TRY(opt_number(L, t, "chart", "x_decimals"));
  // The order matters: bounding and truncating come before the cast, because converting a double
  // that does not fit the integer type is undefined. 9.7 becomes 6, 2.9 becomes 2, and NaN, which
  // passes through the bounds, becomes 0.
  if (x_decimals) chart->x_format.decimals = static_cast<std::uint8_t>(detail::whole(bound(*x_decimals, 0, 6), 0));
  std::optional<bool> legend = TAVIK_TRY(opt_bool(L, t, "chart", "legend"));
  chart->legend = legend.value_or(true);
  return Chart(std::move(chart));
}

// Nothing is drawn here. The script's functions are kept for later calls, and Visual::render takes
// over the walk's handlers when the whole view was read, or releases them when it was not.
VisualResult<Canvas> read_canvas(lua_State* L, ViewWalk& walk, int t) {
  StackGuard guard(L);
  t = lua_absindex(L, t);
  TAVIK_TRY((check_props(L, t, "canvas", {"height", "draw", "animate", "on_click"})));
  Canvas canvas;
  canvas.height = TAVIK_TRY(read_height(L, t, "canvas"));
  canvas.draw = TAVIK_TRY(required_function(L, walk, t, "canvas", "draw"));
  std::optional<bool> animate = TAVIK_TRY(opt_bool(L, t, "canvas", "animate"));
  canvas.animate = animate.value_or(false);
  std::optional<int> on_click = TAVIK_TRY(opt_function(L, t, "canvas", "on_click"));
  // Without on_click no handler is registered and the field keeps its default.
  if (on_click) canvas.on_click = register_handler(L, walk, *on_click);
  return canvas;
}

// Scenes start still but can be orbited: animate defaults to false and orbit to true, the reverse
// of a shader.
VisualResult<SceneView> read_scene(lua_State* L, ViewWalk& walk, int t) {
  StackGuard guard(L);
  t = lua_absindex(L, t);
  TAVIK_TRY((check_props(L, t, "scene", {"height", "draw", "animate", "orbit", "spin", "camera"})));
  SceneView scene;
  scene.camera = TAVIK_TRY(read_camera(L, t, "scene", Camera{0.6F, 0.45F, 1.0F}));
  scene.height = TAVIK_TRY(read_height(L, t, "scene"));
  scene.draw = TAVIK_TRY(required_function(L, walk, t, "scene", "draw"));
  std::optional<bool> animate = TAVIK_TRY(opt_bool(L, t, "scene", "animate"));
  scene.animate = animate.value_or(false);
  std::optional<bool> orbit = TAVIK_TRY(opt_bool(L, t, "scene", "orbit"));
  scene.orbit = orbit.value_or(true);
  std::optional<double> spin = TAVIK_TRY(opt_number(L, t, "scene", "spin"));
  // Limits the spin to 3 in either direction, so 10 becomes 3 and -10 becomes -3; absent means no
  // spin.
  scene.spin = static_cast<float>(bound(spin.value_or(0), -3, 3));
  bound_camera(scene.camera);
  return scene;
}

// Takes no ViewWalk because a shader holds only texts and numbers, no script functions.
VisualResult<Shader> read_shader(lua_State* L, int t) {
  StackGuard guard(L);
  t = lua_absindex(L, t);
  TAVIK_TRY((check_props(L, t, "shader",
                         {"height", "code", "inputs", "animate", "orbit", "spin", "camera", "blend", "bloom",
                          "buffers", "textures", "transparent"})));
  Shader shader;
  {
    StackGuard code(L);
    int type = push_field(L, t, "code");
    // Missing code gets its own message, which shows the entry point to define; code of another
    // type gets the shorter one below.
    if (type == LUA_TNIL)
      return std::unexpected(
          fail("shader", "needs code: GLSL defining void mainImage(out vec4 fragColor, in vec2 fragCoord)"));
    if (type != LUA_TSTRING) return std::unexpected(fail("shader", "'code' must be a string of GLSL"));
    shader.code = glsl_text(L, -1);
  }
  // Buffers and textures share one reader and differ only in the messages and in how an entry is
  // turned into text.
  shader.buffers = TAVIK_TRY(
      read_sources(L, t, "buffers", "'buffers' is a list of GLSL strings", "takes at most 4 buffers", glsl_text));
  shader.textures = TAVIK_TRY(read_sources(L, t, "textures", "'textures' is a list of asset names",
                                           "takes at most 4 textures", asset_name));
  std::optional<std::string> blend = TAVIK_TRY(opt_text(L, t, "shader", "blend"));
  std::optional<bool> transparent = TAVIK_TRY(opt_bool(L, t, "shader", "transparent"));
  // An explicit blend wins over transparent: blend = "light" with transparent = true stays light.
  // Leaving transparent out is not the same as false, since absent gives light and false gives
  // opaque.
  if (blend) {
    std::optional<Blend> chosen = parse_blend(*blend);
    if (!chosen) return std::unexpected(fail("shader", R"('blend' is "alpha", "light", or "opaque")"));
    shader.blend = *chosen;
  } else if (transparent) {
    shader.blend = *transparent ? Blend::alpha : Blend::opaque;
  } else {
    shader.blend = Blend::light;
  }
  shader.inputs = TAVIK_TRY(read_inputs(L, t));
  shader.camera = TAVIK_TRY(read_camera(L, t, "shader", Camera{0.0F, 0.0F, 1.0F}));
  shader.height = TAVIK_TRY(read_height(L, t, "shader"));
  std::optional<bool> animate = TAVIK_TRY(opt_bool(L, t, "shader", "animate"));
  shader.animate = animate.value_or(true);
  std::optional<bool> orbit = TAVIK_TRY(opt_bool(L, t, "shader", "orbit"));
  shader.orbit = orbit.value_or(false);
  std::optional<double> spin = TAVIK_TRY(opt_number(L, t, "shader", "spin"));
  shader.spin = static_cast<float>(bound(spin.value_or(0), -3, 3));
  std::optional<double> bloom = TAVIK_TRY(opt_number(L, t, "shader", "bloom"));
  shader.bloom = static_cast<float>(bound(bloom.value_or(0), 0, 3));
  // Runs after the script's camera fields are merged in, so pitch and zoom are limited whether
  // they come from the script or the defaults.
  bound_camera(shader.camera);
  return shader;
}

}  // namespace tavik::visual::node
