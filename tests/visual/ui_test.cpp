/*
 * Checks the `ui` table that a visual's script sees, and the C++ tick function `ui::nice_ticks`.
 * Most cases are Lua expressions that `printed` places in a small script, loads as a `Visual` and
 * reads back as its first printed line. Load errors come back through the same string, so results
 * and failures share one comparison.
 */
#include "visual/ui.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "visual/runtime.hpp"

namespace tavik::visual {
namespace {

// What `print(<expression>)` writes in a visual whose helpers `show` (a list
// joined by commas) and `keys` (a table's keys, sorted) are in scope; the
// load error when it fails.
std::string printed(std::string_view expression) {
  std::string source =
      "local function show(t) return table.concat(t, ',') end\n"
      "local function keys(t) local out = {} for k in pairs(t) do table.insert(out, tostring(k)) end "
      "table.sort(out) return table.concat(out, ',') end\n"
      "print(";
  source += expression;
  source += ")\nreturn ui.column {}";
  VisualResult<Visual> visual = Visual::load(source, 1);
  if (!visual) return "error: " + visual.error().message;
  return visual->prints().empty() ? "(nothing)" : visual->prints()[0];
}

struct UiCase {
  std::string_view expression;
  std::string_view want;
};

TEST(Ui, ConstructorsTagTheirProps) {
  // `print` separates values with tabs. A table of props is tagged in place and returned, while a
  // bare value or an existing node becomes item 1 of a new table, so a wrapped `text` keeps its
  // own kind.
  const UiCase cases[] = {
      {"keys(ui.text('hello')), ui.text('hello')[1], ui.text('hello').__kind", "1,__kind\thello\ttext"},
      {"ui.stat(42)[1], ui.stat(42).__kind", "42\tstat"},
      {"keys(ui.rule()), ui.rule().__kind", "__kind\trule"},
      {"ui.column(ui.text('x'))[1].__kind, ui.column(ui.text('x')).__kind", "text\tcolumn"},
      {"(function() local t = {gap = 4} return ui.row(t) == t and t.__kind end)()", "row"},
      {"ui.link({}).__kind, ui.slider({}).__kind, ui.shader({}).__kind", "link\tslider\tshader"},
  };
  for (const UiCase& c : cases) EXPECT_EQ(printed(c.expression), c.want) << c.expression;
}

TEST(Ui, PreludeHelpers) {
  // Series numbers wrap around six colours: 7 gives `chart1` and 0 gives `chart6`. A scale whose
  // input range has zero width acts as if the width were 1, so 3 maps to 30. A zero step or a NaN
  // limit yields an empty range, not an endless loop. `decimals` stops at 6.
  const UiCase cases[] = {
      {"keys(ui.color('accent', 0.5)), ui.color('accent', 0.5).alpha", "__color,alpha,token\t0.5"},
      {"keys(ui.mix('text', 'danger', 0.25)), ui.mix('text', 'danger', 0.25).mix",
       "__color,mix,t,token\tdanger"},
      {"ui.series(1), ui.series(6), ui.series(7), ui.series(0)", "chart1\tchart6\tchart1\tchart6"},
      {"keys(ui.state(nil)), ui.state(false) ~= nil", "\ttrue"},
      {"(function() local s = {n = 1} return ui.state(s) == s end)()", "true"},
      {"ui.scale(0, 0, 0, 10)(3), ui.scale(0, 10, 100, 200)(5)", "30\t150"},
      {"ui.clamp(5, 0, 3), ui.clamp(-1, 0, 3), ui.lerp(2, 4, 0.5)", "3\t0\t3"},
      {"show(ui.map({3, 4, 5}, function(v, i) return v * i end))", "3,8,15"},
      {"show(ui.range(3)), show(ui.range(0, 1, 0.5)), #ui.range(3, 1)", "1,2,3\t0,0.5,1\t0"},
      {"show(ui.range(3, 1, -1)), #ui.range(1, 3, 0), #ui.range(1, 0/0)", "3,2,1\t0\t0"},
      {"show(ui.ticks(0, 100))", "0,20,40,60,80,100"},
      {"show(ui.ticks(-3, 7, 4))", "-2,0,2,4,6"},
      {"ui.fmt(1234.5678), ui.fmt(3.14159, { decimals = 9 })", "1,235\t3.141590"},
      {"ui.fmt(0.5, { prefix = '$', unit = '%', decimals = 1 })", "$0.5%"},
      {"ui.fmt(12, { unit = 'ms' }), ui.fmt('7')", "12 ms\t7"},
      {"ui.fmt(2, table.freeze({ prefix = '$', decimals = 1 }))", "$2.0"},
  };
  for (const UiCase& c : cases) EXPECT_EQ(printed(c.expression), c.want) << c.expression;
}

TEST(Ui, HostFunctionsFailWithConversionErrorsOnTheScriptsLine) {
  EXPECT_EQ(printed("ui.fmt(1, 'x')"),
            "error: visual:3: error converting Lua string to table");
  EXPECT_EQ(printed("ui.fmt({})"),
            "error: visual:3: error converting Lua table to f64 (expected number or string coercible to number)");
  EXPECT_EQ(printed("ui.ticks(0, nil)"),
            "error: visual:3: error converting Lua nil to f64 (expected number or string coercible to number)");
  // `pcall` catches this error inside the script, so it arrives as printed output without the
  // "error: " prefix.
  EXPECT_EQ(printed("pcall(function() ui.fmt = nil end)"), "false\tvisual:3: attempt to modify a readonly table");
}

TEST(Ui, NiceTicks) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Ticks {
    std::uint32_t count;
    double lo, hi;
    std::vector<double> want;
  };
  // Reversed bounds are swapped, equal bounds give one tick, and non-finite bounds give none.
  // Vectors compare doubles exactly: 3 * 0.2 is not the double 0.6, so plain multiples of the step
  // would fail the second row.
  const Ticks cases[] = {
      {5, 0, 100, {0, 20, 40, 60, 80, 100}},
      {5, 0, 1, {0, 0.2, 0.4, 0.6, 0.8, 1}},
      {4, -3, 7, {-2, 0, 2, 4, 6}},
      {5, 10, 0, {0, 2, 4, 6, 8, 10}},
      {5, 5, 5, {5}},
      {5, 0, inf, {}},
      {5, std::nan(""), 1, {}},
      {0, 0, 10, {0, 10}},
      {1, 0, 10, {0, 10}},
  };
  for (const Ticks& c : cases) {
    EXPECT_EQ(ui::nice_ticks(c.count, c.lo, c.hi), c.want) << c.count << " " << c.lo << " " << c.hi;
  }
  // A step of 1 would give 1001 ticks; the list stops after 100, so it ends at 99.
  std::vector<double> capped = ui::nice_ticks(1000, 0, 1000);
  ASSERT_EQ(capped.size(), 100u);
  EXPECT_EQ(capped.front(), 0);
  EXPECT_EQ(capped.back(), 99);
}

}  // namespace
}  // namespace tavik::visual
