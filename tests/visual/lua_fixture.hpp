#pragma once
// A bare Lua state for tests of the host-side modules: the standard
// libraries a visual gets, and a runner that reports errors as text.

#include <lua.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "visual/luau_libs.hpp"

namespace tavik::visual::testing {

struct LuaCloser {
  void operator()(lua_State* state) const { lua_close(state); }
};

class LuaFixture {
 public:
  LuaFixture() : state_(luaL_newstate()) {
    luaL_requiref(L(), "_G", luaopen_base, 1);
    luaL_requiref(L(), "table", luaopen_table, 1);
    luaL_requiref(L(), "string", luaopen_string, 1);
    luaL_requiref(L(), "math", luaopen_math, 1);
    luaL_requiref(L(), "utf8", luaopen_utf8, 1);
    lua_settop(L(), 0);
  }

  lua_State* L() const { return state_.get(); }

  // Runs a chunk named "visual"; returns "" on success, else the error text.
  // Values the chunk returns stay on the stack.
  std::string run(std::string_view code) const {
    if (luaL_loadbufferx(L(), code.data(), code.size(), "=visual", "t") != LUA_OK ||
        lua_pcall(L(), 0, LUA_MULTRET, 0) != LUA_OK) {
      std::string text = lua_tostring(L(), -1) ? lua_tostring(L(), -1) : "(error object)";
      lua_pop(L(), 1);
      return text;
    }
    return {};
  }

 private:
  std::unique_ptr<lua_State, LuaCloser> state_;
};

// ---- Frozen tables ----

// Registry key of the list (table -> copy of its entries when frozen) that
// `freeze` keeps for `frozen_changes`.
inline constexpr const char* kFrozenCopies = "tests.frozen";

// The script's table.freeze that also keeps a shallow copy of the table's
// entries as they were frozen.
inline int freeze_keeping_copy(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, kFrozenCopies);
  lua_pushvalue(L, 1);
  lua_newtable(L);
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, -4);
  }
  lua_rawset(L, 2);
  freeze_table(L, 1, true);
  lua_settop(L, 1);
  return 1;
}

// Sets the global `freeze` scripts call: the script's table.freeze when
// `real`, else a function that returns its table as it is, so one script
// reads both ways.
inline void install_freeze(lua_State* L, bool real) {
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kFrozenCopies);
  if (real) {
    lua_pushcfunction(L, freeze_keeping_copy);
  } else {
    lua_pushcfunction(L, [](lua_State* state) {
      lua_settop(state, 1);
      return 1;
    });
  }
  lua_setglobal(L, "freeze");
}

// Entries of the tables at `a` and `b` (absolute) that differ, read raw.
inline int differing_entries(lua_State* L, int a, int b) {
  int differing = 0;
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    lua_pushnil(L);
    while (lua_next(L, from) != 0) {
      lua_pushvalue(L, -2);
      lua_rawget(L, to);
      if (!lua_rawequal(L, -1, -2)) ++differing;
      lua_pop(L, 2);
    }
  }
  return differing;
}

// What host code changed in the tables `freeze` froze since then: a table no
// longer frozen, an entry written into the locked table itself (where only
// "__" keys stay), or entries that differ from the copy. "" when nothing.
inline std::string frozen_changes(lua_State* L) {
  std::string changes;
  int top = lua_gettop(L);
  lua_getfield(L, LUA_REGISTRYINDEX, kFrozenCopies);
  int copies = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, copies) != 0) {
    int copy = lua_gettop(L);
    int table = copy - 1;
    if (!is_frozen(L, table)) changes += "a table is no longer frozen; ";
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
      lua_pop(L, 1);
      if (lua_type(L, -1) != LUA_TSTRING || !std::string_view(lua_tostring(L, -1)).starts_with("__"))
        changes += "an entry was written into the locked table; ";
    }
    lua_pushvalue(L, table);
    frozen_contents(L, -1);
    if (differing_entries(L, lua_gettop(L), copy) != 0) changes += "its entries changed; ";
    lua_settop(L, table);
  }
  lua_settop(L, top);
  return changes;
}

}  // namespace tavik::visual::testing
