/*
 * Checks a 3D scene from storage to screen: filling it with faces and textures, reading its
 * options from Lua tables, and projecting it into depth-sorted 2D primitives. The store tests call
 * the scene's methods directly, while the reader tests evaluate a Lua expression and hand its
 * stack index to the function under test. The frozen-table tests turn results into text, so that
 * two runs can be compared as strings, errors included. The projection tests push items straight
 * into the scene's vectors and look at the order, position and shade of what comes out. Exact
 * comparison is used where values are stored or chosen, and a tolerance where they come from
 * rounded arithmetic.
 */
#include "visual/scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "asset_bytes.hpp"
#include "lua_fixture.hpp"
#include "visual/model.hpp"

namespace tavik::visual::scene {
namespace {

Color plain(Token token) { return style::Color::plain(token); }

// Takes the files by value so that a caller's temporary map is moved into the assets instead of
// copied. Time is fixed at 0, so tests that care about time build their scene themselves.
Scene empty_scene(AssetFiles files = {}) { return Scene::with_assets(Assets::from(std::move(files)), 0); }

// Compares by component with a tolerance, for vectors that went through normalising or
// trigonometry and can be off in the last bits. The x, y or z note tells which component failed.
void expect_near(Vec3 got, Vec3 want) {
  EXPECT_NEAR(got.x, want.x, 1e-5) << "x";
  EXPECT_NEAR(got.y, want.y, 1e-5) << "y";
  EXPECT_NEAR(got.z, want.z, 1e-5) << "z";
}

using testing::asset_bytes;

// ---- store ----

TEST(SceneStore, NewSceneIsEmptyAndCarriesTime) {
  Scene scene = Scene::with_assets(Assets::from({{"a.png", asset_bytes("x")}}), 2.5);
  EXPECT_TRUE(scene.faces.empty());
  EXPECT_TRUE(scene.textures.empty());
  EXPECT_FALSE(scene.texture);
  EXPECT_FALSE(scene.environment);
  EXPECT_EQ(scene.time, 2.5);
  // The f suffix matters: 0.55 has no exact binary form, so a float 0.55f compared with the double
  // 0.55 would be unequal. The 2.5 above is exact in both types.
  EXPECT_EQ(scene.material.roughness, 0.55f);
  EXPECT_EQ(scene.material.ior, 1.5f);
  EXPECT_TRUE(scene.assets.get("a.png"));
}

TEST(SceneStore, FaceNormalsAndStamps) {
  Scene scene = empty_scene();
  // Texture and material are set before the face is added because face() stamps the scene's
  // current values onto it. The checks below find 7 and 0.5 on the face itself.
  scene.texture = 7;
  scene.material.metal = 0.5f;
  std::vector<Vec3> tri{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  ASSERT_TRUE(scene.face(tri, plain(Token::accent), std::nullopt, false));
  // The normal follows the winding: edges (1,0,0) and (0,1,0) have the cross product (0,0,1).
  expect_near(scene.faces[0].normal, {0, 0, 1});
  EXPECT_EQ(scene.faces[0].count, 3);
  // A face has room for four vertices, and a triangle leaves the last one zero. Code that walks
  // the vertices has to stop at count, or it would pick up a false corner at the origin.
  EXPECT_EQ(scene.faces[0].vertices[3], (Vec3{}));
  EXPECT_EQ(scene.faces[0].texture, 7u);
  EXPECT_EQ(scene.faces[0].material.metal, 0.5f);
  EXPECT_FALSE(scene.faces[0].uvs);
  EXPECT_FALSE(scene.faces[0].smooth_normals);

  // A hint pointing away flips the normal but keeps the vertex order.
  ASSERT_TRUE(scene.face(tri, plain(Token::accent), Vec3{0, 0, -1}, true));
  expect_near(scene.faces[1].normal, {0, 0, -1});
  EXPECT_EQ(scene.faces[1].vertices[1], (Vec3{1, 0, 0}));
  EXPECT_TRUE(scene.faces[1].double_sided);

  // Quad normal from its diagonals; parallel diagonals fall back to up.
  std::vector<Vec3> quad{{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}};
  // The diagonals are (1,0,1) and (-1,0,1). Their cross product is (0,-2,0), which normalises to
  // (0,-1,0), so this winding faces down.
  ASSERT_TRUE(scene.face(quad, plain(Token::accent), std::nullopt, false));
  expect_near(scene.faces[2].normal, {0, -1, 0});
  EXPECT_EQ(scene.faces[2].count, 4);
  // Four points on one line give the diagonals (2,0,0) and (2,0,0), whose cross product is zero
  // and can't be normalised. The face is still added, and its normal is the constant (0,1,0),
  // hence the exact comparison.
  std::vector<Vec3> flat{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  ASSERT_TRUE(scene.face(flat, plain(Token::accent), std::nullopt, false));
  EXPECT_EQ(scene.faces[3].normal, (Vec3{0, 1, 0}));
}

TEST(SceneStore, FaceRefusesNonFiniteVertices) {
  Scene scene = empty_scene();
  // One bad coordinate in one vertex is enough for a refusal. The three values cover NaN and both
  // infinities, which give the same message.
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    std::vector<Vec3> tri{{0, 0, 0}, {1, bad, 0}, {0, 1, 0}};
    auto added = scene.face(tri, plain(Token::accent), std::nullopt, false);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, "a scene vertex is NaN or infinite");
  }
  // A refused face must leave the list as it was, so the check has to come before the append.
  EXPECT_TRUE(scene.faces.empty());
}

TEST(SceneStore, FaceLimit) {
  Scene scene = empty_scene();
  std::vector<Vec3> tri{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  // Fills the list with default faces up to one below the limit, which avoids building them one by
  // one. The next face takes the last place and the one after it is refused, with the size still
  // at max_faces.
  scene.faces.resize(max_faces - 1);
  EXPECT_TRUE(scene.face(tri, plain(Token::accent), std::nullopt, false));
  auto refused = scene.face(tri, plain(Token::accent), std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a scene draws at most 500000 faces");
  EXPECT_EQ(scene.faces.size(), max_faces);
}

// The four lists share one budget. 5000 + 5000 + 5000 + 4999 is 19999, which passes, and one more
// sprite makes 20000, which is refused. A pass therefore means there is room for one more item, so
// the check belongs before an add.
TEST(SceneStore, ItemLimitCountsAllFourKinds) {
  Scene scene = empty_scene();
  scene.lines.resize(5000);
  scene.points.resize(5000);
  scene.labels.resize(5000);
  scene.sprites.resize(4999);
  EXPECT_TRUE(scene.check_items());
  scene.sprites.emplace_back();
  auto refused = scene.check_items();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a scene draws at most 20000 lines, points, and labels");
}

TEST(SceneStore, PolygonFansAndSkipsDegenerate) {
  Scene scene = empty_scene();
  // Fewer than three points is a success that adds nothing, not an error.
  std::vector<Vec3> two{{0, 0, 0}, {1, 0, 0}};
  EXPECT_TRUE(scene.polygon(two, plain(Token::accent), std::nullopt, false));
  EXPECT_TRUE(scene.faces.empty());

  std::vector<Vec3> six;
  for (int i = 0; i < 6; ++i) {
    // The index is used as an angle in radians. 0 to 5 stays below a full turn of about 6.28, so
    // the six points go round the circle once, in order, and form a convex outline.
    float a = static_cast<float>(i);
    six.push_back({std::cos(a), 0, std::sin(a)});
  }
  // With x as cosine and z as sine, this winding alone would give normals pointing down. The
  // upward hint turns them over, which is why the loop below expects (0,1,0) although the vertex
  // order is unchanged.
  ASSERT_TRUE(scene.polygon(six, plain(Token::accent), Vec3{0, 1, 0}, false));
  // A fan around the first point makes n - 2 triangles, so six points give four. Triangle k uses
  // points 0, k + 1 and k + 2.
  ASSERT_EQ(scene.faces.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(scene.faces[k].count, 3);
    EXPECT_EQ(scene.faces[k].vertices[0], six[0]);
    EXPECT_EQ(scene.faces[k].vertices[1], six[k + 1]);
    EXPECT_EQ(scene.faces[k].vertices[2], six[k + 2]);
    expect_near(scene.faces[k].normal, {0, 1, 0});
  }

  // A fan stopped by a bad vertex keeps the triangles before it.
  std::vector<Vec3> bad = six;
  // Point 4 first appears in the third triangle (0, 3, 4). Triangles (0, 1, 2) and (0, 2, 3) are
  // already stored by then, so the count goes from 4 to 6. A caller that gets an error from
  // polygon() can't assume the scene is unchanged.
  bad[4].y = NAN;
  auto refused = scene.polygon(bad, plain(Token::accent), std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(scene.faces.size(), 6u);
}

TEST(SceneStore, SmoothFace) {
  Scene scene = empty_scene();
  std::vector<Vec3> tri{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};  // normal (0, 0, -1)
  // The vertex normals lean towards +z, against the winding's (0,0,-1), and the face normal is
  // expected on their side. The length of 2 and the zero vector are there to exercise normalising.
  std::vector<Vec3> normals{{0, 0, 2}, {0, 0, 0}, {0, 0, 1}};
  ASSERT_TRUE(scene.smooth_face(tri, normals, plain(Token::accent)));
  const Face& face = scene.faces[0];
  expect_near(face.normal, {0, 0, 1});
  EXPECT_FALSE(face.double_sided);
  ASSERT_TRUE(face.smooth_normals);
  // Each given normal is brought to unit length: (0,0,2) becomes (0,0,1), and the zero vector,
  // which has no direction, becomes (0,1,0). The fourth slot, unused by a triangle, stays zero.
  EXPECT_EQ((*face.smooth_normals)[0], (Vec3{0, 0, 1}));
  EXPECT_EQ((*face.smooth_normals)[1], (Vec3{0, 1, 0}));
  EXPECT_EQ((*face.smooth_normals)[2], (Vec3{0, 0, 1}));
  EXPECT_EQ((*face.smooth_normals)[3], (Vec3{0, 0, 0}));
}

TEST(SceneStore, AssetTexturesAreRegisteredOnce) {
  Scene scene = empty_scene({{"wood.png", asset_bytes("png")}, {"sky.hdr", asset_bytes("hdr")}});
  // The returned number is an index into scene.textures. Asking for wood.png again finds the entry
  // by its key and gives 0 once more, so the list stays at two.
  auto first = scene.asset_texture("wood.png");
  auto second = scene.asset_texture("sky.hdr");
  auto again = scene.asset_texture("wood.png");
  ASSERT_TRUE(first && second && again);
  EXPECT_EQ(*first, 0u);
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(*again, 0u);
  ASSERT_EQ(scene.textures.size(), 2u);
  EXPECT_EQ(scene.textures[0].key, "asset:wood.png");
  EXPECT_EQ(*scene.textures[0].source, "png");
  // Entries are matched by key alone. The second call brings other bytes under the same key, gets
  // index 2 back, and the bytes stored first remain.
  EXPECT_EQ(scene.add_texture("model:m.glb:0", asset_bytes("img")), 2u);
  EXPECT_EQ(scene.add_texture("model:m.glb:0", asset_bytes("other")), 2u);
  EXPECT_EQ(*scene.textures[2].source, "img");

  auto missing = scene.asset_texture("nope.png");
  ASSERT_FALSE(missing);
  // The names are listed in sorted order, not in the order the files were given. A scene without
  // files gets a hint on how to pass them instead of an empty list.
  EXPECT_EQ(missing.error().message, "no asset named 'nope.png' (this visual has sky.hdr, wood.png)");
  Scene bare = empty_scene();
  EXPECT_EQ(bare.asset_texture("x.png").error().message,
            "no asset named 'x.png' (pass files in show_visual's assets)");
}

// A one-triangle glTF document with its buffer inline.
std::string triangle_gltf() {
  // Three positions (0,0,0) (1,0,0) (0,1,0) as little-endian f32.
  static const char* kBuffer = "AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA";
  // The buffer length is 36 because three vertices of three 4-byte floats take 3 * 3 * 4 bytes.
  // Changing the vertices means changing the base64 text, both byteLength values and the count
  // together, and also min and max, which glTF requires on a position accessor.
  return std::string(R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],)"
                     R"("nodes":[{"mesh":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
                     R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3",)"
                     R"("min":[0,0,0],"max":[1,1,0]}],)"
                     R"("bufferViews":[{"buffer":0,"byteLength":36}],)"
                     R"("buffers":[{"byteLength":36,"uri":"data:application/octet-stream;base64,)") +
         kBuffer + R"("}]})";
}

