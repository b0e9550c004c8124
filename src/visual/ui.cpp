/*
 * Builds the table scripts know as `ui` and computes axis ticks. open_ui runs the Lua prelude for
 * the constructors and helpers, then adds fmt and ticks, which read their arguments from the Lua
 * stack, hand failures back through TAVIK_TRY and leave one result pushed. The arithmetic behind
 * ticks sits in nice_ticks, which needs no Lua state.
 */
#include "visual/ui.hpp"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "visual/binding.hpp"
#include "visual/luau_libs.hpp"
#include "visual/node.hpp"

namespace tavik::visual::ui {

// Plain Lua that Luau reads the same way; float literals and `__cat` keep
// the numbers doubles and their text the script's.
const std::string_view kPrelude = R"lua(-- The ui library every visual script sees.
-- Constructors only tag the props table they are given with its kind; the
-- engine reads, checks and renders the tree natively.
local ui = {}

local kinds = {"column", "row", "grid", "text", "span", "rule", "space", "stat", "table",
  "chart", "canvas", "scene", "shader", "button", "tabs", "toggle", "slider", "link"}
for _, kind in ipairs(kinds) do
  ui[kind] = function(props)
    if type(props) ~= "table" or rawget(props, "__kind") ~= nil then
      props = {props}
    end
    props.__kind = kind
    return props
  end
end

function ui.color(token, alpha)
  return {__color = true, token = token, alpha = alpha}
end

function ui.mix(a, b, t)
  return {__color = true, token = a, mix = b, t = t}
end

function ui.series(i)
  return __cat("chart", (i - 1.0) % 6.0 + 1.0)
end

function ui.state(initial)
  if initial then return initial end
  return {}
end

function ui.scale(d0, d1, r0, r1)
  local s = d1 - d0
  if s == 0 then s = 1.0 end
  return function(v) return r0 + (v - d0) / s * (r1 - r0) end
end

function ui.clamp(v, lo, hi)
  return math.max(lo, math.min(hi, v))
end

function ui.lerp(a, b, t)
  return a + (b - a) * t
end

function ui.map(list, f)
  local out = {}
  local i = 1.0
  while list[i] ~= nil do
    out[i] = f(list[i], i)
    i = i + 1.0
  end
  return out
end

function ui.range(a, b, step)
  if b == nil then a, b = 1.0, a end
  step = step or 1.0
  local out, n = {}, 0
  -- Luau's loop runs only when its first value lies within the bounds: an
  -- upward zero step or a NaN bound gives no values.
  local runs
  if step > 0 then runs = a <= b else runs = b <= a end
  if not runs then return out end
  for v = a, b, step do
    n = n + 1
    out[n] = v
  end
  return out
end

return ui
)lua";

namespace {

binding::BindingResult<int> fmt(lua_State* L) {
  double n = TAVIK_TRY(binding::to_f64(L, 1));
  node::NumberFormat format;
  if (!lua_isnoneornil(L, 2)) {
    int options = TAVIK_TRY(binding::table_from_value(L, 2));
    frozen_contents(L, options);
    std::optional<std::string> prefix = TAVIK_TRY(binding::raw_text(L, options, "prefix"));
    std::optional<std::string> unit = TAVIK_TRY(binding::raw_text(L, options, "unit"));
    std::optional<double> decimals = TAVIK_TRY(binding::raw_f64(L, options, "decimals"));
    if (prefix) format.prefix = std::move(*prefix);
    if (unit) format.unit = std::move(*unit);
    if (decimals) {
      // NaN is caught first because std::clamp would return it and its cast to an integer is
      // undefined. Otherwise -1 gives 0, 2.9 gives 2 and 9 gives 6.
      double d = std::isnan(*decimals) ? 0 : std::clamp(*decimals, 0.0, 6.0);
      format.decimals = static_cast<std::uint8_t>(d);
    }
  }
  std::string text = format.format(n);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

binding::BindingResult<int> ticks(lua_State* L) {
  double lo = TAVIK_TRY(binding::to_f64(L, 1));
  double hi = TAVIK_TRY(binding::to_f64(L, 2));
  std::uint32_t count = 5;
  if (!lua_isnoneornil(L, 3)) count = TAVIK_TRY(binding::to_u32(L, 3));
  std::vector<double> values = nice_ticks(count, lo, hi);
  lua_createtable(L, static_cast<int>(values.size()), 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    lua_pushnumber(L, values[i]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

}  // namespace

int open_ui(lua_State* L) {
  // Mode "t" accepts source text only. A failed load leaves its message on the stack for lua_error
  // to raise.
  if (luaL_loadbufferx(L, kPrelude.data(), kPrelude.size(), "=ui", "t") != LUA_OK) return lua_error(L);
  // The prelude calls ipairs as it runs, so that global must already exist in L.
  lua_call(L, 0, 1);
  lua_pushcfunction(L, binding::host_function<fmt>);
  lua_setfield(L, -2, "fmt");
  lua_pushcfunction(L, binding::host_function<ticks>);
  lua_setfield(L, -2, "ticks");
  return 1;
}

std::vector<double> nice_ticks(std::uint32_t count, double lo, double hi) {
  double min = hi < lo ? hi : lo;
  double max = hi < lo ? lo : hi;
  if (!std::isfinite(min) || !std::isfinite(max)) return {};
  // Equal bounds would otherwise send zero into log10 below.
  if (std::fabs(max - min) < 2.220446049250313e-16) return {min};
  double steps = count <= 1 ? 1.0 : static_cast<double>(count);
  double raw = (max - min) / steps;
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double r = raw / mag;
  // The step becomes 1, 2, 5 or 10 times a power of ten, so count is only a target: 0 to 10 with
  // count 3 gives raw 3.33, mag 1, factor 5 and the ticks 0, 5, 10.
  double factor = r < 1.5 ? 1 : r < 3 ? 2 : r < 7 ? 5 : 10;
  double step = mag * factor;
  // Decimals the step needs: 0.2 gives 1, while 20 gives -1, raised to 0.
  double places = std::max(-std::floor(std::log10(step)), 0.0);
  double scale = std::pow(10.0, places);
  std::vector<double> out;
  // The slack of a billionth of a step keeps a last tick that repeated addition has pushed just
  // above max.
  double limit = max + step * 1e-9;
  // Starts at the first multiple of step not below min: 3 to 97 with count 5 has step 20 and
  // begins at 20. The cap also ends the loop if step is too small to change v.
  for (double v = step * std::ceil(min / step); v <= limit && out.size() < 100; v += step) {
    // Snaps v to a whole multiple of step, then rounds to its decimals, so 3 * 0.2 =
    // 0.6000000000000001 is stored as 0.6.
    out.push_back(std::round(scale * (step * std::round(v / step))) / scale);
  }
  return out;
}

}  // namespace tavik::visual::ui
