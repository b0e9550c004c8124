#pragma once
// Simulated use of a visual's controls: every button pressed, toggle
// switched, tab selected, slider moved to both ends and clickable row
// clicked, each followed by a new render and walk of the tree, so errors in
// handlers and in the views they lead to are found before publishing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "visual/error.hpp"
#include "visual/runtime.hpp"

namespace tavik::visual {

namespace node {
struct Node;
}

struct Interaction {
  std::string label;                // names the interaction in messages
  std::vector<std::uint32_t> path;  // child positions from the root
  HandlerArg arg;                   // what the node's handler is called with
};

// Only this many interactions of a list are looked at.
inline constexpr std::size_t kMaxInteractions = 24;

// Appends the interactions of `node` (whose path is `path`), then those of
// its descendants, depth first. `path` is restored before returning.
void collect_interactions(const node::Node& node, std::vector<std::uint32_t>& path,
                          std::vector<Interaction>& out);

// Carries out the first kMaxInteractions entries in order, rendering and
// walking the tree after each; returns how many were carried out. An entry
// whose path or handler no longer exists is skipped.
VisualResult<std::uint32_t> replay_interactions(Visual& visual, const std::vector<Interaction>& list);

}  // namespace tavik::visual
