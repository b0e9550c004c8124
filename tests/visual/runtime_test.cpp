/*
 * Runs small Luau scripts through Visual and checks the nodes, drawing commands, printed lines and
 * error texts that come back. A script is loaded, then rendered, and the render gives out the
 * handler numbers that call, draw_canvas_traced and draw_scene take, so a test that uses a handler
 * renders beforehand. Work is bounded by a CPU budget, an optional wall-clock limit and a memory
 * cap, told apart by their texts. Globals, kept values and printed lines carry over from one entry
 * to the next.
 */
#include "visual/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "visual/draw.hpp"
#include "visual/node.hpp"
#include "visual/scene.hpp"

namespace tavik::visual {
namespace {

// A load that fails is recorded by EXPECT_TRUE and replaced with an empty column, so the caller
// still gets a Visual and the test runs on. The 7 seeds the script's random numbers.
Visual loaded(std::string_view source) {
  VisualResult<Visual> visual = Visual::load(source, 7);
  EXPECT_TRUE(visual.has_value()) << (visual ? "" : visual.error().message) << "\n" << source;
  if (!visual) return std::move(*Visual::load("return ui.column {}", 7));
  return std::move(*visual);
}

// Success becomes the text "(loaded)", so a test compares one string in both outcomes and a script
// that loads unexpectedly shows up as a readable mismatch.
std::string load_error(std::string_view source) {
  VisualResult<Visual> visual = Visual::load(source, 7);
  return visual ? "(loaded)" : visual.error().message;
}

std::string render_error(Visual& visual) {
  VisualResult<node::Node> root = visual.render();
  return root ? "(rendered)" : root.error().message;
}

TEST(Runtime, LoadFailuresSpeakToTheAuthor) {
  struct Case {
    std::string_view source;
    // The start of the expected message: the loop below compares as many characters as this holds
    // and leaves the rest of the message open.
    std::string_view want;
  };
  const Case cases[] = {
      {"local x = 1",
       "the script must end with `return function() return ui.column { ... } end` (or return a node)"},
      {"return 'hello'", "the script returned a string; return a view function or a ui node"},
      {"return true", "the script returned a boolean; return a view function or a ui node"},
      {"local t = {}\nlocal x = nil + 1\nreturn t", "visual:2: attempt to perform arithmetic on a nil value"},
      {"error('stop here')", "visual:1: stop here"},
      {"local a = {}\n\n\nlocal s = ui.fmt(a)\nreturn ui.text(s)",
       "visual:4: error converting Lua table to f64 (expected number or string coercible to number)"},
      {"ui.extra = 1\nreturn ui.column {}", "visual:1: attempt to modify a readonly table"},
      {"math.pi = 3\nreturn ui.column {}", "visual:1: attempt to modify a readonly table"},
      {"string.upper = nil\nreturn ui.column {}", "visual:1: attempt to modify a readonly table"},
  };
  for (const Case& c : cases) {
    std::string got = load_error(c.source);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.source;
  }
  // loadstring reports a compile error as its second result.
  EXPECT_EQ(load_error("local f, message = loadstring('return +', 'piece')\nerror(message, 0)"),
            "[string \"piece\"]:1: Expected identifier when parsing expression, got '+'");
  // error() at level 0 adds no position; assert does, as a host function.
  EXPECT_EQ(load_error("\nerror('plain', 0)"), "plain");
  EXPECT_EQ(load_error("\nassert(false, 'checked')"), "visual:2: checked");
  EXPECT_EQ(load_error("error({})"), "(error object is a table value)");
  // A compile error keeps the script's line.
  EXPECT_EQ(load_error("local x = 1\nlocal = 2\nreturn ui.column {}").substr(0, 9), "visual:2:");
}

TEST(Runtime, ScriptSizeIsCheckedFirst) {
  std::string head = "return ui.column {}\n--";
  // The head ends in `--`, so the padding is one long comment and the script stays valid at this
  // length and one byte beyond. Size is then the one reason for a refusal.
  std::string exact = head + std::string(kMaxScriptBytes - head.size(), 'x');
  ASSERT_EQ(exact.size(), 262144u);
  EXPECT_TRUE(Visual::load(exact, 1).has_value());
  EXPECT_EQ(load_error(exact + "x"), "the script is over 256 KB");
}

TEST(Runtime, AnExpressionScriptIsAStaticView) {
  // The script has no `return`: a bare expression is accepted and its node becomes the view. The
  // loop renders twice because the same node has to be given out again.
  Visual visual = loaded("ui.text \"hello\"");
  for (int i = 0; i < 2; ++i) {
    VisualResult<node::Node> root = visual.render();
    ASSERT_TRUE(root.has_value()) << root.error().message;
    const auto* text = std::get_if<node::Text>(&root->kind);
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(text->spans.size(), 1u);
    EXPECT_EQ(text->spans[0].text, "hello");
  }
}

TEST(Runtime, GlobalsOfTheScriptLiveInItsOwnEnvironment) {
  Visual visual = loaded(R"(
counter = 1
local function bump() counter += 1 end
bump()
local f = loadstring("return counter * 10")
print(counter, f(), _VERSION)
return function() return ui.text(`n={counter}`) end
)");
  ASSERT_EQ(visual.prints().size(), 1u);
  // bump() takes the counter from 1 to 2, and the loadstring chunk multiplies the same global by
  // ten, giving 20. With globals of its own, the chunk would find counter nil.
  EXPECT_EQ(visual.prints()[0], "2\t20\tLuau 0.740");
  VisualResult<node::Node> root = visual.render();
  ASSERT_TRUE(root.has_value()) << root.error().message;
  EXPECT_EQ(std::get<node::Text>(root->kind).spans.at(0).text, "n=2");
}

TEST(Runtime, EndlessLoopsRunOutOfTheirBudget) {
  const std::string_view loops[] = {
      "while true do end",
      "local n = 0\nwhile true do pcall(function() while true do n += 1 end end) end",
      "local function f() return f() end\nwhile true do pcall(f) end",
      // Library calls that would count far past the budget inside one call.
      "table.move({}, 1, 1e15, 2)",
      "local t = {}\nwhile true do pcall(table.move, t, 1, 1e15, 2, {}) end",
      "local s = string.rep('', 1e15)\nwhile true do end",
      // A message handler runs under the budget too, and a spent budget is
      // not caught by pcall or xpcall.
      "xpcall(function() while true do end end, function() while true do end end)",
      "while true do xpcall(function() while true do end end, function(e) return e end) end",
      "while true do pcall(pcall, function() while true do end end) end",
      // Library calls whose work grows with their arguments, each shorter
      // than the budget or not, look at the clock.
      "while true do pcall(string.rep, 'y', 3e7) end",
      "local s = string.rep('x', 1e6)\nwhile true do pcall(string.gsub, s, '.', '%0') end",
      "string.find(string.rep('a', 1e5), string.rep('a*', 10) .. 'b')",
      "for w in string.gmatch(string.rep('a', 1e5), 'a-a-a-a-b') do end",
      "local t = table.create(1e6, 'x')\nwhile true do pcall(table.concat, t) end",
  };
  // Loading runs the script's body, so these loops are stopped inside Visual::load, and the budget
  // text comes without a script position.
  for (std::string_view source : loops) {
    EXPECT_EQ(load_error(source), kBudgetText) << source;
  }
  EXPECT_EQ(kBudgetText.size(), 116u);

  // Loading just returns the function and so succeeds; the loop starts in render, which has to
  // keep to a budget as well.
  Visual visual = loaded("return function() while true do end end");
  EXPECT_EQ(render_error(visual), kBudgetText);
}

TEST(Runtime, NoWorkRunsPastTheLimit) {
  // A limit sooner than the entry's budget ends the entry with its own text.
  Deadline soon{Clock::now() + std::chrono::milliseconds(20), "out of time"};
  VisualResult<Visual> endless = Visual::load("while true do end", 7, soon);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message, "out of time");

