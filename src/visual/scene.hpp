#pragma once
// The 3D scene a visual's scene draw builds: its records and limits, the store
// operations every builder goes through, the readers that turn script values
// into vectors, colours and materials, the projection into flat primitives,
// and the scene object a script holds during one draw.
//
// Script values are passed as absolute Lua stack indices; an index of 0, or
// one whose slot is nil or beyond the top, reads as nil (no options table). Readers and builders never raise a Lua error themselves
// (only an out-of-memory error of Lua can); they return the failure text.
// A table the script froze is read through the table holding its entries,
// which takes its place on the stack, as the binding's readers do; the
// readers never write into it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "visual/assets.hpp"
#include "visual/error.hpp"
#include "visual/style.hpp"
#include "visual/vec3.hpp"

struct lua_State;

namespace tavik::visual::model {
struct Model;
}

namespace tavik::visual::scene {

using style::Color;
using style::Material;
using style::Token;

using visual::Vec3;

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
inline Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 operator*(float s, Vec3 a) { return a * s; }
inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// The unit vector along v; shorter than 1e-9 gives (0, 1, 0).
Vec3 normalize(Vec3 v);

using Uv = std::array<float, 2>;

inline constexpr std::size_t max_faces = 500000;
inline constexpr std::size_t max_items = 20000;

struct Face {
  std::optional<std::array<Vec3, 4>> smooth_normals;
  std::optional<std::array<Uv, 4>> uvs;
  std::optional<std::uint32_t> texture;
  Color color;
  std::array<Vec3, 4> vertices{};
  Vec3 normal;
  Material material;
  bool double_sided = false;
  std::uint8_t count = 3;
};

struct Line3 {
  Color color;
  Vec3 from;
  Vec3 to;
  float width = 1;
};

struct Point3 {
  std::optional<std::string> caption;
  Color color;
  Vec3 at;
  float size = 3;
};

struct Label3 {
  std::string text;
  Color color;
  Vec3 at;
  std::uint8_t size = 0;  // text size step, xs 0 .. 2xl 5
};

struct Sprite {
  std::optional<std::uint32_t> texture;
  Color color;
  Vec3 at;
  float size = 48;
  float glow = 1;
};

struct TextureSource {
  std::string key;
  AssetBytes source;
};

struct Environment {
  std::uint32_t texture = 0;
  float intensity = 1;
  bool background = false;
};

// Camera triple of a projection: yaw and pitch in radians, then zoom.
using Camera = std::array<float, 3>;

struct Prim {
  struct Polygon {
    std::vector<std::array<float, 2>> corners;
    Color color;
    float shade = 1;
  };
  struct Line {
    Color color;
    std::array<float, 2> from{};
    std::array<float, 2> to{};
    float width = 1;
  };
  struct Point {
    Color color;
    std::array<float, 2> at{};
    float size = 3;
  };
  struct Label {
    std::string text;
    Color color;
    std::array<float, 2> at{};
    std::uint8_t size = 0;
  };
  std::variant<Polygon, Line, Point, Label> value;
};

struct Caption {
  float x = 0;
  float y = 0;
  float size = 4;
  std::string text;
};

struct Projection {
  std::vector<Prim> prims;
  std::vector<Caption> captions;
};

// The camera a projection fits around the scene.
struct View {
  Vec3 eye;
  Vec3 right;
  Vec3 up;
  Vec3 forward;
  float focal = 1;
  float near = 0;
  float half_width = 0;
  float half_height = 0;
  Vec3 center;
  float radius = 0;
  Vec3 light;
};

struct Scene {
  std::vector<Face> faces;
  std::vector<Line3> lines;
  std::vector<Point3> points;
  std::vector<Label3> labels;
  std::vector<TextureSource> textures;
  std::vector<Sprite> sprites;
  std::optional<std::uint32_t> texture;  // stamped on each new face
  Assets assets;                         // shared files and model cache
  double time = 0;
  Material material;                     // stamped on each new face
  std::optional<Environment> environment;

  // An empty scene sharing the visual's files and model cache.
  static Scene with_assets(const Assets& assets, double time);

  // Lines, points, labels and sprites stored so far.
  std::size_t item_count() const;
  // Fails once the scene holds its limit of lines, points, labels and sprites.
  VisualResult<void> check_items() const;

  // One triangle or quad; the hint, when given, turns the normal toward it.
  VisualResult<void> face(std::span<const Vec3> vertices, const Color& color,
                          std::optional<Vec3> hint, bool double_sided);
  // Any number of vertices: under 3 add nothing, above 4 become a fan.
  VisualResult<void> polygon(std::span<const Vec3> vertices, const Color& color,
                             std::optional<Vec3> hint, bool double_sided);
  // A single-sided face shaded smoothly with the given per-vertex normals.
  VisualResult<void> smooth_face(std::span<const Vec3> vertices,
                                 std::span<const Vec3> normals, const Color& color);

  // The index of the texture with this key, appending it when new.
  std::uint32_t add_texture(std::string key, AssetBytes source);
  // The texture of an image asset, registered on first use.
  VisualResult<std::uint32_t> asset_texture(std::string_view name);
  // The loaded model of a glTF asset, loaded once per visual.
  VisualResult<std::shared_ptr<const model::Model>> model(std::string_view name);