TEST(SceneStore, ModelsAreLoadedOncePerVisual) {
  Assets assets = Assets::from({{"tri.gltf", asset_bytes(triangle_gltf())}, {"bad.glb", asset_bytes("junk")}});
  // Both scenes are built from the same Assets value. The cache of loaded models is shared between
  // its copies, so a model that one scene loads is there for the other, whatever their times.
  Scene one = Scene::with_assets(assets, 0);
  Scene two = Scene::with_assets(assets, 1);
  auto a = one.model("tri.gltf");
  auto b = two.model("tri.gltf");
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b);
  // Compares addresses, not contents: the second scene has to get the very same model object,
  // which a second parse couldn't give.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(assets.models->models.size(), 1u);

  auto bad = one.model("bad.glb");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("model 'bad.glb': ")) << bad.error().message;
  // A model that fails to load leaves no entry behind. The error carries the asset's name in
  // front, so a script with several models can tell which one is bad.
  EXPECT_EQ(assets.models->models.count("bad.glb"), 0u);
  EXPECT_EQ(one.model("gone.glb").error().message,
            "no asset named 'gone.glb' (this visual has bad.glb, tri.gltf)");
}

// ---- option readers ----

// Evaluates a Lua expression and leaves its value on the top of the stack.
int eval(const testing::LuaFixture& lua, std::string_view expression) {
  // Clearing the stack first means that the value ends up at index 1 and nothing from an earlier
  // call is left. An index from a previous eval() is therefore no longer usable after the next
  // one.
  lua_settop(lua.L(), 0);
  std::string error = lua.run("return " + std::string(expression));
  EXPECT_EQ(error, "") << expression;
  return lua_gettop(lua.L());
}

