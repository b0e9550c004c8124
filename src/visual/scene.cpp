/*
 * Collects a script's 3D scene as flat lists of faces, lines, points and labels, and turns them
 * into shaded 2D primitives sorted back to front. The scene is pushed into Lua as an object; its
 * methods fix the argument slots, check the options table and hand over to a builder. The option
 * readers here turn Lua values into vectors, colors, materials and rotations, and the store checks
 * limits as geometry is added. Once the script has run, the scene is taken back out of Lua, and
 * projection works from the stored lists without touching Lua. Textures and models come from the
 * assets bound to the scene, with models kept in a cache shared under a lock.
 */
#include "visual/scene.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <mutex>

#include "base/result.hpp"
#include "visual/binding.hpp"
#include "visual/luau_libs.hpp"
#include "visual/model.hpp"
#include "visual/scene_marks.hpp"
#include "visual/scene_read.hpp"

namespace tavik::visual::scene {

// The negated comparison catches NaN as well as tiny lengths, since NaN fails every ordering test.
// Both give straight up, so a degenerate face still gets a usable normal instead of a division by
// zero.
Vec3 normalize(Vec3 v) {
  float length = std::sqrt(dot(v, v));
  if (!(length >= 1e-9f)) return {0, 1, 0};
  return {v.x / length, v.y / length, v.z / length};
}

// ---- the store ----

Scene Scene::with_assets(const Assets& assets, double time) {
  Scene scene;
  scene.assets = assets;
  scene.time = time;
  return scene;
}

// Faces are left out because they have their own limit, max_faces.
std::size_t Scene::item_count() const {
  return lines.size() + points.size() + labels.size() + sprites.size();
}

// Meant to run before an item is appended: it fails once the count has reached max_items, so a
// pass leaves room for one more item, not for a batch.
VisualResult<void> Scene::check_items() const {
  if (item_count() >= max_items)
    return visual_error(fmt::format("a scene draws at most {} lines, points, and labels", max_items));
  return {};
}

// Expects three or four corners; those past the fourth are ignored, and polygon splits larger
// shapes beforehand. Limit and finiteness are checked before anything is stored, so a failed call
// leaves the scene unchanged.
VisualResult<void> Scene::face(std::span<const Vec3> corners, const Color& color,
                               std::optional<Vec3> hint, bool double_sided) {
  if (faces.size() >= max_faces)
    return visual_error(fmt::format("a scene draws at most {} faces", max_faces));
  std::size_t count = std::min<std::size_t>(corners.size(), 4);
  for (std::size_t i = 0; i < count; ++i) {
    const Vec3& v = corners[i];
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
      return visual_error("a scene vertex is NaN or infinite");
  }
  Face face;
  face.count = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < count; ++i) face.vertices[i] = corners[i];
  const auto& v = face.vertices;
  // A quad uses the cross product of its diagonals, which takes in all four corners even when they
  // are not in one plane. The unit square (0,0,0), (1,0,0), (1,1,0), (0,1,0) has diagonals (1,1,0)
  // and (-1,1,0), giving (0,0,2) and, normalized, (0,0,1). A triangle has no fourth corner, so it
  // uses two edges.
  Vec3 normal = count == 4 ? cross(v[2] - v[0], v[3] - v[1]) : cross(v[1] - v[0], v[2] - v[0]);
  normal = normalize(normal);
  // The hint gives the outward side, so callers need not care about winding. Just the normal is
  // flipped; the corner order stays. Without a hint the winding decides.
  if (hint && dot(normal, *hint) < 0) normal = -normal;
  face.normal = normal;
  face.texture = texture;
  face.material = material;
  face.color = color;
  face.double_sided = double_sided;
  faces.push_back(std::move(face));
  return {};
}

