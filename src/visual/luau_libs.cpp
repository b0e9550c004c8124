#include "visual/luau_libs.hpp"

#include <lua.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "visual/luau.hpp"
#include "visual/luau_patterns.hpp"

// The C functions below run under the script's protected calls. None of them
// keeps an object with a destructor alive across a call that can raise
// (every push can fail for memory), so a Lua error leaks nothing whether it
// unwinds by longjmp or as a C++ exception. Texts are built in fixed buffers
// or luaL_Buffer instead.

namespace tavik::visual {

namespace {

// Registry keys (their addresses are the keys).
char kFrozenKey;  // weak-keyed table: frozen table -> table holding its entries
char kEnvKey;     // the script's environment, for loadstring's chunks
char kBudgetKey;  // the budget check, a C function
char kDeadlineKey;  // the running entry's Deadline, a light userdata

constexpr const char* kReadonly = "attempt to modify a readonly table";

// ---- number texts --------------------------------------------------------

// Writes the shortest round-trip text of `n` into `out` (at least 64 bytes);
// returns its length.
std::size_t format_luau_number(double n, char* out) {
  if (std::isnan(n)) {
    std::memcpy(out, "nan", 3);
    return 3;
  }
  if (std::isinf(n)) {
    if (n > 0) {
      std::memcpy(out, "inf", 3);
      return 3;
    }
    std::memcpy(out, "-inf", 4);
    return 4;
  }
  if (n == 0) {
    if (std::signbit(n)) {
      std::memcpy(out, "-0", 2);
      return 2;
    }
    out[0] = '0';
    return 1;
  }
  char sci[40];
  auto end = std::to_chars(sci, sci + sizeof sci, n, std::chars_format::scientific).ptr;
  const char* p = sci;
  std::size_t len = 0;
  if (*p == '-') {
    out[len++] = '-';
    ++p;
  }
  char digits[24];
  std::size_t count = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[count++] = *p;
    ++p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= -5 && point <= 21) {
    if (point <= 0) {
      out[len++] = '0';
      out[len++] = '.';
      for (int i = 0; i < -point; ++i) out[len++] = '0';
      for (std::size_t i = 0; i < count; ++i) out[len++] = digits[i];
    } else if (static_cast<std::size_t>(point) >= count) {
      for (std::size_t i = 0; i < count; ++i) out[len++] = digits[i];
      for (std::size_t i = count; i < static_cast<std::size_t>(point); ++i) out[len++] = '0';
    } else {
      for (int i = 0; i < point; ++i) out[len++] = digits[i];
      out[len++] = '.';
      for (std::size_t i = point; i < count; ++i) out[len++] = digits[i];
    }
    return len;
  }
  out[len++] = digits[0];
  if (count > 1) {
    out[len++] = '.';
    for (std::size_t i = 1; i < count; ++i) out[len++] = digits[i];
  }
  out[len++] = 'e';
  out[len++] = exponent < 0 ? '-' : '+';
  int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out[len++] = '0';
  len += std::snprintf(out + len, 8, "%d", magnitude);
  return len;
}

// Pushes the text `tostring` gives the value at `idx`.
void push_tostring(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  if (lua_type(L, idx) == LUA_TNUMBER && !lua_isinteger(L, idx)) {
    char text[64];
    std::size_t len = format_luau_number(lua_tonumber(L, idx), text);
    lua_pushlstring(L, text, len);
    return;
  }
  luaL_tolstring(L, idx, nullptr);
}

// ---- frozen tables -------------------------------------------------------

void push_frozen_registry(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kFrozenKey) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_newtable(L);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kFrozenKey);
}

// Pushes the table holding the entries of the frozen table at `idx`; returns
// false (pushing nothing) when it is not frozen.
bool push_inner(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TTABLE) return false;
  idx = lua_absindex(L, idx);
  push_frozen_registry(L);
  lua_pushvalue(L, idx);
  if (lua_rawget(L, -2) != LUA_TTABLE) {
    lua_pop(L, 2);
    return false;
  }
  lua_remove(L, -2);
  return true;
}

// Replaces the frozen table at `idx` with its inner table.
void redirect_frozen(lua_State* L, int idx) {
  if (push_inner(L, idx)) lua_replace(L, idx);
}

int readonly_error(lua_State* L) { return luaL_error(L, kReadonly); }

int frozen_len(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(lua_rawlen(L, lua_upvalueindex(1))));
  return 1;
}

// The deadline of the entry into script code that is running (none outside
// a visual's state).
const Deadline* running_deadline(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kDeadlineKey);
  const auto* deadline = static_cast<const Deadline*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return deadline;
}

}  // namespace

void check_budget(lua_State* L) {
  const Deadline* deadline = running_deadline(L);
  if (deadline == nullptr || !deadline->passed()) return;
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kBudgetKey) == LUA_TFUNCTION) {
    lua_call(L, 0, 0);
  } else {
    lua_pop(L, 1);
  }
}

namespace {

// Steps of a loop inside one library call between two looks at the clock.
constexpr lua_Integer kStepsPerCheck = 4096;

// ---- argument truncation and float results -------------------------------

constexpr lua_Integer kAllArgs = lua_Integer{1} << 40;
constexpr lua_Integer kInsertArg = lua_Integer{1} << 41;  // arg 2 only when there are 3
constexpr lua_Integer kSubject = lua_Integer{1} << 42;    // arg 1 is text: numbers as tostring
constexpr lua_Integer kTimed = lua_Integer{1} << 43;      // work grows with the arguments

// Turns a fractional number (or numeric string) argument into its whole
// part, as Luau does for integer parameters.
void truncate_arg(lua_State* L, int i) {
  int type = lua_type(L, i);
  if (type != LUA_TNUMBER && !(type == LUA_TSTRING && lua_isnumber(L, i))) return;
  if (lua_isinteger(L, i) && type == LUA_TNUMBER) return;
  double x = lua_tonumber(L, i);
  if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) return;
  lua_pushnumber(L, std::trunc(x));
  lua_replace(L, i);
}

// A position argument as a whole number: fractions are cut toward zero, and
// a number with no whole value in range (NaN, infinite, too large) is
// refused as Lua refuses it.
lua_Integer whole_arg(lua_State* L, int i, double x) {
  double cut = std::trunc(x);
  luaL_argcheck(L, cut >= -9.2e18 && cut <= 9.2e18, i, "number has no integer representation");
  return static_cast<lua_Integer>(cut);
}

lua_Integer opt_whole_arg(lua_State* L, int i, lua_Integer fallback) {
  return lua_isnoneornil(L, i) ? fallback : whole_arg(L, i, luaL_checknumber(L, i));
}

