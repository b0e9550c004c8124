/*
 * Checks how the tables that scripts build with ui.table, ui.chart, ui.canvas, ui.scene and
 * ui.shader read into C++ nodes: defaults, conversions, limits and the exact text of refusals. A
 * test hands a Lua chunk to the fixture, which runs it, reads the returned table with a fresh walk
 * and gives back either the node of the wanted kind or the error text. The Lua state lasts for one
 * test, so a global such as f, defined at the start of a test, is there for its later chunks. The
 * walk holds only the latest reading, so checks on handlers or node counts have to come before the
 * next read. The frozen-table tests instead read the same chunk twice and compare the two results.
 */
#include <gtest/gtest.h>

#include <string>

#include "node_fixture.hpp"
#include "visual/node.hpp"
#include "visual/shader.hpp"

namespace tavik::visual {
namespace {

using node::Node;
using testing::ErrorCase;
using testing::NodeFixture;

// Joins the spans of a text node. Another kind of node gives a marker string instead of the
// exception std::get would throw, so a wrong cell shows up as a plain string mismatch.
std::string cell_text(const Node& node) {
  if (const auto* text = std::get_if<node::Text>(&node.kind)) {
    std::string out;
    for (const node::Span& span : text->spans) out += span.text;
    return out;
  }
  return "<not text>";
}

using TableNodes = NodeFixture;

// TableNodes is an alias of NodeFixture; gtest names the suite after the alias, which lets table
// tests be filtered apart from those for charts and surfaces.
TEST_F(TableNodes, ColumnsRowsAndNumericAlignment) {
  // No alignment is asked for here, so it follows the cells: 'a' and 'b' leave the first column at
  // start, while 3 and 4.5 move the second to end.
  node::Table table =
      kind_of<node::Table>("return ui.table { columns = { 'Name', 'Count' }, rows = { { 'a', 3 }, { 'b', 4.5 } } }");
  ASSERT_EQ(table.columns.size(), 2U);
  EXPECT_EQ(table.columns[0].label, "Name");
  EXPECT_EQ(table.columns[0].align, style::Align::start);
  EXPECT_EQ(table.columns[1].label, "Count");
  EXPECT_EQ(table.columns[1].align, style::Align::end);
  EXPECT_FALSE(table.columns[1].width);
  ASSERT_EQ(table.rows.size(), 2U);
  EXPECT_EQ(cell_text(table.rows[0][0]), "a");
  EXPECT_EQ(cell_text(table.rows[0][1]), "3");
  EXPECT_EQ(cell_text(table.rows[1][0]), "b");
  EXPECT_EQ(cell_text(table.rows[1][1]), "4.5");
  EXPECT_TRUE(table.hover);
  // A table with neither columns nor rows still reads as a table rather than as an error.
  EXPECT_FALSE(kind_of<node::Table>("return ui.table { hover = false }").hover);

  node::Table asked = kind_of<node::Table>(
      "return ui.table { columns = { { label = 'A', align = 'center', width = 80 }, { label = 7, align = 'start' }, "
      "{ width = '12' }, true }, rows = { { 1, 2, 3, 4, 5 } } }");
  ASSERT_EQ(asked.columns.size(), 4U);
  // Center survives a column of numbers: the cell below this header is 1, yet the alignment stays
  // as asked.
  EXPECT_EQ(asked.columns[0].align, style::Align::center);
  EXPECT_EQ(asked.columns[0].width, 80.0F);
  EXPECT_EQ(asked.columns[1].label, "7");
  // Asking for start gives no such protection. The cell below is the number 2, so the column ends
  // up at end, just as if no alignment had been given.
  EXPECT_EQ(asked.columns[1].align, style::Align::end);
  EXPECT_EQ(asked.columns[2].label, "");
  // Numbers written as strings are converted, so '12' is a width of 12; the missing label of the
  // same column reads as empty text.
  EXPECT_EQ(asked.columns[2].width, 12.0F);
  EXPECT_EQ(asked.columns[3].label, "true");
  EXPECT_EQ(asked.columns[3].align, style::Align::end);
  // The fifth cell has no column and changes nothing.
  EXPECT_EQ(asked.rows[0].size(), 5U);
}

TEST_F(TableNodes, CellsOfEveryShape) {
  // Defines f before the view names it: an undefined global is nil in Lua, so on_click = f would
  // silently leave the button without a handler.
  ASSERT_EQ(lua.run("function f() end"), "");
  node::Table table = kind_of<node::Table>(
      "return ui.table { columns = { 'a', 'b', 'c', 'd' }, rows = { { false, { 'x', 'y' }, ui.button { label = "
      "'go', on_click = f }, {} } } }");
  ASSERT_EQ(table.rows[0].size(), 4U);
  // A false cell becomes an empty text node and so keeps its column's place. This lets a script
  // write a condition as a cell; true is refused, as RowCapAndRefusals shows.
  EXPECT_EQ(cell_text(table.rows[0][0]), "");
  // A plain list used as a cell becomes a horizontal stack with a gap of 6, although the script
  // never called a stack constructor.
  const auto& pair = std::get<node::Stack>(table.rows[0][1].kind);
  EXPECT_TRUE(pair.row);
  EXPECT_EQ(pair.gap, 6.0F);
  ASSERT_EQ(pair.children.size(), 2U);
  EXPECT_EQ(cell_text(pair.children[1]), "y");
  EXPECT_TRUE(std::holds_alternative<node::Button>(table.rows[0][2].kind));
  EXPECT_EQ(cell_text(table.rows[0][3]), "");
  // Rows of different lengths are kept as given; a cell that is no value ends its row.
  node::Table ragged = kind_of<node::Table>("return ui.table { rows = { { 1 }, { 1, 2, nil, 4 }, {} } }");
  ASSERT_EQ(ragged.rows.size(), 3U);
  EXPECT_EQ(ragged.rows[1].size(), 2U);
  EXPECT_TRUE(ragged.rows[2].empty());
  // The table, the empty cell and the two texts of the pair; the pair's row is no node.
  EXPECT_EQ(error_of("return ui.table { rows = { { false, { 'x', 'y' } } } }"), "");
  // The count belongs to the reading just above, because each read starts with a new walk. It is
  // the number that the limit of 4000 nodes is held against.
  EXPECT_EQ(walk.nodes_read, 4U);
}

// 500 rows are the last accepted size and 501 the first refused. The third view stays below the
// row cap with 450 rows, but its 4500 cells pass the limit of 4000 nodes, so the whole-view
// message appears instead.
TEST_F(TableNodes, RowCapAndRefusals) {
  EXPECT_EQ(error_of("local rows = {} for i = 1, 500 do rows[i] = { i } end return ui.table { rows = rows }"), "");
  EXPECT_EQ(error_of("local rows = {} for i = 1, 501 do rows[i] = { i } end return ui.table { rows = rows }"),
            "ui.table has more than 500 rows; summarize or paginate");
  EXPECT_EQ(error_of("local rows = {} for i = 1, 450 do rows[i] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 } end "
                     "return ui.table { rows = rows }"),
            "the view has more than 4000 nodes; summarize or paginate the data");
  // Wording is compared in full. A bad row carries the same "ui.table 'rows'" prefix as a bad list
  // of rows, whereas a bad label or width inside a column gives the bare conversion error.
  const ErrorCase cases[] = {
      {"return ui.table { rows = 'abc' }", "ui.table 'rows': expected table, got string"},
      {"return ui.table { columns = 5 }", "ui.table 'columns': expected table, got number"},
      {"return ui.table { rows = { { 1 }, 'row' } }", "ui.table 'rows': expected table, got string"},
      {"return ui.table { columns = { { label = {} } } }", "expected string, got table"},
      {"return ui.table { columns = { { align = 'centre' } } }",
       "unknown alignment 'centre': use start, center, or end"},
      {"return ui.table { columns = { { width = 'wide' } } }", "expected f64, got string"},
      {"return ui.table { rows = { { true } } }", "a view child must be a ui node or a string, not a boolean"},
      {"return ui.table { cols = {} }", "ui.table has no 'cols' (it takes columns, rows, hover)"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.code), c.want) << c.code;
}

TEST_F(TableNodes, FrozenColumnsRowsAndCellsReadAsUnfrozenOnes) {
  // The last two cases are meant to fail: a row that is the number 5, and the alignment 'centre'.
  // For these the two error texts are compared, so freezing may not alter a refusal either.
  constexpr std::string_view kCases[] = {
      "return freeze(ui.table { hover = false, columns = { 'a' }, rows = { { 1, 'x' } } })",
      "return ui.table { columns = freeze({ 'a', freeze({ label = 'b', align = 'center', width = 80 }) }) }",
      "return ui.table { rows = freeze({ freeze({ 1, 'x' }), { 2, freeze({ 'y', freeze(ui.text { 'z' }) }) } }) }",
      "return ui.table { columns = { 'n', freeze({ label = 'v', align = 'center' }) }, rows = { freeze({ 'a', 2 }) } }",
      "return ui.table { rows = freeze({ { 'a' }, 5 }) }",
      "return ui.table { columns = freeze({ freeze({ align = 'centre' }) }) }",
  };
  // Only agreement between the two readings is checked here, and an option takes part only if
  // describe_kind prints it. What a given option should read as is pinned by the other tests.
  expect_frozen_reads_as_plain(kCases);
}

using ChartNodes = NodeFixture;

TEST_F(ChartNodes, DefaultsAndSeries) {
  node::Chart chart =
      kind_of<node::Chart>("return ui.chart { x = { 2023, 2024 }, series = { { name = 'sales', values = { 1, 2 } } } }");
  // Stops the test on a chart without data, since the next line dereferences it.
  ASSERT_TRUE(chart.data);
  const node::ChartData& data = *chart.data;
  EXPECT_EQ(data.kind, node::ChartKind::bar);
  // Numeric categories are turned into text without a decimal part: 2023 becomes "2023".
  EXPECT_EQ(data.categories, (std::vector<std::string>{"2023", "2024"}));
  ASSERT_EQ(data.series.size(), 1U);
  EXPECT_EQ(data.series[0].name, "sales");
  EXPECT_EQ(data.series[0].color, style::Color::plain(style::Token::chart_color(0)));
  EXPECT_EQ(data.height, 220.0F);
  EXPECT_TRUE(data.legend);
  EXPECT_FALSE(data.stacked || data.horizontal);
  EXPECT_FALSE(data.min || data.max);
  EXPECT_EQ(data.y_format.unit, "");
  EXPECT_FALSE(data.x_format.decimals);

  // Seven series against a palette of six colors, with a color of its own for the third.
  node::Chart seven = kind_of<node::Chart>(
      "local s = {} for i = 1, 7 do s[i] = { values = { i } } end s[3].color = 'danger' "
      "return ui.chart { series = s }");
  ASSERT_EQ(seven.data->series.size(), 7U);
  EXPECT_EQ(seven.data->series[1].color, style::Color::plain(style::Token::chart_color(1)));
  EXPECT_EQ(seven.data->series[2].color, style::Color::plain(style::Token::danger));
  // Colors go by position and wrap: index 6 is 6 mod 6 = 0, the first chart color again. The third
  // series still uses up its place although it chose danger; otherwise the seventh would get index
  // 5.
  EXPECT_EQ(seven.data->series[6].color, style::Color::plain(style::Token::chart_color(0)));

  node::Chart gaps = kind_of<node::Chart>("return ui.chart { series = { { values = { 1, nil, '3' } } } }");
  // A nil between values is kept as a gap, so '3' stays in third place and lines up with the third
  // category. This differs from a table row, which ends at its first nil.
  ASSERT_EQ(gaps.data->series[0].values.size(), 3U);
  EXPECT_FALSE(gaps.data->series[0].values[1]);
  EXPECT_EQ(gaps.data->series[0].values[2], 3.0);

  node::Chart scatter = kind_of<node::Chart>(
      "return ui.chart { type = 'scatter', series = { { points = { { 1, 2 }, { x = 3, y = 4 }, { 5, y = 6 } } } } }");
  EXPECT_EQ(scatter.data->kind, node::ChartKind::scatter);
  // A point may give its coordinates by position, by name or mixed: { 5, y = 6 } takes x from the
  // first entry and y from the named field.
  EXPECT_EQ(scatter.data->series[0].points,
            (std::vector<std::pair<double, double>>{{1, 2}, {3, 4}, {5, 6}}));

  node::Chart options = kind_of<node::Chart>(
      "return ui.chart { type = 'line', series = { { values = { 1 } } }, height = 50, x_decimals = 2.5, "
      "legend = false, min = 10, max = 0, stacked = true, horizontal = true, unit = '%', prefix = '$', "
      "decimals = 1, x_unit = 's' }");
  EXPECT_EQ(options.data->kind, node::ChartKind::line);
  // Chart heights are held to 80-600: the 50 asked for here becomes 80, and the 1000 further down
  // becomes 600.
  EXPECT_EQ(options.data->height, 80.0F);
  EXPECT_EQ(options.data->x_format.decimals, 2);
  EXPECT_EQ(options.data->x_format.unit, "s");
  // The plain unit, prefix and decimals options belong to the y axis alone. The x axis has x_unit
  // and x_decimals, so the '$' must not turn up here.
  EXPECT_EQ(options.data->x_format.prefix, "");
  EXPECT_FALSE(options.data->legend);
  // A min above max is kept exactly as given, neither swapped nor refused; whatever draws the
  // chart receives 10 and 0.
  EXPECT_EQ(options.data->min, 10.0);
  EXPECT_EQ(options.data->max, 0.0);
  EXPECT_TRUE(options.data->stacked && options.data->horizontal);
  EXPECT_EQ(options.data->y_format.unit, "%");
  EXPECT_EQ(options.data->y_format.prefix, "$");
  EXPECT_EQ(options.data->y_format.decimals, 1);
  EXPECT_EQ(kind_of<node::Chart>("return ui.chart { type = 'area', series = { { values = { 1 } } }, height = 1000 }")
                .data->height,
            600.0F);

  // Copying a node copies its chart.
  Node copy = node_of("return ui.chart { series = { { values = { 1 } } } }");
  Node second = copy;
  // Different addresses show that the copy owns its own chart data, and the series count below
  // shows that the contents came along.
  EXPECT_NE(std::get<node::Chart>(second.kind).data.get(), std::get<node::Chart>(copy.kind).data.get());
  EXPECT_EQ(std::get<node::Chart>(second.kind).data->series.size(), 1U);
}

// Two limits meet here: 2,000 categories and 20,000 values in one series. Without x, the values of
// a bar chart count as categories, so 2001 of them hit the first limit. Scatter points do not,
// which is why 5000 pass.
TEST_F(ChartNodes, Caps) {
  EXPECT_EQ(error_of("local x = {} for i = 1, 2000 do x[i] = i end "
                     "return ui.chart { x = x, series = { { values = { 1 } } } }"),
            "");
  EXPECT_EQ(error_of("local x = {} for i = 1, 2001 do x[i] = i end "
                     "return ui.chart { x = x, series = { { values = { 1 } } } }"),
            "ui.chart has more than 2,000 categories");
  EXPECT_EQ(error_of("local v = {} for i = 1, 2001 do v[i] = i end return ui.chart { series = { { values = v } } }"),
            "ui.chart has more than 2,000 categories");
  EXPECT_EQ(error_of("local p = {} for i = 1, 5000 do p[i] = { i, i } end "
                     "return ui.chart { type = 'scatter', series = { { points = p } } }"),
            "");
  // Values and points of a series are added together for the cap: 15000 + 5001 = 20001, one too
  // many, though neither list passes 20,000 by itself.
  EXPECT_EQ(error_of("local v, p = {}, {} for i = 1, 15000 do v[i] = i end for i = 1, 5001 do p[i] = { i, i } end "
                     "return ui.chart { type = 'scatter', series = { { values = v, points = p } } }"),
            "ui.chart has more than 20,000 values in a series");
  // The length of a sparse list can be far beyond its entries (here 2^40 from
  // 41 of them): the cap ends the reading without walking that far.
  std::string sparse = "local v = {";
  // The shift needs a 64-bit one, as powers up to 40 do not fit an int. The script then asserts
  // the length it relies on, so a Lua that measured this list differently would fail the test
  // openly instead of leaving the case untested.
  for (int power = 0; power <= 40; ++power) sparse += "[" + std::to_string(1LL << power) + "] = 1, ";
  sparse += "} assert(rawlen(v) == 2^40) return ui.chart { series = { { values = v } } }";
  // This bar chart is over the category limit as well; getting the values message shows that the
  // per-series cap is checked first.
  EXPECT_EQ(error_of(sparse), "ui.chart has more than 20,000 values in a series");
}

TEST_F(ChartNodes, Refusals) {
  // An empty series list is refused with the same text as a missing one, and the data must suit
  // the type: points do not serve a line chart, nor values a scatter. The color message spells out
  // the token list, so a change to the tokens it names changes this expectation too.
  const ErrorCase cases[] = {
      {"return ui.chart { type = 'pie', series = { { values = { 1 } } } }",
       "ui.chart has unknown type 'pie': use bar, line, area, or scatter (draw anything else with ui.canvas)"},
      {"return ui.chart { }", "ui.chart needs series = { { name = ..., values = { ... } } }"},
      {"return ui.chart { series = {} }", "ui.chart needs series = { { name = ..., values = { ... } } }"},
      {"return ui.chart { type = 'line', series = { { points = { { 1, 2 } } } } }",
       "ui.chart needs values in its series"},
      {"return ui.chart { type = 'scatter', series = { { values = { 1 } } } }",
       "ui.chart of type scatter needs series with points = { {x, y}, ... }"},
      {"return ui.chart { series = { 5 } }", "ui.chart 'series': expected table, got number"},
      {"return ui.chart { series = { { label = 'x' } } }",
       "ui.chart series has no 'label' (it takes name, values, points, color)"},
      {"return ui.chart { series = { { values = { 1, 'two' } } } }", "expected f64, got string"},
      {"return ui.chart { series = { { values = 3 } } }", "expected table, got number"},
      {"return ui.chart { type = 'scatter', series = { { points = { { 1 } } } } }", "expected f64, got nil"},
      {"return ui.chart { type = 'scatter', series = { { points = { { 1, y = 'up' } } } } }",
       "expected f64, got string"},
      {"return ui.chart { type = 'scatter', series = { { points = { 7 } } } }", "expected table, got number"},
      {"return ui.chart { series = { { values = { 1 }, name = {} } } }", "ui.chart series 'name' must be a string"},
      {"return ui.chart { series = { { values = { 1 }, color = 'pink' } } }",
       "ui.chart series unknown color 'pink': colors are theme tokens (text, muted, faint, accent, on-accent, "
       "success, warning, danger, border, chart1, chart2, chart3, chart4, chart5, chart6), so a visual reads on "
       "glass and opaque, light and dark"},
      {"return ui.chart { series = { { values = { 1 } } }, legend = 'no' }", "ui.chart 'legend' must be true or false"},
      {"return ui.chart { series = { { values = { 1 } } }, x = 'a' }", "ui.chart 'x': expected table, got string"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.code), c.want) << c.code;
}

using SurfaceNodes = NodeFixture;

TEST_F(SurfaceNodes, CanvasesAndScenes) {
  ASSERT_EQ(lua.run("function f() end function g() end"), "");
  node::Canvas canvas = kind_of<node::Canvas>("return ui.canvas { height = 200, draw = f, on_click = g }");
  EXPECT_EQ(canvas.height, 200.0F);
  EXPECT_FALSE(canvas.animate);
  // Handler ids are positions in walk.handlers: draw is stored first as 0 and on_click second as
  // 1.
  EXPECT_EQ(canvas.draw, 0U);
  EXPECT_EQ(canvas.on_click, 1U);
  // Has to run before the next kind_of, which replaces the walk these ids point into.
  EXPECT_TRUE(handler_is(0, "f"));
  EXPECT_TRUE(handler_is(1, "g"));
  // Canvas heights are brought into 40-720 rather than refused: 10 becomes 40 and 5000 becomes
  // 720. A numeric string such as '300' is accepted too.
  EXPECT_EQ(kind_of<node::Canvas>("return ui.canvas { height = 10, draw = f }").height, 40.0F);
  EXPECT_EQ(kind_of<node::Canvas>("return ui.canvas { height = 5000, draw = f }").height, 720.0F);
  EXPECT_EQ(kind_of<node::Canvas>("return ui.canvas { height = '300', draw = f, animate = true }").height, 300.0F);

  node::SceneView scene = kind_of<node::SceneView>("return ui.scene { height = 300, draw = f }");
  EXPECT_FLOAT_EQ(scene.camera.yaw, 0.6F);
  EXPECT_FLOAT_EQ(scene.camera.pitch, 0.45F);
  EXPECT_EQ(scene.camera.zoom, 1.0F);
  EXPECT_TRUE(scene.orbit);
  EXPECT_FALSE(scene.animate);
  EXPECT_EQ(scene.spin, 0.0F);

  node::SceneView turned = kind_of<node::SceneView>(
      "return ui.scene { height = 300, draw = f, camera = { pitch = 2, zoom = 0.1, yaw = 7 }, spin = -5, "
      "orbit = false }");
  // Pitch, zoom and spin are cut to their limits: 2 to 1.5, 0.1 to 0.2 and -5 to -3. Yaw is an
  // angle that may go round, so 7 stays 7 although it is more than a full turn in radians.
  EXPECT_EQ(turned.camera.pitch, 1.5F);
  EXPECT_FLOAT_EQ(turned.camera.zoom, 0.2F);
  EXPECT_EQ(turned.camera.yaw, 7.0F);
  EXPECT_EQ(turned.spin, -3.0F);
  EXPECT_FALSE(turned.orbit);
  EXPECT_EQ(kind_of<node::SceneView>("return ui.scene { height = 300, draw = f, camera = { zoom = 9 } }").camera.zoom,
            5.0F);
}

TEST_F(SurfaceNodes, FrozenChartsScenesAndShadersReadAsUnfrozenOnes) {
  ASSERT_EQ(lua.run("function f() end"), "");
  // Four cases are refusals: the value 'two', a point without y, an input name with a space and a
  // texture that is a number. The others freeze the view, its inner lists or both, so that each
  // level is read through a frozen table at least once.
  constexpr std::string_view kCases[] = {
      "return freeze(ui.chart { type = 'line', x = freeze({ 'a', 'b' }), "
      "series = freeze({ freeze({ name = 's', values = freeze({ 1, 2 }), color = 'chart3' }) }) })",
      "return ui.chart { series = { { values = freeze({ 1, 2.5, 3 }) }, freeze({ name = 't', values = { 4 } }) } }",
      "return ui.chart { type = 'scatter', series = { { points = freeze({ freeze({ 1, 2 }), freeze({ x = 3, y = 4 }) }) } } }",
      "return ui.chart { series = freeze({ { values = freeze({ 1, 'two' }) } }) }",
      "return ui.chart { type = 'scatter', series = { { points = freeze({ freeze({ 1 }) }) } } }",
      "return freeze(ui.scene { height = 200, draw = f, camera = freeze({ yaw = 1, pitch = 0.25, zoom = 2 }) })",
      "return ui.shader { height = 100, code = 'void mainImage() {}', inputs = freeze({ speed = 2, size = '3' }), "
      "buffers = freeze({ 'void a() {}' }), textures = freeze({ 'wood.png' }), camera = freeze({ zoom = 3 }) }",
      "return ui.shader { height = 100, code = 'c', inputs = freeze({ ['bad name'] = 1 }) }",
      "return ui.shader { height = 100, code = 'c', textures = freeze({ 1 }) }",
  };
  expect_frozen_reads_as_plain(kCases);
}

TEST_F(SurfaceNodes, Shaders) {
  // Shader defaults differ from those of a scene: the camera starts at zero yaw and pitch, orbit
  // is off and animate is on.
  node::Shader plain = kind_of<node::Shader>("return ui.shader { height = 200, code = 'void mainImage() {}' }");
  EXPECT_EQ(plain.code, "void mainImage() {}");
  EXPECT_EQ(plain.camera.yaw, 0.0F);
  EXPECT_EQ(plain.camera.pitch, 0.0F);
  EXPECT_EQ(plain.camera.zoom, 1.0F);
  EXPECT_FALSE(plain.orbit);
  EXPECT_TRUE(plain.animate);
  EXPECT_EQ(plain.blend, node::Blend::light);
  EXPECT_TRUE(plain.buffers.empty() && plain.textures.empty() && plain.inputs.empty());
  EXPECT_TRUE(walk.handlers.empty());

  struct BlendCase {
    std::string_view options;
    node::Blend want;
  };
  // The transparent option is a shorthand: true means alpha and false means opaque. It counts only
  // when blend is absent, as the fourth case shows, where opaque wins over transparent = true.
  // 'add' is another name for light.
  for (const BlendCase& c : {BlendCase{"blend = 'add'", node::Blend::light},
                             BlendCase{"transparent = true", node::Blend::alpha},
                             BlendCase{"transparent = false", node::Blend::opaque},
                             BlendCase{"blend = 'opaque', transparent = true", node::Blend::opaque},
                             BlendCase{"blend = 'alpha'", node::Blend::alpha}}) {
    std::string code = "return ui.shader { height = 200, code = 'x', " + std::string(c.options) + " }";
    EXPECT_EQ(kind_of<node::Shader>(code).blend, c.want) << c.options;
  }

  node::Shader full = kind_of<node::Shader>(
      "return ui.shader { height = 200, code = 'x', buffers = { 'a', 'b' }, textures = { 'noise.png' }, "
      "inputs = { speed = 2, amp = '0.5' }, bloom = 4, spin = 5, camera = { zoom = 0.1 }, orbit = true, "
      "animate = false }");
  EXPECT_EQ(full.buffers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full.textures, (std::vector<std::string>{"noise.png"}));
  // The script writes speed before amp, but the inputs are expected by name. Lua leaves the order
  // of walking a table's keys open, so without a fixed order this comparison, and the one between
  // frozen and plain readings, could vary.
  EXPECT_EQ(full.inputs, (std::vector<node::ShaderInput>{{"amp", 0.5F}, {"speed", 2.0F}}));
  EXPECT_EQ(full.bloom, 3.0F);

  // Long code keeps one byte past what a shader may hold, enough for the
  // validator to refuse it; asset names are cut like text options.
  node::Shader large = kind_of<node::Shader>(
      "local code = string.rep('x', 1000000) return ui.shader { height = 200, code = code, buffers = { code, 'y' }, "
      "textures = { string.rep('n', 9000) } }");
  EXPECT_EQ(large.code.size(), shader::kMaxCodeBytes + 1);
  // Cutting a string does not have to release its memory. The bound on capacity therefore shows
  // that the million bytes were never copied in full and then shortened.
  EXPECT_LT(large.code.capacity(), 2 * shader::kMaxCodeBytes);
  // Each buffer is cut by itself, so an oversized first one leaves the 'y' after it untouched.
  EXPECT_EQ(large.buffers.at(0).size(), shader::kMaxCodeBytes + 1);
  EXPECT_EQ(large.buffers.at(1), "y");
  EXPECT_EQ(large.textures.at(0), std::string(8000, 'n'));
  // Code of 65537 bytes comes through whole, which requires kMaxCodeBytes to be at least 65536.
  EXPECT_EQ(kind_of<node::Shader>("return ui.shader { height = 200, code = string.rep('x', 65537) }").code,
            std::string(65537, 'x'));
  EXPECT_EQ(full.spin, 3.0F);
  EXPECT_FLOAT_EQ(full.camera.zoom, 0.2F);
  EXPECT_TRUE(full.orbit);
  EXPECT_FALSE(full.animate);
}

TEST_F(SurfaceNodes, Refusals) {
  ASSERT_EQ(lua.run("function f() end"), "");
  // Some cases fix which complaint comes first. Six buffers ending in the number 6 report the
  // wrong type, not the count, and a bad transparent is reported before a bad blend. Unlike
  // heights, code is not converted: the number 7 is refused. Blend names are case-sensitive, so
  // 'Alpha' is unknown.
  const ErrorCase cases[] = {
      {"return ui.canvas { draw = f }", "ui.canvas needs height (in pixels, 40-720); its width is the reply column's"},
      {"return ui.canvas { height = 200 }", "ui.canvas needs draw = function(...) end"},
      {"return ui.canvas { height = 200, draw = 'paint' }", "ui.canvas 'draw' must be a function"},
      {"return ui.canvas { height = 'tall', draw = f }", "ui.canvas 'height': expected f64, got string"},
      {"return ui.canvas { height = 200, draw = f, on_click = true }", "ui.canvas 'on_click' must be a function"},
      {"return ui.scene { draw = f }", "ui.scene needs height (in pixels, 40-720); its width is the reply column's"},
      {"return ui.scene { height = 200 }", "ui.scene needs draw = function(...) end"},
      {"return ui.scene { height = 200, draw = f, camera = 1 }", "ui.scene 'camera': expected table, got number"},
      {"return ui.scene { height = 200, draw = f, camera = { yaw = 'left' } }", "expected f64, got string"},
      {"return ui.scene { height = 200, draw = f, code = 'x' }",
       "ui.scene has no 'code' (it takes height, draw, animate, orbit, spin, camera)"},
      {"return ui.shader { height = 200 }",
       "ui.shader needs code: GLSL defining void mainImage(out vec4 fragColor, in vec2 fragCoord)"},
      {"return ui.shader { height = 200, code = 7 }", "ui.shader 'code' must be a string of GLSL"},
      {"return ui.shader { code = 'x' }", "ui.shader needs height (in pixels, 40-720); its width is the reply column's"},
      {"return ui.shader { height = 200, code = 'x', buffers = { 'a', 'b', 'c', 'd', 'e' } }",
       "ui.shader takes at most 4 buffers"},
      {"return ui.shader { height = 200, code = 'x', buffers = { 42 } }", "ui.shader 'buffers' is a list of GLSL strings"},
      {"return ui.shader { height = 200, code = 'x', buffers = { 'a', 'b', 'c', 'd', 'e', 6 } }",
       "ui.shader 'buffers' is a list of GLSL strings"},
      {"return ui.shader { height = 200, code = 'x', buffers = 'a' }", "ui.shader 'buffers': expected table, got string"},
      {"return ui.shader { height = 200, code = 'x', textures = { 'a', 'b', 'c', 'd', 'e' } }",
       "ui.shader takes at most 4 textures"},
      {"return ui.shader { height = 200, code = 'x', textures = { {} } }",
       "ui.shader 'textures' is a list of asset names"},
      {"return ui.shader { height = 200, code = 'x', blend = 'screen' }",
       R"(ui.shader 'blend' is "alpha", "light", or "opaque")"},
      {"return ui.shader { height = 200, code = 'x', blend = 'Alpha' }",
       R"(ui.shader 'blend' is "alpha", "light", or "opaque")"},
      {"return ui.shader { height = 200, code = 'x', blend = 'screen', transparent = 1 }",
       "ui.shader 'transparent' must be true or false"},
      {"return ui.shader { height = 200, code = 'x', inputs = { ['2x'] = 1 } }",
       "ui.shader input '2x' is not a usable GLSL name"},
      {"return ui.shader { height = 200, code = 'x', inputs = { speed = {} } }",
       "ui.shader 'inputs' maps names to numbers"},
      {"return ui.shader { height = 200, code = 'x', inputs = { speed = 'fast' } }",
       "ui.shader 'inputs' maps names to numbers"},
      {"return ui.shader { height = 200, code = 'x', inputs = { [true] = 1 } }",
       "ui.shader 'inputs' maps names to numbers"},
      {"return ui.shader { height = 200, code = 'x', inputs = 3 }", "ui.shader 'inputs': expected table, got number"},
      {"local i = {} for k = 1, 17 do i['v' .. k] = k end return ui.shader { height = 200, code = 'x', inputs = i }",
       "ui.shader takes at most 16 inputs"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.code), c.want) << c.code;
  // The accepted side of the input limit: 16 pass, while the last case above is refused with 17.
  EXPECT_EQ(error_of("local i = {} for k = 1, 16 do i['v' .. k] = k end "
                     "return ui.shader { height = 200, code = 'x', inputs = i }"),
            "");
}

}  // namespace
}  // namespace tavik::visual