// A reader's result against a case's `want`, or its `error` when that is set.
template <class T, class Case>
void expect_read(const VisualResult<T>& got, const Case& c) {
  if (c.error.empty()) {
    // ASSERT macros return from the enclosing function, which here is just this helper. The
    // caller's loop goes on with its next case, and the dereference below is not reached on a
    // failed read.
    ASSERT_TRUE(got) << c.value << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.value;
  } else {
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().message, c.error) << c.value;
  }
}

TEST(SceneReaders, Vectors) {
  testing::LuaFixture lua;
  struct Case {
    std::string_view value;
    Vec3 want;
    std::string error;
  };
  // A positional entry wins over a named one: {x = 1, 2} gives x = 2. Missing components are 0,
  // and numeric strings are converted as Lua does. The metatable case shows that fields are read
  // raw: its __index would answer 9, yet the result is zero.
  const Case cases[] = {
      {"{}", {0, 0, 0}, ""},
      {"{1, 2, 3}", {1, 2, 3}, ""},
      {"{x = 1, y = 2, z = 3}", {1, 2, 3}, ""},
      {"{1, 2}", {1, 2, 0}, ""},
      {"{1, y = 5}", {1, 5, 0}, ""},
      {"{x = 1, 2}", {2, 0, 0}, ""},
      {"{'1.5', z = '2'}", {1.5f, 0, 2}, ""},
      {"setmetatable({}, {__index = function() return 9 end})", {0, 0, 0}, ""},
      {"'1, 2, 3'", {}, "spot must be a {x, y, z} list"},
      {"nil", {}, "spot must be a {x, y, z} list"},
      {"5", {}, "spot must be a {x, y, z} list"},
      {"{true}", {}, "error converting Lua boolean to f32 (expected number or string coercible to number)"},
  };
  for (const Case& c : cases) {
    expect_read(v3(lua.L(), eval(lua, c.value), "spot"), c);
  }
  // Index 0 stands for an argument that isn't there and gets the same error as a value of the
  // wrong type. The name passed in becomes the start of the message.
  EXPECT_EQ(v3(lua.L(), 0, "box at").error().message, "box at must be a {x, y, z} list");
}

TEST(SceneReaders, Colours) {
  testing::LuaFixture lua;
  struct Case {
    std::string_view value;
    std::optional<Color> want;
    std::string error;
  };
  // A three-digit colour doubles its digits, so #ABC is aabbcc, and case doesn't matter. Chart
  // names count from 1 while chart_color counts from 0, hence chart6 against 5. A nil is a
  // successful read with no colour, which lets callers apply their own default.
  const Case cases[] = {
      {"'#ABC'", plain(Token::from_rgb(0xaabbcc)), ""},
      {"'#aabbcc'", plain(Token::from_rgb(0xaabbcc)), ""},
      {"'#00ff7F'", plain(Token::from_rgb(0x00ff7f)), ""},
      {"'accent'", plain(Token::accent), ""},
      {"'chart6'", plain(Token::chart_color(5)), ""},
      {"nil", std::nullopt, ""},
      {"'#12345'", std::nullopt, "'#12345' is not a #rrggbb color"},
      {"'#'", std::nullopt, "'#' is not a #rrggbb color"},
      {"'#gg0000'", std::nullopt, "'#gg0000' is not a #rrggbb color"},
      {"'#abcd'", std::nullopt, "'#abcd' is not a #rrggbb color"},
      {"{}", std::nullopt, "a color is a theme token name or ui.color/ui.mix, not a table"},
  };
  for (const Case& c : cases) {
    expect_read(scene_color(lua.L(), eval(lua, c.value)), c);
  }
  auto blank = scene_color(lua.L(), eval(lua, "''"));
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().message.starts_with("unknown color ''")) << blank.error().message;

  // Without a color field, or without an options table at all (index 0), the token given by the
  // caller is used.
  EXPECT_EQ(*color_of(lua.L(), eval(lua, "{}"), Token::muted), plain(Token::muted));
  EXPECT_EQ(*color_of(lua.L(), 0, Token::accent), plain(Token::accent));
  EXPECT_EQ(*color_of(lua.L(), eval(lua, "{color = 'danger'}"), Token::accent), plain(Token::danger));

  // The colors list wins over a single color when both are present. An empty list stays empty, a
  // single color becomes a list of one, and with neither field the result is a list holding just
  // the accent colour.
  auto list = colors_of(lua.L(), eval(lua, "{colors = {'accent', 'success'}, color = 'danger'}"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Color>{plain(Token::accent), plain(Token::success)}));
  EXPECT_TRUE(colors_of(lua.L(), eval(lua, "{colors = {}}"))->empty());
  EXPECT_EQ(*colors_of(lua.L(), eval(lua, "{color = '#fff'}")),
            (std::vector<Color>{plain(Token::from_rgb(0xffffff))}));
  EXPECT_EQ(*colors_of(lua.L(), eval(lua, "{}")), (std::vector<Color>{plain(Token::accent)}));
}