void floats_on_top(lua_State* L, int count) {
  int top = lua_gettop(L);
  for (int i = top - count + 1; i <= top; ++i) {
    if (i >= 1 && lua_isinteger(L, i)) {
      lua_pushnumber(L, static_cast<lua_Number>(lua_tointeger(L, i)));
      lua_replace(L, i);
    }
  }
}

// A library function behind its wrapper: arguments truncated where it takes
// integers, integer results made doubles. The original runs in the
// wrapper's own frame, so its error messages name it as the script called
// it; its first upvalue (math.random's state) is carried over.
int wrapped(lua_State* L) {
  auto fn = reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(2)));
  lua_Integer mask = lua_tointeger(L, lua_upvalueindex(3));
  int n = lua_gettop(L);
  // One such call can take long; the instruction-count hook sees it as a
  // single step, so the clock is read before every one.
  if ((mask & kTimed) != 0) check_budget(L);
  if ((mask & kSubject) != 0 && n >= 1 && lua_type(L, 1) == LUA_TNUMBER) {
    push_tostring(L, 1);
    lua_replace(L, 1);
  }
  for (int i = 1; i <= n; ++i) {
    bool take = (mask & kAllArgs) != 0 || (i <= 31 && (mask & (lua_Integer{1} << (i - 1))) != 0) ||
                ((mask & kInsertArg) != 0 && i == 2 && n == 3);
    if (take) truncate_arg(L, i);
  }
  int results = fn(L);
  floats_on_top(L, results);
  return results;
}

constexpr lua_Integer args(std::initializer_list<int> positions) {
  lua_Integer mask = 0;
  for (int p : positions) mask |= lua_Integer{1} << (p - 1);
  return mask;
}

// Replaces field `name` of the table on top with the wrapped original.
void wrap_field(lua_State* L, const char* name, lua_Integer mask) {
  lua_getfield(L, -1, name);
  lua_CFunction fn = lua_tocfunction(L, -1);
  if (fn == nullptr) {
    lua_pop(L, 1);
    return;
  }
  if (lua_getupvalue(L, -1, 1) == nullptr) lua_pushnil(L);
  lua_remove(L, -2);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(fn));
  lua_pushinteger(L, mask);
  lua_pushcclosure(L, wrapped, 3);
  lua_setfield(L, -2, name);
}

// ---- base library --------------------------------------------------------

// error: a number message is text too, written as tostring writes it, and
// gets the position in front like a string; the level is cut to a whole
// number.
int l_error(lua_State* L) {
  double level = luaL_optnumber(L, 2, 1);
  lua_settop(L, 1);
  if (lua_type(L, 1) == LUA_TNUMBER) {
    push_tostring(L, 1);
    lua_replace(L, 1);
  }
  if (lua_type(L, 1) == LUA_TSTRING && level >= 1) {
    luaL_where(L, level < 1e6 ? static_cast<int>(level) : 1000000);
    lua_pushvalue(L, 1);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

int l_tostring(lua_State* L) {
  luaL_checkany(L, 1);
  push_tostring(L, 1);
  return 1;
}

int l_cat(lua_State* L) {
  int a = lua_type(L, 1);
  int b = lua_type(L, 2);
  bool plain_a = a == LUA_TSTRING || a == LUA_TNUMBER;
  bool plain_b = b == LUA_TSTRING || b == LUA_TNUMBER;
  if (plain_a && plain_b) {
    // Both as texts, then joined straight into the new string: a long text
    // is written once, not through a growing buffer.
    lua_settop(L, 2);
    for (int i = 1; i <= 2; ++i) {
      if (lua_type(L, i) == LUA_TNUMBER) {
        push_tostring(L, i);
        lua_replace(L, i);
      }
    }
    lua_concat(L, 2);
    return 1;
  }
  lua_settop(L, 2);
  if (luaL_getmetafield(L, 1, "__concat") != LUA_TNIL ||
      luaL_getmetafield(L, 2, "__concat") != LUA_TNIL) {
    lua_insert(L, 1);
    lua_call(L, 2, 1);
    return 1;
  }
  return luaL_error(L, "attempt to concatenate %s with %s", type_name(L, 1), type_name(L, 2));
}

int l_next(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 2);
  redirect_frozen(L, 1);
  if (lua_type(L, 2) == LUA_TNUMBER && !lua_isinteger(L, 2)) {
    lua_Integer whole = 0;
    if (lua_numbertointeger(lua_tonumber(L, 2), &whole) &&
        static_cast<lua_Number>(whole) == lua_tonumber(L, 2)) {
      lua_pushinteger(L, whole);
      lua_replace(L, 2);
    }
  }
  if (lua_next(L, 1) == 0) {
    lua_pushnil(L);
    return 1;
  }
  floats_on_top(L, 2);
  return 2;
}

int l_pairs(lua_State* L) {
  luaL_checkany(L, 1);
  if (luaL_getmetafield(L, 1, "__pairs") != LUA_TNIL) {
    lua_pushvalue(L, 1);
    lua_call(L, 1, 3);
    return 3;
  }
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

int ipairs_step(lua_State* L) {
  lua_Integer i = whole_arg(L, 2, luaL_checknumber(L, 2)) + 1;
  if (lua_geti(L, 1, i) == LUA_TNIL) return 1;
  lua_pushnumber(L, static_cast<lua_Number>(i));
  lua_insert(L, -2);
  return 2;
}

int l_ipairs(lua_State* L) {
  luaL_checkany(L, 1);
  lua_pushcfunction(L, ipairs_step);
  lua_pushvalue(L, 1);
  lua_pushnumber(L, 0);
  return 3;
}

int l_iter(lua_State* L) {
  int type = lua_type(L, 1);
  // The loop takes three values; Luau drops any more an iterator call gives.
  if (type == LUA_TFUNCTION) {
    lua_settop(L, 3);
    return 3;
  }
  if (type == LUA_TTABLE || type == LUA_TUSERDATA) {
    if (luaL_getmetafield(L, 1, "__iter") != LUA_TNIL) {
      lua_pushvalue(L, 1);
      lua_call(L, 1, 3);
      return 3;
    }
    if (type == LUA_TTABLE) {
      lua_pushvalue(L, lua_upvalueindex(1));
      lua_pushvalue(L, 1);
      lua_pushnil(L);
      return 3;
    }
    if (luaL_getmetafield(L, 1, "__call") != LUA_TNIL) {
      lua_settop(L, 3);
      return 3;
    }
  }
  return luaL_error(L, "attempt to iterate over a %s value", type_name(L, 1));
}

int l_rawget(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  redirect_frozen(L, 1);
  lua_rawget(L, 1);
  return 1;
}

int l_rawset(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  luaL_checkany(L, 3);
  if (is_frozen(L, 1)) return luaL_error(L, kReadonly);
  lua_settop(L, 3);
  lua_rawset(L, 1);
  return 1;
}

int l_rawlen(lua_State* L) {
  int type = lua_type(L, 1);
  luaL_argexpected(L, type == LUA_TTABLE || type == LUA_TSTRING, 1, "table or string");
  lua_settop(L, 1);
  redirect_frozen(L, 1);
  lua_pushnumber(L, static_cast<lua_Number>(lua_rawlen(L, 1)));
  return 1;
}

int l_getmetatable(lua_State* L) {
  luaL_checkany(L, 1);
  lua_settop(L, 1);
  if (push_inner(L, 1)) {
    lua_replace(L, 1);
  }
  if (!lua_getmetatable(L, 1)) {
    lua_pushnil(L);
    return 1;
  }
  luaL_getmetafield(L, 1, "__metatable");
  return 1;
}

// Finalizers are not part of the script's language; one would run with
// the instruction hook off, outside every budget (at a collection in host
// code, or when the state closes). Lua marks a value for finalizing only
// when the metatable it is given holds a raw __gc at that moment, so every
// metatable a script's table is given loses its raw __gc first, frozen or
// not; one added afterwards is never called.
void drop_finalizer(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TTABLE) return;
  idx = lua_absindex(L, idx);
  lua_pushliteral(L, "__gc");
  lua_pushnil(L);
  lua_rawset(L, idx);
}

// Gives the value at `idx` the metatable on top of the stack (popped),
// without its finalizer.
void attach_metatable(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  drop_finalizer(L, -1);
  lua_setmetatable(L, idx);
}

int l_setmetatable(lua_State* L) {
  if (is_frozen(L, 1)) return luaL_error(L, kReadonly);
  drop_finalizer(L, 2);
  auto fn = reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(1)));
  return fn(L);
}