  // Flat primitives, back to front with labels last, for a view of this size.
  Projection project(Camera camera, float width, float height) const;
};

// ---- geometry helpers ----

// n rim points of a circle around centre in the x-z plane, lifted by offset.
std::vector<Vec3> cylinder_rim(std::uint32_t n, Vec3 centre, float radius, float offset);
// (v.x - c.x, 0, v.z - c.z) per vector.
std::vector<Vec3> radial_offsets(std::span<const Vec3> points, Vec3 centre);
// v - c per vector.
std::vector<Vec3> offsets_from(std::span<const Vec3> points, Vec3 centre);

// Camera frame: eye, then unit right, up and forward axes.
struct CameraFrame {
  Vec3 eye;
  Vec3 right;
  Vec3 up;
  Vec3 forward;
};
// World positions in camera coordinates (along right, up, forward).
std::vector<Vec3> camera_points(std::span<const Vec3> points, const CameraFrame& frame);
std::vector<Vec3> camera_coords(std::span<const Vec3> points, const View& view);
std::vector<std::array<float, 2>> screen_points(std::span<const Vec3> camera,
                                                const View& view);
// Stable, farthest (largest key) first, keys compared in IEEE total order.
void sort_by_depth(std::vector<std::pair<float, Prim>>& keyed);
std::vector<Prim> drop_keys(std::vector<std::pair<float, Prim>>&& keyed);

// ---- option readers (script values at stack indices; 0 = absent) ----

// A script vector or a table with [1]/x, [2]/y, [3]/z; else
// "<name> must be a {x, y, z} list".
VisualResult<Vec3> v3(lua_State* L, int idx, std::string_view name);
// "#rgb"/"#rrggbb" or anything the node colour reader takes; nil gives none.
VisualResult<std::optional<Color>> scene_color(lua_State* L, int idx);
// The options' "color", else the plain colour of the default token.
VisualResult<Color> color_of(lua_State* L, int opts, Token fallback);
// The options' "colors" list, else a list of the one "color".
VisualResult<std::vector<Color>> colors_of(lua_State* L, int opts);
// The colour at t (0..1) along the list.
Color ramp(std::span<const Color> colors, float t);

struct LineStyle {
  Color color;
  float width = 1;
};
VisualResult<LineStyle> line_style(lua_State* L, int opts);
VisualResult<Material> material_over(const Material& base, lua_State* L, int opts);

// Rotation matrix, row by row; p turns to R·p.
using Rotation = std::array<float, 9>;
inline constexpr Rotation identity_rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
Vec3 rotate(const Rotation& r, Vec3 p);
// nil: identity; a number: degrees about y; else degrees about x, y, z.
VisualResult<Rotation> rotation_of(lua_State* L, int idx);
// The options' "texture" asset, registered as a texture of the scene.
VisualResult<std::optional<std::uint32_t>> texture_of(Scene& scene, lua_State* L, int opts);

// The one-table call form: a table first argument without options whose "at"
// is a table becomes (that "at", the table as options). Returns
// (position index, options index or 0); may push the "at" value.
std::pair<int, int> options_form(lua_State* L, int first, int opts);

// ---- list readers ----

// Entries 1, 2, ... up to the first nil, each through `v3` with the label.
VisualResult<std::vector<Vec3>> list_vectors(lua_State* L, int idx, std::string_view label);
// A mesh's "vertices" list, each entry read as "mesh vertex".
VisualResult<std::vector<Vec3>> vertices_of(lua_State* L, int idx);
// The positions named by 1-based vertex numbers, in face order; a number that
// names no vertex fails with "mesh face index {} is out of range".
VisualResult<std::vector<Vec3>> face_points(std::span<const std::size_t> face,
                                            std::span<const Vec3> vertices);
VisualResult<std::vector<Vec3>> indexed_vertices(std::span<const std::size_t> face,
                                                 std::span<const Vec3> vertices);

// ---- builders of solids, surfaces, lines and points ----

// Called by the method table with the scene borrowed, like those of
// scene_marks.hpp: required options are a table, optional ones a table or nil.
VisualResult<void> build_box(lua_State* L, Scene& scene, int options);
VisualResult<void> build_cylinder(lua_State* L, Scene& scene, int options);
VisualResult<void> build_surface(lua_State* L, Scene& scene, int options);
VisualResult<void> build_mesh(lua_State* L, Scene& scene, int options);
VisualResult<void> build_line(lua_State* L, Scene& scene, int first, int second, int options);
VisualResult<void> build_path(lua_State* L, Scene& scene, int points, int options);
VisualResult<void> build_point(lua_State* L, Scene& scene, int first, int options);

// ---- the scene object ----

// Wraps the scene as the script's `Scene` object and pushes it.
void push_scene(lua_State* L, Scene scene);
// Takes the scene back out of the object at idx; the object is dead afterwards.
VisualResult<Scene> take_scene(lua_State* L, int idx);

}  // namespace tavik::visual::scene
