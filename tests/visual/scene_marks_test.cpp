/*
 * Runs the builders that turn Lua options into scene contents (spheres, models, environments,
 * labels, sprites, grids, axes and a point) and checks what they add to a Scene or the exact
 * failure text they return. The tests share one path: the fixture evaluates a snippet of Lua,
 * hands the stack positions of its results to a builder, and returns an empty string or the error
 * message. The assertions then read the scene's lists of faces, lines, labels, sprites and
 * textures directly. Those lists keep growing across calls within a test, so table-driven tests
 * clear the list they count before each successful case, while texture indices carry over from
 * case to case.
 */
#include "visual/scene_marks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <string_view>

#include "gltf_fixture.hpp"
#include "lua_fixture.hpp"
#include "visual/model.hpp"
#include "visual/scene.hpp"

namespace tavik::visual::scene {
namespace {

using testing::Bytes;
using testing::data_uri;

// Expected when an option that takes a number gets a string that is not numeric. Numeric strings
// are accepted: other tests pass fit = "2" and intensity = "2.5". Tables whose want field is a
// std::string wrap this in an explicit std::string, because a string_view does not convert
// implicitly.
constexpr std::string_view kNumberConversion =
    "error converting Lua string to f32 (expected number or string coercible to number)";

// The test model: one textured, smooth triangle in material 0 (blended,
// double-sided, image 0) and one flat triangle in material 1, spanning the
// box (0, 0, 0)..(4, 1, 0.5).
std::string test_model() {
  // The order and sizes of these writes must match the bufferViews and accessors in the JSON
  // below. Positions take 9 floats (36 bytes), normals another 36 and uvs 6 floats (24 bytes),
  // which gives offsets 0, 36 and 72 and a first view of 96 bytes. The flat triangle fills the 36
  // bytes after that.
  Bytes b;
  b.floats({0, 0, 0, 4, 0, 0, 0, 1, 0});                // positions of the smooth triangle
  b.floats({0.6f, 0, 0.8f, 0.6f, 0, 0.8f, 0.6f, 0, 0.8f});  // its normals
  b.floats({0, 0, 1, 0, 0, 1});                         // its uvs
  b.floats({0, 0, 0.5f, 4, 1, 0.5f, 0, 1, 0.5f});       // positions of the flat triangle
  const std::string image = "\x89PNG\r\n\x1a\n-model-image";
  // A raw literal ends at the first parenthesis followed by a quote, so the JSON is closed and
  // reopened around each computed value. byteLength is taken from the real buffer size, but the
  // view and accessor offsets are fixed numbers and need editing by hand if the vertex data
  // changes.
  return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
  "meshes": [{"primitives": [
    {"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "material": 0},
    {"attributes": {"POSITION": 3}, "material": 1}]}],
  "materials": [
    {"alphaMode": "BLEND", "doubleSided": true,
     "pbrMetallicRoughness": {"baseColorFactor": [1, 0, 0, 0.5], "baseColorTexture": {"index": 0}, "roughnessFactor": 0.3},
     "emissiveFactor": [0.5, 0.5, 0.5]},
    {"pbrMetallicRoughness": {"baseColorFactor": [0, 0, 1, 1]}}],
  "textures": [{"source": 0}],
  "images": [{"uri": "data:image/png;base64,)" +
         testing::base64(image) + R"("}],
  "buffers": [{"uri": ")" + data_uri(b.data) + R"(", "byteLength": )" + std::to_string(b.data.size()) + R"(}],
  "bufferViews": [{"buffer": 0, "byteLength": 96}, {"buffer": 0, "byteOffset": 96, "byteLength": 36}],
  "accessors": [
    {"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"},
    {"bufferView": 0, "byteOffset": 36, "componentType": 5126, "count": 3, "type": "VEC3"},
    {"bufferView": 0, "byteOffset": 72, "componentType": 5126, "count": 3, "type": "VEC2"},
    {"bufferView": 1, "componentType": 5126, "count": 3, "type": "VEC3"}]})";
}

Assets test_assets() {
  // The failure tests spell out this set of names in alphabetical order, so adding, removing or
  // renaming a file here changes their expected messages. The contents are little more than file
  // signatures: broken.glb fails once a model is built from it, while the image files are accepted
  // as textures without being complete images.
  AssetFiles files;
  files.emplace("m.gltf", std::make_shared<const std::string>(test_model()));
  files.emplace("broken.glb", std::make_shared<const std::string>("glTF but not really"));
  files.emplace("sky.hdr", std::make_shared<const std::string>("#?RADIANCE\n"));
  files.emplace("tex.png", std::make_shared<const std::string>("\x89PNG\r\n\x1a\n-texture"));
  return Assets::from(std::move(files));
}

// A scene and a script state; `call` evaluates a chunk whose results are the
// method's arguments (after self) and runs a builder on them.
class Marks : public ::testing::Test {
 protected:
  using Builder = std::function<VisualResult<void>(lua_State*, Scene&, int, int, int)>;

  // These adapters bring builders that take one, two or three stack positions to the single
  // Builder shape and drop the positions a builder has no parameter for. A snippet's results are
  // therefore matched to parameters by order alone.
  static Builder with_options(VisualResult<void> (*fn)(lua_State*, Scene&, int)) {
    return [fn](lua_State* L, Scene& s, int a, int, int) { return fn(L, s, a); };
  }
  static Builder with_two(VisualResult<void> (*fn)(lua_State*, Scene&, int, int)) {
    return [fn](lua_State* L, Scene& s, int a, int b, int) { return fn(L, s, a, b); };
  }
  static Builder with_two_and_options() {
    return [](lua_State* L, Scene& s, int a, int b, int c) { return build_label(L, s, a, b, c); };
  }