  // Once the limit has passed, no entry runs at all (loading and the first
  // render take far less than the limit).
  Deadline limit{Clock::now() + std::chrono::seconds(2), "out of time"};
  VisualResult<Visual> visual = Visual::load(R"(
return function()
  return ui.column {
    ui.button { label = "go", on_click = function() end },
    ui.canvas { height = 10, draw = function(g) end },
    ui.scene { height = 10, draw = function(s) s:box() end },
  }
end
)", 7, limit);
  ASSERT_TRUE(visual.has_value()) << visual.error().message;
  ASSERT_TRUE(visual->render().has_value());
  std::this_thread::sleep_until(limit.at);
  EXPECT_EQ(render_error(*visual), "out of time");
  // Numbers follow the order in the column: on_click is 0, the canvas draw 1, the scene draw 2.
  // They are valid handlers, so the refusal comes from the limit and not from a stale number.
  EXPECT_EQ(visual->call(0, NoArg{}).error().message, "out of time");
  EXPECT_EQ(visual->draw_canvas_traced(1, std::nullopt, 10, 10, 0).error().message, "out of time");
  EXPECT_EQ(visual->draw_scene(2, 0).error().message, "out of time");
  EXPECT_EQ(Visual::load("return ui.column {}", 7, limit).error().message, "out of time");
}

// An entry's budget is CPU time of the thread that runs it: time the thread
// spends waiting for a core (or, here, asleep) does not spend it, while the
// check's limit on the wall clock still holds.
TEST(Deadline, ABudgetCountsTheThreadsCpuTimeWithinTheWallClockLimit) {
  using namespace std::chrono_literals;
  const Deadline budget = Deadline::budget(20ms, Deadline{});
  // The sleep is three times the budget on the wall clock but costs the thread almost no CPU time,
  // so the budget has not passed yet.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(budget.passed_text().empty());
  // Asking whether the budget has passed is itself the work that uses it up, so the loop ends.
  while (!budget.passed()) {
  }
  EXPECT_EQ(budget.passed_text(), kBudgetText);

  const Deadline limit{Clock::now() - 1ms, "out of time"};
  // The limit passed a millisecond ago while the budget has an hour left: the limit decides, and
  // its own text is reported.
  EXPECT_EQ(Deadline::budget(1h, limit).passed_text(), "out of time");
  EXPECT_TRUE(Deadline{}.passed_text().empty());
}

TEST(Runtime, TheStringMetatableIsReadOnly) {
  const std::string_view writes[] = {
      "getmetatable('').__index = {}",
      "getmetatable('').__index.upper = nil",
      "rawset(getmetatable(''), '__index', {})",
      "setmetatable(getmetatable(''), {})",
      "table.clear(getmetatable(''))",
  };
  for (std::string_view write : writes) {
    EXPECT_EQ(load_error(std::string(write) + "\nreturn ui.column {}"), "visual:1: attempt to modify a readonly table")
        << write;
  }
  // Reading still works: method calls on strings find the string library, and `#` gives 0 because
  // the metatable has no list part.
  Visual visual = loaded("assert(getmetatable('').__index == string)\nprint(('ab'):rep(2), #getmetatable(''))\n"
                         "return ui.column {}");
  EXPECT_EQ(visual.prints(), (std::vector<std::string>{"abab\t0"}));
}

// Calls handler 0 until it fails (at most 100 times); gives the failure
// and how many calls passed before it.
std::pair<std::string, int> call_until_failure(Visual& visual) {
  for (int calls = 0; calls < 100; ++calls) {
    VisualResult<void> called = visual.call(0, NoArg{});
    // The failing call is not counted, so the number equals the calls that succeeded.
    if (!called) return {called.error().message, calls};
  }
  return {"(no failure)", 100};
}

TEST(Runtime, MemoryIsCapped) {
  // What the state keeps adds up from one entry to the next, each entry
  // doing little work: the call that would pass the cap fails.
  Visual growing = loaded(R"(
local kept = {}
local chunk = string.rep('x', 4194304)
return function()
  return ui.button { label = "keep", on_click = function() kept[#kept + 1] = chunk .. #kept end }
end
)");
  ASSERT_TRUE(growing.render().has_value());
  // Each click keeps a string of just over 4 MB, made distinct by the appended count. Sixteen of
  // them exceed 64 MB, so the failure comes well before the 100 calls run out.
  auto [failure, calls] = call_until_failure(growing);
  EXPECT_EQ(failure, "the script used more than 64 MB");
  EXPECT_GT(calls, 5);
  EXPECT_EQ(load_error("local s = string.rep('x', 100000000)\nreturn ui.column {}"),
            "the script used more than 64 MB");
  // The state is still usable after its memory ran out in one render.
  Visual visual = loaded(R"(
local big = false
return function()
  if big then big = false; local s = string.rep("y", 200000000) end
  return ui.button { label = "grow", on_click = function() big = true end }
end
)");
  ASSERT_TRUE(visual.render().has_value());
  ASSERT_TRUE(visual.call(0, NoArg{}).has_value());
  // The script clears `big` before it asks for the 200 MB, so this render fails and the next takes
  // the small path. In the other order the flag would stay set and the next render would fail too.
  EXPECT_EQ(render_error(visual), "the script used more than 64 MB");
  EXPECT_TRUE(visual.render().has_value());
}

TEST(Runtime, RandomNumbersRepeatInEveryEntry) {
  Visual visual = loaded(R"(
print(math.random())
return function()
  print(math.random())
  return ui.column {
    ui.button { label = "go", on_click = function() print(math.random()) end },
    ui.canvas { height = 100, draw = function(g) print(math.random()) end },
  }
end
)");
  ASSERT_TRUE(visual.render().has_value());
  ASSERT_TRUE(visual.call(0, NoArg{}).has_value());
  ASSERT_TRUE(visual.draw_canvas_traced(1, std::nullopt, 640, 100, 0).has_value());
  const std::vector<std::string>& lines = visual.prints();
  // One line each from loading, the render, the click and the canvas draw. They agree because the
  // generator starts from the seed again at each entry.
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) EXPECT_EQ(line, lines[0]);

  // Another seed gives another sequence.
  VisualResult<Visual> other = Visual::load("print(math.random())\nreturn ui.column {}", 8);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->prints().at(0), lines[0]);
}

TEST(Runtime, PrintKeepsTheFirstTwoHundredLines) {
  Visual visual = loaded("for i = 1, 250 do print('line', i, nil, true, 2.5) end\nreturn ui.column {}");
  ASSERT_EQ(visual.prints().size(), 200u);
  // A nil prints as nothing, which leaves two tabs side by side.
  EXPECT_EQ(visual.prints().front(), "line\t1\t\ttrue\t2.5");
  EXPECT_EQ(visual.prints().back(), "line\t200\t\ttrue\t2.5");
}

TEST(Runtime, HandlersGetTheirArgumentsAndSurviveAFailedRender) {
  Visual visual = loaded(R"(
local broken = false
return function()
  if broken then error("view broke") end
  return ui.column {
    ui.button { label = "break", on_click = function() broken = true end },
    ui.slider { label = "x", on_change = function(...) print(select("#", ...), ...) end },
  }
end
)");
  ASSERT_TRUE(visual.render().has_value());
  ASSERT_EQ(visual.handler_count(), 2u);
  // The handler prints its argument count first, so NoArg shows as 0 and not as one nil, and
  // PointArg as two separate numbers.
  ASSERT_TRUE(visual.call(1, NoArg{}).has_value());
  ASSERT_TRUE(visual.call(1, TextArg{"tab"}).has_value());
  ASSERT_TRUE(visual.call(1, PointArg{1.5F, 2}).has_value());
  ASSERT_TRUE(visual.call(1, BoolArg{false}).has_value());
  ASSERT_TRUE(visual.call(1, NumberArg{0.25}).has_value());
  EXPECT_EQ(visual.prints(),
            (std::vector<std::string>{"0", "1\ttab", "2\t1.5\t2", "1\tfalse", "1\t0.25"}));

  ASSERT_TRUE(visual.call(0, NoArg{}).has_value());
  EXPECT_EQ(render_error(visual), "visual:4: view broke");
  // The failed render did not replace the handlers of the last good one: both still count, and
  // number 1 still runs.
  EXPECT_EQ(visual.handler_count(), 2u);
  EXPECT_TRUE(visual.call(1, NumberArg{1}).has_value());

  for (std::uint32_t stale : {2u, 99u}) {
    EXPECT_EQ(visual.call(stale, NoArg{}).error().message, "stale handler");
    EXPECT_EQ(visual.draw_canvas_traced(stale, std::nullopt, 1, 1, 0).error().message, "stale handler");
    EXPECT_EQ(visual.draw_scene(stale, 0).error().message, "stale handler");
  }
}

TEST(Runtime, CanvasDrawsGetTheirFrameAndReturnTheirCommands) {
  Visual visual = loaded(R"(
return function()
  return ui.canvas { height = 120, draw = function(g, w, h, t)
    print(w, h, t, g.width, g.time, g.pointer and g.pointer.x)
    g:line(0, 0, w, h)
    if t > 1 then error("late frame") end
  end }
end
)");
  ASSERT_TRUE(visual.render().has_value());
  VisualResult<std::vector<draw::DrawCmd>> commands =
      visual.draw_canvas_traced(0, draw::Pointer{320, 60, false}, 640, 120, 0);
  ASSERT_TRUE(commands.has_value()) << commands.error().message;
  EXPECT_EQ(commands->size(), 1u);
  EXPECT_EQ(visual.prints().at(0), "640\t120\t0\t640\t0\t320");
  // Without a pointer g.pointer is nil, and the script's `and` keeps the print from indexing it.
  // The error at t = 1.5 comes after g:line, and the result carries the error instead of that
  // command.
  EXPECT_EQ(visual.draw_canvas_traced(0, std::nullopt, 640, 120, 1.5).error().message,
            "visual:6: late frame");
}

TEST(Runtime, SceneDrawsBuildAScene) {
  Visual visual = loaded(R"(
return function()
  return ui.scene { height = 200, draw = function(s, t)
    print(t)
    s:box { at = {0, 0, 0}, size = 1 }
  end }
end
)");
  ASSERT_TRUE(visual.render().has_value());
  VisualResult<scene::Scene> scene = visual.draw_scene(0, 0.5);
  ASSERT_TRUE(scene.has_value()) << scene.error().message;
  EXPECT_EQ(visual.prints().at(0), "0.5");
  EXPECT_FALSE(scene->project(scene::Camera{0.6F, 0.45F, 1.0F}, 640, 200).prims.empty());
}


TEST(Runtime, MemoryRunOutInsideAHostCallIsTheMemoryText) {
  // A surface's height function runs inside the scene method; running out
  // of memory there reads as any other memory failure, without a position.
  Visual visual = loaded(R"(
return function()
  return ui.scene { height = 100, draw = function(s)
    s:surface { f = function(x, z)
      local s = string.rep("z", 70000000)
      return 0
    end }
  end }
end
)");
  ASSERT_TRUE(visual.render().has_value());
  // 70000000 bytes is more than 64 * 1024 * 1024 = 67108864, so a single string.rep passes the
  // cap.
  EXPECT_EQ(visual.draw_scene(0, 0).error().message, "the script used more than 64 MB");
}

TEST(Runtime, PrintedLinesCountTowardTheMemoryCap) {
  // Kept lines live as long as the visual, so they share its memory cap.
  Visual printing = loaded(R"(
local s = string.rep('x', 8388608)
return function()
  return ui.button { label = "print", on_click = function() print(s) end }
end
)");
  ASSERT_TRUE(printing.render().has_value());
  auto [failure, calls] = call_until_failure(printing);
  EXPECT_EQ(failure, "the script used more than 64 MB");
  // The print that fails keeps no line, so kept lines and successful calls match.
  EXPECT_EQ(printing.prints().size(), static_cast<std::size_t>(calls));
  // Eight lines of 8 MB would fill the 64 MB by themselves, and the script's own string takes its
  // share as well.
  EXPECT_LT(calls, 8);
  // Lines under the cap are all kept.
  Visual visual = loaded("local s = string.rep('x', 65536)\nfor i = 1, 20 do print(s) end\nreturn ui.column {}");
  EXPECT_EQ(visual.prints().size(), 20u);
}
}  // namespace
}  // namespace tavik::visual
