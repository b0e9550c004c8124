// The scene object as a script sees it: its method table, its life around one
// draw, and the builders of solids, surfaces, meshes, lines, paths and points.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "asset_bytes.hpp"
#include "lua_fixture.hpp"
#include "visual/binding.hpp"
#include "visual/scene.hpp"

namespace tavik::visual::scene {
namespace {

using testing::LuaFixture;

Color plain(Token token) { return Color::plain(token); }

using testing::asset_bytes;

// The scene is taken back after a script error too, so a test can check what had been built up to
// the failure.
struct Drawn {
  std::string error;  // the script's error, "" when it ran through
  Scene scene;
};

// Runs the script with the scene object in the global `s` and takes the scene
// back afterwards, as a scene draw does.
Drawn draw(std::string_view script, Scene start = Scene::with_assets(Assets{}, 0)) {
  // The Lua state lives for this one call; the scene is moved out of it before it is destroyed.
  LuaFixture lua;
  lua_State* L = lua.L();
  push_scene(L, std::move(start));
  lua_setglobal(L, "s");
  Drawn drawn;
  drawn.error = lua.run(script);
  // Clears whatever the run left on the stack, so that the scene lands at index 1, where
  // take_scene is told to look.
  lua_settop(L, 0);
  lua_getglobal(L, "s");
  auto taken = take_scene(L, 1);
  EXPECT_TRUE(taken) << taken.error().message;
  if (taken) drawn.scene = std::move(*taken);
  return drawn;
}

// Puts default lines into a fresh scene. They count as items, so a limit test starts close to
// 20000 without a script that draws them.
Scene with_items(std::size_t lines) {
  Scene scene = Scene::with_assets(Assets{}, 0);
  scene.lines.resize(lines);
  return scene;
}

// Compares within 1e-5, for coordinates that come out of sines, cosines or normalizing and need
// not land on exact floats.
void expect_near(Vec3 got, Vec3 want, const std::string& what = "") {
  EXPECT_NEAR(got.x, want.x, 1e-5) << what;
  EXPECT_NEAR(got.y, want.y, 1e-5) << what;
  EXPECT_NEAR(got.z, want.z, 1e-5) << what;
}

// Builds the expected message from the token table, so the list of names follows the table's order
// and content without being repeated here.
std::string unknown_color(std::string_view word) {
  std::string names;
  for (std::string_view name : style::kTokenNames) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return "unknown color '" + std::string(word) + "': colors are theme tokens (" + names +
         "), so a visual reads on glass and opaque, light and dark";
}

// ---- the scene object ----

TEST(SceneObject, TimeFieldAndDeadObject) {
  LuaFixture lua;
  lua_State* L = lua.L();
  push_scene(L, Scene::with_assets(Assets{}, 2.5));
  lua_setglobal(L, "s");
  EXPECT_EQ(lua.run("assert(s.time == 2.5, tostring(s.time))"), "");
  // The field can be read but not assigned; the time taken back below is still the 2.5 the scene
  // was pushed with.
  EXPECT_NE(lua.run("s.time = 3"), "");
  lua_getglobal(L, "s");
  // Taking moves the scene out of the object, while the global `s` goes on naming the emptied
  // object. Method calls and field reads on it both fail from then on.
  auto taken = take_scene(L, -1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->time, 2.5);
  lua_settop(L, 0);
  // A reference kept from an earlier draw is dead.
  EXPECT_EQ(lua.run("s:box({at = {0, 0, 0}})"), binding::kDestroyedText);
  EXPECT_EQ(lua.run("return s.time"), binding::kDestroyedText);
}

TEST(SceneObject, ScenesOfOneStateShareTheirMetatable) {
  LuaFixture lua;
  lua_State* L = lua.L();
  push_scene(L, Scene::with_assets(Assets{}, 0));
  push_scene(L, Scene::with_assets(Assets{}, 1));
  ASSERT_TRUE(lua_getmetatable(L, 1));
  ASSERT_TRUE(lua_getmetatable(L, 2));
  // The two scenes stand at 1 and 2 and their metatables above them, so -1 and -2 are the
  // metatables. Raw equality means the same table, not one with equal content.
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_pop(L, 2);
  // Sharing a metatable does not tie the objects together: taking the first scene leaves the
  // second one to be taken.
  EXPECT_TRUE(take_scene(L, 1));
  EXPECT_TRUE(take_scene(L, 2));
}

TEST(SceneObject, EveryMethodIsWiredWithItsArgumentForms) {
  struct Case {
    std::string_view script;
    std::string_view error;
  };
  // Arguments are numbered with the scene itself as the first, so the first one written after `s:`
  // is #2. Positions are not converted at this stage: s:line(1, 2, 3) gets past two numbers and
  // fails at its options, #4. The last case calls with a dot, which puts the table in the place of
  // `self`.
  const Case cases[] = {
      {"s:box(5)", "bad argument #2 to `Scene.box`: error converting Lua number to table"},
      {"s:sphere()", "bad argument #2 to `Scene.sphere`: error converting Lua nil to table"},
      {"s:cylinder('x')", "bad argument #2 to `Scene.cylinder`: error converting Lua string to table"},
      {"s:surface(true)", "bad argument #2 to `Scene.surface`: error converting Lua boolean to table"},
      {"s:mesh()", "bad argument #2 to `Scene.mesh`: error converting Lua nil to table"},
      {"s:line(1, 2, 3)", "bad argument #4 to `Scene.line`: error converting Lua number to table"},
      {"s:path()", "bad argument #2 to `Scene.path`: error converting Lua nil to table"},
      {"s:path({}, 'x')", "bad argument #3 to `Scene.path`: error converting Lua string to table"},
      {"s:point(1, 2)", "bad argument #3 to `Scene.point`: error converting Lua number to table"},
      {"s:label(1, 2, 3)", "bad argument #4 to `Scene.label`: error converting Lua number to table"},
      {"s:model(1)", "bad argument #2 to `Scene.model`: error converting Lua number to table"},
      {"s:environment()", "bad argument #2 to `Scene.environment`: error converting Lua nil to table"},
      {"s:sprite(1, 2)", "bad argument #3 to `Scene.sprite`: error converting Lua number to table"},
      {"s:grid(1)", "bad argument #2 to `Scene.grid`: error converting Lua number to table"},
      {"s:axes(1)", "bad argument #2 to `Scene.axes`: error converting Lua number to table"},
      {"s.box({at = {0, 0, 0}})",
       "bad argument `self` to `Scene.box`: error converting Lua table to userdata (expected userdata of "
       "type 'Scene')"},
  };
  for (const Case& c : cases) EXPECT_EQ(draw(c.script).error, c.error) << c.script;
}

TEST(SceneObject, MarksAndGuidesReceiveTheirArguments) {
  // A label is written in two forms here, as position, text and options or as one table with `at`
  // and `text`. Both have to end up in the same fields.
  Drawn drawn = draw(R"(
    s:sphere({at = {0, 0, 0}})
    s:label({0, 2, 0}, 'top', {color = 'danger'})
    s:label({at = {0, 3, 0}, text = 'higher'})
    s:sprite({1, 1, 1}, {size = 10})
    s:grid()
    s:axes({size = 2})
  )");
  ASSERT_EQ(drawn.error, "");
  EXPECT_FALSE(drawn.scene.faces.empty());
  // The count is left open upwards, as the check is about the two labels of the script; they come
  // first, in the order of the calls.
  ASSERT_EQ(drawn.scene.labels.size() >= 2, true);
  EXPECT_EQ(drawn.scene.labels[0].text, "top");
  EXPECT_EQ(drawn.scene.labels[0].at, (Vec3{0, 2, 0}));
  EXPECT_EQ(drawn.scene.labels[0].color, plain(Token::danger));
  EXPECT_EQ(drawn.scene.labels[1].text, "higher");
  ASSERT_EQ(drawn.scene.sprites.size(), 1u);
  EXPECT_EQ(drawn.scene.sprites[0].at, (Vec3{1, 1, 1}));
  EXPECT_EQ(drawn.scene.sprites[0].size, 10);
  EXPECT_FALSE(drawn.scene.lines.empty());
  EXPECT_FALSE(drawn.scene.project({0.5f, 0.3f, 1}, 640, 360).prims.empty());
}

TEST(SceneObject, HeightFunctionCannotUseTheBorrowedScene) {
  // The surface holds the scene mutably while it calls f, so a method called on the same scene
  // from inside f finds it borrowed. It fails there instead of changing the faces in the middle of
  // the build.
  Drawn drawn = draw("s:surface({f = function(x, z) s:box({at = {0, 0, 0}}) return 0 end})");
  EXPECT_EQ(drawn.error, "bad argument `self` to `Scene.box`: error mutably borrowing userdata");
  EXPECT_TRUE(drawn.scene.faces.empty());
}

TEST(SceneObject, BuilderErrorsCanBeCaught) {
  // The message is compared whole, so a builder's error reaches pcall without a script position in
  // front.
  Drawn drawn = draw(R"(
    local ok, err = pcall(function() s:box({}) end)
    assert(not ok and err == "box at must be a {x, y, z} list", err)
    s:box({at = {0, 0, 0}})
  )");
  EXPECT_EQ(drawn.error, "");
  // Six faces are one box: the refused one left nothing behind, and the scene still accepts calls
  // after the caught error.
  EXPECT_EQ(drawn.scene.faces.size(), 6u);
}

// ---- failures of the builders ----

TEST(SceneBuilders, Failures) {
  struct Case {
    std::string_view script;
    std::string error;
  };
  // The tail shared by the number conversions; the part before it names the Lua type that was
  // found and the target type.
  const std::string number_detail = "(expected number or string coercible to number)";
  // Two kinds of message meet here: the builders' own texts, which name the part at fault, and
  // plain conversion texts, which do not. A position given as {x = {}} passes as a position table
  // and then fails as a number. Mesh indices count from 1, so with a single vertex both 0 and 2
  // are out of range. Colours starting with `#` get the hex message, other words the token list.
  const Case cases[] = {
      {"s:box({})", "box at must be a {x, y, z} list"},
      {"s:box({at = 'here'})", "box at must be a {x, y, z} list"},
      {"s:box({at = {0, 0, 0}, size = '2'})", "box size must be a {x, y, z} list"},
      {"s:box({at = {x = {}}})", "error converting Lua table to f32 " + number_detail},
      {"s:box({at = {0, 0, 0}, roughness = {}})", "error converting Lua table to f32 " + number_detail},
      {"s:box({at = {0, 0, 0}, texture = 'wood.png'})",
       "no asset named 'wood.png' (pass files in show_visual's assets)"},
      {"s:box({at = {0, 0, 0}, color = 'blue'})", unknown_color("blue")},
      {"s:box({at = {0, 0, 0}, color = 7})",
       "a color is a theme token name or ui.color/ui.mix, not a number"},
      {"s:cylinder({radius = 1})", "cylinder at must be a {x, y, z} list"},
      {"s:cylinder({at = {0, 0, 0}, detail = -1})", "error converting Lua number to u32 (out of range)"},
      {"s:surface({})", "scene:surface needs f = function(x, z) or values"},
      {"s:surface({f = 3})", "error converting Lua number to function"},
      {"s:surface({values = {{1, 2}}})", "scene:surface needs at least a 2x2 grid"},
      {"s:surface({values = {{1, 2}, {3}}})", "scene:surface needs at least a 2x2 grid"},
      {"s:surface({values = {{1, 2}, 5}})", "error converting Lua number to table"},
      {"s:surface({values = {{1, 2}, {3, 'x'}}})", "error converting Lua string to f32 " + number_detail},
      {"s:surface({f = function(x, z) error('no height here', 0) end})", "no height here"},
      {"s:surface({f = function(x, z) return {} end})", "error converting Lua table to f32 " + number_detail},
      {"s:surface({f = function(x, z) end})", "error converting Lua nil to f32 " + number_detail},
      {"s:surface({x = 5, f = function() return 0 end})", "error converting Lua number to table"},
      {"s:surface({x = {1}, f = function() return 0 end})", "error converting Lua nil to f32 " + number_detail},
      {"s:surface({colors = {'#ff0000'}, values = {{0, 0}, {0, 0}}})", unknown_color("#ff0000")},
      {"s:surface({colors = 'accent', values = {{0, 0}, {0, 0}}})", "error converting Lua string to table"},
      {"s:mesh({faces = {}})", "error converting Lua nil to table"},
      {"s:mesh({vertices = {}})", "error converting Lua nil to table"},
      {"s:mesh({vertices = {{0, 0, 0}, 5}, faces = {}})", "mesh vertex must be a {x, y, z} list"},
      {"s:mesh({vertices = {{0, 0, 0}}, faces = {{0, 1}}})", "mesh face index 0 is out of range"},
      {"s:mesh({vertices = {{0, 0, 0}}, faces = {{1, 2}}})", "mesh face index 2 is out of range"},
      {"s:mesh({vertices = {{0, 0, 0}}, faces = {5}})", "error converting Lua number to table"},
      {"s:mesh({vertices = {{0, 0, 0}}, uvs = {5}, faces = {}})", "error converting Lua number to table"},
      {"s:line({0, 0, 0})", "line end must be a {x, y, z} list"},
      {"s:line('a', {1, 0, 0})", "line start must be a {x, y, z} list"},
      {"s:line({0, 0, 0}, {1, 0, 0}, {color = '#12345'})", "'#12345' is not a #rrggbb color"},
      {"s:line({0, 0, 0}, {1, 0, 0}, {color = '#'})", "'#' is not a #rrggbb color"},
      {"s:line({0, 0, 0}, {1, 0, 0}, {color = '#gg0000'})", "'#gg0000' is not a #rrggbb color"},
      {"s:line({0, 0, 0}, {1, 0, 0}, {color = ''})", unknown_color("")},
      {"s:line({0, 0, 0}, {1, 0, 0}, {width = {}})", "error converting Lua table to f32 " + number_detail},
      // The colour is read before the width.
      {"s:line({0, 0, 0}, {1, 0, 0}, {width = {}, color = '#1'})", "'#1' is not a #rrggbb color"},
      {"s:path({{0, 0, 0}, 3})", "path point must be a {x, y, z} list"},
      {"s:point('x')", "point must be a {x, y, z} list"},
      {"s:point()", "point must be a {x, y, z} list"},
      {"s:point({0, 0, 0}, {radius = 'big'})", "error converting Lua string to f32 " + number_detail},
  };
  // Each script gets a new Lua state and an empty scene, so no case depends on one before it.
  for (const Case& c : cases) EXPECT_EQ(draw(c.script).error, c.error) << c.script;
}

// ---- box and cylinder ----

TEST(SceneBuilders, UnitBox) {
  Drawn drawn = draw("s:box({at = {0, 0, 0}})");
  ASSERT_EQ(drawn.error, "");
  const auto& faces = drawn.scene.faces;
  ASSERT_EQ(faces.size(), 6u);
  // The order in which a box adds its faces: front and back along z, then the two along x, then
  // top and bottom.
  const Vec3 normals[] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
  for (std::size_t i = 0; i < 6; ++i) {
    expect_near(faces[i].normal, normals[i], "face " + std::to_string(i));
    EXPECT_EQ(faces[i].count, 4);
    EXPECT_FALSE(faces[i].double_sided);
    EXPECT_EQ(faces[i].color, plain(Token::accent));
    EXPECT_EQ(faces[i].material, Material{});
    EXPECT_FALSE(faces[i].texture);
    ASSERT_TRUE(faces[i].uvs);
    // v is 1 at the first two corners and 0 at the last two. On the front face that puts v = 1 at
    // the lower edge, so an image stands upright when its rows count down from the top.
    EXPECT_EQ(*faces[i].uvs, (std::array<Uv, 4>{Uv{0, 1}, Uv{1, 1}, Uv{1, 0}, Uv{0, 0}}));
  }
  // Size defaults to 1 and `at` is the centre, so the corners lie half a unit away on each axis.
  EXPECT_EQ(faces[0].vertices[0], (Vec3{-0.5f, -0.5f, 0.5f}));
  EXPECT_EQ(faces[0].vertices[2], (Vec3{0.5f, 0.5f, 0.5f}));
}

TEST(SceneBuilders, BoxSizesColoursMaterialsAndTextures) {
  // The one asset of the scene; a face refers to it by its index, 0, and not by its name.
  Scene start = Scene::with_assets(Assets::from({{"wood.png", asset_bytes("png")}}), 0);
  Drawn drawn = draw(R"(
    s:box({at = {1, 1, 1}, size = 2})
    s:box({at = {x = 0, y = 0, z = 0}, size = {1, 2, 3}, color = '#abc', metal = 2, glass = true,
           texture = 'wood.png'})
    s:box({at = {0, 0, 0}, size = 2.5, color = 'chart2'})
  )",
                     std::move(start));
  ASSERT_EQ(drawn.error, "");
  const auto& faces = drawn.scene.faces;
  // Three boxes of six faces: they start at 0, 6 and 12, which are the indices checked below.
  ASSERT_EQ(faces.size(), 18u);
  // A single number is the size on all three axes: centre 1 and half size 1 give corners from 0 to
  // 2.
  EXPECT_EQ(faces[0].vertices[0], (Vec3{0, 0, 2}));
  EXPECT_EQ(faces[0].vertices[2], (Vec3{2, 2, 2}));
  // Half of {1, 2, 3} is 0.5, 1 and 1.5, taken away from the centre in x and y and added in z for
  // the front face.
  EXPECT_EQ(faces[6].vertices[0], (Vec3{-0.5f, -1, 1.5f}));
  // Short hex doubles each digit: #abc becomes aabbcc.
  EXPECT_EQ(faces[6].color, plain(Token::from_rgb(0xaabbcc)));
  // The script asks for metal = 2, which is held to 1.
  EXPECT_EQ(faces[6].material.metal, 1);
  EXPECT_EQ(faces[6].material.glass, 1);
  // The script gives no roughness for this box; with metal and glass set it comes out as 0.08.
  EXPECT_EQ(faces[6].material.roughness, 0.08f);
  EXPECT_EQ(faces[6].texture, 0u);
  // Names count the chart colours from 1 and chart_color counts from 0, so 'chart2' is
  // chart_color(1).
  EXPECT_EQ(faces[12].color, plain(Token::chart_color(1)));
  // The next box sets material and texture again.
  EXPECT_EQ(faces[12].material, Material{});
  EXPECT_FALSE(faces[12].texture);
  EXPECT_EQ(drawn.scene.textures.size(), 1u);
}

TEST(SceneBuilders, CylinderSegmentsAndCaps) {
  struct Case {
    std::string_view script;
    std::size_t segments;
  };
  // The detail defaults to 24 and is held between 6 and 64: 3 is raised and 100 lowered, without
  // an error. A string that reads as a number is accepted.
  const Case cases[] = {
      {"s:cylinder({at = {0, 0, 0}})", 24},
      {"s:cylinder({at = {0, 0, 0}, detail = 3})", 6},
      {"s:cylinder({at = {0, 0, 0}, detail = 100})", 64},
      {"s:cylinder({at = {0, 0, 0}, detail = '10'})", 10},
  };
  for (const Case& c : cases) {
    Drawn drawn = draw(c.script);
    ASSERT_EQ(drawn.error, "") << c.script;
    std::size_t n = c.segments;
    // One quad for each side and n - 2 triangles for each of the two caps: n + 2 * (n - 2) = 3n -
    // 4. For 6 segments that is 6 + 4 + 4 = 14.
    ASSERT_EQ(drawn.scene.faces.size(), 3 * n - 4) << c.script;
    for (std::size_t i = 0; i < n; ++i) {
      const Face& side = drawn.scene.faces[i];
      ASSERT_TRUE(side.smooth_normals && side.uvs) << i;
      // u goes from 0 to 1 once around the cylinder, so the sides share one image, and neighbours
      // meet at the same u.
      float u0 = static_cast<float>(i) / n, u1 = static_cast<float>(i + 1) / n;
      EXPECT_EQ(*side.uvs, (std::array<Uv, 4>{Uv{u0, 1}, Uv{u1, 1}, Uv{u1, 0}, Uv{u0, 0}}));
      // Sides face outward.
      Vec3 mid = (side.vertices[0] + side.vertices[2]) * 0.5f;
      // The cylinder stands on the origin, so the middle of a side, with its height dropped,
      // points straight away from the axis. A positive dot product with it means the normal points
      // outward.
      EXPECT_GT(dot(side.normal, Vec3{mid.x, 0, mid.z}), 0) << i;
    }
    // The cap triangles come after the sides, which keeps the index of a side equal to its
    // segment.
    for (std::size_t i = n; i < 3 * n - 4; ++i) {
      EXPECT_EQ(drawn.scene.faces[i].count, 3);
      EXPECT_FALSE(drawn.scene.faces[i].uvs);
    }
  }
}

TEST(SceneBuilders, CylinderRadiusHeightAndTexture) {
  Scene start = Scene::with_assets(Assets::from({{"bark.png", asset_bytes("png")}}), 0);
  // A negative radius counts by its size, and a negative height builds downward from `at`: here
  // from y = 2 to y = 1.
  Drawn drawn = draw("s:cylinder({at = {1, 2, 3}, radius = -2, height = -1, detail = 6, texture = 'bark.png'})",
                     std::move(start));
  ASSERT_EQ(drawn.error, "");
  const auto& faces = drawn.scene.faces;
  ASSERT_EQ(faces.size(), 14u);
  expect_near(faces[0].vertices[0], {3, 2, 3});
  // The second corner pair is one sixth of a turn on: x = 1 + 2 * cos(60°) = 2 and z = 3 + 2 *
  // sin(60°), about 4.73.
  expect_near(faces[0].vertices[2], {1 + 2 * std::cos(6.2831855f / 6), 1, 3 + 2 * std::sin(6.2831855f / 6)});
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(faces[i].texture, 0u);
  // Caps: the one at y - 1 faces down, the one at y faces up; neither is textured.
  for (std::size_t i = 6; i < 10; ++i) {
    EXPECT_FLOAT_EQ(faces[i].vertices[0].y, 1);
    expect_near(faces[i].normal, {0, -1, 0});
    EXPECT_FALSE(faces[i].texture);
  }
  for (std::size_t i = 10; i < 14; ++i) {
    EXPECT_FLOAT_EQ(faces[i].vertices[0].y, 2);
    expect_near(faces[i].normal, {0, 1, 0});
    EXPECT_FALSE(faces[i].texture);
  }
  // The texture set on the scene while the sides are added is cleared again, so it does not carry
  // over to what is drawn next.
  EXPECT_FALSE(drawn.scene.texture);
}

// ---- surface ----

TEST(SceneBuilders, SampledSurface) {
  // By default the surface spans -1 to 1 in 32 cells, so f is asked at 33 points each way, 2 / 32
  // = 0.0625 apart. x runs fastest: the second call moves in x, and the 34th starts the next row
  // in z.
  Drawn drawn = draw(R"(
    calls = {}
    s:surface({f = function(x, z) calls[#calls + 1] = {x, z} return 0 end})
    assert(#calls == 33 * 33, #calls)
    assert(calls[1][1] == -1 and calls[1][2] == -1)
    assert(calls[2][1] == -0.9375 and calls[2][2] == -1, calls[2][1])
    assert(calls[34][1] == -1 and calls[34][2] == -0.9375)
  )");
  ASSERT_EQ(drawn.error, "");
  const auto& faces = drawn.scene.faces;
  // The 33 x 33 samples bound 32 * 32 = 1024 cells, one quad each.
  ASSERT_EQ(faces.size(), 1024u);
  for (const Face& face : faces) {
    EXPECT_EQ(face.color, plain(Token::accent));
    EXPECT_TRUE(face.double_sided);
    expect_near(face.normal, {0, 1, 0});
  }
  EXPECT_EQ(faces[0].vertices[0], (Vec3{-1, 0, -1}));
  EXPECT_EQ(faces[0].vertices[1], (Vec3{-0.9375f, 0, -1}));
  EXPECT_EQ(faces[0].vertices[2], (Vec3{-0.9375f, 0, -0.9375f}));
  EXPECT_EQ(*faces[0].uvs, (std::array<Uv, 4>{Uv{0, 0}, Uv{1.0f / 32, 0}, Uv{1.0f / 32, 1.0f / 32},
                                              Uv{0, 1.0f / 32}}));

  // detail = 1 is raised to 2, hence the four faces. The ranges for x and z replace the default of
  // -1 to 1.
  Drawn detailed = draw("s:surface({detail = 1, x = {0, 2}, z = {1, -1}, f = function(x, z) return x end})");
  ASSERT_EQ(detailed.error, "");
  ASSERT_EQ(detailed.scene.faces.size(), 4u);
  // A z range given backwards mirrors the grid.
  EXPECT_EQ(detailed.scene.faces[0].vertices[0], (Vec3{0, 0, 1}));
  // The last cell ends at the far end of both ranges, x = 2 and z = -1; the height is 2 because f
  // returns x.
  EXPECT_EQ(detailed.scene.faces[3].vertices[2], (Vec3{2, 2, -1}));
}

TEST(SceneBuilders, SurfaceFromValuesAndItsColourRamp) {
  // The first row is cut to the two values that the second one has, which leaves a single cell.
  // Rows run along z and the values in a row along x.
  Drawn drawn = draw("s:surface({values = {{1, 2, 3}, {4, 5}}, colors = {'accent', 'danger'}})");
  ASSERT_EQ(drawn.error, "");
  ASSERT_EQ(drawn.scene.faces.size(), 1u);
  const Face& face = drawn.scene.faces[0];
  EXPECT_EQ(face.vertices[0], (Vec3{-1, 1, -1}));
  EXPECT_EQ(face.vertices[1], (Vec3{1, 2, -1}));
  EXPECT_EQ(face.vertices[2], (Vec3{1, 5, 1}));
  EXPECT_EQ(face.vertices[3], (Vec3{-1, 4, 1}));
  // Heights 1..5 (the ignored 3 counts): the cell's mean 3 sits half way.
  EXPECT_EQ(face.color, (Color{Token::accent, Token(Token::danger), 0.5f, 1}));

  Drawn flat = draw("s:surface({values = {{2, 2}, {2, 2}}, colors = {'accent', 'danger'}})");
  ASSERT_EQ(flat.error, "");
  // Equal heights leave a range of zero, where a share of the range cannot be computed; the ramp
  // then stays at its first colour, with a mix of 0.
  EXPECT_EQ(flat.scene.faces[0].color, (Color{Token::accent, Token(Token::danger), 0, 1}));

  // A nil entry in a table constructor is the same as no entry, so `color` applies here. Hex
  // digits may be in either case.
  Drawn single = draw("s:surface({values = {{0, 1}, {0, 1}}, color = '#00ff7F', colors = nil})");
  ASSERT_EQ(single.error, "");
  EXPECT_EQ(single.scene.faces[0].color, plain(Token::from_rgb(0x00ff7f)));

  Drawn empty = draw("s:surface({values = {{0, 1}, {0, 1}}, colors = {}, color = 'danger'})");
  ASSERT_EQ(empty.error, "");
  // An empty list still counts as a list of colours: the result is the default accent, and `color`
  // is passed over.
  EXPECT_EQ(empty.scene.faces[0].color, plain(Token::accent));
}

TEST(SceneBuilders, WireSurface) {
  // The number 1 is true in Lua, so it turns the wire form on.
  Drawn drawn = draw("s:surface({wire = 1, values = {{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}})");
  ASSERT_EQ(drawn.error, "");
  EXPECT_TRUE(drawn.scene.faces.empty());
  // Each of the 2 x 2 cells draws two lines from its first corner, one along x and one along z: 4
  // * 2 = 8, and no faces.
  ASSERT_EQ(drawn.scene.lines.size(), 8u);
  EXPECT_EQ(drawn.scene.lines[0].from, (Vec3{-1, 0, -1}));
  EXPECT_EQ(drawn.scene.lines[0].to, (Vec3{0, 0, -1}));
  EXPECT_EQ(drawn.scene.lines[1].to, (Vec3{-1, 0, 0}));
  EXPECT_EQ(drawn.scene.lines[0].width, 1);

  // The item check runs once per cell: four checks for a 3 x 3 grid.
  Drawn fits = draw("s:surface({wire = true, values = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}})", with_items(19993));
  EXPECT_EQ(fits.error, "");
  // Before the last cell there are 19993 + 6 = 19999 items, one below the limit, so the check
  // passes and the cell's two lines bring the count to 20001.
  EXPECT_EQ(fits.scene.lines.size(), 20001u);
  Drawn full = draw("s:surface({wire = true, values = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}})", with_items(19994));
  EXPECT_EQ(full.error, "a scene draws at most 20000 lines, points, and labels");
  // One more line at the start makes it 19994 + 6 = 20000 before the last cell, and the check
  // refuses that cell.
  EXPECT_EQ(full.scene.lines.size(), 20000u);
}

// ---- mesh ----

TEST(SceneBuilders, Mesh) {
  const std::string vertices = "vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {x = 2, y = 2}}";
  // Four indices stay one quad, two indices make no face, and five are split into a fan around the
  // first: 1-2-3, 1-3-4 and 1-4-5. That is 1 + 0 + 3 = 4 faces.
  Drawn quad = draw("s:mesh({" + vertices + ", faces = {{1, 2, 3, 4}, {1, 2}, {1, 2, 3, 4, 5}}})");
  ASSERT_EQ(quad.error, "");
  ASSERT_EQ(quad.scene.faces.size(), 4u);
  EXPECT_EQ(quad.scene.faces[0].count, 4);
  EXPECT_TRUE(quad.scene.faces[0].double_sided);
  EXPECT_FALSE(quad.scene.faces[0].uvs);
  // The last triangle ends in vertex 5, given by keys and without z; a missing coordinate is 0.
  EXPECT_EQ(quad.scene.faces[3].vertices[2], (Vec3{2, 2, 0}));

  Drawn textured = draw("s:mesh({" + vertices +
                        ", uvs = {{0, 0}, {1, 0}, {1, 1}}, color = 'success', faces = {{1, 2, 3, 4}, {2, 1}}})");
  ASSERT_EQ(textured.error, "");
  const auto& faces = textured.scene.faces;
  // With uvs the quad is split as well, into 1-2-3 and 1-3-4, and the face of two indices is again
  // left out.
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].vertices[2], (Vec3{1, 1, 0}));
  EXPECT_EQ(faces[1].vertices[1], (Vec3{1, 1, 0}));
  EXPECT_EQ(faces[1].vertices[2], (Vec3{0, 1, 0}));
  // A triangle fills three of the four uv slots; the last one stays at (0, 0).
  EXPECT_EQ(*faces[0].uvs, (std::array<Uv, 4>{Uv{0, 0}, Uv{1, 0}, Uv{1, 1}, Uv{0, 0}}));
  // Vertex 4 has no uv pair: (0, 0).
  EXPECT_EQ(*faces[1].uvs, (std::array<Uv, 4>{Uv{0, 0}, Uv{1, 1}, Uv{0, 0}, Uv{0, 0}}));
  EXPECT_EQ(faces[0].color, plain(Token::success));

  Drawn partial = draw("s:mesh({" + vertices + ", faces = {{1, 2, 3}, {1, 9}, {1, 2, 4}}})");
  // Indices are checked even in a face too short to be drawn: {1, 9} has two and still fails. The
  // face before it stays in the scene, and the one after it is not reached.
  EXPECT_EQ(partial.error, "mesh face index 9 is out of range");
  EXPECT_EQ(partial.scene.faces.size(), 1u);
}

// ---- lines, paths and points ----

TEST(SceneBuilders, Lines) {
  // The fourth call passes an end next to a table that has its own `to` and `width`: the separate
  // end and the options table are the ones that count.
  Drawn drawn = draw(R"(
    s:line({0, 0, 0}, {1, 0, 0})
    s:line({from = {0, 0, 0}, to = {0, 1, 0}, width = 3})
    local t = {from = {0, 0, 0}, to = {0, 1, 0}, width = 3}
    s:line(t, {1, 2, 3}, {color = 'danger', width = 0})
    s:line({0, 0, 0}, {1, 0, 0}, {width = '2'})
    s:line({0, 0, 0}, {1, 0, 0}, {width = 100})
  )");
  ASSERT_EQ(drawn.error, "");
  const auto& lines = drawn.scene.lines;
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].color, plain(Token::muted));
  EXPECT_EQ(lines[0].width, 1);
  EXPECT_EQ(lines[0].to, (Vec3{1, 0, 0}));
  EXPECT_EQ(lines[1].width, 3);
  EXPECT_EQ(lines[1].to, (Vec3{0, 1, 0}));
  EXPECT_EQ(lines[2].from, (Vec3{0, 0, 0}));
  EXPECT_EQ(lines[2].to, (Vec3{1, 2, 3}));
  // Widths are held between 0.25 and 12, so the 0 given here becomes 0.25, and the 100 further
  // down becomes 12.
  EXPECT_EQ(lines[2].width, 0.25f);
  EXPECT_EQ(lines[2].color, plain(Token::danger));
  EXPECT_EQ(lines[3].width, 2);
  EXPECT_EQ(lines[4].width, 12);
}

TEST(SceneBuilders, Paths) {
  Drawn drawn = draw(R"(
    s:path({{0, 0, 0}})
    s:path({})
    s:path({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}}, {color = 'warning', width = 2})
  )");
  ASSERT_EQ(drawn.error, "");
  // One point or none makes no line and no error; five points make four, each starting where the
  // one before ended.
  ASSERT_EQ(drawn.scene.lines.size(), 4u);
  EXPECT_EQ(drawn.scene.lines[3].from, (Vec3{1, 1, 1}));
  EXPECT_EQ(drawn.scene.lines[3].to, (Vec3{0, 1, 1}));
  EXPECT_EQ(drawn.scene.lines[3].color, plain(Token::warning));
  EXPECT_EQ(drawn.scene.lines[3].width, 2);