// Splits shapes of five or more corners into a fan around the first corner, which suits convex
// outlines: five corners give triangles 0-1-2, 0-2-3 and 0-3-4. Each triangle counts towards the
// face limit, and a failure midway leaves the earlier triangles in the scene. Fewer than three
// corners draw nothing and are no error.
VisualResult<void> Scene::polygon(std::span<const Vec3> corners, const Color& color,
                                  std::optional<Vec3> hint, bool double_sided) {
  if (corners.size() < 3) return {};
  if (corners.size() <= 4) return face(corners, color, hint, double_sided);
  for (std::size_t i = 1; i + 1 < corners.size(); ++i) {
    std::array<Vec3, 3> triangle{corners[0], corners[i], corners[i + 1]};
    TAVIK_TRY(face(triangle, color, hint, double_sided));
  }
  return {};
}

VisualResult<void> Scene::smooth_face(std::span<const Vec3> corners, std::span<const Vec3> normals,
                                      const Color& color) {
  Vec3 hint;
  // The sum needs no normalizing, because face looks just at the sign of its dot product with the
  // normal. If the normals cancel out, the dot product is zero and the winding decides.
  for (const Vec3& n : normals) hint = hint + n;
  TAVIK_TRY(face(corners, color, hint, false));
  std::array<Vec3, 4> smooth{};
  for (std::size_t i = 0; i < normals.size() && i < 4; ++i) smooth[i] = normalize(normals[i]);
  // The back element is the face just added: a failed face call has already returned above.
  faces.back().smooth_normals = smooth;
  return {};
}

// Returns the position in the texture list, which stays valid because entries are appended at the
// end. A key seen before gives the earlier index, and the new source is dropped.
std::uint32_t Scene::add_texture(std::string key, AssetBytes source) {
  for (std::size_t i = 0; i < textures.size(); ++i)
    if (textures[i].key == key) return static_cast<std::uint32_t>(i);
  textures.push_back({std::move(key), std::move(source)});
  return static_cast<std::uint32_t>(textures.size() - 1);
}

VisualResult<std::uint32_t> Scene::asset_texture(std::string_view name) {
  AssetBytes bytes = TAVIK_TRY(assets.lookup(name));
  // The prefix keeps asset names apart from keys that are passed to add_texture directly.
  return add_texture("asset:" + std::string(name), std::move(bytes));
}

// The cache is keyed by name, so the bytes are parsed just on a miss. The lookup comes first, so a
// name the assets do not have fails even before the cache is consulted.
VisualResult<std::shared_ptr<const model::Model>> Scene::model(std::string_view name) {
  AssetBytes bytes = TAVIK_TRY(assets.lookup(name));
  // Held across the load so two draws never load the same model at once.
  std::lock_guard lock(assets.models->lock);
  auto& cache = assets.models->models;
  if (auto found = cache.find(name); found != cache.end()) return found->second;
  auto loaded = model::Model::load(*bytes);
  // A failed load is not cached: the next call with this name parses again and reports the error
  // again.
  if (!loaded)
    return visual_error(fmt::format("model '{}': {}", name, loaded.error().message));
  cache.emplace(std::string(name), *loaded);
  return *std::move(loaded);
}

// ---- geometry helpers ----

std::vector<Vec3> cylinder_rim(std::uint32_t n, Vec3 centre, float radius, float offset) {
  std::vector<Vec3> rim;
  rim.reserve(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    // Starts on the +x side and turns towards +z: with n = 4 the points lie at +x, +z, -x and -z.
    // The first point is not repeated at the end, so whoever joins the rim up has to wrap from the
    // last index to 0.
    float a = (static_cast<float>(j) * 6.2831855f) / static_cast<float>(n);
    rim.push_back({centre.x + radius * std::cos(a), centre.y + offset, centre.z + radius * std::sin(a)});
  }
  return rim;
}

// Dropping y gives directions pointing straight out from a vertical axis, as the side of a
// cylinder needs. Lengths are left as they are; smooth_face normalizes the normals it is given.
std::vector<Vec3> radial_offsets(std::span<const Vec3> points, Vec3 centre) {
  std::vector<Vec3> out;
  out.reserve(points.size());
  for (const Vec3& v : points) out.push_back({v.x - centre.x, 0, v.z - centre.z});
  return out;
}

