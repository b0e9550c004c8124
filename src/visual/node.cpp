/*
 * Reads the Lua tables that describe a view into a tree of Node values. read_view starts the walk;
 * push_child sorts each value into text, typed node or plain list, and read_node looks up __kind
 * in kKinds and calls that kind's reader, which comes back to push_child for nested children. The
 * option readers fetch fields raw, give nullopt for nil and an error for a wrong type. Callbacks
 * go into the Lua registry and are listed in the ViewWalk, which also counts nodes; a failed
 * read_view releases them. The remaining code formats numbers and lists a node's children.
 */
#include "visual/node.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/result.hpp"
#include "visual/node_read.hpp"

namespace tavik::visual::node {

using binding::StackGuard;
using detail::bound;
using detail::fail;
using detail::push_field;

namespace detail {

// Puts the node's script name in front: fail("link", "url must be http(s)") reads "ui.link url
// must be http(s)".
VisualError fail(std::string_view kind, std::string_view detail) {
  std::string text = "ui.";
  text += kind;
  text += ' ';
  text += detail;
  return VisualError{std::move(text)};
}

// The raw read runs no __index metamethod. The value stays on the stack for the caller to drop. t
// must be an absolute index, because pushing the key would shift what a relative one means.
int push_field(lua_State* L, int t, std::string_view key) {
  lua_pushlstring(L, key.data(), key.size());
  return lua_rawget(L, t);
}

// Unlike opt_number, its error names neither the node kind nor the key.
VisualResult<std::optional<double>> raw_number(lua_State* L, int t, std::string_view key) {
  StackGuard guard(L);
  if (push_field(L, t, key) == LUA_TNIL) return std::nullopt;
  std::optional<double> value = binding::number_at(L, -1);
  if (!value) return visual_error(conversion_text(L, -1, "f64"));
  return value;
}

namespace {

// The raw text field `key` of `t`, written by `text_of`.
template <class TextOf>
VisualResult<std::optional<std::string>> text_field(lua_State* L, int t, std::string_view key, TextOf text_of) {
  StackGuard guard(L);
  int type = push_field(L, t, key);
  if (type == LUA_TNIL) return std::nullopt;
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return visual_error(conversion_text(L, -1, "string"));
  // text_of returns a string of its own, which matters because the guard takes the Lua value off
  // the stack on return.
  return text_of(L, -1);
}

}  // namespace

// Keeps the text at full length, where raw_cut_text cuts it to kMaxTextBytes.
VisualResult<std::optional<std::string>> raw_text(lua_State* L, int t, std::string_view key) {
  return text_field(L, t, key, value_text);
}

VisualResult<std::optional<std::string>> raw_cut_text(lua_State* L, int t, std::string_view key) {
  return text_field(L, t, key, [](lua_State* state, int idx) { return cut_value_text(state, idx, kMaxTextBytes); });
}

// A missing list and an empty one both give an empty vector, so a caller needs one test. No
// element fails the list, whatever its type: each is turned into text.
VisualResult<std::vector<std::string>> list_texts(lua_State* L, int table, std::string_view kind,
                                                  std::string_view key) {
  StackGuard guard(L);
  std::vector<std::string> texts;
  std::optional<ListRef> list = TAVIK_TRY(opt_list(L, table, kind, key));
  if (!list) return texts;
  texts.reserve(static_cast<std::size_t>(list->count));
  for (int i = 1; i <= list->count; ++i) {
    lua_rawgeti(L, list->table, i);
    texts.push_back(cut_value_text(L, -1, kMaxTextBytes));
    lua_pop(L, 1);
  }
  return texts;
}

// Reads only the first bytes of a string, so a huge one is not copied whole; repairing bad UTF-8
// can make the result longer than that. The type test also keeps lua_tolstring away from numbers,
// which it would convert in their stack slot.
std::string prefix_text(lua_State* L, int idx, std::size_t bytes) {
  if (lua_type(L, idx) != LUA_TSTRING) return value_text(L, idx);
  std::size_t size = 0;
  const char* data = lua_tolstring(L, idx, &size);
  return valid_utf8(std::string_view(data, std::min(size, bytes)));
}

// Returns at most limit bytes and does not end in the middle of a character.
std::string cut_value_text(lua_State* L, int idx, std::size_t limit) {
  // A repair step reads at most four bytes and writes at least as many as it
  // reads, so the first limit + 4 bytes decide the first limit + 1 bytes of
  // the repaired text: all the cut looks at.
  std::string text = prefix_text(L, idx, limit + 4);
  cut_text(text, limit);
  return text;
}

// Counts to the first nil instead of asking Lua for the length, which may be any border of a table
// with holes: { 1, 2, nil, 4 } counts 2 here.
std::size_t list_length(lua_State* L, int t) {
  std::size_t count = 0;
  while (lua_rawgeti(L, t, static_cast<lua_Integer>(count) + 1) != LUA_TNIL) {
    lua_pop(L, 1);
    ++count;
  }
  // The nil that ended the loop is still on the stack.
  lua_pop(L, 1);
  return count;
}

}  // namespace detail

namespace {

constexpr std::string_view kNodeLimit = "the view has more than 4000 nodes; summarize or paginate the data";

std::string node_limit_text() { return std::string(kNodeLimit); }

// Counts first and compares after, so exactly kMaxNodes nodes pass and the next one fails. The
// count belongs to the walk, so it covers the tree as a whole and not one level.
VisualResult<void> count_node(ViewWalk& walk) {
  if (++walk.nodes_read > kMaxNodes) return visual_error(node_limit_text());
  return {};
}

// Option names known from other styling systems. check_props answers them with an explanation, as
// a list of valid options would not tell why they are missing.
bool is_hint_container(std::string_view key) {
  for (std::string_view word : {"fill", "blur", "bg", "shadow", "border", "radius", "padding", "opacity", "background"})
    if (key == word) return true;
  return false;
}

bool is_hint_font(std::string_view key) {
  for (std::string_view word : {"font", "family", "fontSize", "font_size", "fontFamily", "font_family"})
    if (key == word) return true;
  return false;
}

// Children of a stack or grid: the table's array part up to the first nil.
VisualResult<std::vector<Node>> read_children(lua_State* L, ViewWalk& walk, int t, int depth) {
  std::vector<Node> out;
  // Only nil ends the list. A false child is dropped by push_child, so an entry such as "condition
  // and node" does not hide the children after it.
  for (lua_Integer i = 1;; ++i) {
    // The guard belongs to one turn of the loop, so a child is off the stack before the next is
    // fetched.
    StackGuard guard(L);
    if (lua_rawgeti(L, t, i) == LUA_TNIL) break;
    // One entry may add no node, one or several, since push_child flattens plain lists into out.
    VisualResult<void> pushed = push_child(L, walk, lua_gettop(L), out, depth + 1);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return out;
}

// Serves both ui.row and ui.column. Unknown options are reported first, then faults in the
// children, then bad option values.
VisualResult<Stack> read_stack(lua_State* L, ViewWalk& walk, int t, int depth, bool row) {
  std::string_view kind = row ? "row" : "column";
  TAVIK_TRY((check_props(L, t, kind, {"gap", "align", "justify", "wrap", "hover", "on_click"})));
  Stack stack;
  stack.row = row;
  stack.children = TAVIK_TRY(read_children(L, walk, t, depth));
  std::optional<double> gap = TAVIK_TRY(opt_number(L, t, kind, "gap"));
  // Without a gap, rows get 12 and columns 8. bound keeps a given one within 0 to 96 instead of
  // refusing it.
  stack.gap = static_cast<float>(bound(gap.value_or(row ? 12.0 : 8.0), 0, 96));
  std::optional<style::Align> align = TAVIK_TRY(read_align(L, t, kind));
  stack.align = align.value_or(style::Align::start);
  std::optional<Justify> justify = TAVIK_TRY(read_justify(L, t, kind));
  stack.justify = justify.value_or(Justify::start);
  std::optional<bool> wrap = TAVIK_TRY(opt_bool(L, t, kind, "wrap"));
  stack.wrap = wrap.value_or(false);
  std::optional<bool> hover = TAVIK_TRY(opt_bool(L, t, kind, "hover"));
  stack.hover = hover.value_or(false);
  std::optional<int> on_click = TAVIK_TRY(opt_function(L, t, kind, "on_click"));
  // opt_function leaves the function on the stack, and the guard in read_node drops it after this
  // reader returns.
  if (on_click) stack.on_click = register_handler(L, walk, *on_click);
  return stack;
}

VisualResult<Grid> read_grid(lua_State* L, ViewWalk& walk, int t, int depth) {
  TAVIK_TRY((check_props(L, t, "grid", {"columns", "gap"})));
  Grid grid;
  grid.children = TAVIK_TRY(read_children(L, walk, t, depth));
  std::optional<double> columns = TAVIK_TRY(opt_number(L, t, "grid", "columns"));
  // Bounding to 1..12 comes before the cast, so the value fits the 16-bit field.
  grid.columns = static_cast<std::uint16_t>(detail::whole(bound(columns.value_or(3), 1, 12), 1));
  std::optional<double> gap = TAVIK_TRY(opt_number(L, t, "grid", "gap"));
  grid.gap = static_cast<float>(bound(gap.value_or(16), 0, 96));
  return grid;
}

VisualResult<Spacer> read_space(lua_State* L, int t) {
  TAVIK_TRY((check_props(L, t, "space", {"size"})));
  std::optional<double> size = TAVIK_TRY(opt_number(L, t, "space", "size"));
  return Spacer{static_cast<float>(bound(size.value_or(16), 0, 200))};
}

// No option is required, so a stat with none of them still reads successfully.
VisualResult<Stat> read_stat(lua_State* L, int t) {
  TAVIK_TRY((check_props(L, t, "stat", {"value", "label", "delta", "tone"})));
  Stat stat;
  stat.value = TAVIK_TRY(opt_text(L, t, "stat", "value"));
  stat.label = TAVIK_TRY(opt_text(L, t, "stat", "label"));
  stat.delta = TAVIK_TRY(opt_text(L, t, "stat", "delta"));
  stat.tone = TAVIK_TRY(opt_color(L, t, "stat", "tone"));
  return stat;
}

VisualResult<Button> read_button(lua_State* L, ViewWalk& walk, int t) {
  TAVIK_TRY((check_props(L, t, "button", {"label", "on_click", "primary"})));
  Button button;
  button.label = TAVIK_TRY(required_text(L, t, "button", "label"));
  button.on_click = TAVIK_TRY(required_function(L, walk, t, "button", "on_click"));
  std::optional<bool> primary = TAVIK_TRY(opt_bool(L, t, "button", "primary"));
  button.primary = primary.value_or(false);
  return button;
}

VisualResult<Tabs> read_tabs(lua_State* L, ViewWalk& walk, int t) {
  TAVIK_TRY((check_props(L, t, "tabs", {"options", "value", "on_change"})));
  Tabs tabs;
  tabs.options = TAVIK_TRY(detail::list_texts(L, t, "tabs", "options"));
  if (tabs.options.empty()) return std::unexpected(fail("tabs", "needs options = { ... }"));
  std::optional<std::string> value = TAVIK_TRY(opt_text(L, t, "tabs", "value"));
  // Without a value the first option is selected; front() exists because an empty list was refused
  // above.
  tabs.value = value ? std::move(*value) : tabs.options.front();
  tabs.on_change = TAVIK_TRY(required_function(L, walk, t, "tabs", "on_change"));
  return tabs;
}

VisualResult<Toggle> read_toggle(lua_State* L, ViewWalk& walk, int t) {
  TAVIK_TRY((check_props(L, t, "toggle", {"label", "value", "on_change"})));
  Toggle toggle;
  toggle.label = TAVIK_TRY(opt_text(L, t, "toggle", "label"));
  std::optional<bool> value = TAVIK_TRY(opt_bool(L, t, "toggle", "value"));
  toggle.value = value.value_or(false);
  toggle.on_change = TAVIK_TRY(required_function(L, walk, t, "toggle", "on_change"));
  return toggle;
}

VisualResult<Slider> read_slider(lua_State* L, ViewWalk& walk, int t) {
  TAVIK_TRY((check_props(L, t, "slider", {"label", "value", "min", "max", "step", "on_change", "unit", "prefix", "decimals"})));
  Slider slider;
  std::optional<double> min = TAVIK_TRY(opt_number(L, t, "slider", "min"));
  std::optional<double> max = TAVIK_TRY(opt_number(L, t, "slider", "max"));
  slider.min = min.value_or(0);
  // The upper bound never falls below min: the larger of max and the next
  // representable step above min (which is min itself from 2 up).
  double upper = slider.min + 0x1p-52;
  // With min 0 and no max the range is 0 to 1. With min 5 and max 3, upper keeps 5 + 2^-52, which
  // rounds to 5, so the range shrinks to a single value.
  double wanted_max = max.value_or(1);
  if (wanted_max > upper) upper = wanted_max;
  slider.max = upper;
  slider.label = TAVIK_TRY(opt_text(L, t, "slider", "label"));
  // Read after min and max are settled, because it is kept between them; without a value the
  // slider starts at min.
  std::optional<double> value = TAVIK_TRY(opt_number(L, t, "slider", "value"));
  slider.value = bound(value.value_or(slider.min), slider.min, slider.max);
  std::optional<double> step = TAVIK_TRY(opt_number(L, t, "slider", "step"));
  // A negative step and NaN both fail the comparison and become 0, the same as a missing step.
  slider.step = step && *step >= 0 ? *step : 0;
  slider.on_change = TAVIK_TRY(required_function(L, walk, t, "slider", "on_change"));
  slider.format = TAVIK_TRY(read_number_format(L, t, "slider"));
  return slider;
}

VisualResult<Link> read_link(lua_State* L, int t) {
  TAVIK_TRY((check_props(L, t, "link", {"label", "url"})));
  Link link;
  link.url = TAVIK_TRY(required_text(L, t, "link", "url"));
  if (!link.url.starts_with("https://") && !link.url.starts_with("http://"))
    return std::unexpected(fail("link", "url must be http(s)"));
  std::optional<std::string> label = TAVIK_TRY(opt_text(L, t, "link", "label"));
  // Without a label the address itself is shown.
  link.label = label ? std::move(*label) : link.url;
  return link;
}

// A span inside a text node with `room` bytes of text left: its text is kept
// up to the first byte beyond that, which is enough to fail the node.
VisualResult<Span> read_span(lua_State* L, int t, std::size_t room) {
  TAVIK_TRY((check_props(L, t, "span", {"weight", "color", "mono", "italic"})));
  Span span;
  // The condition also keeps room - span.text.size() below from wrapping around.
  for (lua_Integer i = 1; span.text.size() <= room; ++i) {
    if (lua_rawgeti(L, t, i) == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    // Asks for one byte more than fits, so that read_text can see the excess in its total. With
    // room 10 and 8 bytes kept, 3 more are asked for.
    span.text += detail::prefix_text(L, -1, room - span.text.size() + 1);
    lua_pop(L, 1);
  }
  span.weight = TAVIK_TRY(read_weight(L, t, "span"));
  span.color = TAVIK_TRY(opt_color(L, t, "span", "color"));
  std::optional<bool> mono = TAVIK_TRY(opt_bool(L, t, "span", "mono"));
  span.mono = mono.value_or(false);
  std::optional<bool> italic = TAVIK_TRY(opt_bool(L, t, "span", "italic"));
  span.italic = italic.value_or(false);
  return span;
}

using KindReader = VisualResult<Kind> (*)(lua_State*, ViewWalk&, int, int);

// Turns a reader's result into a Kind, passing an error on unchanged. in_place_type names the
// variant's alternative outright, so no conversion has to choose it.
template <class T>
VisualResult<Kind> as_kind(VisualResult<T> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return Kind(std::in_place_type<T>, std::move(*read));
}

// Pairs the text expected in a table's __kind field with the function that reads such a table.
struct KindEntry {
  std::string_view name;
  KindReader read;
};

// The lambdas give readers with different parameters one signature and drop the walk or depth that
// a reader does not take. Row and column share read_stack and differ in its last argument. A new
// kind also needs its name in kind_name.
constexpr KindEntry kKinds[] = {
    {"column", [](lua_State* L, ViewWalk& w, int t, int d) { return as_kind(read_stack(L, w, t, d, false)); }},
    {"row", [](lua_State* L, ViewWalk& w, int t, int d) { return as_kind(read_stack(L, w, t, d, true)); }},
    {"grid", [](lua_State* L, ViewWalk& w, int t, int d) { return as_kind(read_grid(L, w, t, d)); }},
    {"text", [](lua_State* L, ViewWalk&, int t, int) { return as_kind(read_text(L, t)); }},
    {"rule",
     [](lua_State* L, ViewWalk&, int t, int) -> VisualResult<Kind> {
       // With an empty list, a rule accepts just the names that check_props lets through for all
       // kinds.
       TAVIK_TRY((check_props(L, t, "rule", {})));
       return Kind(Rule{});
     }},
    {"space", [](lua_State* L, ViewWalk&, int t, int) { return as_kind(read_space(L, t)); }},
    {"stat", [](lua_State* L, ViewWalk&, int t, int) { return as_kind(read_stat(L, t)); }},
    {"table", [](lua_State* L, ViewWalk& w, int t, int d) { return as_kind(read_table(L, w, t, d)); }},
    {"chart", [](lua_State* L, ViewWalk&, int t, int) { return as_kind(read_chart(L, t)); }},
    {"canvas", [](lua_State* L, ViewWalk& w, int t, int) { return as_kind(read_canvas(L, w, t)); }},
    {"scene", [](lua_State* L, ViewWalk& w, int t, int) { return as_kind(read_scene(L, w, t)); }},
    {"shader", [](lua_State* L, ViewWalk&, int t, int) { return as_kind(read_shader(L, t)); }},
    {"button", [](lua_State* L, ViewWalk& w, int t, int) { return as_kind(read_button(L, w, t)); }},
    {"tabs", [](lua_State* L, ViewWalk& w, int t, int) { return as_kind(read_tabs(L, w, t)); }},
    {"toggle", [](lua_State* L, ViewWalk& w, int t, int) { return as_kind(read_toggle(L, w, t)); }},
    {"slider", [](lua_State* L, ViewWalk& w, int t, int) { return as_kind(read_slider(L, w, t)); }},
    {"link", [](lua_State* L, ViewWalk&, int t, int) { return as_kind(read_link(L, t)); }},
};

// Frees the registry slots, so that Lua can collect the functions of a failed view. Clearing the
// list keeps a reference from being released twice.
void release_handlers(lua_State* L, ViewWalk& walk) {
  for (int ref : walk.handlers) luaL_unref(L, LUA_REGISTRYINDEX, ref);
  walk.handlers.clear();
}

}  // namespace

// ---- The tree ----

VisualResult<Node> read_view(lua_State* L, int idx, ViewWalk& walk) {
  // On failure the walk's registry references are released here. On success they stay in
  // walk.handlers, and the caller has to release them when the view is done.
  idx = lua_absindex(L, idx);
  std::vector<Node> nodes;
  VisualResult<void> pushed = push_child(L, walk, idx, nodes, 0);
  if (!pushed) {
    release_handlers(L, walk);
    return std::unexpected(std::move(pushed.error()));
  }
  // A single node becomes the root as it is. None or several are wrapped in a stack, so a nil view
  // gives an empty stack and not an error.
  if (nodes.size() == 1) return std::move(nodes.front());
  Stack wrapper;
  wrapper.children = std::move(nodes);
  wrapper.gap = 16;
  return Node{std::nullopt, Kind(std::move(wrapper)), std::nullopt, false};
}

// Appends what the value at idx stands for to out. It calls itself for plain lists and is reached
// again through read_node and read_children, one level deeper each time, so a table that contains
// itself ends at the depth limit.
VisualResult<void> push_child(lua_State* L, ViewWalk& walk, int idx, std::vector<Node>& out, int depth) {
  // Lua does not grow its stack by itself for C code, so room for this level's pushes is reserved
  // here. Running out is reported like too deep a view.
  if (depth > kMaxDepth || !lua_checkstack(L, 16)) return visual_error("the view nests too deeply");
  idx = lua_absindex(L, idx);
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
      return {};
    case LUA_TBOOLEAN:
      // false adds nothing, so a script can write "condition and node" as a child; true is an
      // error.
      if (!lua_toboolean(L, idx)) return {};
      return visual_error("a view child must be a ui node or a string, not a boolean");
    case LUA_TNUMBER:
    case LUA_TSTRING: {
      // A bare string over the limit is cut, whereas read_text fails a ui.text whose text is too
      // long.
      Node node = TAVIK_TRY(text_node(walk, detail::cut_value_text(L, idx, kMaxTextBytes)));
      out.push_back(std::move(node));
      return {};
    }
    case LUA_TTABLE: {
      // A frozen table is read through its entries; the copy keeps the
      // caller's slot as it was.
      StackGuard contents(L);
      lua_pushvalue(L, idx);
      frozen_contents(L, -1);
      idx = lua_gettop(L);
      // The presence of __kind separates a node from a plain list. A value there that is neither
      // string nor number is an error and does not make the table a list.
      std::optional<std::string> kind = TAVIK_TRY(detail::raw_text(L, idx, "__kind"));
      if (kind) {
        Node node = TAVIK_TRY(read_node(L, walk, idx, depth));
        out.push_back(std::move(node));
        return {};
      }
      // A plain list: its elements join the parent's children.
      for (lua_Integer i = 1;; ++i) {
        StackGuard guard(L);
        if (lua_rawgeti(L, idx, i) == LUA_TNIL) return {};
        // Nested lists use up depth as well, though they add no node of their own.
        TAVIK_TRY(push_child(L, walk, lua_gettop(L), out, depth + 1));
      }
    }
    default: {
      std::string text = "a view child must be a ui node or a string, not a ";
      text += type_name(L, idx);
      return visual_error(std::move(text));
    }
  }
}

// Expects a table whose frozen contents are already opened, as push_child does. The guard also
// drops what the kind's reader leaves on the stack, such as a list or a function.
VisualResult<Node> read_node(lua_State* L, ViewWalk& walk, int idx, int depth) {
  StackGuard guard(L);
  idx = lua_absindex(L, idx);
  // Counted before the children are read, so an oversized view stops at the limit and is not first
  // read to its end.
  TAVIK_TRY(count_node(walk));
  std::string kind;
  {
    StackGuard field(L);
    int type = push_field(L, idx, "__kind");
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return visual_error(conversion_text(L, -1, "string"));
    kind = value_text(L, -1);
  }
  // Spans have no entry in kKinds, as they exist only inside ui.text; without this test they would
  // be called an unknown node.
  if (kind == "span") return visual_error("ui.span goes inside ui.text { ... }, not directly in a layout");
  const KindEntry* entry = nullptr;
  for (const KindEntry& candidate : kKinds)
    if (candidate.name == kind) entry = &candidate;
  if (!entry) return visual_error("unknown node '" + kind + "'");

  Node node;
  node.kind = TAVIK_TRY(entry->read(L, walk, idx, depth));
  // width, grow and key are read here for all kinds, which is why check_props lets these names
  // pass unlisted.
  std::optional<double> width = TAVIK_TRY(opt_number(L, idx, kind, "width"));
  if (width) node.width = static_cast<float>(bound(*width, 0, 2000));
  std::optional<bool> grow = TAVIK_TRY(opt_bool(L, idx, kind, "grow"));
  node.grow = grow.value_or(false);
  node.key = TAVIK_TRY(opt_text(L, idx, kind, "key"));
  return node;
}

// Needs the walk because a bare string counts towards the node limit just as a table node does.
VisualResult<Node> text_node(ViewWalk& walk, std::string text) {
  TAVIK_TRY(count_node(walk));
  cut_text(text, kMaxTextBytes);
  Text body;
  body.spans.push_back(Span{std::move(text), std::nullopt, std::nullopt, false, false});
  return Node{std::nullopt, Kind(std::move(body)), std::nullopt, false};
}

// The names stand in the order of Kind's alternatives, as index() picks among them, so a change of
// that order must be repeated here. Row and column are the same alternative, so row is answered
// beforehand.
std::string_view kind_name(const Node& node) {
  static constexpr std::string_view kNames[] = {"column", "grid",   "text",   "rule",   "space",  "stat",
                                                "table",  "chart",  "canvas", "scene",  "shader", "button",
                                                "tabs",   "toggle", "slider", "link"};
  if (const auto* stack = std::get_if<Stack>(&node.kind); stack && stack->row) return "row";
  return kNames[node.kind.index()];
}

VisualResult<Text> read_text(lua_State* L, int t) {
  StackGuard guard(L);
  t = lua_absindex(L, t);
  TAVIK_TRY((check_props(L, t, "text", {"size", "weight", "color", "mono", "italic", "align", "truncate"})));
  Text text;
  std::size_t total = 0;
  // Stops at 0, since the unsigned subtraction would wrap once the text is over the limit.
  const auto room = [](std::size_t used) { return used < kMaxTextBytes ? kMaxTextBytes - used : 0; };
  for (lua_Integer i = 1;; ++i) {
    StackGuard element(L);
    int type = lua_rawgeti(L, t, i);
    if (type == LUA_TNIL) break;
    // As among layout children, false is skipped without ending the list; continue still runs the
    // guard, which drops the value.
    if (type == LUA_TBOOLEAN && !lua_toboolean(L, -1)) continue;
    int at = lua_gettop(L);
    if (type == LUA_TTABLE) {
      frozen_contents(L, at);
      std::optional<std::string> kind = TAVIK_TRY(detail::raw_text(L, at, "__kind"));
      // An empty optional also differs from "span", so a table without __kind is refused here too.
      if (kind != "span") return visual_error("ui.text children must be strings or ui.span { ... }");
      Span span = TAVIK_TRY(read_span(L, at, room(total)));
      total += span.text.size();
      text.spans.push_back(std::move(span));
    } else if (total <= kMaxTextBytes) {
      // Past the cap the node fails once its children are checked, so no
      // more text is kept.
      Span run;
      // One byte beyond the room lets total pass the limit. Cutting at exactly the limit would
      // hide that the text was too long.
      run.text = detail::prefix_text(L, at, room(total) + 1);
      total += run.text.size();
      text.spans.push_back(std::move(run));
    }
  }
  if (total > kMaxTextBytes) return visual_error("ui.text is over 8000 characters");
  std::optional<std::string> size = TAVIK_TRY(opt_text(L, t, "text", "size"));
  if (size) text.size = TAVIK_TRY(style::TextSize::parse(*size));
  std::optional<style::Weight> weight = TAVIK_TRY(read_weight(L, t, "text"));
  // Options are read after the children, so a bad child is reported ahead of a bad option value.
  text.weight = weight.value_or(style::Weight::regular);
  text.color = TAVIK_TRY(opt_color(L, t, "text", "color"));
  std::optional<bool> mono = TAVIK_TRY(opt_bool(L, t, "text", "mono"));
  text.mono = mono.value_or(false);
  std::optional<bool> italic = TAVIK_TRY(opt_bool(L, t, "text", "italic"));
  text.italic = italic.value_or(false);
  std::optional<style::Align> align = TAVIK_TRY(read_align(L, t, "text"));
  text.align = align.value_or(style::Align::start);
  std::optional<bool> truncate = TAVIK_TRY(opt_bool(L, t, "text", "truncate"));
  text.truncate = truncate.value_or(false);
  return text;
}

// ---- Texts ----

void cut_text(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // text[end] is the first byte to go, and it exists because the size is above limit. "aé" is the
  // bytes 61 C3 A9: with limit 2, end starts on A9, steps back to C3 and leaves "a".
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the character that
  // would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

std::string conversion_text(lua_State* L, int idx, std::string_view target) {
  std::string text = "expected ";
  text += target;
  text += ", got ";
  text += type_name(L, idx);
  return text;
}

// ---- Option readers ----

VisualResult<void> check_props(lua_State* L, int table, std::string_view kind,
                               std::initializer_list<std::string_view> names) {
  // Fails at the first unknown string key. lua_next promises no order, so with several unknown
  // keys any of them may be the one reported.
  StackGuard guard(L);
  table = lua_absindex(L, table);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    // The key has to stay on top, as lua_next continues from it.
    lua_pop(L, 1);  // the value
    // Skips the array part, which holds children. It must also come before lua_tolstring, which
    // would turn a number key into a string in place and confuse lua_next.
    if (lua_type(L, -1) != LUA_TSTRING) continue;
    size_t size = 0;
    const char* bytes = lua_tolstring(L, -1, &size);
    std::string key = valid_utf8(std::string_view(bytes, size));
    if (key == "grow" || key == "key" || key == "width" || key == "__kind") continue;
    bool listed = false;
    for (std::string_view name : names)
      if (key == name) listed = true;
    if (listed) continue;

    // The ending depends on the key. For ui.space with height the message is "ui.space has no
    // 'height' (it takes size)", while a word such as border gets the explanation instead.
    std::string detail = "has no '" + key + "'";
    if (is_hint_container(key)) {
      detail +=
          ": visuals have no containers, fills, borders, or shadows: lay content directly on the chat with gap, "
          "ui.rule(), and type";
    } else if (is_hint_font(key)) {
      detail += ": text always renders in Tavik's interface font; size it with size = xs, sm, body, lg, xl, or 2xl";
    } else if (names.size() > 0) {
      detail += " (it takes ";
      bool first = true;
      for (std::string_view name : names) {
        if (!first) detail += ", ";
        detail += name;
        first = false;
      }
      detail += ")";
    }
    return std::unexpected(fail(kind, detail));
  }
  return {};
}

// Numbers are accepted and turned into text. Text over kMaxTextBytes is cut, not refused.
VisualResult<std::optional<std::string>> opt_text(lua_State* L, int table, std::string_view kind,
                                                  std::string_view key) {
  StackGuard guard(L);
  int type = push_field(L, lua_absindex(L, table), key);
  if (type == LUA_TNIL) return std::nullopt;
  if (type != LUA_TSTRING && type != LUA_TNUMBER)
    return std::unexpected(fail(kind, "'" + std::string(key) + "' must be a string"));
  return detail::cut_value_text(L, -1, kMaxTextBytes);
}

// Only a missing field is an error; an empty string counts as given.
VisualResult<std::string> required_text(lua_State* L, int table, std::string_view kind, std::string_view key) {
  std::optional<std::string> text = TAVIK_TRY(opt_text(L, table, kind, key));
  if (!text) return std::unexpected(fail(kind, "needs " + std::string(key)));
  return std::move(*text);
}

// Only nil counts as absent: a value that number_at cannot read, such as a table, fails with the
// key and the type found.
VisualResult<std::optional<double>> opt_number(lua_State* L, int table, std::string_view kind,
                                               std::string_view key) {
  StackGuard guard(L);
  if (push_field(L, lua_absindex(L, table), key) == LUA_TNIL) return std::nullopt;
  std::optional<double> value = binding::number_at(L, -1);
  if (!value) return std::unexpected(fail(kind, "'" + std::string(key) + "': " + conversion_text(L, -1, "f64")));
  return value;
}

// Insists on a real boolean, though Lua itself treats all but nil and false as true: hover = 0 is
// an error and does not mean true.
VisualResult<std::optional<bool>> opt_bool(lua_State* L, int table, std::string_view kind, std::string_view key) {
  StackGuard guard(L);
  int type = push_field(L, lua_absindex(L, table), key);
  if (type == LUA_TNIL) return std::nullopt;
  if (type != LUA_TBOOLEAN) return std::unexpected(fail(kind, "'" + std::string(key) + "' must be true or false"));
  return lua_toboolean(L, -1) != 0;
}

VisualResult<std::optional<int>> opt_function(lua_State* L, int table, std::string_view kind,
                                              std::string_view key) {
  // Has no guard on purpose: a function that is found stays on the stack, its index is returned,
  // and the caller must drop it. Otherwise the stack is left as it was.
  int type = push_field(L, lua_absindex(L, table), key);
  if (type == LUA_TFUNCTION) return lua_gettop(L);
  lua_pop(L, 1);
  if (type == LUA_TNIL) return std::nullopt;
  return std::unexpected(fail(kind, "'" + std::string(key) + "' must be a function"));
}

VisualResult<HandlerId> required_function(lua_State* L, ViewWalk& walk, int table, std::string_view kind,
                                          std::string_view key) {
  // Drops the function that opt_function leaves; by then the registry holds its own reference.
  StackGuard guard(L);
  std::optional<int> fn = TAVIK_TRY(opt_function(L, table, kind, key));
  if (!fn) return std::unexpected(fail(kind, "needs " + std::string(key) + " = function(...) end"));
  return register_handler(L, walk, *fn);
}

// The id is a position in walk.handlers, not the registry reference, so entries must keep their
// order while ids are in use. luaL_ref pops the copy pushed here and leaves the original at fn.
HandlerId register_handler(lua_State* L, ViewWalk& walk, int fn) {
  lua_pushvalue(L, fn);
  walk.handlers.push_back(luaL_ref(L, LUA_REGISTRYINDEX));
  return static_cast<HandlerId>(walk.handlers.size() - 1);
}

// On success the table's contents stay on the stack at the returned index, for the caller to read
// and drop. On nil or an error nothing is left behind.
VisualResult<std::optional<int>> opt_table(lua_State* L, int table, std::string_view kind, std::string_view key) {
  int type = push_field(L, lua_absindex(L, table), key);
  if (type == LUA_TTABLE) {
    frozen_contents(L, -1);
    return lua_gettop(L);
  }
  if (type == LUA_TNIL) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  // Built before the pop, because the message takes the value's type from the stack.
  VisualError error = fail(kind, "'" + std::string(key) + "': " + conversion_text(L, -1, "table"));
  lua_pop(L, 1);
  return std::unexpected(std::move(error));
}

// The list stays on the stack at ListRef::table. Its count ends at the first nil, so elements 1 to
// count are not nil.
VisualResult<std::optional<ListRef>> opt_list(lua_State* L, int table, std::string_view kind,
                                              std::string_view key) {
  std::optional<int> list = TAVIK_TRY(opt_table(L, table, kind, key));
  if (!list) return std::nullopt;
  return ListRef{*list, static_cast<int>(detail::list_length(L, *list))};
}

// Checks all elements before returning, so a caller may treat each one up to count as a table. A
// single wrong element fails the whole list.
VisualResult<std::optional<ListRef>> opt_table_list(lua_State* L, int table, std::string_view kind,
                                                    std::string_view key) {
  std::optional<ListRef> list = TAVIK_TRY(opt_list(L, table, kind, key));
  if (!list) return std::nullopt;
  for (int i = 1; i <= list->count; ++i) {
    if (lua_rawgeti(L, list->table, i) != LUA_TTABLE) {
      VisualError error = fail(kind, "'" + std::string(key) + "': " + conversion_text(L, -1, "table"));
      lua_settop(L, list->table - 1);  // the element and the list
      return std::unexpected(std::move(error));
    }
    lua_pop(L, 1);
  }
  return list;
}

// The height has no default. bound keeps a given one within 40 to 720, so 1000 is not an error.
VisualResult<float> read_height(lua_State* L, int table, std::string_view kind) {
  std::optional<double> height = TAVIK_TRY(opt_number(L, table, kind, "height"));
  if (!height) return std::unexpected(fail(kind, "needs height (in pixels, 40-720); its width is the reply column's"));
  return static_cast<float>(bound(*height, 40, 720));
}

// Looks at the type itself instead of using opt_text, which would turn a number into text and so
// lose the difference between a numeric weight and a name.
VisualResult<std::optional<style::Weight>> read_weight(lua_State* L, int table, std::string_view kind) {
  StackGuard guard(L);
  int type = push_field(L, lua_absindex(L, table), "weight");
  if (type == LUA_TNIL) return std::nullopt;
  if (type == LUA_TNUMBER) return style::Weight::from_number(lua_tonumber(L, -1));
  if (type == LUA_TSTRING) {
    style::Weight weight = TAVIK_TRY(style::Weight::parse(value_text(L, -1)));
    return weight;
  }
  return std::unexpected(fail(kind, "'weight' must be a number or a name"));
}

VisualResult<std::optional<style::Color>> opt_color(lua_State* L, int table, std::string_view kind,
                                                   std::string_view key) {
  StackGuard guard(L);
  push_field(L, lua_absindex(L, table), key);
  VisualResult<std::optional<style::Color>> color = parse_color(L, lua_gettop(L));
  // Wrapped again, so that the message names the node kind, which parse_color is not told.
  if (!color) return std::unexpected(fail(kind, color.error().message));
  return color;
}

VisualResult<std::optional<style::Align>> read_align(lua_State* L, int table, std::string_view kind) {
  std::optional<std::string> word = TAVIK_TRY(opt_text(L, table, kind, "align"));
  if (!word) return std::nullopt;
  style::Align align = TAVIK_TRY(style::Align::parse(*word));
  return align;
}

// Spreading the children is no step of Align, so its two words are tested before the rest goes to
// Align::parse, whose three steps map one to one.
VisualResult<std::optional<Justify>> read_justify(lua_State* L, int table, std::string_view kind) {
  std::optional<std::string> word = TAVIK_TRY(opt_text(L, table, kind, "justify"));
  if (!word) return std::nullopt;
  if (*word == "between" || *word == "space-between") return Justify::between;
  style::Align align = TAVIK_TRY(style::Align::parse(*word));
  switch (align.step) {
    case style::Align::start:
      return Justify::start;
    case style::Align::center:
      return Justify::center;
    case style::Align::end:
      return Justify::end;
  }
  return Justify::start;
}

VisualResult<NumberFormat> read_number_format(lua_State* L, int table, std::string_view kind) {
  NumberFormat format;
  std::optional<std::string> prefix = TAVIK_TRY(opt_text(L, table, kind, "prefix"));
  format.prefix = prefix.value_or("");
  std::optional<std::string> unit = TAVIK_TRY(opt_text(L, table, kind, "unit"));
  format.unit = unit.value_or("");
  std::optional<double> decimals = TAVIK_TRY(opt_number(L, table, kind, "decimals"));
  // Left unset when absent, which NumberFormat::format takes as leave to choose the places by the
  // value's size.
  if (decimals) format.decimals = static_cast<std::uint8_t>(detail::whole(bound(*decimals, 0, 6), 0));
  return format;
}

// An unknown word gives nullopt, which leaves the wording of the error to the caller.
std::optional<Blend> parse_blend(std::string_view word) {
  if (word == "alpha") return Blend::alpha;
  if (word == "light" || word == "add" || word == "additive") return Blend::light;
  if (word == "opaque") return Blend::opaque;
  return std::nullopt;
}

// ---- Number formats ----

std::string NumberFormat::format(double value) const {
  // Set decimals win. Otherwise larger numbers get fewer places: 3.14159 gives 3.14, 12.34 gives
  // 12.3 and 250.7 gives 251.
  int places = 2;
  if (decimals) {
    places = *decimals;
  } else if (!std::isnan(value)) {
    double magnitude = std::fabs(value);
    if (value == std::trunc(value)) places = 0;  // whole numbers, zero and infinities
    else if (magnitude >= 100) places = 0;
    else if (magnitude >= 10) places = 1;
  }

  std::string digits;
  if (std::isnan(value)) {
    digits = "NaN";
  } else if (std::isinf(value)) {
    digits = value < 0 ? "-inf" : "inf";
  } else {
    // Large enough for the widest double (309 digits) with 255 decimals.
    char buffer[640];
    // to_chars ignores the locale, so the decimal mark is the point that the split below looks
    // for.
    std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, places);
    digits.assign(buffer, written.ptr);
  }

