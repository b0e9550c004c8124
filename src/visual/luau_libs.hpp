#pragma once
// What a visual script sees of the standard libraries: Lua 5.4's libraries
// reshaped to behave as Luau's do (numbers are always doubles and print the
// Luau way, integer arguments are truncated, bit32 and the math, table and
// string extras exist), the three globals the front end's output calls, the
// in-place freezing of tables, and the display texts of script values that
// the host modules share.

#include <string>
#include <string_view>

#include "visual/deadline.hpp"

struct lua_State;

namespace tavik::visual {

// The display text of a number in a view, a print line or a canvas label:
// a whole number below 10^15 in magnitude in plain decimal ("3", "-12"),
// any other number with four decimals and its trailing zeros and point
// removed ("2.5", "0.3333", "0"); "inf", "-inf", "NaN".
std::string number_text(double n);

// A number as the script's `tostring` writes it: the shortest text that reads
// back as the same double, in plain notation while the decimal point falls
// within -5..21 digits ("5", "0.30000000000000004", "1e+21", "1e-07").
std::string luau_number_text(double n);

// The script's name for the type of the value at `idx`: "nil", "boolean",
// "number" (an integer too), "string", "table", "function", "userdata",
// "thread", "lightuserdata".
const char* type_name(lua_State* L, int idx);

// The display text of any value: nil gives "", booleans "true"/"false",
// numbers `number_text` (integers in decimal), a string its own text with
// invalid UTF-8 replaced by U+FFFD, any other value its type name. Never
// fails and never calls into the script.
std::string value_text(lua_State* L, int idx);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// Opens the libraries a visual gets on a fresh state: the base library
// without load/loadfile/dofile/warn, table, string, utf8 and math with the
// Luau extras, bit32, and the globals `__cat`, `__tostr` and `__iter` that
// translated scripts call. `loadstring` translates Luau source (at most
// 256 KB) and loads text only, with the environment of the script (see
// set_script_env).
void open_luau_libs(lua_State* L);

// Makes the table at `idx` read-only in place: its entries move to a hidden
// table and every write raises "attempt to modify a readonly table". Reads,
// `#`, pairs and ipairs keep working; the table keeps its identity. With
// `keep_metamethod_keys`, "__"-prefixed entries also stay in place so the
// table still works as a metatable (writes to those keys are not refused).
void freeze_table(lua_State* L, int idx, bool keep_metamethod_keys = false);
bool is_frozen(lua_State* L, int idx);
// Replaces a frozen table at `idx` by the table holding its entries, so host
// code that reads raw sees what the script sees; any other value stays.
void frozen_contents(lua_State* L, int idx);

// Registers `check`, a function that raises once the running entry's time
// budget is spent, and `running`, that entry's deadline (it must outlive the
// state). Library functions whose work grows with their arguments look at
// the deadline before they start and every few thousand steps of their
// loops; pcall and xpcall let the budget's error through; loadstring's
// translation stops at the deadline.
void set_budget_check(lua_State* L, int (*check)(lua_State*), const Deadline* running);

// Raises the budget's error once the running entry's deadline has passed
// (never in a state without a registered check).
void check_budget(lua_State* L);

// Records the table at `idx` as the environment that chunks made by the
// script's `loadstring` get.
void set_script_env(lua_State* L, int idx);
// Pushes that environment (nil before one is set).
void push_script_env(lua_State* L);

}  // namespace tavik::visual