std::vector<Vec3> offsets_from(std::span<const Vec3> points, Vec3 centre) {
  std::vector<Vec3> out;
  out.reserve(points.size());
  for (const Vec3& v : points) out.push_back(v - centre);
  return out;
}

namespace {

// The result is measured along the camera's own axes: x to the right, y up, and z the depth in
// front of the eye. This holds as long as the frame's axes are unit length and perpendicular.
Vec3 to_camera(Vec3 p, const CameraFrame& frame) {
  Vec3 d = p - frame.eye;
  return {dot(d, frame.right), dot(d, frame.up), dot(d, frame.forward)};
}

CameraFrame frame_of(const View& view) { return {view.eye, view.right, view.up, view.forward}; }

// Divides by depth, so c.z must be positive; project drops what lies before the near plane first.
// Screen y grows downwards, hence the minus. With half sizes of 100 and focal 100, the point (1,
// 1, 2) lands at (150, 50).
std::array<float, 2> to_screen(Vec3 c, const View& view) {
  return {view.half_width + c.x * view.focal / c.z, view.half_height - c.y * view.focal / c.z};
}

// Maps IEEE total order onto signed integer order.
std::int32_t total_order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  // Negative floats order backwards when read as integers, so for them the shifted mask is
  // 0x7fffffff and flips every bit but the sign. For positive floats the mask is 0. Thus -2.0
  // becomes 0xBFFFFFFF, below the 0xC07FFFFF of -1.0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// fmin and fmax return the other operand when one is NaN, so a NaN coordinate leaves the box as it
// was.
void widen(Vec3& lo, Vec3& hi, Vec3 p) {
  lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
  hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
}

// Orbits the centre of the box: camera holds yaw, pitch (both in radians) and zoom. Zoom scales
// the focal length and not the distance, so it enlarges the picture without changing the
// perspective.
View fit_view(Vec3 lo, Vec3 hi, Camera camera, float width, float height) {
  View view;
  view.center = (lo + hi) * 0.5f;
  Vec3 h = (hi - lo) * 0.5f;
  // The lower bound keeps the eye away from the centre when the scene is a single point, where the
  // box has no size.
  view.radius = std::max(std::sqrt(dot(h, h)), 0.001f);
  // Kept just short of a quarter turn (about 1.571). Looking straight down or up, forward would
  // have no horizontal part to build the right axis from.
  float pitch = std::clamp(camera[1], -1.52f, 1.52f);
  float yaw = camera[0];
  float zoom = std::max(camera[2], 0.05f);
  float horizontal = std::max(std::hypot(h.x, h.z), 0.001f);
  // Height of the box as seen at this pitch: its own height shrinks with the cosine while its
  // horizontal extent tips into view with the sine. Half sizes (3, 1, 4) have a horizontal extent
  // of 5, so the result is 1 at pitch 0 and about 3.27 at pitch 0.5.
  float vertical = h.y * std::abs(std::cos(pitch)) + horizontal * std::abs(std::sin(pitch));
  float distance = 4 * view.radius;
  Vec3 direction{std::sin(yaw) * std::cos(pitch), std::sin(pitch), std::cos(yaw) * std::cos(pitch)};
  view.eye = view.center + distance * direction;
  view.forward = normalize(view.center - view.eye);
  view.right = normalize({-view.forward.z, 0, view.forward.x});
  view.up = cross(view.right, view.forward);
  // The tighter of the two directions sets the scale, and 0.86 leaves a margin. At zoom 1, if
  // width is the limit and is 400, a point at the centre's depth and the full horizontal extent
  // lands 172 from the middle.
  view.focal = std::min((width / 2) / horizontal, (height / 2) / std::max(vertical, 0.001f)) *
               0.86f * distance * zoom;
  view.near = 0.02f * distance;
  view.half_width = width / 2;
  view.half_height = height / 2;
  // Built from the camera axes, so the light turns with the view: it comes from above, from the
  // left and from the viewer's side.
  view.light = normalize(0.8f * view.up - 0.45f * view.right - 0.55f * view.forward);
  return view;
}

}  // namespace