int l_typeof(lua_State* L) {
  luaL_checkany(L, 1);
  if (lua_type(L, 1) == LUA_TUSERDATA && luaL_getmetafield(L, 1, "__type") == LUA_TSTRING) {
    return 1;
  }
  lua_pushstring(L, type_name(L, 1));
  return 1;
}

int l_gcinfo(lua_State* L) {
  lua_pushnumber(L, lua_gc(L, LUA_GCCOUNT, 0));
  return 1;
}

int l_collectgarbage(lua_State* L) {
  const char* option = luaL_optstring(L, 1, "collect");
  if (std::strcmp(option, "count") != 0) {
    return luaL_error(L, "collectgarbage must be called with 'count'");
  }
  lua_pushnumber(L, lua_gc(L, LUA_GCCOUNT, 0) + lua_gc(L, LUA_GCCOUNTB, 0) / 1024.0);
  return 1;
}

int l_newproxy(lua_State* L) {
  bool with_metatable = lua_toboolean(L, 1);
  lua_newuserdatauv(L, 0, 0);
  if (with_metatable) {
    lua_newtable(L);
    lua_setmetatable(L, -2);
  }
  return 1;
}

// pcall and xpcall: a spent time budget is not the script's to catch, so it
// goes on up; every other error is caught as Lua catches it. xpcall's
// handler runs after the failed call has unwound, as ordinary script code
// under the budget (an error raised by the instruction hook would otherwise
// run it with hooks off, out of the budget's reach).
int l_pcall(lua_State* L) {
  luaL_checkany(L, 1);
  if (lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0) != LUA_OK) {
    check_budget(L);
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
  }
  lua_pushboolean(L, 1);
  lua_insert(L, 1);
  return lua_gettop(L);
}

int l_xpcall(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  // The handler first, then the function and its arguments.
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_replace(L, 1);
  lua_replace(L, 2);
  if (lua_pcall(L, n - 2, LUA_MULTRET, 0) == LUA_OK) {
    lua_pushboolean(L, 1);
    lua_replace(L, 1);
    return lua_gettop(L);
  }
  check_budget(L);
  lua_pushvalue(L, 1);
  lua_insert(L, -2);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    check_budget(L);
    lua_pop(L, 1);
    lua_pushliteral(L, "error in error handling");
  }
  lua_pushboolean(L, 0);
  lua_replace(L, 1);
  return 2;
}

// Translates Luau source and pushes the loaded chunk, or nil and the
// message. The translated text is pushed before anything can raise, so no
// string of ours is alive across a Lua error.
int push_translated(lua_State* L, std::string_view source, const char* display) {
  const Deadline* deadline = running_deadline(L);
  auto translated = luau::translate(source, display, deadline != nullptr ? *deadline : Deadline{});
  if (!translated && deadline != nullptr && deadline->passed()) {
    translated = std::string();  // nothing of ours may be alive when the budget check raises
    check_budget(L);
  }
  if (!translated) {
    lua_pushnil(L);
    lua_pushlstring(L, translated.error().message.data(), translated.error().message.size());
    return 2;
  }
  lua_pushlstring(L, translated->data(), translated->size());
  return 1;
}

// The largest source loadstring translates: as large as a whole script may
// be. Translation runs outside the script's memory cap and time budget, and
// its working memory grows with the source.
constexpr std::size_t kMaxChunkBytes = 262'144;

int l_loadstring(lua_State* L) {
  std::size_t len = 0;
  const char* source = luaL_checklstring(L, 1, &len);
  // Translating is far more work than one instruction: a loop of
  // loadstring calls must not run long between two looks at the clock.
  check_budget(L);
  if (len > kMaxChunkBytes) {
    lua_pushnil(L);
    lua_pushliteral(L, "the source given to loadstring is over 256 KB");
    return 2;
  }
  const char* name = luaL_optstring(L, 2, source);
  char display[72];
  if (name[0] == '=' || name[0] == '@') {
    std::snprintf(display, sizeof display, "%s", name + 1);
  } else {
    std::size_t cut = std::strcspn(name, "\r\n");
    bool shortened = cut < std::strlen(name) || cut > 45;
    if (cut > 45) cut = 45;
    std::snprintf(display, sizeof display, "[string \"%.*s%s\"]", static_cast<int>(cut), name,
                  shortened ? "..." : "");
  }
  if (push_translated(L, std::string_view(source, len), display) == 2) return 2;
  std::size_t text_len = 0;
  const char* text = lua_tolstring(L, -1, &text_len);
  char chunk[80];
  std::snprintf(chunk, sizeof chunk, "=%s", display);
  int loaded = luaL_loadbufferx(L, text, text_len, chunk, "t");
  // Compiling runs outside the instruction hook.
  check_budget(L);
  if (loaded != LUA_OK) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kEnvKey) == LUA_TTABLE) {
    if (lua_setupvalue(L, -2, 1) == nullptr) lua_pop(L, 1);
  } else {
    lua_pop(L, 1);
  }
  return 1;
}

