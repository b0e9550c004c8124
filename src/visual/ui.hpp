#pragma once
// The `ui` library every visual script sees: a prelude of constructors that
// tag their props table with a node kind and small helpers for colours,
// state, scales and lists, plus two host functions, `ui.fmt` (a number as
// people read it) and `ui.ticks` (rounded axis values).

#include <cstdint>
#include <string_view>
#include <vector>

struct lua_State;

namespace tavik::visual::ui {

// The prelude's text; evaluated as the chunk "=ui", its value is the table.
extern const std::string_view kPrelude;

// Evaluates the prelude, adds `fmt` and `ticks`, and pushes the table.
// Raises on failure, so call it in protected mode.
int open_ui(lua_State* L);

// Rounded values inside [lo, hi] (either order) about `count` steps apart,
// at most 100; none for an infinite or NaN bound; the one value when the
// bounds meet.
std::vector<double> nice_ticks(std::uint32_t count, double lo, double hi);

}  // namespace tavik::visual::ui