std::vector<Vec3> camera_points(std::span<const Vec3> points, const CameraFrame& frame) {
  std::vector<Vec3> out;
  out.reserve(points.size());
  for (const Vec3& p : points) out.push_back(to_camera(p, frame));
  return out;
}

std::vector<Vec3> camera_coords(std::span<const Vec3> points, const View& view) {
  return camera_points(points, frame_of(view));
}

// Does no near-plane test, so the points must already be known to lie in front of the eye.
std::vector<std::array<float, 2>> screen_points(std::span<const Vec3> camera, const View& view) {
  std::vector<std::array<float, 2>> out;
  out.reserve(camera.size());
  for (const Vec3& c : camera) out.push_back(to_screen(c, view));
  return out;
}

// Farthest first, so that nearer primitives paint over those behind. Equal depths keep insertion
// order. Comparing the integer keys gives a consistent order even for NaN depths, which plain
// float comparison would not, and stable_sort requires one.
void sort_by_depth(std::vector<std::pair<float, Prim>>& keyed) {
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.first) > total_order_key(b.first);
  });
}

std::vector<Prim> drop_keys(std::vector<std::pair<float, Prim>>&& keyed) {
  std::vector<Prim> prims;
  prims.reserve(keyed.size());
  for (auto& entry : keyed) prims.push_back(std::move(entry.second));
  keyed.clear();
  return prims;
}

VisualResult<std::vector<Vec3>> face_points(std::span<const std::size_t> face,
                                            std::span<const Vec3> vertices) {
  std::vector<Vec3> out;
  out.reserve(face.size());
  for (std::size_t index : face) {
    // Indices count from 1 as in Lua, so 1 means vertices[0]. Zero has to be refused here, because
    // subtracting 1 from it would wrap around.
    if (index == 0 || index > vertices.size())
      return visual_error(fmt::format("mesh face index {} is out of range", index));
    out.push_back(vertices[index - 1]);
  }
  return out;
}

VisualResult<std::vector<Vec3>> indexed_vertices(std::span<const std::size_t> face,
                                                 std::span<const Vec3> vertices) {
  return face_points(face, vertices);
}

// ---- projection ----

