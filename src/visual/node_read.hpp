#pragma once
// Pieces the readers of the view tree share between node.cpp and
// node_kinds.cpp; not for other modules.

#include <lua.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "visual/binding.hpp"
#include "visual/error.hpp"

namespace tavik::visual::node::detail {

// "ui.<kind> <detail>".
VisualError fail(std::string_view kind, std::string_view detail);

// Pushes t[key] read raw (`t` absolute) and returns its type.
int push_field(lua_State* L, int t, std::string_view key);

// Raw fields of nested option tables; a wrong type fails with the bare
// conversion text ("expected f64, got string").
VisualResult<std::optional<double>> raw_number(lua_State* L, int t, std::string_view key);
VisualResult<std::optional<std::string>> raw_text(lua_State* L, int t, std::string_view key);
// As raw_text, cut like a text option.
VisualResult<std::optional<std::string>> raw_cut_text(lua_State* L, int t, std::string_view key);

// A list option read as the display texts of its elements (1.. up to the
// first nil), each cut like a text option; absent gives none.
VisualResult<std::vector<std::string>> list_texts(lua_State* L, int table, std::string_view kind,
                                                  std::string_view key);

// The value's text (`value_text`), of a string only its first `bytes` bytes.
// Repairing invalid UTF-8 never shortens what it reads, so the result is
// longer than `bytes - 1` whenever the whole text would be.
std::string prefix_text(lua_State* L, int idx, std::size_t bytes);

// The value's text cut to `limit` bytes at a character boundary, converting
// no more of a long string than the cut keeps.
std::string cut_value_text(lua_State* L, int idx, std::size_t limit);

// Entries 1, 2, ... before the first nil.
std::size_t list_length(lua_State* L, int t);

// Below lo gives lo, above hi gives hi; NaN passes unchanged.
inline double bound(double value, double lo, double hi) {
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

// Truncated toward zero; NaN gives `if_nan` (callers bound first, so the
// result fits).
inline double whole(double value, double if_nan) { return std::isnan(value) ? if_nan : std::trunc(value); }

}  // namespace tavik::visual::node::detail
