#pragma once
// Reading views in tests: a bare Lua state with a stand-in `ui` table whose
// constructors only tag their options table with `__kind` (which is all the
// real library's constructors do), and helpers that read what a chunk returns.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "lua_fixture.hpp"
#include "visual/node.hpp"

namespace tavik::visual::testing {

inline constexpr std::string_view kUiStandIn = R"(
ui = setmetatable({}, {__index = function(_, kind)
  return function(t) t = t or {}; t.__kind = kind; return t end
end})
ui.color = function(token, alpha) return {__color = true, token = token, alpha = alpha} end
ui.mix = function(a, b, t) return {__color = true, token = a, mix = b, t = t} end
)";

class NodeFixture : public ::testing::Test {
 protected:
  NodeFixture() { EXPECT_EQ(lua.run(kUiStandIn), ""); }

  // Runs `code` (which returns the view) and reads it with a fresh walk.
  VisualResult<node::Node> read(std::string_view code) {
    walk = node::ViewWalk{};
    lua_settop(lua.L(), 0);
    std::string failure = lua.run(code);
    EXPECT_EQ(failure, "") << code;
    if (lua_gettop(lua.L()) == 0) lua_pushnil(lua.L());
    VisualResult<node::Node> result = node::read_view(lua.L(), 1, walk);
    EXPECT_EQ(lua_gettop(lua.L()), 1) << "the reading left the stack as it found it: " << code;
    lua_settop(lua.L(), 0);
    return result;
  }

  // The reading's error text, or "" when it succeeded.
  std::string error_of(std::string_view code) {
    VisualResult<node::Node> result = read(code);
    return result ? std::string() : result.error().message;
  }

  // The node read from `code`, failing the test when the reading failed.
  node::Node node_of(std::string_view code) {
    VisualResult<node::Node> result = read(code);
    EXPECT_TRUE(result.has_value()) << code << ": " << (result ? "" : result.error().message);
    return result ? std::move(*result) : node::Node{};
  }

  template <class Kind>
  Kind kind_of(std::string_view code) {
    node::Node node = node_of(code);
    if (Kind* kind = std::get_if<Kind>(&node.kind)) return std::move(*kind);
    ADD_FAILURE() << "another kind of node: " << code;
    return Kind{};
  }

  // Whether handler `id` of the last reading is the global function `name`.
  bool handler_is(node::HandlerId id, const char* name) {
    if (id >= walk.handlers.size()) return false;
    lua_rawgeti(lua.L(), LUA_REGISTRYINDEX, walk.handlers[id]);
    lua_getglobal(lua.L(), name);
    bool same = lua_rawequal(lua.L(), -1, -2) != 0;
    lua_pop(lua.L(), 2);
    return same;
  }

  LuaFixture lua;
  node::ViewWalk walk;
};

struct ErrorCase {
  std::string_view code;
  std::string_view want;
};

}  // namespace tavik::visual::testing
