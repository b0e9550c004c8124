#pragma once
// The view tree of a visual. The view function returns nested script tables
// tagged by the `ui` constructors with a `__kind` field, plus strings, numbers
// and plain lists; this module reads that value into typed `Node` records,
// refusing options a kind does not take, converting and bounding every
// option, and registering every script function a node names as a handler.
// Every refusal is one sentence for the script's author.
//
// Reading uses only raw table access, so it never runs script code; the Lua
// calls it makes can still raise on memory exhaustion, so callers run it in
// protected mode.

#include <lua.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "visual/error.hpp"
#include "visual/luau_libs.hpp"
#include "visual/style.hpp"

namespace tavik::visual::node {

// Index of a script function in the walk's handler list.
using HandlerId = std::uint32_t;

inline constexpr std::uint32_t kMaxNodes = 4000;
inline constexpr int kMaxDepth = 48;            // values at depth 0..48 are read
inline constexpr std::size_t kMaxTextBytes = 8000;

// How a number is written for people: thousands separators, a number of
// decimals chosen from the value unless given, and a prefix and unit.
struct NumberFormat {
  std::string prefix;
  std::string unit;
  std::optional<std::uint8_t> decimals;

  std::string format(double value) const;
};

// Placement of a stack's children along its main axis.
enum class Justify : std::uint8_t { start, center, end, between };

// How a shader's output lies over what is beneath it.
enum class Blend : std::uint8_t { alpha, light, opaque };

enum class ChartKind : std::uint8_t { bar, line, area, scatter };

// One run of text inside a text node.
struct Span {
  std::string text;
  std::optional<style::Color> color;
  std::optional<style::Weight> weight;
  bool mono = false;
  bool italic = false;
};

struct Node;

struct Stack {
  std::vector<Node> children;
  bool row = false;
  float gap = 8;
  style::Align align = style::Align::start;
  Justify justify = Justify::start;
  bool wrap = false;
  bool hover = false;
  std::optional<HandlerId> on_click;
};

struct Grid {
  std::vector<Node> children;
  std::uint16_t columns = 3;
  float gap = 16;
};

struct Text {
  std::vector<Span> spans;
  style::TextSize size = style::TextSize::body;
  style::Weight weight = style::Weight::regular;
  std::optional<style::Color> color;
  bool mono = false;
  bool italic = false;
  style::Align align = style::Align::start;
  bool truncate = false;
};

struct Rule {};

struct Spacer {
  float size = 16;
};

struct Stat {
  std::optional<std::string> value;
  std::optional<std::string> label;
  std::optional<std::string> delta;
  std::optional<style::Color> tone;
};

struct Column {
  std::string label;
  std::optional<float> width;
  style::Align align = style::Align::start;
};

struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<Node>> rows;  // one node per cell
  bool hover = true;
};

struct Series {
  std::string name;
  std::vector<std::optional<double>> values;  // absent: a gap
  std::vector<std::pair<double, double>> points;
  style::Color color;
};

struct ChartData {
  ChartKind kind = ChartKind::bar;
  std::vector<std::string> categories;
  std::vector<Series> series;
  NumberFormat y_format;
  float height = 220;
  bool stacked = false;
  bool horizontal = false;
  std::optional<double> min;
  std::optional<double> max;
  NumberFormat x_format;
  bool legend = true;
};

// The chart record lives behind a pointer so the other kinds stay small;
// copying a node copies its chart.
struct Chart {
  std::unique_ptr<ChartData> data;

  Chart() = default;
  explicit Chart(std::unique_ptr<ChartData> chart) : data(std::move(chart)) {}
  Chart(const Chart& other) : data(other.data ? std::make_unique<ChartData>(*other.data) : nullptr) {}
  Chart(Chart&&) noexcept = default;
  Chart& operator=(const Chart& other) {
    if (this != &other) data = other.data ? std::make_unique<ChartData>(*other.data) : nullptr;
    return *this;
  }
  Chart& operator=(Chart&&) noexcept = default;
};

struct Camera {
  float yaw = 0;
  float pitch = 0;
  float zoom = 1;
};

struct Canvas {
  float height = 0;
  HandlerId draw = 0;
  bool animate = false;
  std::optional<HandlerId> on_click;
};

struct SceneView {
  Camera camera{0.6F, 0.45F, 1.0F};
  float height = 0;
  HandlerId draw = 0;
  bool animate = false;
  bool orbit = true;
  float spin = 0;
};

struct ShaderInput {
  std::string name;
  float value = 0;

  bool operator==(const ShaderInput&) const = default;
};

struct Shader {
  std::string code;
  std::vector<std::string> buffers;
  std::vector<std::string> textures;
  Blend blend = Blend::light;
  std::vector<ShaderInput> inputs;  // sorted by name
  Camera camera{0.0F, 0.0F, 1.0F};
  float height = 0;
  bool animate = true;
  bool orbit = false;
  float spin = 0;
  float bloom = 0;
};

struct Button {
  std::string label;
  HandlerId on_click = 0;
  bool primary = false;
};

struct Tabs {
  std::vector<std::string> options;
  std::string value;
  HandlerId on_change = 0;
};

struct Toggle {
  std::optional<std::string> label;
  bool value = false;
  HandlerId on_change = 0;
};

struct Slider {
  double min = 0;
  double max = 1;  // the upper bound: never below min
  std::optional<std::string> label;
  double value = 0;
  double step = 0;
  HandlerId on_change = 0;
  NumberFormat format;
};