// ---- string --------------------------------------------------------------

// string.format: integer conversions truncate their argument, %s writes
// numbers the Luau way, %* writes any value as tostring does.
int l_format(lua_State* L) {
  std::size_t len = 0;
  const char* format = luaL_checklstring(L, 1, &len);
  int n = lua_gettop(L);
  bool rewritten = false;
  luaL_Buffer copy;
  luaL_buffinit(L, &copy);
  int arg = 1;
  for (std::size_t i = 0; i < len; ++i) {
    luaL_addchar(&copy, format[i]);
    if (format[i] != '%') continue;
    if (i + 1 < len && format[i + 1] == '%') {
      luaL_addchar(&copy, '%');
      ++i;
      continue;
    }
    ++i;
    while (i < len && std::strchr("-+ #0123456789.", format[i]) != nullptr) {
      luaL_addchar(&copy, format[i]);
      ++i;
    }
    if (i >= len) break;
    ++arg;
    char spec = format[i];
    if (spec == '*') {
      luaL_addchar(&copy, 's');
      rewritten = true;
      if (arg <= n) {
        push_tostring(L, arg);
        lua_replace(L, arg);
      }
      continue;
    }
    luaL_addchar(&copy, spec);
    if (arg > n) continue;
    if (std::strchr("dicoxXuc", spec) != nullptr) {
      truncate_arg(L, arg);
    } else if (spec == 's' && lua_type(L, arg) == LUA_TNUMBER) {
      push_tostring(L, arg);
      lua_replace(L, arg);
    }
  }
  luaL_pushresult(&copy);
  if (rewritten) {
    lua_replace(L, 1);
  } else {
    lua_pop(L, 1);
  }
  lua_settop(L, n);
  auto fn = reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(1)));
  return fn(L);
}

// string.rep fills its result by doubling copies, looking at the clock
// between them, so one call cannot hold the thread past the budget.
int l_rep(lua_State* L) {
  std::size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  lua_Integer n = luaL_checkinteger(L, 2);
  std::size_t sep_len = 0;
  const char* sep = luaL_optlstring(L, 3, "", &sep_len);
  if (n <= 0 || (len == 0 && sep_len == 0)) {
    lua_pushliteral(L, "");
    return 1;
  }
  const std::size_t unit = len + sep_len;
  const auto count = static_cast<std::size_t>(n);
  constexpr auto kLargest = static_cast<std::size_t>(INT_MAX);  // as the library bounds a result
  if (unit > kLargest / count) return luaL_error(L, "resulting string too large");
  const std::size_t total = unit * count - sep_len;
  luaL_Buffer buffer;
  char* out = luaL_buffinitsize(L, &buffer, total);
  std::memcpy(out, text, len);
  std::size_t filled = len;
  if (count > 1) {
    std::memcpy(out + filled, sep, sep_len);
    std::memcpy(out + filled + sep_len, text, len);
    filled += unit;
  }
  // After the first text the result repeats a separator and the text, so
  // copying whole units already written doubles what is written.
  const std::size_t most = std::max(unit, (std::size_t{1} << 22) / unit * unit);
  while (filled < total) {
    std::size_t step = std::min({filled - len, total - filled, most});
    std::memcpy(out + filled, out + len, step);
    filled += step;
    check_budget(L);
  }
  luaL_pushresultsize(&buffer, total);
  return 1;
}

int l_split(lua_State* L) {
  std::size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  std::size_t sep_len = 0;
  const char* sep = luaL_optlstring(L, 2, ",", &sep_len);
  lua_newtable(L);
  lua_Integer count = 0;
  std::size_t span = 0;
  std::size_t begin = sep_len == 0 ? 1 : 0;
  check_budget(L);
  for (std::size_t at = begin; at + sep_len <= len; ++at) {
    if (at % 65536 == 0) check_budget(L);
    if (std::memcmp(text + at, sep, sep_len) == 0) {
      lua_pushlstring(L, text + span, at - span);
      lua_rawseti(L, -2, ++count);
      span = at + sep_len;
      if (sep_len > 0) at += sep_len - 1;
    }
  }
  if (sep_len > 0) {
    lua_pushlstring(L, text + span, len - span);
    lua_rawseti(L, -2, ++count);
  }
  return 1;
}

// ---- table ---------------------------------------------------------------

// table.move with whole-number positions; a long range checks the time
// budget as it goes, since every step runs inside this one call.
int l_move(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_Integer first = whole_arg(L, 2, luaL_checknumber(L, 2));
  lua_Integer last = whole_arg(L, 3, luaL_checknumber(L, 3));
  lua_Integer to = whole_arg(L, 4, luaL_checknumber(L, 4));
  int target = lua_isnoneornil(L, 5) ? 1 : 5;
  luaL_checktype(L, target, LUA_TTABLE);
  if (last >= first) {
    luaL_argcheck(L, first > 0 || last < LUA_MAXINTEGER + first, 3, "too many elements to move");
    lua_Integer count = last - first + 1;
    luaL_argcheck(L, to <= LUA_MAXINTEGER - count + 1, 4, "destination wrap around");
    bool forward = to > last || to <= first || (target != 1 && !lua_compare(L, 1, target, LUA_OPEQ));
    for (lua_Integer step = 0; step < count; ++step) {
      if ((step & 4095) == 4095) check_budget(L);
      lua_Integer i = forward ? step : count - 1 - step;
      lua_geti(L, 1, first + i);
      lua_seti(L, target, to + i);
    }
  }
  lua_pushvalue(L, target);
  return 1;
}