Projection Scene::project(Camera camera, float width, float height) const {
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Starts as an inverted box, so the first point widened sets both ends.
  Vec3 lo{inf, inf, inf};
  Vec3 hi{-inf, -inf, -inf};
  for (const Face& f : faces)
    for (std::size_t i = 0; i < f.count; ++i) widen(lo, hi, f.vertices[i]);
  for (const Line3& l : lines) {
    widen(lo, hi, l.from);
    widen(lo, hi, l.to);
  }
  for (const Point3& p : points) widen(lo, hi, p.at);
  for (const Label3& l : labels) widen(lo, hi, l.at);
  Projection out;
  // Still infinite means that nothing widened the box, so there is nothing to frame and the
  // projection stays empty.
  if (!std::isfinite(lo.x)) return out;

  const View view = fit_view(lo, hi, camera, width, height);
  const CameraFrame frame = frame_of(view);
  std::vector<std::pair<float, Prim>> keyed;
  keyed.reserve(faces.size() + lines.size() + points.size() + labels.size() + sprites.size());

  for (const Face& f : faces) {
    std::array<Vec3, 4> cam;
    bool behind = false;
    Vec3 centroid;
    float depth = 0;
    for (std::size_t i = 0; i < f.count; ++i) {
      cam[i] = to_camera(f.vertices[i], frame);
      behind = behind || cam[i].z < view.near;
      centroid = centroid + f.vertices[i];
      depth += cam[i].z;
    }
    // A face with even one corner before the near plane is dropped whole, not clipped.
    if (behind) continue;
    float count = static_cast<float>(f.count);
    centroid = {centroid.x / count, centroid.y / count, centroid.z / count};
    // Positive when the eye is on the side the normal points to. One-sided faces seen from behind
    // are skipped; double-sided ones are lit with the normal turned towards the eye.
    float facing = dot(view.eye - centroid, f.normal);
    if (!f.double_sided && facing < 0) continue;
    Vec3 n = facing >= 0 ? f.normal : -f.normal;
    Prim::Polygon polygon;
    polygon.corners.reserve(f.count);
    for (std::size_t i = 0; i < f.count; ++i) polygon.corners.push_back(to_screen(cam[i], view));
    polygon.color = f.color;
    // Runs from 0.35 for faces turned away from the light to 1 for faces turned straight at it; a
    // dot product of 0.5 gives 0.675.
    polygon.shade = 0.35f + 0.65f * std::max(0.0f, dot(view.light, n));
    // A face is sorted as a whole by the mean depth of its corners.
    keyed.emplace_back(depth / count, Prim{std::move(polygon)});
  }
  for (const Line3& l : lines) {
    Vec3 a = to_camera(l.from, frame);
    Vec3 b = to_camera(l.to, frame);
    if (a.z < view.near || b.z < view.near) continue;
    // Pulled slightly towards the eye so that a line lying on a face is painted after it. Points
    // below get twice the pull, which puts them over lines at the same depth: with radius 5 the
    // shifts are 0.005 and 0.01.
    float key = (a.z + b.z) / 2 - 0.001f * view.radius;
    keyed.emplace_back(key, Prim{Prim::Line{l.color, to_screen(a, view), to_screen(b, view), l.width}});
  }
  for (const Point3& p : points) {
    Vec3 c = to_camera(p.at, frame);
    if (c.z < view.near) continue;
    auto at = to_screen(c, view);
    // Captions go to their own list in the order the points were added, not by depth, and have a
    // minimum size of 4 even for smaller points.
    if (p.caption) out.captions.push_back({at[0], at[1], std::max(p.size, 4.0f), *p.caption});
    keyed.emplace_back(c.z - 0.002f * view.radius, Prim{Prim::Point{p.color, at, p.size}});
  }
  sort_by_depth(keyed);
  out.prims = drop_keys(std::move(keyed));
  // Appended after the sort, so labels lie on top of everything else, in the order they were
  // added.
  for (const Label3& l : labels) {
    Vec3 c = to_camera(l.at, frame);
    if (c.z < view.near) continue;
    out.prims.push_back(Prim{Prim::Label{l.text, l.color, to_screen(c, view), l.size}});
  }
  return out;
}

// ---- option readers ----