struct Link {
  std::string url;
  std::string label;
};

// The kinds in their fixed order; `Kind::index()` is the kind's number.
using Kind = std::variant<Stack, Grid, Text, Rule, Spacer, Stat, Table, Chart, Canvas, SceneView, Shader,
                          Button, Tabs, Toggle, Slider, Link>;

struct Node {
  std::optional<std::string> key;
  Kind kind;
  std::optional<float> width;  // 0..2000
  bool grow = false;
};

// The state of one reading of a view: the handlers met so far (Lua registry
// references, numbered by their position) and the number of nodes made.
struct ViewWalk {
  std::vector<int> handlers;
  std::uint32_t nodes_read = 0;
};

// Reads the value at `idx` (the view function's result) into the root node.
// One node is the root; none or several are wrapped in a column with gap 16.
// On failure the handlers registered so far are released and `walk.handlers`
// is emptied; on success the caller owns the references in `walk.handlers`.
VisualResult<Node> read_view(lua_State* L, int idx, ViewWalk& walk);

// Appends the nodes made from the value at `idx` to `out` (nil and false add
// nothing, plain lists are spliced in). A table the script froze, and every
// table option, list entry and row met below it, is read through the table
// holding its entries; nothing is ever written into it.
VisualResult<void> push_child(lua_State* L, ViewWalk& walk, int idx, std::vector<Node>& out, int depth);

// Reads one table carrying `__kind`.
VisualResult<Node> read_node(lua_State* L, ViewWalk& walk, int idx, int depth);

// The readers of single kinds; `t` is the node's table.
VisualResult<Text> read_text(lua_State* L, int t);
VisualResult<Table> read_table(lua_State* L, ViewWalk& walk, int t, int depth);
VisualResult<Chart> read_chart(lua_State* L, int t);
VisualResult<Canvas> read_canvas(lua_State* L, ViewWalk& walk, int t);
VisualResult<SceneView> read_scene(lua_State* L, ViewWalk& walk, int t);
VisualResult<Shader> read_shader(lua_State* L, int t);

// A plain text node; counts as a node.
VisualResult<Node> text_node(ViewWalk& walk, std::string text);

// The kind name of a node ("column" or "row" for a stack), as messages use it.
std::string_view kind_name(const Node& node);

// ---- Texts ----

// Cuts UTF-8 text to at most `limit` bytes at a character boundary.
void cut_text(std::string& text, std::size_t limit);

// "expected <target>, got <type of the value at idx>".
std::string conversion_text(lua_State* L, int idx, std::string_view target);

// ---- Option readers. `table` is the node's table (any valid index); `kind`
// is the name used in messages ("text", "span", "chart series", ...). Fields
// are read raw. ----

// Refuses the first string key that is neither common to all kinds nor listed.
VisualResult<void> check_props(lua_State* L, int table, std::string_view kind,
                               std::initializer_list<std::string_view> names);

VisualResult<std::optional<std::string>> opt_text(lua_State* L, int table, std::string_view kind,
                                                  std::string_view key);
VisualResult<std::string> required_text(lua_State* L, int table, std::string_view kind, std::string_view key);
VisualResult<std::optional<double>> opt_number(lua_State* L, int table, std::string_view kind,
                                               std::string_view key);
VisualResult<std::optional<bool>> opt_bool(lua_State* L, int table, std::string_view kind, std::string_view key);

// Pushes the function (when present) and returns its absolute stack index.
VisualResult<std::optional<int>> opt_function(lua_State* L, int table, std::string_view kind,
                                              std::string_view key);
// Reads and registers at once.
VisualResult<HandlerId> required_function(lua_State* L, ViewWalk& walk, int table, std::string_view kind,
                                          std::string_view key);
// Registers the function at `fn` (left on the stack) and returns its id.
HandlerId register_handler(lua_State* L, ViewWalk& walk, int fn);

// A table option: pushes it (when present; a frozen one as the table holding
// its entries) and returns its absolute index.
VisualResult<std::optional<int>> opt_table(lua_State* L, int table, std::string_view kind, std::string_view key);

// A list option: pushes the table (when present); `count` is the length of
// its array part (1.. up to the first nil).
struct ListRef {
  int table = 0;
  int count = 0;
};
VisualResult<std::optional<ListRef>> opt_list(lua_State* L, int table, std::string_view kind, std::string_view key);
// As opt_list, with every element a table.
VisualResult<std::optional<ListRef>> opt_table_list(lua_State* L, int table, std::string_view kind,
                                                    std::string_view key);

VisualResult<float> read_height(lua_State* L, int table, std::string_view kind);
VisualResult<std::optional<style::Weight>> read_weight(lua_State* L, int table, std::string_view kind);
VisualResult<std::optional<style::Color>> opt_color(lua_State* L, int table, std::string_view kind,
                                                   std::string_view key);
VisualResult<std::optional<style::Align>> read_align(lua_State* L, int table, std::string_view kind);
VisualResult<std::optional<Justify>> read_justify(lua_State* L, int table, std::string_view kind);
VisualResult<NumberFormat> read_number_format(lua_State* L, int table, std::string_view kind);

// "alpha"; "light", "add", "additive"; "opaque"; anything else is none.
std::optional<Blend> parse_blend(std::string_view word);

}  // namespace tavik::visual::node

namespace tavik::visual {

// The child nodes a walker visits: a stack's or grid's children, a table's
// cells row by row; none for the other kinds.
std::vector<const node::Node*> children(const node::Node& node);

}  // namespace tavik::visual
