#pragma once
// The check a visual passes before it is published: load the script, render
// its view, walk the whole tree running every canvas and scene draw,
// validating every shader and reading the header of every image it uses,
// then exercise its controls. The first problem ends the check with one
// sentence that names the place.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "visual/assets.hpp"
#include "visual/error.hpp"

namespace tavik::visual {

class Visual;
namespace node {
struct Node;
}

struct CheckReport {
  std::vector<std::string> prints;  // what the script printed, in order
  std::uint32_t nodes = 0;          // nodes of the first render's tree
  std::uint32_t interactions = 0;   // simulated interactions carried out
};

// Canvases and scenes are drawn this wide during a check.
inline constexpr float kCheckWidth = 640;
// An animated canvas is drawn again at this time (seconds).
inline constexpr double kAnimatedFrameTime = 1.5;

// Checks `source` with the random seed `seed` (its low 31 bits) and the
// visual's files. The assets stay with the caller.
VisualResult<CheckReport> check_with_assets(std::string_view source, std::uint64_t seed,
                                            const Assets& assets);

// Walks `node` and its descendants: counts each node in `count`, runs the
// draws of canvases and scenes, validates shaders and their textures.
VisualResult<void> check_node(const Visual& visual, const node::Node& node, std::uint32_t& count);

}  // namespace tavik::visual