// table.concat writing numbers as the script's tostring does.
int l_concat(lua_State* L) {
  std::size_t sep_len = 0;
  const char* sep = luaL_optlstring(L, 2, "", &sep_len);
  lua_Integer first = opt_whole_arg(L, 3, 1);
  lua_Integer last = lua_isnoneornil(L, 4) ? luaL_len(L, 1) : opt_whole_arg(L, 4, 0);
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  check_budget(L);
  for (lua_Integer i = first; i <= last; ++i) {
    if ((i - first) % kStepsPerCheck == kStepsPerCheck - 1) check_budget(L);
    int type = lua_geti(L, 1, i);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
      return luaL_error(L, "invalid value (at index %d) in table for 'concat'", static_cast<int>(i));
    }
    if (type == LUA_TSTRING) {
      luaL_addvalue(&buffer);
    } else {
      // The buffer's own slot must be on top when it grows.
      char text[64];
      std::size_t len = lua_isinteger(L, -1)
                            ? static_cast<std::size_t>(std::snprintf(
                                  text, sizeof text, "%lld", static_cast<long long>(lua_tointeger(L, -1))))
                            : format_luau_number(lua_tonumber(L, -1), text);
      lua_pop(L, 1);
      luaL_addlstring(&buffer, text, len);
    }
    if (i != last) luaL_addlstring(&buffer, sep, sep_len);
    if (i == last) break;  // last may be the largest integer
  }
  luaL_pushresult(&buffer);
  return 1;
}

int l_create(lua_State* L) {
  double size = luaL_checknumber(L, 1);
  luaL_argcheck(L, size >= 0 && size < 2147483648.0, 1, "size out of range");
  int count = static_cast<int>(size);
  bool fill = !lua_isnoneornil(L, 2);
  lua_createtable(L, count, 0);
  if (fill) {
    for (int i = 1; i <= count; ++i) {
      if (i % kStepsPerCheck == 0) check_budget(L);
      lua_pushvalue(L, 2);
      lua_rawseti(L, -2, i);
    }
  }
  return 1;
}

int l_find(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  lua_Integer init = opt_whole_arg(L, 3, 1);
  luaL_argcheck(L, init >= 1, 3, "index out of range");
  lua_settop(L, 2);
  redirect_frozen(L, 1);
  check_budget(L);
  for (lua_Integer i = init;; ++i) {
    if ((i - init) % kStepsPerCheck == kStepsPerCheck - 1) check_budget(L);
    if (lua_rawgeti(L, 1, i) == LUA_TNIL) break;
    if (lua_compare(L, -1, 2, LUA_OPEQ)) {
      lua_pushnumber(L, static_cast<lua_Number>(i));
      return 1;
    }
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  return 1;
}

int l_clear(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  check_budget(L);
  if (is_frozen(L, 1)) return luaL_error(L, kReadonly);
  lua_settop(L, 1);
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_pushnil(L);
    lua_rawset(L, 1);
  }
  return 0;
}

int l_clone(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  check_budget(L);
  lua_settop(L, 1);
  redirect_frozen(L, 1);
  bool protected_mt = luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL;
  luaL_argcheck(L, !protected_mt, 1, "table has a protected metatable");
  lua_newtable(L);
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, 2);
  }
  if (lua_getmetatable(L, 1)) attach_metatable(L, 2);
  return 1;
}

int l_freeze(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  check_budget(L);
  luaL_argcheck(L, !is_frozen(L, 1), 1, "table is already frozen");
  bool protected_mt = luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL;
  luaL_argcheck(L, !protected_mt, 1, "table has a protected metatable");
  lua_settop(L, 1);
  freeze_table(L, 1, true);
  return 1;
}

int l_isfrozen(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushboolean(L, is_frozen(L, 1));
  return 1;
}

int l_foreach(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  redirect_frozen(L, 1);
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    floats_on_top(L, 2);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -3);
    lua_pushvalue(L, -3);
    lua_call(L, 2, 1);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 2);
  }
  return 0;
}

int l_foreachi(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  lua_Integer n = luaL_len(L, 1);
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_pushvalue(L, 2);
    lua_pushnumber(L, static_cast<lua_Number>(i));
    lua_geti(L, 1, i);
    lua_call(L, 2, 1);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 1);
  }
  return 0;
}

int l_getn(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushnumber(L, static_cast<lua_Number>(luaL_len(L, 1)));
  return 1;
}

int l_maxn(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  check_budget(L);
  lua_settop(L, 1);
  redirect_frozen(L, 1);
  double max = 0;
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) == LUA_TNUMBER) {
      double key = lua_tonumber(L, -1);
      if (key > max) max = key;
    }
  }
  lua_pushnumber(L, max);
  return 1;
}

// ---- math ----------------------------------------------------------------

int l_clamp(lua_State* L) {
  double v = luaL_checknumber(L, 1);
  double lo = luaL_checknumber(L, 2);
  double hi = luaL_checknumber(L, 3);
  luaL_argcheck(L, lo <= hi, 3, "max must be greater than or equal to min");
  double r = v < lo ? lo : v;
  lua_pushnumber(L, r > hi ? hi : r);
  return 1;
}

int l_sign(lua_State* L) {
  double v = luaL_checknumber(L, 1);
  lua_pushnumber(L, v > 0 ? 1.0 : v < 0 ? -1.0 : 0.0);
  return 1;
}

int l_round(lua_State* L) {
  lua_pushnumber(L, std::round(luaL_checknumber(L, 1)));
  return 1;
}

int l_map(lua_State* L) {
  double x = luaL_checknumber(L, 1);
  double in_min = luaL_checknumber(L, 2);
  double in_max = luaL_checknumber(L, 3);
  double out_min = luaL_checknumber(L, 4);
  double out_max = luaL_checknumber(L, 5);
  lua_pushnumber(L, out_min + (x - in_min) * (out_max - out_min) / (in_max - in_min));
  return 1;
}

int l_lerp(lua_State* L) {
  double a = luaL_checknumber(L, 1);
  double b = luaL_checknumber(L, 2);
  double t = luaL_checknumber(L, 3);
  lua_pushnumber(L, t == 1 ? b : a + (b - a) * t);
  return 1;
}

int l_isnan(lua_State* L) {
  lua_pushboolean(L, std::isnan(luaL_checknumber(L, 1)));
  return 1;
}

int l_isinf(lua_State* L) {
  lua_pushboolean(L, std::isinf(luaL_checknumber(L, 1)));
  return 1;
}

int l_isfinite(lua_State* L) {
  lua_pushboolean(L, std::isfinite(luaL_checknumber(L, 1)));
  return 1;
}

// Improved gradient noise over the classic 256-entry permutation.
constexpr unsigned char kPermutation[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103,
    30,  69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,
    197, 62,  94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174,
    20,  125, 136, 171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166, 77,  146, 158, 231,
    83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,  55,  46,  245, 40,  244, 102, 143,
    54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,  18,  169, 200, 196,
    135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250, 124,
    123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,
    182, 189, 28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101,
    155, 167, 43,  172, 9,   129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185,
    112, 104, 218, 246, 97,  228, 251, 34,  242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,
    51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,  181, 199, 106, 157, 184, 84,  204, 176,
    115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,  222, 114, 67,  29,  24,  72,  243,
    141, 128, 195, 78,  66,  215, 61,  156, 180};

