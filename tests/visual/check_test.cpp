/*
 * Runs whole scripts through check_with_assets and compares the report or the exact error message.
 * Most tests go through check_error, which turns the outcome into one string. Tests of endless
 * scripts and of waiting use check_apart, which runs the same check on its own thread so that the
 * test can stop waiting. Checks share a limited number of turns across the process, so a test that
 * takes turns by hand must give them back.
 */
#include "visual/check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "visual/image.hpp"

namespace tavik::visual {
namespace {

// Copies each text into shared bytes. The texts are std::string, so they may contain zero bytes,
// as image data does.
Assets assets_of(std::initializer_list<std::pair<std::string, std::string>> files) {
  AssetFiles map;
  for (const auto& [name, bytes] : files) map.emplace(name, std::make_shared<const std::string>(bytes));
  return Assets::from(std::move(map));
}

// Gives the error message of a failed check, or the marker (passed), so that a table of cases can
// hold both outcomes as plain text.
std::string check_error(std::string_view source, const Assets& assets = Assets{}) {
  VisualResult<CheckReport> report = check_with_assets(source, 42, assets);
  return report ? "(passed)" : report.error().message;
}

// A valid shader for the cases whose fault lies elsewhere. It contains no closing double bracket,
// so it can stand inside a Lua long string.
constexpr std::string_view kShader =
    "void mainImage(out vec4 fragColor, in vec2 fragCoord) { fragColor = vec4(1.0); }";

TEST(Check, ACleanVisualReportsPrintsNodesAndInteractions) {
  VisualResult<CheckReport> report = check_with_assets(R"(
print("top", 1)
local count = 0
return function()
  return ui.column {
    ui.text(`count {count}`),
    ui.button { label = "add", on_click = function() count += 1 end },
    ui.canvas { height = 80, animate = true, draw = function(g, w, h, t) g:line(0, 0, w, h) end },
  }
end
)",
                                                       1, Assets{});
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // The arguments of one print call are joined by a tab into one entry.
  EXPECT_EQ(report->prints, (std::vector<std::string>{"top\t1"}));
  // The column, the text, the button and the canvas. Only the button's on_click counts as an
  // interaction, not the canvas's draw function.
  EXPECT_EQ(report->nodes, 4u);
  EXPECT_EQ(report->interactions, 1u);
}

TEST(Check, LuauFormsRunThroughTheWholeCheck) {
  VisualResult<CheckReport> report = check_with_assets(R"(
type Row = { name: string, value: number }
local rows: { Row } = {}
for i = 1, 5 do
  if i == 3 then continue end
  table.insert(rows, { name = `row {i}`, value = i * 1.5 })
end
local total = 0
for _, row in rows do total += row.value end
print(total, 7 // 2, 10 / 2, #rows, if total > 10 then "big" else "small", bit32.band(6, 3))
return function(): any
  return ui.column { ui.text(ui.fmt(total, { decimals = 1 })), ui.stat { value = `{#rows}`, label = "rows" } }
end
)",
                                                       1, Assets{});
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // The row with i = 3 is skipped, so the total is 1.5 + 3 + 6 + 7.5 = 18 over 4 rows. 7 // 2
  // rounds down to 3, 10 / 2 prints as 5 without a fraction, and 6 and 3 share only the bit of
  // value 2.
  EXPECT_EQ(report->prints, (std::vector<std::string>{"18\t3\t5\t4\tbig\t2"}));
  EXPECT_EQ(report->nodes, 3u);
}

TEST(Check, NodesAreCountedThroughTables) {
  VisualResult<CheckReport> report = check_with_assets(
      "return ui.column { ui.table { columns = {'a', 'b', 'c'}, rows = {{1, 2, 3}, {4, 5, 6}} } }", 1,
      Assets{});
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // The column, the table and its 2 * 3 = 6 cells make 8; the three headings are not counted.
  EXPECT_EQ(report->nodes, 8u);
}

TEST(Check, FailuresNameTheirPlace) {
  struct Case {
    std::string_view name;
    std::string source;
    std::string want;
  };
  // Errors from loading, rendering and building nodes come through unchanged, while those from a
  // draw function or a later shader buffer say where they arose. An animated canvas is also drawn
  // at a time past 1, a still one only at 0. The pointer starts in the middle and not pressed: 640
  // / 2 = 320 and 50 / 2 = 25.
  const Case cases[] = {
      {"load error unchanged", "return 5", "the script returned a number; return a view function or a ui node"},
      {"render error unchanged", "return function()\n  error('no view')\nend", "visual:2: no view"},
      {"node error unchanged", "return ui.column { ui.text { size = 'huge', 'x' } }",
       "unknown text size 'huge': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)"},
      {"an animated canvas fails at its second frame",
       "return ui.canvas { height = 50, animate = true, draw = function(g, w, h, t)\n"
       "  if t > 1 then error('late') end\nend }",
       "in a canvas draw: visual:2: late"},
      {"a still canvas is drawn once at time 0",
       "return ui.canvas { height = 50, draw = function(g, w, h, t)\n"
       "  if t > 1 then error('late') end\nend }",
       "(passed)"},
      {"the canvas gets the check's pointer and width",
       "return ui.canvas { height = 50, draw = function(g, w, h)\n"
       "  local p = g.pointer\n"
       "  if w ~= 640 or h ~= 50 or p.x ~= 320 or p.y ~= 25 or p.down then error('frame') end\nend }",
       "(passed)"},
      {"a failing scene", "return ui.scene { height = 100, draw = function(s)\n  s:box()\nend }",
       "in a scene draw: visual:2: "},
      {"an empty scene",
       "return ui.scene { height = 100, draw = function(s) end }",
       "a scene draw added no geometry (use s:box, s:sphere, s:surface, s:mesh, s:line, s:point, "
       "s:model, s:sprite)"},
      {"a broken main shader",
       "return ui.shader { height = 100, code = 'void mainImage(out vec4 c, in vec2 p) { c = nope; }' }",
       "shader line 1: "},
      {"a broken second buffer",
       "return ui.shader { height = 100, code = [[" + std::string(kShader) + "]], buffers = { [[" +
           std::string(kShader) + "]], 'void mainImage(out vec4 c, in vec2 p) { c = 1; }' } }",
       "in shader buffer 2: "},
      {"a missing shader texture without assets",
       "return ui.shader { height = 100, code = [[" + std::string(kShader) + "]], textures = {'a.png'} }",
       "shader textures: no asset named 'a.png' (pass files in show_visual's assets)"},
  };
  for (const Case& c : cases) {
    std::string got = check_error(c.source);
    // An expected text that ends in a colon and a space is only a beginning, for cases where the
    // rest of the message is not fixed here.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Runs the check on a thread of its own; the future is ready when the check
// returns. The thread is left alone if it never does, so a fault fails the
// test instead of hanging it.
std::future<std::string> check_apart(std::string source) {
  std::promise<std::string> promise;
  // The future must be taken before the promise is moved into the thread.
  std::future<std::string> done = promise.get_future();
  // The thread owns the promise and the source, so it can outlive this function and the test. A
  // future made from a promise does not block when it is destroyed, as one from std::async would,
  // so giving up on a stuck check really lets the test go on.
  std::thread([promise = std::move(promise), source = std::move(source)]() mutable {
    promise.set_value(check_error(source));
  }).detach();
  return done;
}

// Only a check that never ends reaches this.
constexpr std::chrono::seconds kGenerous{60};

TEST(Check, RunawayChecksEndAndLeaveRoomForOthers) {
  // More runaway checks than run at once: each ends at its budget, whatever
  // the script does, so the turns come free again and a plain check after
  // them passes.
  const std::string runaways[] = {
      "xpcall(function() while true do end end, function() while true do end end) return ui.text('x')",
      "while true do pcall(string.rep, 'y', 6e7) end",
      "string.find(string.rep('a', 1e5), string.rep('a*', 10) .. 'b') return ui.text('x')",
      "return ui.canvas { height = 10, draw = function(g) while true do pcall(error) end end }",
      "return ui.button { label = 'go', on_click = function() xpcall(error, function() while true do end end) end }",
  };
  // Two rounds of the five scripts, ten checks in all, are started before any result is awaited,
  // so that they compete for the turns.
  std::vector<std::future<std::string>> running;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& source : runaways) running.push_back(check_apart(source));
  }
  std::future<std::string> plain = check_apart("return ui.text('ok')");
  for (std::future<std::string>& check : running) {
    ASSERT_EQ(check.wait_for(kGenerous), std::future_status::ready);
    // The budget error must come out even where the script catches errors in a loop or loops
    // inside its own error handler.
    EXPECT_NE(check.get().find(kBudgetText), std::string::npos);
  }
  ASSERT_EQ(plain.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(plain.get(), "(passed)");
}

TEST(Check, ACheckBeyondTheTurnsWaitsForOne) {
  CheckTurns& turns = CheckTurns::shared();
  // Takes all the turns, so the check started next finds none free.
  for (int i = 0; i < kConcurrentChecks; ++i) ASSERT_TRUE(turns.take(Clock::now() + kGenerous));
  std::future<std::string> waiting = check_apart("return ui.text('ok')");
  // Far longer than the check takes once it has a turn.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  turns.give_back();
  ASSERT_EQ(waiting.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "(passed)");
  // Starts at 1 because one turn was already given back above. The turns are shared by the whole
  // process, so any kept here would be missing for later checks.
  for (int i = 1; i < kConcurrentChecks; ++i) turns.give_back();

  // A wait ends when its time is up; a turn given back is taken at once.
  CheckTurns one(1);
  // The time limit has already been reached, yet a free turn is still granted; only a take that
  // would have to wait fails.
  ASSERT_TRUE(one.take(Clock::now()));
  EXPECT_FALSE(one.take(Clock::now()));
  one.give_back();
  EXPECT_TRUE(one.take(Clock::now()));
}

TEST(Check, ShaderErrorsAreTheValidatorsOwn) {
  std::string broken = "void mainImage(out vec4 c, in vec2 p) { c = nope; }";
  std::string main_error = check_error("return ui.shader { height = 100, code = [[" + broken + "]] }");
  std::string buffer_error = check_error("return ui.shader { height = 100, code = [[" + std::string(kShader) +
                                         "]], buffers = { [[" + std::string(kShader) + "]], [[" + broken +
                                         "]] } }");
  EXPECT_FALSE(main_error.empty());
  // Compares with the message for the same broken code as the main shader, so the test does not
  // depend on the validator's wording. Only the prefix is added, and buffers count from 1.
  EXPECT_EQ(buffer_error, "in shader buffer 2: " + main_error);
}

TEST(Check, ShaderTexturesAreFoundAndRead) {
  // The length is given because the data contains zero bytes; without it the string would end at
  // the first one.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x02\x08\x02\0\0\0\0\0\0\0", 33);
  Assets assets = assets_of({{"noise.png", png}, {"broken.png", "not an image"}});
  std::string code = "return ui.shader { height = 100, code = [[" + std::string(kShader) + "]], textures = {";
  EXPECT_EQ(check_error(code + "'missing.png'} }", assets),
            "shader textures: no asset named 'missing.png' (this visual has broken.png, noise.png)");
  auto judged = image::dimensions("not an image");
  // Reading error() is valid only on a failed result, so the test stops here if these bytes were
  // accepted.
  ASSERT_FALSE(judged.has_value());
  // The reason is taken from image::dimensions itself, so the check must pass it on word for word,
  // after the asset's name.
  EXPECT_EQ(check_error(code + "'broken.png'} }", assets), "shader textures: 'broken.png': " + judged.error());
}

TEST(Check, SceneTexturesAreRead) {
  Assets assets = assets_of({{"wall.png", "not an image"}});
  auto judged = image::dimensions("not an image");
  ASSERT_FALSE(judged.has_value());
  // The asset exists but cannot be read as an image, and the check reports that as an error of the
  // scene's draw function.
  EXPECT_EQ(check_error("return ui.scene { height = 100, draw = function(s)\n"
                        "  s:box { at = {0, 0, 0}, size = 1, texture = 'wall.png' }\nend }",
                        assets),
            "in a scene draw: wall.png: " + judged.error());
}

TEST(Check, AScenesSpriteIsEnoughGeometry) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x02\x08\x02\0\0\0\0\0\0\0", 33);
  Assets assets = assets_of({{"star.png", png}});
  // An empty scene is refused for having no geometry, so passing shows that a single sprite
  // counts.
  EXPECT_EQ(check_error("return ui.scene { height = 100, draw = function(s)\n"
                        "  s:sprite({0, 0, 0}, { asset = 'star.png' })\nend }",
                        assets),
            "(passed)");
}

}  // namespace
}  // namespace tavik::visual
