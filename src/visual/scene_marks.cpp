/*
 * Adds spheres, loaded models, an environment, labels, sprites and guide lines to the scene a
 * script is drawing. Options are read through the shared readers and the results go into the
 * scene; a failure returns at once and leaves in place whatever was stored before it. New faces
 * take the material and texture the scene holds at that moment, so the sphere and model builders
 * set those first and write texture coordinates to the newest face afterwards. Builders of labels,
 * sprites and lines ask the scene for room before they append.
 */
#include "visual/scene_marks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "visual/binding.hpp"
#include "visual/luau_libs.hpp"
#include "visual/model.hpp"
#include "visual/scene.hpp"
#include "visual/scene_read.hpp"

namespace tavik::visual::scene {
namespace {

using style::TextSize;

using detail::field;
using detail::lift;
using binding::StackGuard;

bool present(lua_State* L, int idx) { return !detail::absent(L, idx); }

// The unit vector along v; too short, or not finite (a normal divided by a
// zero scale), gives (0, 1, 0).
Vec3 unit_or_up(Vec3 v) {
  const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  // Written as a negated comparison so that a NaN length fails too. Over a zero x scale, the
  // normal (1, 0, 0) has infinite length and (0, 0, 1) gives NaN; both end as (0, 1, 0).
  if (!(length >= 1e-9f) || !std::isfinite(length)) return {0, 1, 0};
  return {v.x / length, v.y / length, v.z / length};
}

}  // namespace

// ---- sphere ----

VisualResult<void> build_sphere(lua_State* L, Scene& scene, int options) {
  StackGuard guard(L);
  scene.material = TAVIK_TRY(material_over(Material{}, L, options));
  scene.texture = TAVIK_TRY(texture_of(scene, L, options));
  const Vec3 centre = TAVIK_TRY(v3(L, field(L, options, "at"), "sphere at"));
  const std::optional<float> radius_option = TAVIK_TRY(lift(binding::raw_f32(L, options, "radius")));
  const float r = radius_option ? std::fabs(*radius_option) : 0.5f;
  const Color color = TAVIK_TRY(color_of(L, options, Token::accent));
  const std::optional<std::uint32_t> detail = TAVIK_TRY(lift(binding::raw_u32(L, options, "detail")));
  const std::uint32_t n = std::clamp<std::uint32_t>(detail.value_or(18), 6, 48);
  const std::uint32_t segments = 2 * n;

  constexpr float kPi = 3.1415927f;
  constexpr float kTau = 6.2831855f;
  // theta runs down from the top pole and phi around the y axis: theta = 0 is the point r above
  // the centre for any phi.
  const auto point = [&](float theta, float phi) {
    return Vec3{centre.x + r * std::sin(theta) * std::cos(phi), centre.y + r * std::cos(theta),
                centre.z + r * std::sin(theta) * std::sin(phi)};
  };
  const auto fn = static_cast<float>(n);
  const auto fsegments = static_cast<float>(segments);
  for (std::uint32_t i = 0; i < n; ++i) {
    const float theta0 = kPi * static_cast<float>(i) / fn;
    const float theta1 = kPi * static_cast<float>(i + 1) / fn;
    const float v0 = static_cast<float>(i) / fn;
    const float v1 = static_cast<float>(i + 1) / fn;
    for (std::uint32_t j = 0; j < segments; ++j) {
      const float phi0 = kTau * static_cast<float>(j) / fsegments;
      const float phi1 = kTau * static_cast<float>(j + 1) / fsegments;
      const float u0 = static_cast<float>(j) / fsegments;
      const float u1 = static_cast<float>(j + 1) / fsegments;
      const Vec3 a = point(theta0, phi0);
      const Vec3 b = point(theta0, phi1);
      const Vec3 c = point(theta1, phi1);
      const Vec3 d = point(theta1, phi0);
      std::vector<Vec3> corners;
      std::array<Uv, 4> uvs{};
      if (i == 0) {
        // At the top pole a and b are the same point, so b is dropped and the quad becomes a
        // triangle; at the bottom pole c and d meet and d goes. The coordinates have to follow the
        // same corner order.
        corners = {a, c, d};
        uvs = {Uv{u0, v0}, Uv{u1, v1}, Uv{u0, v1}, Uv{0, 0}};
      } else if (i == n - 1) {
        corners = {a, b, c};
        uvs = {Uv{u0, v0}, Uv{u1, v0}, Uv{u1, v1}, Uv{0, 0}};
      } else {
        corners = {a, b, c, d};
        uvs = {Uv{u0, v0}, Uv{u1, v0}, Uv{u1, v1}, Uv{u0, v1}};
      }
      // On a sphere the offset from the centre points straight out, which makes it the normal
      // direction.
      const std::vector<Vec3> normals = offsets_from(corners, centre);
      TAVIK_TRY(scene.smooth_face(corners, normals, color));
      scene.faces.back().uvs = uvs;
    }
  }
  return {};
}

// ---- model and environment ----

VisualResult<void> build_model(lua_State* L, Scene& scene, int options) {
  StackGuard guard(L);
  const std::optional<std::string> asset = TAVIK_TRY(lift(binding::raw_text(L, options, "asset")));
  if (!asset) return visual_error(R"(s:model needs asset = "name.glb")");
  const std::shared_ptr<const model::Model> loaded = TAVIK_TRY(scene.model(*asset));
  const model::Model& m = *loaded;

  const int at_value = field(L, options, "at");
  const Vec3 position = lua_isnil(L, at_value) ? Vec3{} : TAVIK_TRY(v3(L, at_value, "model at"));
  const int scale_value = field(L, options, "scale");
  Vec3 scale{1, 1, 1};
  if (lua_type(L, scale_value) == LUA_TNUMBER) {
    const auto s = static_cast<float>(lua_tonumber(L, scale_value));
    scale = {s, s, s};
  } else if (!lua_isnil(L, scale_value)) {
    scale = TAVIK_TRY(v3(L, scale_value, "model scale"));
  }

  Vec3 centre{};
  const std::optional<float> fit = TAVIK_TRY(lift(binding::raw_f32(L, options, "fit")));
  if (fit) {
    // fit sets the longest edge of the model's bounds, with `scale` multiplied on top: bounds of 2
    // x 4 x 1 with fit = 2 give a factor of 0.5. The small floor avoids dividing by zero for a
    // model without extent.
    const float extent = std::max({m.max.x - m.min.x, m.max.y - m.min.y, m.max.z - m.min.z, 0.000001f});
    const float factor = std::fabs(*fit) / extent;
    scale = scale * factor;
    // With fit the middle of the bounds lands on `at`; without it centre stays zero and the
    // model's own origin does.
    centre = (m.min + m.max) * 0.5f;
  }

  const Rotation rotation = TAVIK_TRY(rotation_of(L, field(L, options, "rotate")));
  const std::optional<Color> color_override = TAVIK_TRY(scene_color(L, field(L, options, "color")));
  const std::optional<std::uint32_t> texture_override = TAVIK_TRY(texture_of(scene, L, options));

  // Each model image is registered at most once per call.
  std::vector<std::optional<std::uint32_t>> slots(m.images.size());
  // The option overrides depend only on the model material, so each material
  // is read once.
  std::vector<std::optional<Material>> materials(m.materials.size());

  const auto place = [&](Vec3 p) {
    // Scaling comes before the rotation, so it acts along the model's own axes. Unrotated, with
    // centre (1, 0, 0), scale 2 and `at` (0, 1, 0), the point (3, 0, 0) lands on (4, 1, 0).
    const Vec3 local = p - centre;
    return position + rotate(rotation, Vec3{local.x * scale.x, local.y * scale.y, local.z * scale.z});
  };

  for (const model::Triangle& t : m.triangles) {
    const model::ModelMaterial& mm = m.materials[t.material];
    std::optional<Material>& material = materials[t.material];
    if (!material) material = TAVIK_TRY(material_over(mm.material, L, options));
    scene.material = *material;

    std::optional<std::uint32_t> texture;
    if (texture_override) {
      texture = texture_override;
    } else if (mm.texture && *mm.texture < m.images.size()) {
      std::optional<std::uint32_t>& slot = slots[*mm.texture];
      // The key joins the asset name and image number, so placing the same model again finds the
      // texture already in the scene instead of adding a copy.
      if (!slot) slot = scene.add_texture("model:" + *asset + ":" + std::to_string(*mm.texture), m.images[*mm.texture]);
      texture = slot;
    }
    // Without coordinates there is no place to read the image from, so even an override texture is
    // dropped for this triangle.
    if (!t.uvs) texture.reset();
    scene.texture = texture;

    const Color color =
        color_override ? *color_override : Color{Token::from_rgb(mm.color), std::nullopt, 0.0f, mm.alpha};
    const std::array<Vec3, 3> corners{place(t.positions[0]), place(t.positions[1]), place(t.positions[2])};
    if (t.normals) {
      std::array<Vec3, 3> normals{};
      for (std::size_t c = 0; c < 3; ++c) {
        const Vec3 n = (*t.normals)[c];
        // Normals are divided by the scale to stay at right angles to a stretched surface: with
        // scale (2, 1, 1), (1, 1, 0) becomes (0.5, 1, 0) and the edge (1, -1, 0) becomes (2, -1,
        // 0), whose dot product is 0. Unit length is set before the rotation, which keeps it.
        normals[c] = rotate(rotation, unit_or_up(Vec3{n.x / scale.x, n.y / scale.y, n.z / scale.z}));
      }
      TAVIK_TRY(scene.smooth_face(corners, normals, color));
    } else {
      TAVIK_TRY(scene.face(corners, color, std::nullopt, mm.double_sided));
    }
    Face& face = scene.faces.back();
    // smooth_face makes single-sided faces, so the flag of the model material is set here for both
    // paths.
    face.double_sided = mm.double_sided;
    if (t.uvs) face.uvs = std::array<Uv, 4>{(*t.uvs)[0], (*t.uvs)[1], (*t.uvs)[2], Uv{0, 0}};
  }
  // Clears the last triangle's texture so that it is not stamped on faces added later.
  scene.texture.reset();
  return {};
}

VisualResult<void> build_environment(lua_State* L, Scene& scene, int options) {
  StackGuard guard(L);
  const std::optional<std::string> asset = TAVIK_TRY(lift(binding::raw_text(L, options, "asset")));
  if (!asset) return visual_error(R"(s:environment needs asset = "name.hdr")");
  const std::uint32_t texture = TAVIK_TRY(scene.asset_texture(*asset));
  const std::optional<float> intensity = TAVIK_TRY(lift(binding::raw_f32(L, options, "intensity")));
  const bool background = binding::raw_bool(L, options, "background").value_or(false);
  // Replaces the whole environment, so the last call wins.
  scene.environment = Environment{texture, std::clamp(intensity.value_or(1.0f), 0.0f, 16.0f), background};
  return {};
}

// ---- marks ----

VisualResult<void> build_label(lua_State* L, Scene& scene, int first, int second, int options) {
  StackGuard guard(L);
  TAVIK_TRY(scene.check_items());
  int position = first;
  int text = second;
  int opts = present(L, options) ? options : 0;
  // One table holding `at` and `text` stands for all arguments, but only without a second one; a
  // table without `at` is taken as the position itself.
  if (present(L, first) && lua_istable(L, first) && !present(L, second)) {
    frozen_contents(L, first);
    const int at = field(L, first, "at");
    if (!lua_isnil(L, at)) {
      position = at;
      text = field(L, first, "text");
      opts = first;
    }
  }

  Color color = Color::plain(Token::muted);
  std::uint8_t size = TextSize::xs;
  if (opts != 0) {
    color = TAVIK_TRY(color_of(L, opts, Token::muted));
    const std::optional<std::string> word = TAVIK_TRY(lift(binding::raw_text(L, opts, "size")));
    if (word) size = TAVIK_TRY(TextSize::parse(*word)).step;
  }
  if (!present(L, position)) {
    lua_pushnil(L);
    position = lua_gettop(L);
  }
  const Vec3 at = TAVIK_TRY(v3(L, position, "label"));
  std::string words = present(L, text) ? detail::item_text(L, text) : std::string();
  scene.labels.push_back(Label3{std::move(words), color, at, size});
  return {};
}

VisualResult<void> build_sprite(lua_State* L, Scene& scene, int first, int options) {
  StackGuard guard(L);
  TAVIK_TRY(scene.check_items());
  if (!present(L, first)) {
    lua_pushnil(L);
    first = lua_gettop(L);
  }
  const auto [position, opts] = options_form(L, first, present(L, options) ? options : 0);
  const Vec3 at = TAVIK_TRY(v3(L, position, "sprite"));
  // These defaults repeat the ones used below for missing options; change them together.
  if (opts == 0 || !present(L, opts)) {
    scene.sprites.push_back(Sprite{std::nullopt, Color::plain(Token::accent), at, 48, 1});
    return {};
  }
  const std::optional<float> size = TAVIK_TRY(lift(binding::raw_f32(L, opts, "size")));
  const std::optional<std::uint32_t> texture = TAVIK_TRY(texture_of(scene, L, opts));
  const std::optional<std::string> asset = TAVIK_TRY(lift(binding::raw_text(L, opts, "asset")));
  std::optional<std::uint32_t> asset_index;
  if (asset) asset_index = TAVIK_TRY(scene.asset_texture(*asset));
  const Color color = TAVIK_TRY(color_of(L, opts, Token::accent));
  const std::optional<float> glow = TAVIK_TRY(lift(binding::raw_f32(L, opts, "glow")));
  // `texture` wins over `asset`, though an asset is looked up even then and can fail the call.
  scene.sprites.push_back(Sprite{texture ? texture : asset_index, color, at,
                                 std::clamp(size.value_or(48.0f), 1.0f, 2048.0f),
                                 std::clamp(glow.value_or(1.0f), 0.0f, 16.0f)});
  return {};
}

// ---- guides ----

VisualResult<void> build_grid(lua_State* L, Scene& scene, int options) {
  StackGuard guard(L);
  float size = 10;
  float step = 1;
  float y = 0;
  if (present(L, options)) {
    size = TAVIK_TRY(lift(binding::raw_f32(L, options, "size"))).value_or(10.0f);
    step = TAVIK_TRY(lift(binding::raw_f32(L, options, "step"))).value_or(1.0f);
    y = TAVIK_TRY(lift(binding::raw_f32(L, options, "y"))).value_or(0.0f);
  }
  size = std::fabs(size);
  step = std::fabs(step);
  if (!(size >= 0.1f)) size = 0.1f;  // NaN too
  if (!(step >= 0.01f)) step = 0.01f;
  const float half = size * 0.5f;
  // An infinite size over an infinite step has no count: it takes the least.
  const float cells = std::round(size / step);
  // Rounding to whole cells bends the step to fit: size 10 with step 3 gives 3 cells about 3.33
  // wide, and size 1000 with step 1 stops at 200 cells of 5. The clamp comes before the cast,
  // which is undefined for floats out of range.
  const std::uint32_t n = std::isnan(cells) ? 1 : static_cast<std::uint32_t>(std::clamp(cells, 1.0f, 200.0f));
  const Color border = Color::plain(Token::border);
  // n cells need n + 1 lines each way, so the loop includes n; the defaults draw 22 lines centred
  // on x = z = 0.
  for (std::uint32_t i = 0; i <= n; ++i) {
    TAVIK_TRY(scene.check_items());
    const float t = size * static_cast<float>(i) / static_cast<float>(n) - half;
    scene.lines.push_back(Line3{border, Vec3{t, y, -half}, Vec3{t, y, half}, 1});
    scene.lines.push_back(Line3{border, Vec3{-half, y, t}, Vec3{half, y, t}, 1});
  }
  return {};
}

VisualResult<void> build_axes(lua_State* L, Scene& scene, int options) {
  StackGuard guard(L);
  float size = 1;
  std::array<std::string, 3> names{"x", "y", "z"};
  if (present(L, options)) {
    size = TAVIK_TRY(lift(binding::raw_f32(L, options, "size"))).value_or(1.0f);
    const std::optional<int> labels = TAVIK_TRY(lift(binding::raw_table(L, options, "labels")));
    if (labels) {
      for (int i = 0; i < 3; ++i) {
        // A labels table replaces all three names: an entry it lacks falls back to empty text, not
        // to the default letter.
        names[static_cast<std::size_t>(i)] =
            detail::item_text(TAVIK_TRY(lift(binding::raw_index_text(L, *labels, i + 1))).value_or(std::string()));
      }
    }
  }
  const Color muted = Color::plain(Token::muted);
  constexpr std::array<Vec3, 3> kAxes{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    TAVIK_TRY(scene.check_items());
    scene.lines.push_back(Line3{muted, Vec3{}, kAxes[axis] * size, 1});
    if (!names[axis].empty()) {
      // Puts the name 8 percent past the tip, for size 2 at 2.16. An empty name leaves the axis
      // without a label.
      scene.labels.push_back(Label3{names[axis], muted, kAxes[axis] * (1.08f * size), TextSize::xs});
    }
  }
  return {};
}

}  // namespace tavik::visual::scene