  // The sign is split off so that it comes before the prefix: -1234.5 with prefix "$" and 2
  // decimals gives "-$1,234.50".
  std::string_view rest = digits;
  std::string_view sign;
  if (rest.starts_with('-')) {
    sign = "-";
    rest.remove_prefix(1);
  }
  std::string_view whole = rest;
  std::string_view fraction;
  if (std::size_t point = rest.find('.'); point != std::string_view::npos) {
    whole = rest.substr(0, point);
    fraction = rest.substr(point);  // with the point
  }

  std::string text;
  text.reserve(digits.size() + whole.size() / 3 + prefix.size() + unit.size() + 2);
  text += sign;
  text += prefix;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: 1234567 has 6 left at index 1 and
    // 3 left at index 4, giving 1,234,567. "inf" and "NaN" have three letters and so get none.
    if (i > 0 && (whole.size() - i) % 3 == 0) text += ',';
    text += whole[i];
  }
  text += fraction;
  // A percent sign stands right against the number, while other units get a space: "5%" but "5
  // km".
  if (!unit.empty() && !unit.starts_with('%')) text += ' ';
  text += unit;
  return text;
}

}  // namespace tavik::visual::node

namespace tavik::visual {

// The pointers lead into the node itself, so they hold only while the node and its child lists
// stay unchanged and in place. Table cells come row by row; kinds other than stack, grid and table
// give an empty list.
std::vector<const node::Node*> children(const node::Node& node) {
  std::vector<const node::Node*> out;
  if (const auto* stack = std::get_if<node::Stack>(&node.kind)) {
    for (const node::Node& child : stack->children) out.push_back(&child);
  } else if (const auto* grid = std::get_if<node::Grid>(&node.kind)) {
    for (const node::Node& child : grid->children) out.push_back(&child);
  } else if (const auto* table = std::get_if<node::Table>(&node.kind)) {
    for (const std::vector<node::Node>& row : table->rows)
      for (const node::Node& cell : row) out.push_back(&cell);
  }
  return out;
}

}  // namespace tavik::visual
