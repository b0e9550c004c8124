#pragma once
// The pattern functions of the script's string library (find, match, gmatch
// and gsub), which look at the time budget as they match.

struct lua_State;

namespace tavik::visual {

// Sets find, match, gmatch and gsub on the table on top of the stack.
void set_pattern_functions(lua_State* L);

}  // namespace tavik::visual
