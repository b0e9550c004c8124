#pragma once
// Reading views in tests: a bare Lua state with a stand-in `ui` table whose
// constructors only tag their options table with `__kind` (which is all the
// real library's constructors do), and helpers that read what a chunk returns.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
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

// ---- A node as text, for comparing two readings ----

inline void describe_into(std::ostream& out, const node::Node& node);

inline void describe_color(std::ostream& out, const std::optional<style::Color>& color) {
  if (!color) return;
  out << " color=" << static_cast<int>(color->token.kind) << '.' << static_cast<int>(color->token.chart_index) << '@'
      << color->alpha;
  if (color->mix) out << " mix=" << static_cast<int>(color->mix->kind) << '/' << color->t;
}

inline void describe_children(std::ostream& out, const std::vector<node::Node>& children) {
  for (const node::Node& child : children) describe_into(out << ' ', child);
}

inline void describe_kind(std::ostream& out, const node::Stack& stack) {
  out << "gap=" << stack.gap << " align=" << static_cast<int>(stack.align.step)
      << " justify=" << static_cast<int>(stack.justify) << " wrap=" << stack.wrap;
  describe_children(out, stack.children);
}
inline void describe_kind(std::ostream& out, const node::Grid& grid) {
  out << "columns=" << grid.columns << " gap=" << grid.gap;
  describe_children(out, grid.children);
}
inline void describe_kind(std::ostream& out, const node::Text& text) {
  out << "size=" << static_cast<int>(text.size.step) << " weight=" << static_cast<int>(text.weight.step);
  describe_color(out, text.color);
  for (const node::Span& span : text.spans) {
    out << " [" << span.text << (span.weight ? " w" + std::to_string(span.weight->step) : "");
    describe_color(out, span.color);
    out << ']';
  }
}
inline void describe_kind(std::ostream& out, const node::Table& table) {
  for (const node::Column& column : table.columns)
    out << " column(" << column.label << ' ' << static_cast<int>(column.align.step) << ' '
        << column.width.value_or(-1) << ')';
  for (const std::vector<node::Node>& row : table.rows) {
    out << " row(";
    describe_children(out, row);
    out << ')';
  }
}
inline void describe_kind(std::ostream& out, const node::Chart& chart) {
  out << "kind=" << static_cast<int>(chart.data->kind);
  for (const std::string& category : chart.data->categories) out << " x=" << category;
  for (const node::Series& series : chart.data->series) {
    out << " series(" << series.name;
    describe_color(out, series.color);
    for (const std::optional<double>& value : series.values) out << ' ' << (value ? std::to_string(*value) : "gap");
    for (const auto& [x, y] : series.points) out << " (" << x << ',' << y << ')';
    out << ')';
  }
}
inline void describe_camera(std::ostream& out, const node::Camera& camera) {
  out << " camera=" << camera.yaw << ',' << camera.pitch << ',' << camera.zoom;
}
inline void describe_kind(std::ostream& out, const node::SceneView& scene) {
  out << "height=" << scene.height;
  describe_camera(out, scene.camera);
}
inline void describe_kind(std::ostream& out, const node::Shader& shader) {
  out << "height=" << shader.height << " code=" << shader.code;
  for (const std::string& buffer : shader.buffers) out << " buffer=" << buffer;
  for (const std::string& texture : shader.textures) out << " texture=" << texture;
  for (const node::ShaderInput& input : shader.inputs) out << " input=" << input.name << ':' << input.value;
  describe_camera(out, shader.camera);
}
inline void describe_kind(std::ostream& out, const node::Tabs& tabs) {
  for (const std::string& option : tabs.options) out << " option=" << option;
  out << " value=" << tabs.value;
}
inline void describe_kind(std::ostream& out, const node::Stat& stat) {
  out << stat.value.value_or("-") << ' ' << stat.label.value_or("-");
  describe_color(out, stat.tone);
}
// Kinds whose options the readings compared here leave alone.
template <class Kind>
void describe_kind(std::ostream&, const Kind&) {}

inline void describe_into(std::ostream& out, const node::Node& node) {
  out << node::kind_name(node) << '{';
  if (node.key) out << "key=" << *node.key << ' ';
  if (node.width) out << "width=" << *node.width << ' ';
  std::visit([&](const auto& kind) { describe_kind(out, kind); }, node.kind);
  out << '}';
}

inline std::string describe(const node::Node& node) {
  std::ostringstream out;
  describe_into(out, node);
  return out.str();
}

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

  // `code` read with `freeze` returning its table as it is, then with
  // `freeze` as the script's table.freeze: each reading's description, or its
  // error text. Fails the test when the second reading changed a frozen table.
  std::pair<std::string, std::string> plain_and_frozen(std::string_view code) {
    std::string readings[2];
    for (bool real : {false, true}) {
      install_freeze(lua.L(), real);
      VisualResult<node::Node> result = read(code);
      readings[real ? 1 : 0] = result ? describe(*result) : "error: " + result.error().message;
      EXPECT_EQ(frozen_changes(lua.L()), "") << code;
    }
    return {readings[0], readings[1]};
  }

  // Each of `codes` reads the same with its tables frozen as without.
  void expect_frozen_reads_as_plain(std::span<const std::string_view> codes) {
    for (std::string_view code : codes) {
      auto [plain, frozen] = plain_and_frozen(code);
      EXPECT_EQ(frozen, plain) << code;
    }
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
