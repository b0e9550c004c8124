/*
 * Lists what a user could do to a rendered tree, then does it to the running visual. Collecting
 * stores with an action the child positions that lead to its node, not a pointer, because
 * replaying renders new trees. Replaying renders, follows that path, calls the handler found there
 * with the stored argument, then renders again and checks the result. One Visual serves the whole
 * list and nothing is reset between actions, so their order matters; the first error ends the
 * replay.
 */
#include "visual/interactions.hpp"

#include <optional>
#include <utility>

#include "visual/check.hpp"
#include "visual/node.hpp"

namespace tavik::visual {

namespace {

void own_interactions(const node::Node& node, const std::vector<std::uint32_t>& path,
                      std::vector<Interaction>& out) {
  auto add = [&](std::string label, HandlerArg arg) {
    out.push_back(Interaction{std::move(label), path, std::move(arg)});
  };
  if (const auto* stack = std::get_if<node::Stack>(&node.kind)) {
    if (stack->on_click) add("clicking a row", NoArg{});
  } else if (const auto* button = std::get_if<node::Button>(&node.kind)) {
    add("pressing '" + button->label + "'", NoArg{});
  } else if (const auto* tabs = std::get_if<node::Tabs>(&node.kind)) {
    for (const std::string& option : tabs->options) {
      // With options a, b, c and value b the order is a, c, b: the current tab is selected last,
      // after the others have had their turn.
      if (option != tabs->value) add("selecting tab '" + option + "'", TextArg{option});
    }
    add("selecting tab '" + tabs->value + "'", TextArg{tabs->value});
  } else if (const auto* toggle = std::get_if<node::Toggle>(&node.kind)) {
    // The opposite of the value at collection time; it is stored and not worked out again when
    // replayed.
    add("switching '" + toggle->label.value_or("") + "'", BoolArg{!toggle->value});
  } else if (const auto* slider = std::get_if<node::Slider>(&node.kind)) {
    std::string label = slider->label.value_or("a slider");
    add("moving " + label + " to its maximum", NumberArg{slider->max});
    add("moving " + label + " to its minimum", NumberArg{slider->min});
  }
}

// The handler a replayed interaction calls on the node its path reaches.
std::optional<std::uint32_t> handler_of(const node::Node& node) {
  if (const auto* stack = std::get_if<node::Stack>(&node.kind)) return stack->on_click;
  if (const auto* button = std::get_if<node::Button>(&node.kind)) return button->on_click;
  if (const auto* tabs = std::get_if<node::Tabs>(&node.kind)) return tabs->on_change;
  if (const auto* toggle = std::get_if<node::Toggle>(&node.kind)) return toggle->on_change;
  if (const auto* slider = std::get_if<node::Slider>(&node.kind)) return slider->on_change;
  return std::nullopt;
}

const node::Node* follow(const node::Node& root, const std::vector<std::uint32_t>& path) {
  const node::Node* at = &root;
  for (std::uint32_t position : path) {
    // Path {1, 0} means the second child's first child, and an empty path is the root itself. A
    // tree that has shrunk since collection gives null. The result points into the tree of `root`,
    // which must outlive it.
    std::vector<const node::Node*> kids = children(*at);
    if (position >= kids.size()) return nullptr;
    at = kids[position];
  }
  return at;
}

VisualResult<void> after(const Interaction& interaction, VisualResult<void> step) {
  if (step) return {};
  return visual_error("after " + interaction.label + ": " + step.error().message);
}

}  // namespace

void collect_interactions(const node::Node& node, std::vector<std::uint32_t>& path,
                          std::vector<Interaction>& out) {
  own_interactions(node, path, out);
  std::vector<const node::Node*> kids = children(node);
  for (std::uint32_t i = 0; i < kids.size(); ++i) {
    path.push_back(i);
    collect_interactions(*kids[i], path, out);
    path.pop_back();
  }
}

VisualResult<std::uint32_t> replay_interactions(Visual& visual, const std::vector<Interaction>& list) {
  std::uint32_t carried_out = 0;
  // The limit counts list positions, not calls: an entry skipped below still uses up its place.
  std::size_t count = std::min(list.size(), kMaxInteractions);
  for (std::size_t i = 0; i < count; ++i) {
    const Interaction& interaction = list[i];
    VisualResult<node::Node> before = visual.render();
    // Passed on without the "after" prefix, since this entry's handler has not run yet.
    if (!before) return std::unexpected(before.error());
    const node::Node* target = follow(*before, interaction.path);
    if (target == nullptr) continue;
    std::optional<std::uint32_t> handler = handler_of(*target);
    if (!handler) continue;
    VisualResult<void> called = after(interaction, visual.call(*handler, interaction.arg));
    if (!called) return std::unexpected(called.error());
    VisualResult<node::Node> next = visual.render();
    if (!next) return visual_error("after " + interaction.label + ": " + next.error().message);
    std::uint32_t nodes = 0;
    VisualResult<void> walked = after(interaction, check_node(visual, *next, nodes));
    if (!walked) return std::unexpected(walked.error());
    ++carried_out;
  }
  return carried_out;
}

}  // namespace tavik::visual