  Drawn nearly_full = draw("s:path({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}})", with_items(19999));
  EXPECT_EQ(nearly_full.error, "a scene draws at most 20000 lines, points, and labels");
  // The limit is checked for each segment, so the first one still fits as item 20000 and stays
  // when the second is refused.
  EXPECT_EQ(nearly_full.scene.lines.size(), 20000u);
  EXPECT_EQ(nearly_full.scene.lines.back().to, (Vec3{1, 0, 0}));
}

TEST(SceneBuilders, Points) {
  // Options may come in a second table or share one with `at`. A hint can be a string, a number or
  // a boolean and is kept as text.
  Drawn drawn = draw(R"(
    s:point({1, 2, 3})
    s:point({0, 0, 0}, {radius = 0.1, hint = 'peak'})
    s:point({0, 0, 0}, {radius = 100, hint = false, color = 'danger'})
    s:point({0, 0, 0}, {hint = 2.5})
    s:point({at = {0, 1, 0}})
    s:point({0, 1, 0})
    s:point({at = {0, 1, 0}, radius = 5, color = '#000'})
    s:point({x = 4, at = 7})
  )");
  ASSERT_EQ(drawn.error, "");
  const auto& points = drawn.scene.points;
  ASSERT_EQ(points.size(), 8u);
  EXPECT_EQ(points[0].at, (Vec3{1, 2, 3}));
  EXPECT_EQ(points[0].size, 3);
  EXPECT_EQ(points[0].color, plain(Token::accent));
  // No hint leaves the caption unset, which differs from hint = false, whose caption is the word
  // "false".
  EXPECT_FALSE(points[0].caption);
  // Radii are held between 0.5 and 24: 0.1 is raised to the lower end, and the 100 of the next
  // point comes down to the upper.
  EXPECT_EQ(points[1].size, 0.5f);
  EXPECT_EQ(points[1].caption, "peak");
  EXPECT_EQ(points[2].size, 24);
  EXPECT_EQ(points[2].caption, "false");
  EXPECT_EQ(points[2].color, plain(Token::danger));
  EXPECT_EQ(points[3].caption, "2.5");
  EXPECT_EQ(points[4].at, (Vec3{0, 1, 0}));
  EXPECT_EQ(points[4].size, 3);
  EXPECT_EQ(points[5].at, (Vec3{0, 1, 0}));
  EXPECT_EQ(points[6].at, (Vec3{0, 1, 0}));
  EXPECT_EQ(points[6].size, 5);
  EXPECT_EQ(points[6].color, plain(Token::from_rgb(0)));
  // An `at` that is not a table leaves the table as the position.
  EXPECT_EQ(points[7].at, (Vec3{4, 0, 0}));
}

