#pragma once
// A bare Lua state for tests of the host-side modules: the standard
// libraries a visual gets, and a runner that reports errors as text.

#include <lua.hpp>

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace tavik::visual::testing