int perm(int i) { return kPermutation[i & 255]; }
// The lattice cell of a coordinate's whole part, wrapped to 0..255 (defined
// for every finite value, however large).
int cell(double whole) {
  double r = std::fmod(whole, 256.0);
  return static_cast<int>(r < 0 ? r + 256.0 : r);
}
double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }
double mix(double t, double a, double b) { return a + t * (b - a); }
double grad(int hash, double x, double y, double z) {
  int h = hash & 15;
  double u = h < 8 ? x : y;
  double v = h < 4 ? y : (h == 12 || h == 14 ? x : z);
  return ((h & 1) == 0 ? u : -u) + ((h & 2) == 0 ? v : -v);
}

double perlin(double x, double y, double z) {
  double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
  int X = cell(fx), Y = cell(fy), Z = cell(fz);
  x -= fx;
  y -= fy;
  z -= fz;
  double u = fade(x), v = fade(y), w = fade(z);
  int A = perm(X) + Y, AA = perm(A) + Z, AB = perm(A + 1) + Z;
  int B = perm(X + 1) + Y, BA = perm(B) + Z, BB = perm(B + 1) + Z;
  return mix(w,
             mix(v, mix(u, grad(perm(AA), x, y, z), grad(perm(BA), x - 1, y, z)),
                 mix(u, grad(perm(AB), x, y - 1, z), grad(perm(BB), x - 1, y - 1, z))),
             mix(v, mix(u, grad(perm(AA + 1), x, y, z - 1), grad(perm(BA + 1), x - 1, y, z - 1)),
                 mix(u, grad(perm(AB + 1), x, y - 1, z - 1),
                     grad(perm(BB + 1), x - 1, y - 1, z - 1))));
}

int l_noise(lua_State* L) {
  double x = luaL_checknumber(L, 1);
  double y = luaL_optnumber(L, 2, 0);
  double z = luaL_optnumber(L, 3, 0);
  double r = std::isfinite(x) && std::isfinite(y) && std::isfinite(z) ? perlin(x, y, z) : 0;
  lua_pushnumber(L, r);
  return 1;
}

// ---- bit32 ---------------------------------------------------------------

std::uint32_t to_u32(double x) {
  if (!std::isfinite(x)) return 0;
  double r = std::fmod(std::trunc(x), 4294967296.0);
  if (r < 0) r += 4294967296.0;
  return static_cast<std::uint32_t>(r);
}

std::uint32_t check_u32(lua_State* L, int i) { return to_u32(luaL_checknumber(L, i)); }

int check_int(lua_State* L, int i) {
  double x = luaL_checknumber(L, i);
  if (!std::isfinite(x)) return x > 0 ? 1 << 30 : -(1 << 30);
  if (x > 1e9) return 1 << 30;
  if (x < -1e9) return -(1 << 30);
  return static_cast<int>(x);
}

int push_u32(lua_State* L, std::uint32_t v) {
  lua_pushnumber(L, static_cast<lua_Number>(v));
  return 1;
}

std::uint32_t and_all(lua_State* L) {
  std::uint32_t r = ~0u;
  for (int i = 1, n = lua_gettop(L); i <= n; ++i) r &= check_u32(L, i);
  return r;
}

int b_and(lua_State* L) { return push_u32(L, and_all(L)); }
int b_test(lua_State* L) {
  lua_pushboolean(L, and_all(L) != 0);
  return 1;
}
int b_or(lua_State* L) {
  std::uint32_t r = 0;
  for (int i = 1, n = lua_gettop(L); i <= n; ++i) r |= check_u32(L, i);
  return push_u32(L, r);
}
int b_xor(lua_State* L) {
  std::uint32_t r = 0;
  for (int i = 1, n = lua_gettop(L); i <= n; ++i) r ^= check_u32(L, i);
  return push_u32(L, r);
}
int b_not(lua_State* L) { return push_u32(L, ~check_u32(L, 1)); }

std::uint32_t shift(std::uint32_t r, int i) {
  if (i < 0) {
    return -i >= 32 ? 0 : r >> -i;
  }
  return i >= 32 ? 0 : r << i;
}
int b_lshift(lua_State* L) { return push_u32(L, shift(check_u32(L, 1), check_int(L, 2))); }
int b_rshift(lua_State* L) { return push_u32(L, shift(check_u32(L, 1), -check_int(L, 2))); }
int b_arshift(lua_State* L) {
  std::uint32_t r = check_u32(L, 1);
  int i = check_int(L, 2);
  if (i < 0 || (r & 0x80000000u) == 0) return push_u32(L, shift(r, -i));
  if (i >= 32) return push_u32(L, 0xFFFFFFFFu);
  return push_u32(L, (r >> i) | ~(0xFFFFFFFFu >> i));
}
std::uint32_t rotate(std::uint32_t r, int i) {
  i &= 31;
  return i == 0 ? r : (r << i) | (r >> (32 - i));
}
int b_lrotate(lua_State* L) { return push_u32(L, rotate(check_u32(L, 1), check_int(L, 2))); }
int b_rrotate(lua_State* L) { return push_u32(L, rotate(check_u32(L, 1), -check_int(L, 2))); }

std::uint32_t field_mask(int width) { return ~((~0u << (width - 1)) << 1); }
void field_args(lua_State* L, int at, int* field, int* width) {
  *field = check_int(L, at);
  *width = lua_isnoneornil(L, at + 1) ? 1 : check_int(L, at + 1);
  luaL_argcheck(L, *field >= 0, at, "field cannot be negative");
  luaL_argcheck(L, *width > 0, at + 1, "width must be positive");
  if (*field + *width > 32) luaL_error(L, "trying to access non-existent bits");
}
int b_extract(lua_State* L) {
  std::uint32_t r = check_u32(L, 1);
  int field = 0, width = 0;
  field_args(L, 2, &field, &width);
  return push_u32(L, (r >> field) & field_mask(width));
}
int b_replace(lua_State* L) {
  std::uint32_t r = check_u32(L, 1);
  std::uint32_t v = check_u32(L, 2);
  int field = 0, width = 0;
  field_args(L, 3, &field, &width);
  std::uint32_t m = field_mask(width);
  return push_u32(L, (r & ~(m << field)) | ((v & m) << field));
}
int b_countlz(lua_State* L) {
  std::uint32_t v = check_u32(L, 1);
  return push_u32(L, v == 0 ? 32 : static_cast<std::uint32_t>(__builtin_clz(v)));
}
int b_countrz(lua_State* L) {
  std::uint32_t v = check_u32(L, 1);
  return push_u32(L, v == 0 ? 32 : static_cast<std::uint32_t>(__builtin_ctz(v)));
}
int b_byteswap(lua_State* L) { return push_u32(L, __builtin_bswap32(check_u32(L, 1))); }

