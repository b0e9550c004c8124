/*
 * Runs the parts of a visual that can fail and stops at the first error. check_with_assets takes
 * one of the shared turns, then run_check loads the script, renders it, walks the tree with
 * check_node and replays the interactions collected from that same tree. check_node picks the
 * canvas, scene or shader check by the node's kind, then recurses into the children. Errors travel
 * as return values, so a later step runs only when the earlier ones passed. The count of free
 * turns is shared between calling threads and guarded by a mutex.
 */
#include "visual/check.hpp"

#include <string>
#include <utility>

#include "base/result.hpp"
#include "visual/draw.hpp"
#include "visual/image.hpp"
#include "visual/interactions.hpp"
#include "visual/node.hpp"
#include "visual/runtime.hpp"
#include "visual/scene.hpp"
#include "visual/shader.hpp"

namespace tavik::visual {

namespace {

constexpr std::string_view kNoGeometry =
    "a scene draw added no geometry (use s:box, s:sphere, s:surface, s:mesh, s:line, s:point, "
    "s:model, s:sprite)";

VisualResult<void> check_canvas(const Visual& visual, const node::Canvas& canvas) {
  double times[] = {0, kAnimatedFrameTime};
  int frames = canvas.animate ? 2 : 1;
  for (int i = 0; i < frames; ++i) {
    // The pointer rests at the middle, not pressed: a canvas 200 high gets x = 320 and y = 100, so
    // draw code that reads the pointer finds one.
    draw::Pointer pointer{kCheckWidth / 2, canvas.height / 2, false};
    auto drawn = visual.draw_canvas_traced(canvas.draw, pointer, kCheckWidth, canvas.height, times[i]);
    if (!drawn) return visual_error("in a canvas draw: " + drawn.error().message);
  }
  return {};
}

// An asset texture's name without the "asset:" its key starts with.
std::string_view plain_asset_name(std::string_view key) {
  // Repeated prefixes go too: "asset:asset:a.png" becomes "a.png".
  constexpr std::string_view prefix = "asset:";
  while (key.starts_with(prefix)) key.remove_prefix(prefix.size());
  return key;
}

VisualResult<void> check_scene(const Visual& visual, const node::SceneView& view) {
  auto scene = visual.draw_scene(view.draw, 0);
  if (!scene) return visual_error("in a scene draw: " + scene.error().message);
  scene::Camera camera{view.camera.yaw, view.camera.pitch, view.camera.zoom};
  scene::Projection projection = scene->project(camera, kCheckWidth, view.height);
  // Either kind of content is enough: a scene of sprites alone passes with no projected prims.
  if (projection.prims.empty() && scene->sprites.empty()) return visual_error(std::string(kNoGeometry));
  for (const scene::TextureSource& texture : scene->textures) {
    if (!texture.source) continue;
    auto size = image::dimensions(*texture.source);
    if (!size) {
      return visual_error("in a scene draw: " + std::string(plain_asset_name(texture.key)) + ": " +
                          size.error());
    }
  }
  return {};
}

VisualResult<void> check_shader(const Visual& visual, const node::Shader& shader) {
  std::vector<std::string> inputs;
  inputs.reserve(shader.inputs.size());
  for (const node::ShaderInput& input : shader.inputs) inputs.push_back(input.name);
  for (std::size_t i = 0; i < shader.buffers.size(); ++i) {
    auto valid = shader::validate(shader.buffers[i], inputs);
    // Buffers are numbered from 1 in the message, so index 0 is reported as shader buffer 1.
    if (!valid) return visual_error("in shader buffer " + std::to_string(i + 1) + ": " + valid.error());
  }
  auto valid = shader::validate(shader.code, inputs);
  if (!valid) return visual_error(valid.error());
  for (const std::string& name : shader.textures) {
    auto bytes = visual.assets().lookup(name);
    if (!bytes) return visual_error("shader textures: " + bytes.error().message);
    auto size = image::dimensions(**bytes);
    if (!size) return visual_error("shader textures: '" + name + "': " + size.error());
  }
  return {};
}

}  // namespace

VisualResult<void> check_node(const Visual& visual, const node::Node& node, std::uint32_t& count) {
  // A node is counted before its own check and before its children. The recursion only adds to the
  // count, so the caller sets where it starts.
  ++count;
  if (const auto* canvas = std::get_if<node::Canvas>(&node.kind)) {
    TAVIK_TRY(check_canvas(visual, *canvas));
  } else if (const auto* view = std::get_if<node::SceneView>(&node.kind)) {
    TAVIK_TRY(check_scene(visual, *view));
  } else if (const auto* shader = std::get_if<node::Shader>(&node.kind)) {
    TAVIK_TRY(check_shader(visual, *shader));
  }
  for (const node::Node* child : children(node)) TAVIK_TRY(check_node(visual, *child, count));
  return {};
}

bool CheckTurns::take(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  // The condition is tested under the lock before waiting and after each wake, so a stray wake-up
  // takes nothing, and a turn that is free just as the time runs out is still taken.
  if (!freed_.wait_until(lock, until, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void CheckTurns::give_back() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  // Notified once the lock is released, so the woken thread does not block on it; one turn came
  // free, so one waiter is enough.
  freed_.notify_one();
}

CheckTurns& CheckTurns::shared() {
  static CheckTurns turns(kConcurrentChecks);
  return turns;
}

namespace {

VisualResult<CheckReport> run_check(std::string_view source, std::uint64_t seed, const Assets& assets) {
  // The limit ends script code wherever it is, and every later entry of
  // the walk below, so the check cannot go on past it.
  Deadline limit{Clock::now() + kCheckLimit, kCheckTooLongText};
  Visual visual = TAVIK_TRY(Visual::load(source, seed, limit)).with_assets(assets);
  node::Node root = TAVIK_TRY(visual.render());
  CheckReport report;
  TAVIK_TRY(check_node(visual, root, report.nodes));
  std::vector<Interaction> interactions;
  std::vector<std::uint32_t> path;
  collect_interactions(root, path, interactions);
  report.interactions = TAVIK_TRY(replay_interactions(visual, interactions));
  report.prints = visual.prints();
  return report;
}

}  // namespace

VisualResult<CheckReport> check_with_assets(std::string_view source, std::uint64_t seed,
                                            const Assets& assets) {
  CheckTurns& turns = CheckTurns::shared();
  if (!turns.take(Clock::now() + kCheckLimit)) return visual_error(std::string(kCheckerBusyText));
  // Built only after take succeeded: on the busy path its destructor would give back a turn never
  // taken, and more than kConcurrentChecks checks could then run.
  HeldTurn turn(turns);
  return run_check(source, seed, assets);
}

}  // namespace tavik::visual