TEST(SceneReaders, Ramp) {
  // This colour has its own mix (0.3 towards text) and an alpha of 0.5, so the checks can tell
  // which parts of a stop survive in the ramp.
  Color a{Token::accent, Token(Token::text), 0.3f, 0.5f};
  Color b = plain(Token::success);
  Color c = plain(Token::danger);
  // With no stops the ramp falls back to the accent colour, and with one stop it returns that stop
  // untouched, mix and alpha included.
  EXPECT_EQ(ramp({}, 0.5f), plain(Token::accent));
  std::vector<Color> one{a};
  EXPECT_EQ(ramp(one, 0.9f), a);
  std::vector<Color> two{a, b};
  // Positions outside 0 to 1 are clamped, so -1 gives a mix amount of 0 and 2 gives 1. The result
  // mixes the two stops' base tokens: the first stop's own mix is dropped, and its alpha is kept
  // as it is, even at the far end.
  EXPECT_EQ(ramp(two, -1), (Color{Token::accent, Token(Token::success), 0, 0.5f}));
  EXPECT_EQ(ramp(two, 2), (Color{Token::accent, Token(Token::success), 1, 0.5f}));
  std::vector<Color> three{a, b, c};
  // Three stops make two segments. 0.75 * 2 is 1.5, which is halfway through the second one, from
  // success to danger. At exactly 1 the position is 2, where no further segment starts, so the
  // last segment is used with an amount of 1.
  EXPECT_EQ(ramp(three, 0.75f), (Color{Token::success, Token(Token::danger), 0.5f, 1}));
  EXPECT_EQ(ramp(three, 1), (Color{Token::success, Token(Token::danger), 1, 1}));
}

TEST(SceneReaders, LineStylesAndMaterials) {
  testing::LuaFixture lua;
  lua_State* L = lua.L();
  EXPECT_EQ(line_style(L, 0)->width, 1);
  EXPECT_EQ(line_style(L, 0)->color, plain(Token::muted));
  // Widths are clamped to the range 0.25 to 12, so a width of 0 still draws a thin line.
  EXPECT_EQ(line_style(L, eval(lua, "{width = 0}"))->width, 0.25f);
  EXPECT_EQ(line_style(L, eval(lua, "{width = 100}"))->width, 12);
  EXPECT_EQ(line_style(L, eval(lua, "{width = '2'}"))->width, 2);
  EXPECT_EQ(line_style(L, eval(lua, "{color = 'accent'}"))->color, plain(Token::accent));

  struct Case {
    std::string_view options;
    Material want;
  };
  // The material's values are listed as roughness, metal, glow, glass, ior and dispersion. Setting
  // glass to true also brings roughness to 0.08, even if the options ask for 0.5 or 1, while a
  // numeric glass leaves roughness alone. Out-of-range numbers are clamped: ior 9 becomes 3 and
  // 0.5 becomes 1, glow 20 becomes 8, glass 7 becomes 1.
  const Case cases[] = {
      {"{}", Material{}},
      {"{roughness = 0.5, glass = true}", {0.08f, 0, 0, 1, 1.5f, 0}},
      {"{roughness = 0.5, glass = 0.5}", {0.5f, 0, 0, 0.5f, 1.5f, 0}},
      {"{roughness = 1, glass = true}", {0.08f, 0, 0, 1, 1.5f, 0}},
      {"{glass = 'yes'}", Material{}},
      {"{glass = false, ior = 0.5}", {0.55f, 0, 0, 0, 1, 0}},
      {"{glow = 20, metal = -1, dispersion = 3, ior = 9, roughness = 0}", {0.02f, 0, 8, 0, 3, 1}},
      {"{glass = 7, metal = '0.25'}", {0.55f, 0.25f, 0, 1, 1.5f, 0}},
  };
  for (const Case& c : cases) {
    auto got = material_over(Material{}, L, eval(lua, c.options));
    ASSERT_TRUE(got) << c.options;
    EXPECT_EQ(*got, c.want) << c.options;
  }
  // Options that are absent keep the values of the base passed in, not the defaults of a new
  // material. A table for ior is an error, unlike the string given for glass above, which is
  // ignored.
  Material base{0.3f, 0.2f, 0.1f, 0, 1.2f, 0};
  EXPECT_EQ(*material_over(base, L, eval(lua, "{}")), base);
  EXPECT_EQ(material_over(base, L, eval(lua, "{ior = {}}")).error().message,
            "error converting Lua table to f32 (expected number or string coercible to number)");
}