const luaL_Reg kBit32[] = {
    {"band", b_and},         {"bor", b_or},           {"bxor", b_xor},         {"bnot", b_not},
    {"btest", b_test},       {"lshift", b_lshift},    {"rshift", b_rshift},    {"arshift", b_arshift},
    {"lrotate", b_lrotate},  {"rrotate", b_rrotate},  {"extract", b_extract},  {"replace", b_replace},
    {"countlz", b_countlz},  {"countrz", b_countrz},  {"byteswap", b_byteswap}, {nullptr, nullptr}};

int open_bit32(lua_State* L) {
  luaL_newlib(L, kBit32);
  return 1;
}

// Sets field `name` of the table on top to a C closure over the original
// function of the same name (kept as a light userdata upvalue).
void replace_with_original(lua_State* L, const char* name, lua_CFunction replacement) {
  lua_getfield(L, -1, name);
  lua_CFunction original = lua_tocfunction(L, -1);
  lua_pop(L, 1);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(original));
  lua_pushcclosure(L, replacement, 1);
  lua_setfield(L, -2, name);
}

void set_fields(lua_State* L, const luaL_Reg* functions) {
  for (; functions->name != nullptr; ++functions) {
    lua_pushcfunction(L, functions->func);
    lua_setfield(L, -2, functions->name);
  }
}

void clear_fields(lua_State* L, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
  }
}

}  // namespace

// ---- texts ---------------------------------------------------------------

std::string number_text(double n) {
  if (std::isnan(n)) return "NaN";
  if (std::isinf(n)) return n > 0 ? "inf" : "-inf";
  if (std::fabs(n) < 1e15 && n == std::trunc(n)) {
    return std::to_string(static_cast<long long>(n));
  }
  char text[400];
  int len = std::snprintf(text, sizeof text, "%.4f", n);
  std::string out(text, len > 0 ? static_cast<std::size_t>(len) : 0);
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string luau_number_text(double n) {
  char text[64];
  return std::string(text, format_luau_number(n, text));
}

const char* type_name(lua_State* L, int idx) {
  int type = lua_type(L, idx);
  if (type == LUA_TNONE) return "nil";
  // Lua names both kinds of userdata alike.
  if (type == LUA_TLIGHTUSERDATA) return "lightuserdata";
  return lua_typename(L, type);
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      // A run of ASCII goes in whole: long texts are mostly that.
      std::size_t end = i + 1;
      for (std::uint64_t word = 0; end + 8 <= n; end += 8) {
        std::memcpy(&word, s + end, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
      }
      while (end < n && s[end] < 0x80) ++end;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    }
    std::size_t j = 1;
    if (len != 0) {
      while (j < len && i + j < n) {
        unsigned char c = s[i + j];
        bool ok = j == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        ++j;
      }
    }
    if (len != 0 && j == len) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += j;
    }
  }
  return out;
}

std::string value_text(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return {};
    case LUA_TBOOLEAN:
      return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) return std::to_string(static_cast<long long>(lua_tointeger(L, idx)));
      return number_text(lua_tonumber(L, idx));
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* text = lua_tolstring(L, idx, &len);
      return valid_utf8(std::string_view(text, len));
    }
    default:
      return type_name(L, idx);
  }
}

// ---- freezing ------------------------------------------------------------

bool is_frozen(lua_State* L, int idx) {
  if (!push_inner(L, idx)) return false;
  lua_pop(L, 1);
  return true;
}

void frozen_contents(lua_State* L, int idx) { redirect_frozen(L, lua_absindex(L, idx)); }

void freeze_table(lua_State* L, int idx, bool keep_metamethod_keys) {
  idx = lua_absindex(L, idx);
  if (lua_type(L, idx) != LUA_TTABLE || is_frozen(L, idx)) return;
  // The inner table's array part is as long as the original's, so a list
  // with holes keeps the length it had.
  const auto length = lua_rawlen(L, idx);
  lua_createtable(L, length > 0x7fffffff ? 0 : static_cast<int>(length), 0);
  int inner = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, inner);
  }
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    lua_pop(L, 1);
    // A frozen table that is made a metatable keeps its metamethods raw,
    // all but a finalizer, which would mark what it is given.
    if (keep_metamethod_keys && lua_type(L, -1) == LUA_TSTRING &&
        std::strncmp(lua_tostring(L, -1), "__", 2) == 0 && std::strcmp(lua_tostring(L, -1), "__gc") != 0) {
      continue;
    }
    lua_pushvalue(L, -1);
    lua_pushnil(L);
    lua_rawset(L, idx);
  }
  lua_newtable(L);
  int lock = lua_gettop(L);
  if (lua_getmetatable(L, idx)) {
    // The table's own metamethods keep working through the lock; its
    // __index chain continues from the inner table.
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
      bool skip = key != nullptr &&
                  (std::strcmp(key, "__index") == 0 || std::strcmp(key, "__newindex") == 0 ||
                   std::strcmp(key, "__len") == 0 || std::strcmp(key, "__mode") == 0 ||
                   std::strcmp(key, "__gc") == 0 || std::strcmp(key, "__metatable") == 0);
      if (skip) {
        lua_pop(L, 1);
        continue;
      }
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, lock);
    }
    attach_metatable(L, inner);
  }
  lua_pushvalue(L, inner);
  lua_setfield(L, lock, "__index");
  lua_pushcfunction(L, readonly_error);
  lua_setfield(L, lock, "__newindex");
  lua_pushvalue(L, inner);
  lua_pushcclosure(L, frozen_len, 1);
  lua_setfield(L, lock, "__len");
  lua_pushvalue(L, lock);
  lua_setmetatable(L, idx);
  push_frozen_registry(L);
  lua_pushvalue(L, idx);
  lua_pushvalue(L, inner);
  lua_rawset(L, -3);
  lua_settop(L, inner - 1);
}