  // "" on success, else the builder's failure text.
  std::string call(const Builder& builder, std::string_view args) {
    // Starting from an empty stack makes the snippet's results occupy positions 1 to count, so
    // they can be passed on as absolute indices.
    lua_settop(lua.L(), 0);
    const std::string code = "return " + std::string(args);
    const std::string ran = lua.run(code);
    EXPECT_EQ(ran, "") << code;
    const int count = lua_gettop(lua.L());
    // A position beyond the results becomes 0, which is no valid Lua index and so stands for an
    // argument that was not given. An explicit nil still counts as a result: "nil" gives count 1
    // and position 1, whereas "{0, 0, 0}" run through with_two gives positions 1 and 0.
    const auto arg = [&](int i) { return i <= count ? i : 0; };
    VisualResult<void> done = builder(lua.L(), scene, arg(1), arg(2), arg(3));
    // Checked after failures as well as successes, since the result is only examined further down.
    // A builder that returns early with a value still pushed is caught here.
    EXPECT_EQ(lua_gettop(lua.L()), count) << "the builder leaves the stack as it found it";
    lua_settop(lua.L(), 0);
    return done ? std::string() : done.error().message;
  }

  void fill_items(std::size_t count) {
    // Replaces the lines with count identical ones, so earlier lines do not add to the number.
    // Labels, points and sprites are left alone, and a test that needs them gone must clear them
    // itself.
    scene.lines.assign(count, Line3{Color::plain(Token::muted), {}, {}, 1});
  }