TEST(SceneBuilders, ItemLimitComesBeforeArguments) {
  struct Case {
    std::string_view script;
  };
  // The first two scripts also have unusable positions, which would be named if the scene had
  // room. The limit's text shows that the count is looked at first.
  const Case cases[] = {{"s:line('start', {1, 0, 0})"}, {"s:point('here')"}, {"s:path({{0, 0, 0}, {1, 0, 0}})"}};
  for (const Case& c : cases) {
    Drawn drawn = draw(c.script, with_items(20000));
    EXPECT_EQ(drawn.error, "a scene draws at most 20000 lines, points, and labels") << c.script;
    EXPECT_EQ(drawn.scene.item_count(), 20000u);
  }
  // Lines and points draw on the same allowance: the line takes the last place, and the point
  // finds none.
  Drawn last = draw("s:line({0, 0, 0}, {1, 0, 0}) s:point({0, 0, 0})", with_items(19999));
  EXPECT_EQ(last.error, "a scene draws at most 20000 lines, points, and labels");
  EXPECT_EQ(last.scene.lines.size(), 20000u);
  EXPECT_TRUE(last.scene.points.empty());
}

TEST(SceneBuilders, NonFiniteVerticesAreRefused) {
  // 0/0 is NaN in Lua and passes as a number, so the position itself is accepted and the refusal
  // comes when vertices are added.
  Drawn drawn = draw("s:box({at = {0/0, 0, 0}})");
  EXPECT_EQ(drawn.error, "a scene vertex is NaN or infinite");
  EXPECT_TRUE(drawn.scene.faces.empty());
}

}  // namespace
}  // namespace tavik::visual::scene
