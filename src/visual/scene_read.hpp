#pragma once
// Small helpers the scene's readers and builders share (scene.cpp,
// scene_builders.cpp, scene_marks.cpp); not for other modules.

#include <lua.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "visual/binding.hpp"
#include "visual/error.hpp"
#include "visual/luau_libs.hpp"
#include "visual/node.hpp"

namespace tavik::visual::scene::detail {

// A binding failure as the checker's error (its display text).
template <class T>
VisualResult<T> lift(binding::BindingResult<T>&& result) {
  if (!result) return std::unexpected(binding::to_visual(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

// Index 0, or a nil or missing slot: no value.
inline bool absent(lua_State* L, int idx) { return idx == 0 || lua_isnoneornil(L, idx); }

// Pushes options[key] read raw (nil when there are no options) and returns
// its stack index.
inline int field(lua_State* L, int options, std::string_view key) {
  if (absent(L, options)) {
    lua_pushnil(L);
  } else {
    binding::raw_field(L, options, key);
  }
  return lua_gettop(L);
}

// A text a scene keeps (a label, a point's caption), cut like every other
// text of a visual, so the copies the scene holds outside the script's memory
// stay bounded however long the script's string is.
inline std::string item_text(std::string text) {
  node::cut_text(text, node::kMaxTextBytes);
  return text;
}
inline std::string item_text(lua_State* L, int idx) { return item_text(value_text(L, idx)); }

}  // namespace tavik::visual::scene::detail