namespace {

using binding::BindingResult;
using detail::absent;
using detail::lift;
using binding::StackGuard;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must have checked the leading '#' and the length; this just skips the first
// character.
std::optional<std::uint32_t> hex_color(std::string_view text) {
  std::string_view digits = text.substr(1);
  std::uint32_t value = 0;
  for (char c : digits) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
    // In the short form each digit is doubled: "#1af" reads as 0x11aaff.
    if (digits.size() == 3) value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

}  // namespace

// Takes {1, 2, 3} as well as {x = 1, y = 2, z = 3}, decided axis by axis with the position tried
// first. An axis given neither way is 0, so {5, y = 2} reads as (5, 2, 0).
VisualResult<Vec3> v3(lua_State* L, int idx, std::string_view name) {
  if (absent(L, idx) || lua_type(L, idx) != LUA_TTABLE)
    return visual_error(std::string(name) + " must be a {x, y, z} list");
  StackGuard top(L);
  // Made absolute because the pushes below would shift what a negative index refers to.
  idx = lua_absindex(L, idx);
  frozen_contents(L, idx);
  static constexpr const char* kAxes[] = {"x", "y", "z"};
  std::array<float, 3> axes{};
  for (int k = 0; k < 3; ++k) {
    if (lua_rawgeti(L, idx, k + 1) == LUA_TNIL) {
      lua_pop(L, 1);
      if (binding::raw_field(L, idx, kAxes[k]) == LUA_TNIL) continue;
    }
    axes[k] = TAVIK_TRY(lift(binding::to_f32(L, -1)));
    lua_pop(L, 1);
  }
  return Vec3{axes[0], axes[1], axes[2]};
}

// An absent value is an empty result and not an error, which lets callers put in their own
// fallback. Strings starting with '#' are handled here; other values go to the node color parser.
VisualResult<std::optional<Color>> scene_color(lua_State* L, int idx) {
  if (absent(L, idx)) return std::optional<Color>();
  if (lua_type(L, idx) == LUA_TSTRING) {
    std::size_t size = 0;
    const char* raw = lua_tolstring(L, idx, &size);
    if (size > 0 && raw[0] == '#') {
      std::string text = valid_utf8({raw, size});
      std::optional<std::uint32_t> rgb;
      // The lengths include the '#': 4 for #rgb and 7 for #rrggbb.
      if (text.size() == 4 || text.size() == 7) rgb = hex_color(text);
      if (!rgb) return visual_error("'" + text + "' is not a #rrggbb color");
      return std::optional<Color>(Color::plain(Token::from_rgb(*rgb)));
    }
  }
  return node::parse_color(L, idx);
}

VisualResult<Color> color_of(lua_State* L, int opts, Token fallback) {
  if (absent(L, opts)) return Color::plain(fallback);
  StackGuard top(L);
  binding::raw_field(L, opts, "color");
  std::optional<Color> color = TAVIK_TRY(scene_color(L, lua_gettop(L)));
  return color.value_or(Color::plain(fallback));
}

// Without a "colors" table the single "color" option becomes a list of one. The list ends at the
// first nil, and entries that parse to no color are skipped. The result can therefore be empty,
// which ramp allows for.
VisualResult<std::vector<Color>> colors_of(lua_State* L, int opts) {
  if (absent(L, opts)) return std::vector<Color>{Color::plain(Token::accent)};
  StackGuard top(L);
  std::optional<int> list = TAVIK_TRY(lift(binding::raw_table(L, opts, "colors")));
  if (!list) return std::vector<Color>{TAVIK_TRY(color_of(L, opts, Token::accent))};
  std::vector<Color> colors;
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(L, *list, i) == LUA_TNIL) break;
    std::optional<Color> color = TAVIK_TRY(node::parse_color(L, lua_gettop(L)));
    lua_pop(L, 1);
    if (color) colors.push_back(*color);
  }
  return colors;
}

Color ramp(std::span<const Color> colors, float t) {
  if (colors.empty()) return Color::plain(Token::accent);
  if (colors.size() == 1) return colors[0];
  std::size_t n = colors.size();
  t = t > 0 ? std::min(t, 1.0f) : 0.0f;  // NaN reads as 0
  float x = t * static_cast<float>(n - 1);
  // Capped at n - 2 so that the entry after i exists. With three colors, t = 0.75 gives x = 1.5
  // and an even mix of the second and third; t = 1 gives x = 2, capped to i = 1 with a mix of 1,
  // which is the last color.
  std::size_t i = std::min(static_cast<std::size_t>(std::floor(x)), n - 2);
  return Color{colors[i].token, colors[i + 1].token, x - static_cast<float>(i), colors[i].alpha};
}

VisualResult<LineStyle> line_style(lua_State* L, int opts) {
  if (absent(L, opts)) return LineStyle{Color::plain(Token::muted), 1};
  LineStyle style{Color::plain(Token::muted), 1};
  style.color = TAVIK_TRY(color_of(L, opts, Token::muted));
  std::optional<float> width = TAVIK_TRY(lift(binding::raw_f32(L, opts, "width")));
  style.width = std::clamp(width.value_or(1.0f), 0.25f, 12.0f);
  return style;
}

