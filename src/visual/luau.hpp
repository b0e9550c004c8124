#pragma once
// The script front end: reads a Luau script and writes the Lua 5.4 text that
// runs it. Every emitted token stays on the line it came from, so errors the
// running script raises name the script's own lines.
//
// The emitted text calls three globals the runtime defines:
//   __cat(a, b)   every `..` (a chain nests to the right as `..` associates;
//                 one of more than 32 operands is split in halves first),
//   __tostr(x)    each value inside an interpolated string,
//   __iter(e)     the single expression of a generalized `for ... in e do`.
// Numeric literals are emitted as floats, so arithmetic on them behaves as
// Luau's numbers do (`1 // 0` is inf, nothing wraps around); integers still
// come from `#` and from library functions.

#include <string>
#include <string_view>

#include "visual/deadline.hpp"
#include "visual/error.hpp"

namespace tavik::visual::luau {

// Translates `source`; a syntax error reads "<chunk>:<line>: <message>"
// (chunk "visual" gives "visual:3: ..."). Translating counts against the
// script's time: once `deadline` passes it stops and fails with the
// deadline's text.
VisualResult<std::string> translate(std::string_view source, std::string_view chunk,
                                    const Deadline& deadline = {});

}  // namespace tavik::visual::luau