void set_budget_check(lua_State* L, int (*check)(lua_State*), const Deadline* running) {
  lua_pushcfunction(L, check);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kBudgetKey);
  lua_pushlightuserdata(L, const_cast<Deadline*>(running));
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kDeadlineKey);
}

void set_script_env(lua_State* L, int idx) {
  lua_pushvalue(L, idx);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kEnvKey);
}

void push_script_env(lua_State* L) { lua_rawgetp(L, LUA_REGISTRYINDEX, &kEnvKey); }

// ---- opening -------------------------------------------------------------

void open_luau_libs(lua_State* L) {
  luaL_requiref(L, "_G", luaopen_base, 1);
  luaL_requiref(L, "table", luaopen_table, 1);
  luaL_requiref(L, "string", luaopen_string, 1);
  luaL_requiref(L, "utf8", luaopen_utf8, 1);
  luaL_requiref(L, "math", luaopen_math, 1);
  luaL_requiref(L, "bit32", open_bit32, 1);
  lua_settop(L, 0);

  lua_pushglobaltable(L);
  clear_fields(L, {"load", "loadfile", "dofile", "warn", "print"});
  lua_pushcfunction(L, l_next);
  lua_pushvalue(L, -1);
  lua_setfield(L, -3, "next");
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, l_pairs, 1);
  lua_setfield(L, -3, "pairs");
  lua_pushcclosure(L, l_iter, 1);
  lua_setfield(L, -2, "__iter");
  replace_with_original(L, "setmetatable", l_setmetatable);
  const luaL_Reg base[] = {{"error", l_error},
                           {"pcall", l_pcall},
                           {"xpcall", l_xpcall},
                           {"tostring", l_tostring},
                           {"__tostr", l_tostring},
                           {"__cat", l_cat},
                           {"ipairs", l_ipairs},
                           {"rawget", l_rawget},
                           {"rawset", l_rawset},
                           {"rawlen", l_rawlen},
                           {"getmetatable", l_getmetatable},
                           {"typeof", l_typeof},
                           {"gcinfo", l_gcinfo},
                           {"collectgarbage", l_collectgarbage},
                           {"newproxy", l_newproxy},
                           {"loadstring", l_loadstring},
                           {nullptr, nullptr}};
  set_fields(L, base);
  wrap_field(L, "select", args({1}));
  wrap_field(L, "tonumber", args({2}));
  lua_pushliteral(L, "Luau 0.740");
  lua_setfield(L, -2, "_VERSION");

  lua_getfield(L, -1, "string");
  replace_with_original(L, "format", l_format);
  wrap_field(L, "format", kTimed);
  lua_pushcfunction(L, l_rep);
  lua_setfield(L, -2, "rep");
  set_pattern_functions(L);
  wrap_field(L, "sub", kTimed | kSubject | args({2, 3}));
  wrap_field(L, "rep", kTimed | kSubject | args({2}));
  wrap_field(L, "byte", kTimed | kSubject | args({2, 3}));
  wrap_field(L, "char", kTimed | kAllArgs);
  wrap_field(L, "find", kTimed | kSubject | args({3}));
  wrap_field(L, "match", kTimed | kSubject | args({3}));
  wrap_field(L, "gmatch", kTimed | kSubject | args({3}));
  wrap_field(L, "gsub", kTimed | kSubject | args({4}));
  wrap_field(L, "len", kSubject);
  wrap_field(L, "upper", kTimed | kSubject);
  wrap_field(L, "lower", kTimed | kSubject);
  wrap_field(L, "reverse", kTimed | kSubject);
  clear_fields(L, {"dump"});
  lua_pushcfunction(L, l_split);
  lua_setfield(L, -2, "split");
  lua_pop(L, 1);

  // Every string shares one metatable: getmetatable gives the script a
  // read-only stand-in that reads the same, so no script can change what
  // the methods of strings are.
  lua_pushliteral(L, "");
  lua_getmetatable(L, -1);
  lua_createtable(L, 0, 1);
  lua_getfield(L, -2, "__index");
  lua_setfield(L, -2, "__index");
  freeze_table(L, -1);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 2);

  lua_getfield(L, -1, "table");
  wrap_field(L, "insert", kTimed | kInsertArg);
  wrap_field(L, "remove", kTimed | args({2}));
  wrap_field(L, "sort", kTimed);
  lua_pushcfunction(L, l_concat);
  lua_setfield(L, -2, "concat");
  wrap_field(L, "unpack", kTimed | args({2, 3}));
  lua_pushcfunction(L, l_move);
  lua_setfield(L, -2, "move");
  const luaL_Reg table_extras[] = {{"create", l_create},     {"find", l_find},
                                   {"clear", l_clear},       {"clone", l_clone},
                                   {"freeze", l_freeze},     {"isfrozen", l_isfrozen},
                                   {"foreach", l_foreach},   {"foreachi", l_foreachi},
                                   {"getn", l_getn},         {"maxn", l_maxn},
                                   {nullptr, nullptr}};
  set_fields(L, table_extras);
  lua_getfield(L, -1, "unpack");
  lua_setfield(L, -3, "unpack");
  lua_pop(L, 1);

  lua_getfield(L, -1, "utf8");
  wrap_field(L, "char", kTimed | kAllArgs);
  wrap_field(L, "codepoint", kTimed | args({2, 3}));
  wrap_field(L, "offset", kTimed | args({2, 3}));
  wrap_field(L, "len", kTimed | args({2, 3}));
  lua_pop(L, 1);

  lua_getfield(L, -1, "math");
  wrap_field(L, "random", args({1, 2}));
  wrap_field(L, "randomseed", args({1, 2}));
  wrap_field(L, "floor", 0);
  wrap_field(L, "ceil", 0);
  wrap_field(L, "fmod", 0);
  wrap_field(L, "abs", 0);
  clear_fields(L, {"tointeger", "ult", "type", "maxinteger", "mininteger"});
  const luaL_Reg math_extras[] = {{"clamp", l_clamp},   {"sign", l_sign},       {"round", l_round},
                                  {"map", l_map},       {"lerp", l_lerp},       {"noise", l_noise},
                                  {"isnan", l_isnan},   {"isinf", l_isinf},     {"isfinite", l_isfinite},
                                  {nullptr, nullptr}};
  set_fields(L, math_extras);
  const std::pair<const char*, double> constants[] = {{"nan", std::nan("")},
                                                      {"e", 2.718281828459045},
                                                      {"phi", 1.618033988749895},
                                                      {"sqrt2", 1.4142135623730951},
                                                      {"tau", 6.283185307179586}};
  for (auto [name, value] : constants) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 2);
}

}  // namespace tavik::visual
