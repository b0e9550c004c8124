// The scene builders that make solids, surfaces, meshes, lines, paths and
// points out of a script's options.

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/result.hpp"
#include "visual/binding.hpp"
#include "visual/luau_libs.hpp"
#include "visual/scene.hpp"
#include "visual/scene_read.hpp"

namespace tavik::visual::scene {

namespace {

using binding::BindingResult;
using detail::absent;
using detail::field;
using detail::lift;
using binding::StackGuard;

// The material and texture every face-making builder sets first.
VisualResult<void> common_options(lua_State* L, Scene& scene, int options) {
  // The base is a fresh Material, so options of an earlier builder do not carry over. Both fields
  // are stamped on faces as they are added, so this has to run before the first face.
  scene.material = TAVIK_TRY(material_over(Material{}, L, options));
  scene.texture = TAVIK_TRY(texture_of(scene, L, options));
  return {};
}

constexpr std::array<Uv, 4> kQuadUvs{Uv{0, 1}, Uv{1, 1}, Uv{1, 0}, Uv{0, 0}};

// (min, max) of options[key]; absent gives (-1, 1).
VisualResult<std::pair<float, float>> axis_range(lua_State* L, int options, std::string_view key) {
  StackGuard top(L);
  std::optional<int> range = TAVIK_TRY(lift(binding::raw_table(L, options, key)));
  if (!range) return std::pair{-1.0f, 1.0f};
  float lo = TAVIK_TRY(lift(binding::raw_index_f32(L, *range, 1)));
  float hi = TAVIK_TRY(lift(binding::raw_index_f32(L, *range, 2)));
  return std::pair{lo, hi};
}

}  // namespace

// `at` is the middle of the box and `size` its full edge lengths, 1 by default. The options are
// read before the first face, so a bad one adds no geometry.
VisualResult<void> build_box(lua_State* L, Scene& scene, int options) {
  StackGuard top(L);
  TAVIK_TRY(common_options(L, scene, options));
  Vec3 at = TAVIK_TRY(v3(L, field(L, options, "at"), "box at"));
  Vec3 size{1, 1, 1};
  int size_idx = field(L, options, "size");
  if (lua_type(L, size_idx) == LUA_TNUMBER) {
    auto s = static_cast<float>(lua_tonumber(L, size_idx));
    size = {s, s, s};
  } else if (!lua_isnil(L, size_idx)) {
    size = TAVIK_TRY(v3(L, size_idx, "box size"));
  }
  Color color = TAVIK_TRY(color_of(L, options, Token::accent));

  float hx = size.x * 0.5f, hy = size.y * 0.5f, hz = size.z * 0.5f;
  float x0 = at.x - hx, x1 = at.x + hx, y0 = at.y - hy, y1 = at.y + hy, z0 = at.z - hz,
        z1 = at.z + hz;
  struct Side {
    std::array<Vec3, 4> corners;
    Vec3 hint;
  };
  const Side sides[] = {
      {{{{x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}}}, {0, 0, 1}},
      {{{{x1, y0, z0}, {x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}}}, {0, 0, -1}},
      {{{{x1, y0, z1}, {x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}}}, {1, 0, 0}},
      {{{{x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}, {x0, y1, z0}}}, {-1, 0, 0}},
      {{{{x0, y1, z1}, {x1, y1, z1}, {x1, y1, z0}, {x0, y1, z0}}}, {0, 1, 0}},
      {{{{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}}}, {0, -1, 0}},
  };
  for (const Side& side : sides) {
    TAVIK_TRY(scene.face(side.corners, color, side.hint, false));
    // face() takes no texture coordinates, so they are written to the face it has just appended.
    // On failure TAVIK_TRY has already left the function.
    scene.faces.back().uvs = kQuadUvs;
  }
  return {};
}

// `at` is the centre of the base ring, not the middle of the solid. The sides are smooth quads and
// may carry the texture; the two caps are flat polygons without one.
VisualResult<void> build_cylinder(lua_State* L, Scene& scene, int options) {
  StackGuard top(L);
  TAVIK_TRY(common_options(L, scene, options));
  Vec3 at = TAVIK_TRY(v3(L, field(L, options, "at"), "cylinder at"));
  std::optional<float> radius = TAVIK_TRY(lift(binding::raw_f32(L, options, "radius")));
  std::optional<float> height = TAVIK_TRY(lift(binding::raw_f32(L, options, "height")));
  Color color = TAVIK_TRY(color_of(L, options, Token::accent));
  std::optional<std::uint32_t> detail = TAVIK_TRY(lift(binding::raw_u32(L, options, "detail")));
  // A radius loses its sign, so -2 builds the same as 2. A height keeps its sign, and a negative
  // one extends down from `at`.
  float r = radius ? std::abs(*radius) : 0.5f;
  float h = height.value_or(1.0f);
  std::uint32_t n = detail ? std::clamp<std::uint32_t>(*detail, 6, 64) : 24;

  // Taking i = n gives a full turn, so the last segment closes the ring. Segment i ends at the
  // angle where segment i + 1 starts, which leaves no gap.
  auto angle = [n](std::uint32_t i) {
    return (static_cast<float>(i) * 6.2831855f) / static_cast<float>(n);
  };
  auto rim = [&](float a, float level) {
    return Vec3{at.x + r * std::cos(a), level, at.z + r * std::sin(a)};
  };
  float bottom = at.y, top_level = at.y + h;
  float fn = static_cast<float>(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    float a0 = angle(i), a1 = angle(i + 1);
    std::array<Vec3, 4> corners{rim(a0, bottom), rim(a1, bottom), rim(a1, top_level), rim(a0, top_level)};
    std::vector<Vec3> normals = radial_offsets(corners, at);
    TAVIK_TRY(scene.smooth_face(corners, normals, color));
    float u0 = static_cast<float>(i) / fn, u1 = static_cast<float>(i + 1) / fn;
    scene.faces.back().uvs = std::array<Uv, 4>{Uv{u0, 1}, Uv{u1, 1}, Uv{u1, 0}, Uv{u0, 0}};
  }
  // The caps get no texture coordinates, so the texture is dropped before they are added.
  scene.texture = std::nullopt;
  // For h = -1 the ring at at.y + h is the lower one, so its cap has to face down and the base cap
  // up; the sign of h swaps both hints.
  float s = std::copysign(1.0f, h);
  TAVIK_TRY(scene.polygon(cylinder_rim(n, at, r, h), color, Vec3{0, s, 0}, false));
  TAVIK_TRY(scene.polygon(cylinder_rim(n, at, r, 0), color, Vec3{0, -s, 0}, false));
  return {};
}

// Fills rows[i][j] with the height at column j along x and row i along z, from `values` or else by
// calling `f`, then turns each grid cell into a quad or, with `wire`, two lines. The heights are
// complete before the first cell is added, since the colours need their whole range.
VisualResult<void> build_surface(lua_State* L, Scene& scene, int options) {
  StackGuard top(L);
  TAVIK_TRY(common_options(L, scene, options));
  auto [xmin, xmax] = TAVIK_TRY(axis_range(L, options, "x"));
  auto [zmin, zmax] = TAVIK_TRY(axis_range(L, options, "z"));
  std::vector<Color> colors = TAVIK_TRY(colors_of(L, options));
  bool wire = binding::raw_bool(L, options, "wire").value_or(false);

  std::vector<std::vector<float>> rows;
  std::optional<int> values = TAVIK_TRY(lift(binding::raw_table(L, options, "values")));
  if (values) {
    TAVIK_TRY(lift(binding::list_tables(L, *values, [&](int row) -> BindingResult<void> {
      rows.push_back(TAVIK_TRY(binding::list_numbers(L, row)));
      return {};
    })));
  } else {
    std::optional<int> f = TAVIK_TRY(lift(binding::raw_function(L, options, "f")));
    if (!f) return visual_error("scene:surface needs f = function(x, z) or values");
    std::optional<std::uint32_t> detail = TAVIK_TRY(lift(binding::raw_u32(L, options, "detail")));
    // n counts cells, so f is sampled at n + 1 points per side: the default 32 makes 33 * 33 =
    // 1089 calls, the cap of 120 makes 14641.
    std::uint32_t n = detail ? std::clamp<std::uint32_t>(*detail, 2, 120) : 32;
    float fn = static_cast<float>(n);
    rows.resize(n + 1);
    for (std::uint32_t i = 0; i <= n; ++i) {
      rows[i].reserve(n + 1);
      float z = zmin + ((zmax - zmin) * static_cast<float>(i)) / fn;
      for (std::uint32_t j = 0; j <= n; ++j) {
        float x = xmin + ((xmax - xmin) * static_cast<float>(j)) / fn;
        rows[i].push_back(TAVIK_TRY(lift(binding::call_height(L, *f, x, z))));
      }
    }
  }

  std::size_t row_count = rows.size();
  // The shortest row sets the width, so longer rows are cut and rows[i][j] stays in range. With no
  // rows cols keeps its huge start value, and the row_count test rejects the grid.
  std::size_t cols = std::numeric_limits<std::size_t>::max();
  for (const auto& row : rows) cols = std::min(cols, row.size());
  if (row_count < 2 || cols < 2) return visual_error("scene:surface needs at least a 2x2 grid");
  float lo = std::numeric_limits<float>::infinity();
  float hi = -lo;
  for (const auto& row : rows)
    for (float v : row) {
      if (std::isnan(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // A level surface has hi == lo; the floor keeps the division for the colour defined. It also
  // covers a grid of nothing but NaN, where hi - lo is minus infinity.
  float span = std::max(hi - lo, 0.000001f);
  float last_col = static_cast<float>(cols - 1), last_row = static_cast<float>(row_count - 1);
  auto grid_point = [&](std::size_t j, std::size_t i) {
    return Vec3{xmin + ((xmax - xmin) * static_cast<float>(j)) / last_col, rows[i][j],
                zmin + ((zmax - zmin) * static_cast<float>(i)) / last_row};
  };

  for (std::size_t i = 0; i + 1 < row_count; ++i) {
    for (std::size_t j = 1; j < cols; ++j) {
      Vec3 p00 = grid_point(j - 1, i), p10 = grid_point(j, i), p11 = grid_point(j, i + 1),
           p01 = grid_point(j - 1, i + 1);
      // Corner heights 0, 1, 1 and 2 give m = 1; over a range of 0 to 4 the cell takes the colour
      // at 0.25.
      float m = (((p00.y + p10.y) + p11.y) + p01.y) * 0.25f;
      Color color = ramp(colors, (m - lo) / span);
      if (wire) {
        TAVIK_TRY(scene.check_items());
        // A cell draws just the two edges leaving p00, so an edge shared with a neighbour is not
        // drawn twice.
        scene.lines.push_back({color, p00, p10, 1.0f});
        scene.lines.push_back({color, p00, p01, 1.0f});
        continue;
      }
      std::array<Vec3, 4> quad{p00, p10, p11, p01};
      TAVIK_TRY(scene.face(quad, color, Vec3{0, 1, 0}, true));
      float u0 = static_cast<float>(j - 1) / last_col, u1 = static_cast<float>(j) / last_col;
      float v0 = static_cast<float>(i) / last_row, v1 = static_cast<float>(i + 1) / last_row;
      scene.faces.back().uvs = std::array<Uv, 4>{Uv{u0, v0}, Uv{u1, v0}, Uv{u1, v1}, Uv{u0, v1}};
    }
  }
  return {};
}

VisualResult<void> build_mesh(lua_State* L, Scene& scene, int options) {
  StackGuard top(L);
  TAVIK_TRY(common_options(L, scene, options));
  Color color = TAVIK_TRY(color_of(L, options, Token::accent));
  int vertex_list = TAVIK_TRY(lift(binding::raw_required_table(L, options, "vertices")));
  std::vector<Vec3> vertices = TAVIK_TRY(vertices_of(L, vertex_list));
  std::optional<std::vector<std::pair<float, float>>> uvs;
  std::optional<int> uv_list = TAVIK_TRY(lift(binding::raw_table(L, options, "uvs")));
  if (uv_list) uvs = TAVIK_TRY(lift(binding::list_uv_pairs(L, *uv_list)));
  int faces = TAVIK_TRY(lift(binding::raw_required_table(L, options, "faces")));

  // Vertex numbers start at 1. A uvs list shorter than the vertex list is accepted, and the
  // vertices beyond it read as (0, 0). Call this only when uvs is set, because it dereferences it.
  auto uv_of = [&](std::size_t vertex) {
    if (vertex - 1 < uvs->size()) return Uv{(*uvs)[vertex - 1].first, (*uvs)[vertex - 1].second};
    return Uv{0, 0};
  };
  // Faces are read and added one entry at a time; a failing entry keeps the
  // faces of the entries before it.
  auto walked = binding::list_tables(L, faces, [&](int entry) -> BindingResult<void> {
    std::vector<std::size_t> face = TAVIK_TRY(binding::list_indices(L, entry));
    // The inner lambda is there for its result type: scene calls fail with a VisualResult, while
    // the list walker wants a BindingResult, so the error text is carried across below.
    VisualResult<void> added = [&]() -> VisualResult<void> {
      std::vector<Vec3> corners = TAVIK_TRY(face_points(face, vertices));
      if (uvs && corners.size() >= 3) {
        // The fan is cut here rather than by polygon(), because every triangle needs its own
        // coordinates right after it is appended. Face {1, 2, 3, 4} becomes 1-2-3 and 1-3-4.
        for (std::size_t k = 2; k < corners.size(); ++k) {
          std::array<Vec3, 3> triangle{corners[0], corners[k - 1], corners[k]};
          TAVIK_TRY(scene.face(triangle, color, std::nullopt, true));
          scene.faces.back().uvs =
              std::array<Uv, 4>{uv_of(face[0]), uv_of(face[k - 1]), uv_of(face[k]), Uv{0, 0}};
        }
        return {};
      }
      return scene.polygon(corners, color, std::nullopt, true);
    }();
    if (!added) return binding::runtime_error(added.error().message);
    return {};
  });
  return lift(std::move(walked));
}

VisualResult<void> build_line(lua_State* L, Scene& scene, int first, int second, int options) {
  TAVIK_TRY(scene.check_items());
  StackGuard top(L);
  int from = first, to = second;
  // The one-table form {from = ..., to = ...} counts only without a second argument. A table
  // without `from` is taken as the start point itself.
  if (!absent(L, first) && lua_type(L, first) == LUA_TTABLE && absent(L, second)) {
    frozen_contents(L, first);
    int given_from = field(L, first, "from");
    if (!lua_isnil(L, given_from)) {
      from = given_from;
      to = field(L, first, "to");
      options = first;
    }
  }
  LineStyle style = TAVIK_TRY(line_style(L, options));
  Vec3 start = TAVIK_TRY(v3(L, from, "line start"));
  Vec3 end = TAVIK_TRY(v3(L, to, "line end"));
  scene.lines.push_back({style.color, start, end, style.width});
  return {};
}

VisualResult<void> build_path(lua_State* L, Scene& scene, int points, int options) {
  LineStyle style = TAVIK_TRY(line_style(L, options));
  std::vector<Vec3> at = TAVIK_TRY(list_vectors(L, points, "path point"));
  // Writing k + 1 < size avoids wrapping below zero on an empty list. None or one point adds
  // nothing, four points add three lines.
  for (std::size_t k = 0; k + 1 < at.size(); ++k) {
    TAVIK_TRY(scene.check_items());
    scene.lines.push_back({style.color, at[k], at[k + 1], style.width});
  }
  return {};
}

VisualResult<void> build_point(lua_State* L, Scene& scene, int first, int options) {
  TAVIK_TRY(scene.check_items());
  StackGuard top(L);
  auto [at_idx, opts] = options_form(L, first, options);
  Color color = Color::plain(Token::accent);
  float radius = 3;
  std::optional<std::string> caption;
  if (!absent(L, opts)) {
    color = TAVIK_TRY(color_of(L, opts, Token::accent));
    std::optional<float> given = TAVIK_TRY(lift(binding::raw_f32(L, opts, "radius")));
    radius = std::clamp(given.value_or(3.0f), 0.5f, 24.0f);
    // This `hint` is the caption text, unrelated to the normal hint of faces.
    int hint = field(L, opts, "hint");
    if (!lua_isnil(L, hint)) caption = detail::item_text(L, hint);
  }
  Vec3 at = TAVIK_TRY(v3(L, at_idx, "point"));
  scene.points.push_back({std::move(caption), color, at, radius});
  return {};
}

}  // namespace tavik::visual::scene