  testing::LuaFixture lua;
  // GoogleTest constructs a new fixture for each TEST_F, so no scene content or Lua state passes
  // from one test to another.
  Scene scene = Scene::with_assets(test_assets(), 0);
};

void expect_vec(Vec3 got, Vec3 want, const std::string& what) {
  // The tolerance absorbs float rounding from trigonometry and scaling. These checks are not
  // fatal, so one call reports all the coordinates that are off.
  EXPECT_NEAR(got.x, want.x, 1e-4) << what;
  EXPECT_NEAR(got.y, want.y, 1e-4) << what;
  EXPECT_NEAR(got.z, want.z, 1e-4) << what;
}

// Tells triangles (3 corners) from quads (4 corners), which is enough to work out how a sphere was
// divided.
std::size_t count_of(const Scene& scene, int corners) {
  std::size_t n = 0;
  for (const Face& f : scene.faces) n += f.count == corners ? 1 : 0;
  return n;
}

// ---- sphere ----

TEST_F(Marks, SphereDetailDecidesRingsAndFaces) {
  struct Case {
    const char* options;
    std::size_t triangles;
    std::size_t quads;
  };
  // A detail of d gives d rings of 2d faces. The two rings at the poles are triangles, 4d in all,
  // and the d - 2 rings between them are quads. For d = 7 that is 28 triangles and 5 * 14 = 70
  // quads. The other rows show the default, 18 (72 and 16 * 36 = 576), and the limits: 0 is raised
  // to 6 and 1000 is lowered to 48 (192 and 46 * 96 = 4416).
  const Case cases[] = {
      {"{at = {0, 0, 0}}", 72, 576},
      {"{at = {0, 0, 0}, detail = 0}", 24, 48},
      {"{at = {0, 0, 0}, detail = 6}", 24, 48},
      {"{at = {0, 0, 0}, detail = 7}", 28, 70},
      {"{at = {0, 0, 0}, detail = 1000}", 192, 4416},
  };
  for (const Case& c : cases) {
    scene.faces.clear();
    ASSERT_EQ(call(with_options(build_sphere), c.options), "") << c.options;
    EXPECT_EQ(count_of(scene, 3), c.triangles) << c.options;
    EXPECT_EQ(count_of(scene, 4), c.quads) << c.options;
  }
}

TEST_F(Marks, SphereGeometryNormalsAndTextureCoordinates) {
  // The radius of -2 is used as 2, so the poles lie at y = 4 and y = 0 around the centre's y = 2.
  // Detail 6 gives 24 triangles and 48 quads, the 72 faces expected next.
  ASSERT_EQ(call(with_options(build_sphere), "{at = {1, 2, 3}, radius = -2, detail = 6}"), "");
  ASSERT_EQ(scene.faces.size(), 72u);
  const Face& top = scene.faces[0];
  EXPECT_EQ(top.count, 3);
  expect_vec(top.vertices[0], {1, 4, 3}, "the first ring starts at the top pole");
  EXPECT_FALSE(top.double_sided);
  ASSERT_TRUE(top.smooth_normals);
  expect_vec((*top.smooth_normals)[0], {0, 1, 0}, "the pole's normal points away from the centre");
  EXPECT_EQ(top.color, Color::plain(Token::accent));
  ASSERT_TRUE(top.uvs);
  EXPECT_EQ((*top.uvs)[0], (Uv{0, 0}));
  EXPECT_EQ((*top.uvs)[3], (Uv{0, 0})) << "a triangle's fourth pair";
  EXPECT_NE((*scene.faces[1].uvs)[0], (*top.uvs)[0]) << "each top triangle starts at its own u";

  // With 12 faces to a ring, index 11 closes the first ring and index 12 is the first quad of the
  // second. The closing face must end at u = 1 and not wrap to 0, or the whole texture would be
  // squeezed backwards into that one face.
  const Face& last_of_first_ring = scene.faces[11];
  EXPECT_EQ((*last_of_first_ring.uvs)[1][0], 1.0f) << "the seam closes at u = 1";
  const Face& quad = scene.faces[12];
  EXPECT_EQ(quad.count, 4);
  // u advances by 1/12 per face and v by 1/6 per ring, so the first quad runs from (0, 1/6) to the
  // opposite corner (1/12, 2/6).
  EXPECT_EQ((*quad.uvs)[0], (Uv{0, 1.0f / 6}));
  EXPECT_EQ((*quad.uvs)[2], (Uv{1.0f / 12, 2.0f / 6}));
  const Face& bottom = scene.faces.back();
  EXPECT_EQ(bottom.count, 3);
  expect_vec(bottom.vertices[2], {1, 0, 3}, "the last ring ends at the bottom pole");
  for (const Face& f : scene.faces) {
    // Stops at f.count because a triangle uses only three of the face's vertex slots.
    for (int k = 0; k < f.count; ++k) {
      const Vec3 off = f.vertices[k] - Vec3{1, 2, 3};
      EXPECT_NEAR(std::sqrt(dot(off, off)), 2.0f, 1e-4);
    }
  }
}

TEST_F(Marks, SphereOfRadiusZeroCollapsesOntoItsCentre) {
  // With no radius there is no direction from the centre to normalize. The builder must fall back
  // to the up vector, as a division by the zero length would give NaN normals.
  ASSERT_EQ(call(with_options(build_sphere), "{at = {0, 1, 0}, radius = 0, detail = 6}"), "");
  for (const Face& f : scene.faces) {
    expect_vec(f.vertices[0], {0, 1, 0}, "collapsed");
    expect_vec((*f.smooth_normals)[0], {0, 1, 0}, "a zero normal");
  }
}

TEST_F(Marks, SphereSetsMaterialTextureAndColour) {
  ASSERT_EQ(call(with_options(build_sphere),
                 R"({at = {0, 0, 0}, glass = true, texture = "tex.png", color = "#ff0000", detail = 6})"),
            "");
  // glass = true stands for full strength, 1.0, and with no roughness option given it also brings
  // a low roughness of 0.08.
  EXPECT_FLOAT_EQ(scene.material.glass, 1.0f);
  EXPECT_FLOAT_EQ(scene.material.roughness, 0.08f);
  ASSERT_EQ(scene.textures.size(), 1u);
  EXPECT_EQ(scene.textures[0].key, "asset:tex.png");
  EXPECT_EQ(scene.texture, std::optional<std::uint32_t>{0}) << "left as set";
  EXPECT_EQ(scene.faces[5].texture, std::optional<std::uint32_t>{0});
  EXPECT_EQ(scene.faces[5].material, scene.material);
  EXPECT_EQ(scene.faces[5].color, Color::plain(Token::from_rgb(0xff0000)));
}

TEST_F(Marks, SphereFailures) {
  struct Case {
    const char* options;
    std::string want;
  };
  const Case cases[] = {
      {"{}", "sphere at must be a {x, y, z} list"},
      {R"({at = "top"})", "sphere at must be a {x, y, z} list"},
      {R"({at = {0, 0, 0}, radius = "wide"})", std::string(kNumberConversion)},
      {R"({at = {0, 0, 0}, color = "#12345"})", "'#12345' is not a #rrggbb color"},
      {R"({at = {0, 0, 0}, texture = "none.png"})",
       "no asset named 'none.png' (this visual has broken.glb, m.gltf, sky.hdr, tex.png)"},
  };
  // The scene is not cleared between cases, so the emptiness check also covers the failures before
  // it: a builder that fails may leave no face behind.
  for (const Case& c : cases) {
    EXPECT_EQ(call(with_options(build_sphere), c.options), c.want) << c.options;
    EXPECT_TRUE(scene.faces.empty()) << c.options;
  }
  // A detail with a fractional part is refused, not rounded. Only the fact of failure is checked,
  // not its wording.
  EXPECT_NE(call(with_options(build_sphere), "{at = {0, 0, 0}, detail = 2.5}"), "");
  EXPECT_TRUE(scene.faces.empty());
  // 0/0 is NaN in Lua and passes as a number when the options are read, so it is the check on the
  // finished vertices that rejects it.
  EXPECT_EQ(call(with_options(build_sphere), "{at = {0/0, 0, 0}}"), "a scene vertex is NaN or infinite");
  EXPECT_TRUE(scene.faces.empty());
}

// ---- model ----

TEST_F(Marks, ModelPlacesEveryTriangleWithItsMaterial) {
  ASSERT_EQ(call(with_options(build_model), R"({asset = "m.gltf"})"), "");
  ASSERT_EQ(scene.faces.size(), 2u);
  const Face& smooth = scene.faces[0];
  expect_vec(smooth.vertices[1], {4, 0, 0}, "unmoved");
  ASSERT_TRUE(smooth.smooth_normals);
  expect_vec((*smooth.smooth_normals)[0], {0.6f, 0, 0.8f}, "normal");
  EXPECT_TRUE(smooth.double_sided);
  ASSERT_TRUE(smooth.uvs);
  EXPECT_EQ((*smooth.uvs)[1], (Uv{1, 0}));
  // A face has room for four uv pairs, and a triangle's unused fourth is expected to be zero.
  EXPECT_EQ((*smooth.uvs)[3], (Uv{0, 0}));
  EXPECT_EQ(smooth.texture, std::optional<std::uint32_t>{0});
  ASSERT_EQ(scene.textures.size(), 1u);
  // The key joins the asset name and the image index within the model. It is what lets the second
  // placement below find the texture already registered.
  EXPECT_EQ(scene.textures[0].key, "model:m.gltf:0");
  // The scene holds the image bytes as decoded from base64, not a decoded picture, which is why a
  // signature with filler text is enough for the test model.
  EXPECT_EQ(*scene.textures[0].source, "\x89PNG\r\n\x1a\n-model-image");
  EXPECT_EQ(smooth.color.token, Token::from_rgb(0xff0000));
  EXPECT_FLOAT_EQ(smooth.color.alpha, 0.5f);
  EXPECT_FLOAT_EQ(smooth.material.roughness, 0.3f);
  EXPECT_FLOAT_EQ(smooth.material.glow, 1.0f);

  const Face& flat = scene.faces[1];
  EXPECT_FALSE(flat.smooth_normals);
  EXPECT_FALSE(flat.uvs);
  EXPECT_FALSE(flat.texture);
  EXPECT_FALSE(flat.double_sided);
  EXPECT_EQ(flat.color, Color::plain(Token::from_rgb(0x0000ff)));
  EXPECT_FALSE(scene.texture) << "no texture is left stamped after a model";

  ASSERT_EQ(call(with_options(build_model), R"({asset = "m.gltf", at = {0, 5, 0}})"), "");
  EXPECT_EQ(scene.faces.size(), 4u) << "a second placement adds its faces again";
  EXPECT_EQ(scene.textures.size(), 1u) << "but registers no second texture";
  EXPECT_EQ(scene.faces[2].texture, std::optional<std::uint32_t>{0});
}

TEST_F(Marks, ModelFitScaleAndPosition) {
  struct Case {
    const char* options;
    Vec3 origin;  // where the model's (0, 0, 0) lands
    Vec3 corner;  // where the model's (4, 0, 0) lands
  };
  // fit scales the longest side of the box to the given length and puts the box's centre at the
  // position. The longest side is 4, so fit = 2 halves the model; its centre (2, 0.5, 0.25)
  // becomes (1, 0.25, 0.125), and the origin lands at 10 - 1 = 9. The sign of fit is ignored. With
  // scale {1, 2, 1} the centre is taken after scaling: (2, 1, 0.25) * 0.25. Without fit nothing is
  // centred. A plain rotate number turns about the y axis in degrees, and coordinates left out
  // count as 0.
  const Case cases[] = {
      {R"({asset = "m.gltf", at = {10, 0, 0}, fit = 2})", {9, -0.25f, -0.125f}, {11, -0.25f, -0.125f}},
      {R"({asset = "m.gltf", at = {10, 0, 0}, fit = -2})", {9, -0.25f, -0.125f}, {11, -0.25f, -0.125f}},
      {R"({asset = "m.gltf", at = {10, 0, 0}, fit = "2"})", {9, -0.25f, -0.125f}, {11, -0.25f, -0.125f}},
      {R"({asset = "m.gltf", at = {10, 0, 0}, fit = 0})", {10, 0, 0}, {10, 0, 0}},
      {R"({asset = "m.gltf", scale = {1, 2, 1}, fit = 1})", {-0.5f, -0.25f, -0.0625f}, {0.5f, -0.25f, -0.0625f}},
      {R"({asset = "m.gltf", scale = 3})", {0, 0, 0}, {12, 0, 0}},
      {R"({asset = "m.gltf", rotate = 90})", {0, 0, 0}, {0, 0, -4}},
      {R"({asset = "m.gltf", at = {x = 1}})", {1, 0, 0}, {5, 0, 0}},
  };
  for (const Case& c : cases) {
    scene.faces.clear();
    ASSERT_EQ(call(with_options(build_model), c.options), "") << c.options;
    ASSERT_EQ(scene.faces.size(), 2u) << c.options;
    expect_vec(scene.faces[0].vertices[0], c.origin, c.options);
    expect_vec(scene.faces[0].vertices[1], c.corner, c.options);
  }
}

TEST_F(Marks, ModelNormalsFollowTheScale) {
  // (0.6, 0, 0.8) divided by (2, 1, 1) and made unit again.
  ASSERT_EQ(call(with_options(build_model), R"({asset = "m.gltf", scale = {2, 1, 1}})"), "");
  // Normals are divided by the scale, not multiplied, to stay perpendicular to a stretched
  // surface. Here 0.6 / 2 = 0.3, and the length of (0.3, 0, 0.8) is about 0.854, giving roughly
  // (0.351, 0, 0.936).
  const float length = std::sqrt(0.3f * 0.3f + 0.8f * 0.8f);
  expect_vec((*scene.faces[0].smooth_normals)[0], {0.3f / length, 0, 0.8f / length}, "scaled normal");
  scene.faces.clear();
  // fit = 0 makes the scale zero, which a normal cannot be divided by, so the up vector is
  // expected in its place.
  ASSERT_EQ(call(with_options(build_model), R"({asset = "m.gltf", fit = 0})"), "");
  expect_vec((*scene.faces[0].smooth_normals)[0], {0, 1, 0}, "a normal through a zero scale");
}

TEST_F(Marks, ModelOverrides) {
  ASSERT_EQ(call(with_options(build_model), R"({asset = "m.gltf", color = "accent", texture = "tex.png", roughness = 0.9})"),
            "");
  ASSERT_EQ(scene.faces.size(), 2u);
  for (const Face& f : scene.faces) {
    // The first triangle had an opacity of 0.5 in its material. Comparing whole colours shows that
    // the override resets opacity too, not just the hue.
    EXPECT_EQ(f.color, Color::plain(Token::accent)) << "colour and opacity replaced";
    EXPECT_FLOAT_EQ(f.material.roughness, 0.9f);
  }
  EXPECT_FLOAT_EQ(scene.faces[0].material.glow, 1.0f) << "the model's own glow stays";
  ASSERT_EQ(scene.textures.size(), 1u) << "the model's image is not registered";
  EXPECT_EQ(scene.textures[0].key, "asset:tex.png");
  EXPECT_EQ(scene.faces[0].texture, std::optional<std::uint32_t>{0});
  EXPECT_FALSE(scene.faces[1].texture) << "a triangle without coordinates stays untextured";
}

TEST_F(Marks, ModelsWithoutTrianglesOrWithAMissingImage) {
  // Models put into the visual's cache directly: the loader refuses a model
  // without triangles, and checks image indices no further than the document.
  Assets assets = Assets::from({{"empty.glb", std::make_shared<const std::string>("x")},
                                {"odd.glb", std::make_shared<const std::string>("x")}});
  auto empty = std::make_shared<model::Model>();
  empty->materials.emplace_back();
  auto odd = std::make_shared<model::Model>();
  // The faulty material goes first in the list. The one-byte files could not be parsed as models,
  // so the successful calls below also show that the cached entries are the ones used.
  model::ModelMaterial pointing_past;
  pointing_past.texture = 5;  // the model has no image 5
  odd->materials = {pointing_past, model::ModelMaterial{}};
  model::Triangle t;
  t.positions = {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}};
  t.uvs = std::array<Uv, 3>{Uv{0, 0}, Uv{1, 0}, Uv{0, 1}};
  odd->triangles = {t};
  odd->max = {1, 1, 0};
  assets.models->models.emplace("empty.glb", empty);
  assets.models->models.emplace("odd.glb", odd);
  scene = Scene::with_assets(assets, 0);

  // A leftover texture is set on purpose, so that the check below proves the builder clears it
  // even when the model has no triangle to place.
  scene.texture = 3;
  ASSERT_EQ(call(with_options(build_model), R"({asset = "empty.glb"})"), "");
  EXPECT_TRUE(scene.faces.empty());
  EXPECT_FALSE(scene.texture) << "no texture is left stamped";

  ASSERT_EQ(call(with_options(build_model), R"({asset = "odd.glb"})"), "");
  ASSERT_EQ(scene.faces.size(), 1u);
  EXPECT_FALSE(scene.faces[0].texture) << "an image index past the model's images textures nothing";
  EXPECT_TRUE(scene.faces[0].uvs);
  EXPECT_TRUE(scene.textures.empty());
}

TEST_F(Marks, ModelFailures) {
  struct Case {
    const char* options;
    std::string want;
  };
  // fit accepts a numeric string but scale does not: scale = "2" is refused because only a number
  // or a list will do. The infinite position is caught at the vertices, as for spheres.
  const Case cases[] = {
      {"{}", R"(s:model needs asset = "name.glb")"},
      {R"({asset = "none.glb"})", "no asset named 'none.glb' (this visual has broken.glb, m.gltf, sky.hdr, tex.png)"},
      {R"({asset = "m.gltf", at = "here"})", "model at must be a {x, y, z} list"},
      {R"({asset = "m.gltf", scale = "2"})", "model scale must be a {x, y, z} list"},
      {R"({asset = "m.gltf", fit = "big"})", std::string(kNumberConversion)},
      {R"({asset = "m.gltf", rotate = "x"})", "rotate must be a {x, y, z} list"},
      {R"({asset = "m.gltf", at = {1/0, 0, 0}})", "a scene vertex is NaN or infinite"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(with_options(build_model), c.options), c.want) << c.options;
    EXPECT_TRUE(scene.faces.empty()) << c.options;
  }
  const std::string broken = call(with_options(build_model), R"({asset = "broken.glb"})");
  // rfind with position 0 can match only at the start, so this tests a prefix. The parser's own
  // explanation follows it and is left open.
  EXPECT_EQ(broken.rfind("model 'broken.glb': not a usable glTF model: ", 0), 0u) << broken;
}

// ---- environment ----

TEST_F(Marks, EnvironmentIntensityAndBackground) {
  struct Case {
    const char* options;
    float intensity;
    bool background;
  };
  // Intensity defaults to 1 and is held within 0 to 16, so -3 becomes 0 and 40 becomes 16.
  // background follows Lua truth, where only nil and false are false, so the number 0 turns it on.
  const Case cases[] = {
      {R"({asset = "sky.hdr"})", 1, false},
      {R"({asset = "sky.hdr", intensity = -3})", 0, false},
      {R"({asset = "sky.hdr", intensity = 40})", 16, false},
      {R"({asset = "sky.hdr", intensity = "2.5", background = 0})", 2.5f, true},
      {R"({asset = "sky.hdr", background = false})", 1, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(call(with_options(build_environment), c.options), "") << c.options;
    ASSERT_TRUE(scene.environment) << c.options;
    EXPECT_EQ(scene.environment->texture, 0u);
    EXPECT_FLOAT_EQ(scene.environment->intensity, c.intensity) << c.options;
    EXPECT_EQ(scene.environment->background, c.background) << c.options;
  }
  // Five calls named the same asset, yet one texture is registered.
  EXPECT_EQ(scene.textures.size(), 1u);
  EXPECT_EQ(scene.textures[0].key, "asset:sky.hdr");
}

TEST_F(Marks, EnvironmentLastCallWinsAndFailuresLeaveItAlone) {
  ASSERT_EQ(call(with_options(build_environment), R"({asset = "sky.hdr"})"), "");
  ASSERT_EQ(call(with_options(build_environment), R"({asset = "tex.png", intensity = 3})"), "");
  EXPECT_EQ(scene.environment->texture, 1u);
  EXPECT_EQ(scene.textures.size(), 2u) << "the replaced environment's texture stays";

  EXPECT_EQ(call(with_options(build_environment), "{}"), R"(s:environment needs asset = "name.hdr")");
  EXPECT_EQ(call(with_options(build_environment), R"({asset = "gone.hdr"})"),
            "no asset named 'gone.hdr' (this visual has broken.glb, m.gltf, sky.hdr, tex.png)");
  // The asset here is valid and the failure comes from a later option. The old environment must
  // survive this too, so it may be replaced only after all options have been read.
  EXPECT_EQ(call(with_options(build_environment), R"({asset = "sky.hdr", intensity = "bright"})"), kNumberConversion);
  EXPECT_EQ(scene.environment->texture, 1u);
  EXPECT_FLOAT_EQ(scene.environment->intensity, 3.0f);
}

// ---- label ----

TEST_F(Marks, LabelForms) {
  struct Case {
    const char* args;
    std::string text;
    Vec3 at;
    Color color;
    std::uint8_t size;
  };
  const Color muted = Color::plain(Token::muted);
  // A lone table may carry at and text as fields. Once a second argument is present, the first is
  // read purely as a position, so {at = ..., text = ...} with "second" has no coordinates and
  // lands at the origin. Sizes are positions in the list xs, sm, body, lg, xl, 2xl counted from 0,
  // with md and base both giving 2. Short colours double each digit (#abc is aabbcc), and chart2
  // is chart_color(1) because the names count from 1.
  const Case cases[] = {
      {R"({1, 2, 3}, "peak")", "peak", {1, 2, 3}, muted, 0},
      {R"({at = {1, 2, 3}, text = "peak", color = "accent", size = "lg"})", "peak", {1, 2, 3},
       Color::plain(Token::accent), 3},
      {R"({at = {1, 2, 3}, text = "peak"}, "second")", "second", {0, 0, 0}, muted, 0},
      {R"({4, 5, 6})", "", {4, 5, 6}, muted, 0},
      {R"({x = 1}, 42, {})", "42", {1, 0, 0}, muted, 0},
      {R"({0, 0, 0}, true, {size = "md"})", "true", {0, 0, 0}, muted, 2},
      {R"({0, 0, 0}, nil, {size = "base", color = "#abc"})", "", {0, 0, 0}, Color::plain(Token::from_rgb(0xaabbcc)), 2},
      {R"({0, 0, 0}, "t", {size = "2xl", color = "chart2"})", "t", {0, 0, 0}, Color::plain(Token::chart_color(1)), 5},
  };
  for (const Case& c : cases) {
    scene.labels.clear();
    ASSERT_EQ(call(with_two_and_options(), c.args), "") << c.args;
    ASSERT_EQ(scene.labels.size(), 1u) << c.args;
    const Label3& l = scene.labels[0];
    EXPECT_EQ(l.text, c.text) << c.args;
    expect_vec(l.at, c.at, c.args);
    EXPECT_EQ(l.color, c.color) << c.args;
    EXPECT_EQ(l.size, c.size) << c.args;
  }
}

TEST_F(Marks, LongTextsAreCutAtACharacterBoundary) {
  // 3000 three-byte characters: the kept text ends at the last whole
  // character within 8000 bytes.
  const std::string kept = [] {
    std::string text;
    // 8000 / 3 leaves 2666 whole characters, or 7998 bytes. Cutting at exactly 8000 would keep two
    // stray bytes of the next character and make the text invalid UTF-8.
    for (int i = 0; i < 2666; ++i) text += "\u20ac";
    return text;
  }();
  // In a raw literal the escape reaches Lua untouched, and Lua turns it into the three UTF-8
  // bytes. Axis names and point hints, checked further down, are cut by the same rule.
  ASSERT_EQ(call(with_two_and_options(), R"({0, 0, 0}, string.rep("\u{20ac}", 3000))"), "");
  ASSERT_EQ(scene.labels.size(), 1u);
  EXPECT_EQ(scene.labels[0].text.size(), 7998u);
  EXPECT_EQ(scene.labels[0].text, kept);

  scene.labels.clear();
  ASSERT_EQ(call(with_options(build_axes), R"({labels = {string.rep("\u{20ac}", 3000), "y"}})"), "");
  ASSERT_EQ(scene.labels.size(), 2u);
  EXPECT_EQ(scene.labels[0].text, kept);
  EXPECT_EQ(scene.labels[1].text, "y");

  ASSERT_EQ(call(with_two(build_point), R"({0, 0, 0}, {hint = string.rep("\u{20ac}", 3000)})"), "");
  ASSERT_EQ(scene.points.size(), 1u);
  EXPECT_EQ(scene.points[0].caption, kept);
}

TEST_F(Marks, LabelFailures) {
  struct Case {
    const char* args;
    std::string want;
  };
  const Case cases[] = {
      {R"("here", "text")", "label must be a {x, y, z} list"},
      {R"(nil, "text")", "label must be a {x, y, z} list"},
      {R"({0, 0, 0}, "t", {size = "huge"})",
       "unknown text size 'huge': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)"},
      {R"({0, 0, 0}, "t", {color = "#gg0000"})", "'#gg0000' is not a #rrggbb color"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(with_two_and_options(), c.args), c.want) << c.args;
    EXPECT_TRUE(scene.labels.empty()) << c.args;
  }
}

// ---- sprite ----

TEST_F(Marks, SpriteFormsAndClamps) {
  struct Case {
    const char* args;
    Vec3 at;
    std::optional<std::uint32_t> texture;
    float size;
    float glow;
  };
  // The order of the rows matters: the fifth registers sky.hdr as texture 0, so index 1 in the
  // sixth must be tex.png, showing that texture wins over asset. Size defaults to 48 within 1 to
  // 2048, glow to 1 within 0 to 16. In {at = 5, 7, 8, 9} the at field is no list, so the table's
  // own entries give the position.
  const Case cases[] = {
      {"{1, 2, 3}", {1, 2, 3}, std::nullopt, 48, 1},
      {"{at = {1, 2, 3}, size = 0, glow = -1}", {1, 2, 3}, std::nullopt, 1, 0},
      {"{1, 2, 3}, {size = 5000, glow = 40}", {1, 2, 3}, std::nullopt, 2048, 16},
      {"{at = 5, 7, 8, 9}", {7, 8, 9}, std::nullopt, 48, 1},
      {R"({0, 0, 0}, {asset = "sky.hdr"})", {0, 0, 0}, 0u, 48, 1},
      {R"({0, 0, 0}, {asset = "sky.hdr", texture = "tex.png"})", {0, 0, 0}, 1u, 48, 1},
  };
  for (const Case& c : cases) {
    scene.sprites.clear();
    ASSERT_EQ(call(with_two(build_sprite), c.args), "") << c.args;
    ASSERT_EQ(scene.sprites.size(), 1u) << c.args;
    const Sprite& s = scene.sprites[0];
    expect_vec(s.at, c.at, c.args);
    EXPECT_EQ(s.texture, c.texture) << c.args;
    EXPECT_FLOAT_EQ(s.size, c.size) << c.args;
    EXPECT_FLOAT_EQ(s.glow, c.glow) << c.args;
    EXPECT_EQ(s.color, Color::plain(Token::accent)) << c.args;
  }
  scene.sprites.clear();
  ASSERT_EQ(call(with_two(build_sprite), R"({at = {0, 0, 0}, color = "danger"})"), "");
  EXPECT_EQ(scene.sprites.at(0).color, Color::plain(Token::danger));
}

TEST_F(Marks, SpriteFailures) {
  struct Case {
    const char* args;
    std::string want;
  };
  // In the second row texture would win, yet the missing asset still fails the call: both names
  // are looked up when both are given.
  const Case cases[] = {
      {R"("up")", "sprite must be a {x, y, z} list"},
      {R"({0, 0, 0}, {texture = "tex.png", asset = "gone.png"})",
       "no asset named 'gone.png' (this visual has broken.glb, m.gltf, sky.hdr, tex.png)"},
      {R"({0, 0, 0}, {size = "large"})", std::string(kNumberConversion)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(with_two(build_sprite), c.args), c.want) << c.args;
    EXPECT_TRUE(scene.sprites.empty()) << c.args;
  }
}

// ---- grid and axes ----

TEST_F(Marks, GridLines) {
  struct Case {
    const char* args;
    std::size_t lines;
    float outer;  // x of the last line along z
    float y;
  };
  // n cells need n + 1 pairs of lines. Size 10 and step 3 give 3 cells, so 8 lines, and the cells
  // are stretched to keep the edge at 5. Signs are ignored, size is at least 0.1, step at least
  // 0.01, and cells stop at 200 (402 lines). NaN falls to those minimums: 0.1 / 0.01 is 10 cells,
  // so 22 lines with the edge at 0.05.
  const Case cases[] = {
      {"nil", 22, 5, 0},
      {"{size = 10, step = 3}", 8, 5, 0},
      {"{size = 1000, step = 1}", 402, 500, 0},
      {"{size = -4, step = -2, y = 2}", 6, 2, 2},
      {"{size = 0}", 4, 0.05f, 0},
      {"{size = 1, step = 0}", 202, 0.5f, 0},
      {"{size = 0/0, step = 0/0}", 22, 0.05f, 0},
  };
  for (const Case& c : cases) {
    scene.lines.clear();
    ASSERT_EQ(call(with_options(build_grid), c.args), "") << c.args;
    ASSERT_EQ(scene.lines.size(), c.lines) << c.args;
    const Line3& first = scene.lines[0];
    EXPECT_FLOAT_EQ(first.from.x, -c.outer) << c.args;
    EXPECT_FLOAT_EQ(first.from.z, -c.outer) << c.args;
    EXPECT_FLOAT_EQ(first.to.z, c.outer) << c.args;
    EXPECT_FLOAT_EQ(first.from.y, c.y) << c.args;
    const Line3& across = scene.lines[1];
    EXPECT_FLOAT_EQ(across.from.x, -c.outer) << c.args;
    EXPECT_FLOAT_EQ(across.to.x, c.outer) << c.args;
    // Lines come in pairs, one along z and then one along x, so the second to last line is the
    // final one along z and must sit on the far edge.
    EXPECT_FLOAT_EQ(scene.lines[c.lines - 2].from.x, c.outer) << c.args;
    EXPECT_EQ(first.color, Color::plain(Token::border));
    EXPECT_FLOAT_EQ(first.width, 1.0f);
  }

  // An infinite size over an infinite step gives no count of cells; the grid
  // takes the least, one cell: two pairs of lines.
  scene.lines.clear();
  ASSERT_EQ(call(with_options(build_grid), "{size = 1/0, step = 1/0}"), "");
  EXPECT_EQ(scene.lines.size(), 4u);
}

TEST_F(Marks, AxesLinesAndLabels) {
  ASSERT_EQ(call(with_options(build_axes), "nil"), "");
  ASSERT_EQ(scene.lines.size(), 3u);
  ASSERT_EQ(scene.labels.size(), 3u);
  expect_vec(scene.lines[1].to, {0, 1, 0}, "y axis");
  EXPECT_EQ(scene.labels[2].text, "z");
  // Labels sit at 1.08 times the axis length, just past the tip. A size of -2 therefore gives
  // -2.16 below.
  expect_vec(scene.labels[2].at, {0, 0, 1.08f}, "z label");
  EXPECT_EQ(scene.labels[0].color, Color::plain(Token::muted));
  EXPECT_EQ(scene.labels[0].size, 0);

  scene.lines.clear();
  scene.labels.clear();
  ASSERT_EQ(call(with_options(build_axes), R"({size = -2, labels = {"east"}})"), "");
  ASSERT_EQ(scene.lines.size(), 3u);
  ASSERT_EQ(scene.labels.size(), 1u) << "only the x axis is named";
  expect_vec(scene.lines[0].to, {-2, 0, 0}, "x axis reversed");
  EXPECT_EQ(scene.labels[0].text, "east");
  expect_vec(scene.labels[0].at, {-2.16f, 0, 0}, "east label");

  scene.labels.clear();
  // A given list replaces the default names entirely. Numbers become text, and an empty string,
  // like a missing entry, leaves its axis without a label, so the second label here belongs to z.
  ASSERT_EQ(call(with_options(build_axes), R"({labels = {1, "", "up"}})"), "");
  ASSERT_EQ(scene.labels.size(), 2u);
  EXPECT_EQ(scene.labels[0].text, "1");
  EXPECT_EQ(scene.labels[1].text, "up");
}

TEST_F(Marks, AxesFailuresAddNothing) {
  scene.lines.clear();
  // Bad options must be found before the first axis is drawn. The messages differ between these
  // cases, so only the failure itself is checked in the loop.
  for (const char* args : {"{labels = 5}", "{labels = {{}}}", R"({size = "long"})"}) {
    EXPECT_NE(call(with_options(build_axes), args), "") << args;
    EXPECT_TRUE(scene.lines.empty()) << args;
  }
  EXPECT_EQ(call(with_options(build_axes), "{labels = 5}").rfind("error converting Lua number to table", 0), 0u);
}

// ---- the shared item limit ----

TEST_F(Marks, ItemLimitIsCheckedBeforeEachAddition) {
  const std::string limit = "a scene draws at most 20000 lines, points, and labels";
  // The grid checks the limit once per pair: 19999 is still below 20000, so two lines go in, and
  // the check before the next pair fails at 20001. Unlike a bad option, reaching the limit keeps
  // what was already added.
  fill_items(19999);
  EXPECT_EQ(call(with_options(build_grid), "nil"), limit);
  EXPECT_EQ(scene.lines.size(), 20001u) << "the first pair went in past the last check";

  // One line and one label bring the total from 19998 to exactly 20000, and the next axis is
  // refused. Labels thus count together with lines.
  fill_items(19998);
  EXPECT_EQ(call(with_options(build_axes), "nil"), limit);
  EXPECT_EQ(scene.lines.size() + scene.labels.size(), 20000u) << "one axis with its label";

  fill_items(20000);
  // Removes the label the axes call left behind, which would otherwise spoil the emptiness check
  // below.
  scene.labels.clear();
  EXPECT_EQ(call(with_two_and_options(), R"({0, 0, 0}, "x")"), limit);
  EXPECT_EQ(call(with_two(build_sprite), "{0, 0, 0}"), limit);
  EXPECT_TRUE(scene.labels.empty());
  EXPECT_TRUE(scene.sprites.empty());

  // The first sprite takes the last free place and the second is refused, which shows that sprites
  // count towards the limit although the message does not name them.
  fill_items(19999);
  EXPECT_EQ(call(with_two(build_sprite), "{0, 0, 0}"), "");
  EXPECT_EQ(call(with_two(build_sprite), "{0, 0, 0}"), limit);
}

}  // namespace
}  // namespace tavik::visual::scene