// Works on a copy of the base: options that are not given keep the base value, and those given are
// clamped to their range.
VisualResult<Material> material_over(const Material& base, lua_State* L, int opts) {
  Material m = base;
  if (absent(L, opts)) return m;
  auto number = [&](std::string_view key, float& field, float lo, float hi) -> VisualResult<void> {
    std::optional<float> value = TAVIK_TRY(lift(binding::raw_f32(L, opts, key)));
    if (value) field = std::clamp(*value, lo, hi);
    return {};
  };
  TAVIK_TRY(number("roughness", m.roughness, 0.02f, 1));
  TAVIK_TRY(number("metal", m.metal, 0, 1));
  TAVIK_TRY(number("glow", m.glow, 0, 8));
  {
    StackGuard top(L);
    int kind = binding::raw_field(L, opts, "glass");
    // Must come after roughness has been read, because glass = true also caps it: 0.5 drops to
    // 0.08 while 0.03 stays. A number sets how glassy the material is and leaves roughness alone;
    // glass = false keeps the base value.
    if (kind == LUA_TBOOLEAN && lua_toboolean(L, -1)) {
      m.glass = 1;
      m.roughness = std::min(m.roughness, 0.08f);
    } else if (kind == LUA_TNUMBER) {
      m.glass = std::clamp(static_cast<float>(lua_tonumber(L, -1)), 0.0f, 1.0f);
    }
  }
  TAVIK_TRY(number("ior", m.ior, 1, 3));
  TAVIK_TRY(number("dispersion", m.dispersion, 0, 1));
  return m;
}

// The matrix is stored row by row, three entries to a row.
Vec3 rotate(const Rotation& r, Vec3 p) {
  return {r[0] * p.x + r[1] * p.y + r[2] * p.z, r[3] * p.x + r[4] * p.y + r[5] * p.z,
          r[6] * p.x + r[7] * p.y + r[8] * p.z};
}

// Angles are in degrees, and a bare number turns about the y axis. The matrix applies x first,
// then y, then z. A rotation of 90 sends (1, 0, 0) to (0, 0, -1).
VisualResult<Rotation> rotation_of(lua_State* L, int idx) {
  if (absent(L, idx)) return identity_rotation;
  Vec3 angles;
  if (lua_type(L, idx) == LUA_TNUMBER)
    angles = {0, static_cast<float>(lua_tonumber(L, idx)), 0};
  else
    angles = TAVIK_TRY(v3(L, idx, "rotate"));
  constexpr float kRadians = 0.017453292f;
  float x = angles.x * kRadians, y = angles.y * kRadians, z = angles.z * kRadians;
  float cx = std::cos(x), sx = std::sin(x), cy = std::cos(y), sy = std::sin(y);
  float cz = std::cos(z), sz = std::sin(z);
  return Rotation{cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx,
                  sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx,
                  -sy,     cy * sx,                cy * cx};
}

// No "texture" option gives an empty result, while a name that cannot be looked up is an error.
VisualResult<std::optional<std::uint32_t>> texture_of(Scene& scene, lua_State* L, int opts) {
  if (absent(L, opts)) return std::optional<std::uint32_t>();
  std::optional<std::string> name = TAVIK_TRY(lift(binding::raw_text(L, opts, "texture")));
  if (!name) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(TAVIK_TRY(scene.asset_texture(*name)));
}

// Lets a call pass one table holding both position and options, as in {at = {1, 2, 3}, color =
// ...}. In that case the "at" value stays on the stack and its slot is returned as the position,
// so the caller must not pop it before reading it. A plain {1, 2, 3} has no "at" table and stays
// the position itself.
std::pair<int, int> options_form(lua_State* L, int first, int opts) {
  if (!absent(L, first) && lua_type(L, first) == LUA_TTABLE && absent(L, opts)) {
    first = lua_absindex(L, first);
    frozen_contents(L, first);
    if (binding::raw_field(L, first, "at") == LUA_TTABLE) return {lua_gettop(L), first};
    lua_pop(L, 1);
  }
  return {first, opts};
}

// Reads up to the first nil, so a hole ends the list. One bad entry fails the whole list, with the
// label naming it in the error.
VisualResult<std::vector<Vec3>> list_vectors(lua_State* L, int idx, std::string_view label) {
  StackGuard top(L);
  idx = lua_absindex(L, idx);
  frozen_contents(L, idx);
  std::vector<Vec3> out;
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(L, idx, i) == LUA_TNIL) break;
    out.push_back(TAVIK_TRY(v3(L, lua_gettop(L), label)));
    lua_pop(L, 1);
  }
  return out;
}

VisualResult<std::vector<Vec3>> vertices_of(lua_State* L, int idx) {
  return list_vectors(L, idx, "mesh vertex");
}

// ---- the scene object ----