TEST(SceneReaders, Rotations) {
  testing::LuaFixture lua;
  lua_State* L = lua.L();
  // A rotation that is nil or has no argument (index 0) means no turn, not an error.
  EXPECT_EQ(*rotation_of(L, eval(lua, "nil")), identity_rotation);
  EXPECT_EQ(*rotation_of(L, 0), identity_rotation);
  struct Case {
    std::string_view value;
    Vec3 from;
    Vec3 to;
  };
  // Angles are in degrees, and a bare number turns about the y axis, so 90 and {0, 90, 0} agree.
  // Turns are right-handed: 90 about z takes x to y, and 90 about y takes x to -z.
  const Case cases[] = {
      {"90", {1, 0, 0}, {0, 0, -1}},
      {"{0, 90, 0}", {1, 0, 0}, {0, 0, -1}},
      {"{90, 0, 0}", {0, 1, 0}, {0, 0, 1}},
      {"{z = 90}", {1, 0, 0}, {0, 1, 0}},
      // x first, then y: (0, 1, 0) turns to (0, 0, 1), then to (1, 0, 0).
      {"{90, 90, 0}", {0, 1, 0}, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    auto r = rotation_of(L, eval(lua, c.value));
    ASSERT_TRUE(r) << c.value;
    expect_near(rotate(*r, c.from), c.to);
  }
  EXPECT_EQ(rotation_of(L, eval(lua, "'x'")).error().message, "rotate must be a {x, y, z} list");
}

TEST(SceneReaders, TexturesAndTheOneTableForm) {
  testing::LuaFixture lua;
  lua_State* L = lua.L();
  Scene scene = empty_scene({{"wood.png", asset_bytes("png")}});
  EXPECT_FALSE(*texture_of(scene, L, eval(lua, "{}")));
  // Reading a texture option registers the file with the scene as a side effect. The same name
  // read twice gives index 0 both times and leaves one entry.
  EXPECT_EQ(*texture_of(scene, L, eval(lua, "{texture = 'wood.png'}")), 0u);
  EXPECT_EQ(*texture_of(scene, L, eval(lua, "{texture = 'wood.png'}")), 0u);
  EXPECT_EQ(scene.textures.size(), 1u);
  EXPECT_EQ(texture_of(scene, L, eval(lua, "{texture = 'tile.png'}")).error().message,
            "no asset named 'tile.png' (this visual has wood.png)");
  EXPECT_TRUE(texture_of(scene, L, eval(lua, "{texture = {}}"))
                  .error()
                  .message.starts_with("error converting Lua table to string"));

  lua_settop(L, 0);
  // Leaves three tables at indices 1 to 3: one whose at is a vector, one whose at is a number, and
  // a plain vector.
  ASSERT_EQ(lua.run("return {at = {1, 2, 3}, color = 'accent'}, {at = 5}, {1, 2, 3}"), "");
  // The one-table form is recognised when at holds a table and no separate options are given
  // (index 0). The table itself then serves as the options, and its at value is pushed on the
  // stack, so the caller has one more value there afterwards.
  auto [at, options] = options_form(L, 1, 0);
  EXPECT_EQ(options, 1);
  EXPECT_EQ(*v3(L, at, "point"), (Vec3{1, 2, 3}));
  // Drops the pushed at value, so the final lua_gettop can show that the next three calls push
  // nothing. They return their arguments unchanged: at is a number, separate options exist at
  // index 3, and a plain vector has no at.
  lua_settop(L, 3);
  EXPECT_EQ(options_form(L, 2, 0), (std::pair{2, 0}));
  EXPECT_EQ(options_form(L, 1, 3), (std::pair{1, 3}));
  EXPECT_EQ(options_form(L, 3, 0), (std::pair{3, 0}));
  EXPECT_EQ(lua_gettop(L), 3);
}

TEST(SceneReaders, VertexLists) {
  testing::LuaFixture lua;
  lua_State* L = lua.L();
  // The list ends at the first nil, so the vertex after the gap is not read. An entry that isn't a
  // vector makes the whole read fail, with the name of the kind of entry in the message.
  auto vertices = vertices_of(L, eval(lua, "{{0, 0, 0}, {1, 2, 3}, nil, {4, 4, 4}}"));
  ASSERT_TRUE(vertices);
  EXPECT_EQ(*vertices, (std::vector<Vec3>{{0, 0, 0}, {1, 2, 3}}));
  EXPECT_EQ(vertices_of(L, eval(lua, "{{0, 0, 0}, 5}")).error().message, "mesh vertex must be a {x, y, z} list");
  EXPECT_EQ(list_vectors(L, eval(lua, "{'a'}"), "path point").error().message,
            "path point must be a {x, y, z} list");
}

// ---- frozen tables ----

std::ostream& operator<<(std::ostream& out, Vec3 v) { return out << '(' << v.x << ',' << v.y << ',' << v.z << ')'; }
// The casts to int make the token's kind and chart index print as numbers, whatever small type
// they have.
std::ostream& operator<<(std::ostream& out, const Color& c) {
  return out << static_cast<int>(c.token.kind) << '.' << static_cast<int>(c.token.chart_index) << '.'
             << c.token.rgb_value << '@' << c.alpha;
}

// Turns a failed read into text as well, so that a frozen and an unfrozen table can also be
// compared by the error they cause.
template <class T>
std::string text_of(const VisualResult<T>& read) {
  if (!read) return "error: " + read.error().message;
  std::ostringstream out;
  // The branches must be chosen at compile time: a vector of points and a rotation have no stream
  // output of their own, and a plain if would try to compile the last branch for them.
  if constexpr (std::is_same_v<T, std::vector<Vec3>>) {
    for (Vec3 v : *read) out << v;
  } else if constexpr (std::is_same_v<T, Rotation>) {
    for (float f : *read) out << f << ' ';
  } else {
    out << *read;
  }
  return out.str();
}

// What the builders put into a scene, as text.
std::string describe(const Scene& scene) {
  // Writes the kinds in a fixed order and the items of a kind in insertion order, so equal scenes
  // give equal text. Numbers have the stream's default six significant digits, so smaller
  // differences don't show. A face without a texture prints 99 and a point without a caption
  // prints a dash.
  std::ostringstream out;
  for (const Face& f : scene.faces) {
    out << "face " << f.color << ' ' << f.material.roughness << ' ' << f.material.glass << ' '
        << f.texture.value_or(99);
    for (int k = 0; k < f.count; ++k) out << f.vertices[static_cast<std::size_t>(k)];
    out << '\n';
  }
  for (const Line3& l : scene.lines) out << "line " << l.color << ' ' << l.from << l.to << ' ' << l.width << '\n';
  for (const Point3& p : scene.points)
    out << "point " << p.caption.value_or("-") << ' ' << p.color << ' ' << p.at << ' ' << p.size << '\n';
  for (const Label3& l : scene.labels)
    out << "label " << l.text << ' ' << l.color << ' ' << l.at << ' ' << static_cast<int>(l.size) << '\n';
  for (const Sprite& s : scene.sprites) out << "sprite " << s.color << ' ' << s.at << ' ' << s.size << '\n';
  return out.str();
}

// Vectors, vector lists, rotations and the one-table form read a frozen table
// as the same table unfrozen, and never write into it.
TEST(SceneReaders, FrozenVectorsAndListsReadAsUnfrozenOnes) {
  using Read = std::string (*)(lua_State*, int);
  // The lambdas capture nothing, which lets them convert to the plain function pointer type that
  // the case table holds.
  const Read vector = [](lua_State* L, int idx) { return text_of(v3(L, idx, "spot")); };
  const Read vectors = [](lua_State* L, int idx) { return text_of(list_vectors(L, idx, "path point")); };
  const Read rotation = [](lua_State* L, int idx) { return text_of(rotation_of(L, idx)); };
  const Read one_table = [](lua_State* L, int idx) {
    auto [at, options] = options_form(L, idx, 0);
    return text_of(v3(L, at, "point")) + " " + text_of(color_of(L, options, Token::muted));
  };
  struct Case {
    std::string_view value;
    Read read;
  };
  // Two of the cases are meant to fail, {true} and the nested {'a'}. Their error texts have to
  // agree as well, not just the values that read well.
  const Case cases[] = {
      {"freeze({1, 2, 3})", vector},
      {"freeze({x = 1, y = '2', z = 3})", vector},
      {"freeze({1, y = 5})", vector},
      {"freeze({true})", vector},
      {"freeze({freeze({0, 0, 0}), {1, 2, 3}, freeze({x = 4})})", vectors},
      {"freeze({{1, 2, 3}, freeze({'a'})})", vectors},
      {"freeze({0, 90, 0})", rotation},
      {"freeze({at = freeze({1, 2, 3}), color = 'accent'})", one_table},
      {"freeze({at = {4, 5, 6}, color = freeze(ui_color)})", one_table},
  };
  testing::LuaFixture lua;
  lua_State* L = lua.L();
  for (const Case& c : cases) {
    std::string readings[2];
    // The first pass gives the reading that the second one, with real freezing, has to match. Both
    // passes run the same expression.
    for (bool real : {false, true}) {
      testing::install_freeze(L, real);
      // The colour has to be a global because eval() clears the stack and runs its expression as a
      // separate chunk. It is created again on each pass, so a reading starts from a new table.
      ASSERT_EQ(lua.run("ui_color = {__color = true, token = 'success', alpha = 0.5}"), "");
      readings[real ? 1 : 0] = c.read(L, eval(lua, c.value));
      EXPECT_EQ(testing::frozen_changes(L), "") << c.value;
    }
    EXPECT_EQ(readings[1], readings[0]) << c.value;
  }
}

// The scene's methods read frozen options, vectors and lists as the same
// tables unfrozen, and never write into them.
TEST(SceneReaders, FrozenOptionsReadAsUnfrozenOnes) {
  // Covers the scene's methods with a single options table and, for some, with separate arguments.
  // The last script has a bad at vector on purpose, so the error path is compared too.
  constexpr std::string_view kScripts[] = {
      "s:box(freeze({at = freeze({1, 2, 3}), size = freeze({1, 2, 1}), color = 'danger', roughness = 0.2}))",
      "s:box(freeze({at = {0, 0, 0}, glass = true, texture = 'wood.png'}))",
      "s:cylinder(freeze({at = freeze({0, 1, 0}), radius = 2, detail = 6, color = '#ff0000'}))",
      "s:sphere(freeze({at = freeze({1, 0, 0}), radius = 2, detail = 6}))",
      "s:point(freeze({at = freeze({1, 0, 0}), color = 'success', hint = 'p', radius = 5}))",
      "s:point(freeze({1, 2, 3}), freeze({color = 'warning'}))",
      "s:label(freeze({at = freeze({0, 1, 0}), text = 'hi', size = 'lg', color = 'accent'}))",
      "s:label(freeze({1, 1, 1}), 'there', freeze({size = 'xl'}))",
      "s:line(freeze({from = freeze({0, 0, 0}), to = freeze({1, 1, 1}), width = 3, color = 'accent'}))",
      "s:line(freeze({0, 0, 0}), freeze({2, 0, 0}), freeze({width = 2}))",
      "s:sprite(freeze({at = freeze({0, 0, 1}), size = 10, color = 'danger'}))",
      "s:path(freeze({freeze({0, 0, 0}), freeze({1, 0, 0}), {1, 1, 0}}), freeze({color = 'accent'}))",
      "s:mesh(freeze({vertices = freeze({freeze({0, 0, 0}), {1, 0, 0}, {0, 1, 0}}), faces = freeze({freeze({1, 2, 3})})}))",
      "s:surface(freeze({values = freeze({freeze({0, 1}), freeze({1, 2})}), x = freeze({-2, 2}), colors = freeze({'accent', 'danger'})}))",
      "s:grid(freeze({size = 4, step = 2, y = 1}))",
      "s:axes(freeze({size = 2, labels = freeze({'a', 'b', 'c'})}))",
      "s:box(freeze({at = freeze({'x'})}))",
  };
  for (std::string_view script : kScripts) {
    std::string readings[2];
    for (bool real : {false, true}) {
      // Each reading needs a Lua state and a scene of its own, since the scripts add to the scene.
      // With a shared one, the second description would also hold what the first run drew.
      testing::LuaFixture lua;
      lua_State* L = lua.L();
      testing::install_freeze(L, real);
      push_scene(L, empty_scene({{"wood.png", asset_bytes("png")}}));
      lua_setglobal(L, "s");
      std::string error = lua.run(script);
      EXPECT_EQ(testing::frozen_changes(L), "") << script;
      lua_getglobal(L, "s");
      VisualResult<Scene> scene = take_scene(L, -1);
      ASSERT_TRUE(scene) << scene.error().message;
      // Puts the script's error in front of what was drawn. A failing script thus still gives
      // text, and whatever it added before failing is compared too.
      readings[real ? 1 : 0] = error + describe(*scene);
    }
    // Guards against an empty match: a script that drew nothing and raised nothing would give
    // equal readings without testing anything.
    EXPECT_NE(readings[0], "") << script;
    EXPECT_EQ(readings[1], readings[0]) << script;
  }
}

// ---- projection ----

const Prim::Polygon* polygon_of(const Prim& prim) { return std::get_if<Prim::Polygon>(&prim.value); }

TEST(SceneProjection, EmptyOrSpritesOnlyGiveNothing) {
  Scene scene = empty_scene();
  auto none = scene.project({0, 0, 1}, 640, 360);
  EXPECT_TRUE(none.prims.empty());
  EXPECT_TRUE(none.captions.empty());
  // Sprites are left out of the projected primitives, so a scene with sprites alone projects to
  // nothing, as an empty one does.
  scene.sprites.push_back({std::nullopt, plain(Token::accent), {0, 0, 0}, 48, 1});
  auto sprites = scene.project({0, 0, 1}, 640, 360);
  EXPECT_TRUE(sprites.prims.empty());
  EXPECT_TRUE(sprites.captions.empty());
}

TEST(SceneProjection, CameraLooksDownMinusZWithXRightAndYUp) {
  Scene scene = empty_scene();
  scene.points.push_back({std::nullopt, plain(Token::accent), {-1, 0, 0}, 3});
  scene.points.push_back({std::nullopt, plain(Token::accent), {1, 0, 0}, 3});
  scene.points.push_back({std::nullopt, plain(Token::accent), {0, 1, 0}, 3});
  auto out = scene.project({0, 0, 1}, 640, 360);
  ASSERT_EQ(out.prims.size(), 3u);
  std::vector<std::array<float, 2>> at;
  for (const Prim& p : out.prims) at.push_back(std::get<Prim::Point>(p.value).at);
  // All three lie at the same depth: kept in scene order.
  EXPECT_LT(at[0][0], 320);
  EXPECT_GT(at[1][0], 320);
  // Screen y grows downwards, so a point above the centre in the scene lands below 180, half of
  // the 360 height. Its x of 0 is midway between the other two points and lands at 320.
  EXPECT_LT(at[2][1], 180);
  EXPECT_NEAR(at[2][0], 320, 1e-3);
}

TEST(SceneProjection, AtZoomOneTheSceneFillsEightySixPercent) {
  // Two points one unit either side of the centre: the limiting half extent
  // is the horizontal one, so each lands 86 % of the half-width from the
  // middle, and zoom scales that offset.
  Scene scene = empty_scene();
  scene.points.push_back({std::nullopt, plain(Token::accent), {-1, 0, 0}, 3});
  scene.points.push_back({std::nullopt, plain(Token::accent), {1, 0, 0}, 3});
  struct Case {
    float zoom;
    float right_x;
  };
  // 86 % of the half-width 320 is 275.2, so the right point is at 595.2 for zoom 1 and at 457.6
  // for zoom 0.5. For zoom 2 it is at 870.4, beyond the width of 640, and it is still returned:
  // projecting doesn't drop points outside the view.
  for (const Case& c : {Case{1, 320 + 0.86f * 320}, Case{2, 320 + 2 * 0.86f * 320}, Case{0.5f, 320 + 0.43f * 320}}) {
    auto out = scene.project({0, 0, c.zoom}, 640, 360);
    ASSERT_EQ(out.prims.size(), 2u);
    auto left = std::get<Prim::Point>(out.prims[0].value).at;
    auto right = std::get<Prim::Point>(out.prims[1].value).at;
    EXPECT_NEAR(right[0], c.right_x, 1e-3) << c.zoom;
    EXPECT_NEAR(left[0], 640 - c.right_x, 1e-3) << c.zoom;
    EXPECT_NEAR(right[1], 180, 1e-3) << c.zoom;
  }
}

TEST(SceneProjection, BackFacesAndShading) {
  std::vector<Vec3> toward{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};  // normal +z, faces the eye
  // Has the same corners as the first triangle with the last two swapped, which reverses the
  // winding and so the normal.
  std::vector<Vec3> away{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};    // normal -z
  {
    Scene scene = empty_scene();
    ASSERT_TRUE(scene.face(away, plain(Token::accent), std::nullopt, false));
    // A single-sided face seen from behind yields no primitive at all. The double-sided copy below
    // does yield one.
    EXPECT_TRUE(scene.project({0, 0, 1}, 640, 360).prims.empty());
  }
  Scene front = empty_scene();
  ASSERT_TRUE(front.face(toward, plain(Token::accent), std::nullopt, false));
  auto lit = front.project({0, 0, 1}, 640, 360);
  ASSERT_EQ(lit.prims.size(), 1u);
  Scene both = empty_scene();
  ASSERT_TRUE(both.face(away, plain(Token::accent), std::nullopt, true));
  auto flipped = both.project({0, 0, 1}, 640, 360);
  ASSERT_EQ(flipped.prims.size(), 1u);
  // The double-sided face is lit from the viewer's side: same shade as the front one.
  EXPECT_NEAR(polygon_of(flipped.prims[0])->shade, polygon_of(lit.prims[0])->shade, 1e-5);
  // Shade stays between 0.35 and 1, so a face turned away from the light isn't fully black.
  EXPECT_GE(polygon_of(lit.prims[0])->shade, 0.35f);
  EXPECT_LE(polygon_of(lit.prims[0])->shade, 1.0f);
  EXPECT_EQ(polygon_of(lit.prims[0])->corners.size(), 3u);
}

TEST(SceneProjection, BackFaceTestUsesTheMeanOfTheVertices) {
  // Single-sided triangles whose plane passes within rounding of the eye:
  // whether the eye sees the front is decided from the vertices' sum divided
  // by their count.
  struct Case {
    std::array<Vec3, 3> corners;
    std::size_t prims;
  };
  // The hexadecimal literals fix the exact bits of the floats. These triangles are seen almost
  // edge-on, so rounding decides the outcome, and a change in the arithmetic, such as multiplying
  // by a rounded third instead of dividing by three, can turn the result over.
  const Case cases[] = {
      {{Vec3{-0x1.1c839p-1f, 0x1.37236p-2f, 0x1.74cf4p-1f}, Vec3{-0x1.553d1cp+1f, -0x1.071de6p+0f, 0x1.b72a7p-1f},
        Vec3{-0x1.b9cd44p+1f, -0x1.860924p+0f, 0x1.3feebp+1f}},
       1},
      {{Vec3{-0x1.3ac7ap-1f, -0x1.0b14bp+0f, -0x1.468cp-8f}, Vec3{0x1.f6bf4p+0f, -0x1.75d888p+0f, 0x1.eafbcp-4f},
        Vec3{-0x1.70f30ep+2f, -0x1.aed21ap-3f, -0x1.82e1a4p-1f}},
       0},
  };
  for (const Case& c : cases) {
    Scene scene = empty_scene();
    ASSERT_TRUE(scene.face(c.corners, plain(Token::accent), std::nullopt, false));
    EXPECT_EQ(scene.project({0, 0, 1}, 640, 360).prims.size(), c.prims) << c.corners[0].x;
  }
}

TEST(SceneProjection, DepthOrderLinesPointsAndLabels) {
  Scene scene = empty_scene();
  // A label far away, a face in the middle, a line lying on that face and a
  // point in front.
  scene.labels.push_back({"far", plain(Token::muted), {0, 0, -5}, 0});
  std::vector<Vec3> quad{{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
  ASSERT_TRUE(scene.face(quad, plain(Token::accent), std::nullopt, false));
  scene.lines.push_back({plain(Token::muted), {-1, 0, 0}, {1, 0, 0}, 2});
  scene.points.push_back({std::string("peak"), plain(Token::accent), {0, 0, 3}, 1});
  auto out = scene.project({0, 0, 1}, 640, 360);
  ASSERT_EQ(out.prims.size(), 4u);
  // The face and the line have the same depth, and the line must come second or the face would be
  // painted over it. The point at z = 3 is nearest to the eye and follows both.
  EXPECT_TRUE(std::holds_alternative<Prim::Polygon>(out.prims[0].value));
  ASSERT_TRUE(std::holds_alternative<Prim::Line>(out.prims[1].value));
  EXPECT_EQ(std::get<Prim::Line>(out.prims[1].value).width, 2);
  ASSERT_TRUE(std::holds_alternative<Prim::Point>(out.prims[2].value));
  EXPECT_EQ(std::get<Prim::Point>(out.prims[2].value).size, 1);
  ASSERT_TRUE(std::holds_alternative<Prim::Label>(out.prims[3].value));
  EXPECT_EQ(std::get<Prim::Label>(out.prims[3].value).text, "far");
  // A point's caption is returned apart from the primitives, at exactly the point's projected
  // position. Its size is a value of its own: 4 here, for a point of size 1.
  ASSERT_EQ(out.captions.size(), 1u);
  EXPECT_EQ(out.captions[0].text, "peak");
  EXPECT_EQ(out.captions[0].size, 4);
  auto at = std::get<Prim::Point>(out.prims[2].value).at;
  EXPECT_EQ(out.captions[0].x, at[0]);
  EXPECT_EQ(out.captions[0].y, at[1]);
}

TEST(SceneProjection, PitchAndZoomAreClamped) {
  Scene scene = empty_scene();
  scene.points.push_back({std::nullopt, plain(Token::accent), {0, 0, 0}, 3});
  // The second point gives the scene an extent. A lone point would sit at the centre whatever the
  // pitch and zoom, and the comparisons below would show nothing.
  scene.points.push_back({std::nullopt, plain(Token::accent), {1, 1, 1}, 3});
  auto points_of = [&](Camera camera) {
    std::vector<std::array<float, 2>> at;
    for (const Prim& p : scene.project(camera, 640, 360).prims) at.push_back(std::get<Prim::Point>(p.value).at);
    return at;
  };
  // A pitch of 2 behaves as 1.52, just short of straight down at about 1.57, and a zoom of 0
  // behaves as 0.05. The comparison is exact because a clamped camera goes through the same
  // arithmetic. The last check shows that zoom has an effect within its range.
  EXPECT_EQ(points_of({0.3f, 2.0f, 1}), points_of({0.3f, 1.52f, 1}));
  EXPECT_EQ(points_of({0.3f, 0.2f, 0}), points_of({0.3f, 0.2f, 0.05f}));
  EXPECT_NE(points_of({0.3f, 0.2f, 1}), points_of({0.3f, 0.2f, 2}));
}

TEST(SceneProjection, SortIsStableInTotalOrder) {
  std::vector<std::pair<float, Prim>> keyed;
  for (float key : {1.0f, 3.0f, -0.0f, 0.0f, 3.0f, NAN, -2.0f}) {
    // The label's text is the entry's insertion index, taken from the size before it is added, so
    // the sorted order can be read off as a string of digits.
    Prim p{Prim::Label{std::to_string(keyed.size()), plain(Token::text), {}, 0}};
    keyed.emplace_back(key, std::move(p));
  }
  // Sorts from the largest key to the smallest, which puts the farthest items first. An ordinary
  // less-than gives no consistent order once a NaN is present, and a sort may not rely on it, so
  // the keys need a total order that places NaN and both zeros.
  sort_by_depth(keyed);
  std::string order;
  for (auto& entry : keyed) order += std::get<Prim::Label>(entry.second.value).text;
  // NaN first, the equal 3s in insertion order, +0 before -0.
  EXPECT_EQ(order, "5140326");
  // Takes over the keyed list and returns the primitives without their keys. The one with the NaN
  // key is kept, so the count is still 7.
  EXPECT_EQ(drop_keys(std::move(keyed)).size(), 7u);
}

TEST(SceneGeometry, CameraPointsAndFacePoints) {
  // The frame holds the eye position, then the right, up and forward directions. A camera point is
  // the offset from the eye measured along those three, so its z is the depth in front of the eye:
  // (1,2,2) is offset by (0,0,-1), and with forward (0,0,-1) its depth is 1.
  CameraFrame frame{{1, 2, 3}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
  std::vector<Vec3> world{{1, 2, 3}, {1, 2, 2}, {2, 3, 3}};
  auto cam = camera_points(world, frame);
  EXPECT_EQ(cam[0], (Vec3{0, 0, 0}));
  EXPECT_EQ(cam[1], (Vec3{0, 0, 1}));
  EXPECT_EQ(cam[2], (Vec3{1, 1, 0}));

  std::vector<Vec3> vertices{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  struct Case {
    std::vector<std::size_t> face;
    std::vector<float> want_x;
    std::string error;
  };
  // Face indices count from 1, as Lua lists do, so 0 is out of range and 3 is the last valid one
  // here. The given order is kept, and an empty face gives no points. With several bad indices the
  // first is named: 4, not 9.
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, ""},
      {{3, 1}, {3, 1}, ""},
      {{}, {}, ""},
      {{0, 1, 2}, {}, "mesh face index 0 is out of range"},
      {{1, 4, 9}, {}, "mesh face index 4 is out of range"},
  };
  for (const Case& c : cases) {
    auto got = face_points(c.face, vertices);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got);
    std::vector<float> xs;
    // The vertices have x equal to their index, so x alone shows which ones were picked and in
    // what order.
    for (const Vec3& v : *got) xs.push_back(v.x);
    EXPECT_EQ(xs, c.want_x);
  }
}

TEST(SceneGeometry, RimAndOffsets) {
  // Four rim points with radius 2, placed 5 above the base point (1,2,3). The first lies along +x
  // at (1 + 2, 2 + 5, 3), and the next is a quarter turn on, along +z at (1, 7, 3 + 2).
  auto rim = cylinder_rim(4, {1, 2, 3}, 2, 5);
  ASSERT_EQ(rim.size(), 4u);
  expect_near(rim[0], {3, 7, 3});
  expect_near(rim[1], {1, 7, 5});
  // Radial offsets drop the height, so the second rim point gives (0,0,2), while offsets_from
  // keeps it and gives (0,5,2).
  auto radial = radial_offsets(rim, {1, 2, 3});
  expect_near(radial[1], {0, 0, 2});
  auto offsets = offsets_from(rim, {1, 2, 3});
  expect_near(offsets[1], {0, 5, 2});
}

}  // namespace
}  // namespace tavik::visual::scene