namespace {

// Room for the values the readers push while a builder runs.
constexpr int kBuilderStack = 64;

BindingResult<void> run(VisualResult<void>&& result) {
  if (!result) return std::unexpected(binding::from_visual(result.error()));
  return {};
}

// Every declared position exists from here on (as nil when not passed), so
// values the builders push never land in an argument's slot.
template <VisualResult<void> (*Build)(lua_State*, Scene&, int)>
BindingResult<void> table_method(lua_State* L, Scene& scene) {
  lua_settop(L, 2);
  lua_checkstack(L, kBuilderStack);
  int options = TAVIK_TRY(binding::arg_table(L, 2));
  return run(Build(L, scene, options));
}

// For methods whose table may be left out. Index 0 then stands for no options, and the readers
// above treat it as absent and return their defaults.
template <VisualResult<void> (*Build)(lua_State*, Scene&, int)>
BindingResult<void> options_method(lua_State* L, Scene& scene) {
  lua_settop(L, 2);
  lua_checkstack(L, kBuilderStack);
  std::optional<int> options = TAVIK_TRY(binding::read_options_arg(L, 2));
  return run(Build(L, scene, options.value_or(0)));
}

// Slot 1 is the scene itself, so the script's arguments start at slot 2: here two values for the
// builder, then the options in slot 4.
BindingResult<void> line_method(lua_State* L, Scene& scene) {
  lua_settop(L, 4);
  lua_checkstack(L, kBuilderStack);
  std::optional<int> options = TAVIK_TRY(binding::read_options_arg(L, 4));
  return run(build_line(L, scene, 2, 3, options.value_or(0)));
}

BindingResult<void> label_method(lua_State* L, Scene& scene) {
  lua_settop(L, 4);
  lua_checkstack(L, kBuilderStack);
  std::optional<int> options = TAVIK_TRY(binding::read_options_arg(L, 4));
  return run(build_label(L, scene, 2, 3, options.value_or(0)));
}

BindingResult<void> path_method(lua_State* L, Scene& scene) {
  lua_settop(L, 3);
  lua_checkstack(L, kBuilderStack);
  binding::TableAndOptions args = TAVIK_TRY(binding::read_table_and_options(L));
  return run(build_path(L, scene, args.table, args.options.value_or(0)));
}

// For builders that take one value in slot 2 and options in slot 3.
template <VisualResult<void> (*Build)(lua_State*, Scene&, int, int)>
BindingResult<void> at_method(lua_State* L, Scene& scene) {
  lua_settop(L, 3);
  lua_checkstack(L, kBuilderStack);
  std::optional<int> options = TAVIK_TRY(binding::read_options_arg(L, 3));
  return run(Build(L, scene, 2, options.value_or(0)));
}

// Built on first use and then shared, so that push_scene and take_scene refer to the same type
// object. The static's initialization runs once even if several threads get here together.
const binding::ObjectType<Scene>& scene_type() {
  static const binding::ObjectType<Scene> type = [] {
    binding::ObjectType<Scene> t("Scene");
    t.field("time", [](lua_State* L, const Scene& scene) { lua_pushnumber(L, scene.time); });
    t.method("box", table_method<build_box>)
        .method("sphere", table_method<build_sphere>)
        .method("cylinder", table_method<build_cylinder>)
        .method("surface", table_method<build_surface>)
        .method("mesh", table_method<build_mesh>)
        .method("line", line_method)
        .method("path", path_method)
        .method("point", at_method<build_point>)
        .method("label", label_method)
        .method("model", table_method<build_model>)
        .method("environment", table_method<build_environment>)
        .method("sprite", at_method<build_sprite>)
        .method("grid", options_method<build_grid>)
        .method("axes", options_method<build_axes>);
    return t;
  }();
  return type;
}

}  // namespace

void push_scene(lua_State* L, Scene scene) { binding::push_object(L, scene_type(), std::move(scene)); }

VisualResult<Scene> take_scene(lua_State* L, int idx) {
  return lift(binding::take_object(L, idx, scene_type()));
}

}  // namespace tavik::visual::scene
