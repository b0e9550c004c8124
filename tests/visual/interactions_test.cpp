/*
 * Checks how a visual's controls become a list of interactions and how the checker replays that
 * list. collected loads and renders a source and gathers the entries, which seen turns into
 * comparable values for the first test. The other tests run the whole check on a source and look
 * at its count, its prints or its error, including what happens when a handler changes the tree
 * between two replayed entries.
 */
#include "visual/interactions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "visual/check.hpp"
#include "visual/node.hpp"

namespace tavik::visual {
namespace {

std::vector<Interaction> collected(std::string_view source) {
  VisualResult<Visual> visual = Visual::load(source, 3);
  EXPECT_TRUE(visual.has_value()) << (visual ? "" : visual.error().message);
  if (!visual) return {};
  VisualResult<node::Node> root = visual->render();
  EXPECT_TRUE(root.has_value()) << (root ? "" : root.error().message);
  if (!root) return {};
  // The visual and its tree are destroyed on return while this list is still read, so entries must
  // own their label, path and argument.
  std::vector<Interaction> out;
  std::vector<std::uint32_t> path;
  collect_interactions(*root, path, out);
  // The walk uses path as a stack of child indexes and has to leave it as it found it.
  EXPECT_TRUE(path.empty());
  return out;
}

// std::to_string prints six decimals, so a slider maximum of 10 reads "number 10.000000".
std::string arg_text(const HandlerArg& arg) {
  if (std::holds_alternative<NoArg>(arg)) return "none";
  if (const auto* text = std::get_if<TextArg>(&arg)) return "text " + text->text;
  if (const auto* flag = std::get_if<BoolArg>(&arg)) return flag->value ? "bool true" : "bool false";
  if (const auto* number = std::get_if<NumberArg>(&arg)) return "number " + std::to_string(number->value);
  return "point";
}

struct Seen {
  std::string label;
  std::vector<std::uint32_t> path;
  std::string arg;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<Interaction>& list) {
  std::vector<Seen> out;
  for (const Interaction& i : list) out.push_back({i.label, i.path, arg_text(i.arg)});
  return out;
}

TEST(Interactions, EachControlGivesItsInteractions) {
  std::vector<Seen> got = seen(collected(R"(
local f = function() end
return ui.column {
  on_click = f,
  ui.tabs { options = {"a", "b", "c"}, value = "a", on_change = f },
  ui.row {
    ui.toggle { label = "Dark", value = true, on_change = f },
    ui.slider { label = "Speed", min = 0, max = 10, on_change = f },
  },
  ui.slider { min = 2, max = 4, on_change = f },
  ui.tabs { options = {"only"}, on_change = f },
  ui.button { label = "Save", on_click = f },
  ui.row { ui.text "no handler here" },
}
)"));
  // A path lists child indexes from the root, counted from 0: {1, 1} is the second child of the
  // second child, and {} the root itself. Parents come before their children. The current tab is
  // selected last, after the others have moved away from it, and a toggle is sent the opposite of
  // its value. Controls without a label get a general name such as "a slider".
  std::vector<Seen> want = {
      {"clicking a row", {}, "none"},
      {"selecting tab 'b'", {0}, "text b"},
      {"selecting tab 'c'", {0}, "text c"},
      {"selecting tab 'a'", {0}, "text a"},
      {"switching 'Dark'", {1, 0}, "bool false"},
      {"moving Speed to its maximum", {1, 1}, "number 10.000000"},
      {"moving Speed to its minimum", {1, 1}, "number 0.000000"},
      {"moving a slider to its maximum", {2}, "number 4.000000"},
      {"moving a slider to its minimum", {2}, "number 2.000000"},
      {"selecting tab 'only'", {3}, "text only"},
      {"pressing 'Save'", {4}, "none"},
  };
  EXPECT_EQ(got, want);
}

TEST(Interactions, OnlyTheFirstTwentyFourAreCarriedOut) {
  VisualResult<CheckReport> report = check_with_assets(R"(
local pressed = 0
return function()
  local buttons = {}
  for i = 1, 30 do
    buttons[i] = ui.button { label = `b{i}`, on_click = function() pressed += 1 end }
  end
  return ui.column(buttons)
end
)",
                                                       1, Assets{});
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // Thirty buttons give thirty possible presses; the check still passes and reports the 24 it
  // carried out.
  EXPECT_EQ(report->interactions, 24u);
}

TEST(Interactions, EntriesFollowTheTreeAsHandlersChangeIt) {
  // Pressing "first" removes it: the entry collected for "second" now leads
  // to "third" and presses it under the old label, and the entry for "third"
  // leads nowhere and is skipped.
  VisualResult<CheckReport> report = check_with_assets(R"(
local names = {"first", "second", "third"}
return function()
  local buttons = {}
  for i, name in ipairs(names) do
    buttons[i] = ui.button { label = name, on_click = function()
      print("pressed " .. name)
      table.remove(names, 1)
    end }
  end
  return ui.column(buttons)
end
)",
                                                       1, Assets{});
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // Entry {0} presses "first" and leaves second, third. Entry {1} now finds "third", whose handler
  // removes the head of the list, "second". Entry {2} finds no node and is not counted, which
  // leaves two interactions.
  EXPECT_EQ(report->prints, (std::vector<std::string>{"pressed first", "pressed third"}));
  EXPECT_EQ(report->interactions, 2u);
}

TEST(Interactions, FailuresNameTheInteraction) {
  struct Case {
    std::string_view name;
    std::string_view source;
    std::string_view want;
  };
  const Case cases[] = {
      {"handler error",
       "local f = function() end\nreturn function()\n  return ui.column {\n"
       "    ui.button { label = \"Save\", on_click = function()\n\n\n"
       "      error(\"disk full\")\n    end },\n  }\nend",
       "after pressing 'Save': visual:7: disk full"},
      {"render after the handler",
       "local on = false\nreturn function()\n  if on then error(\"now broken\") end\n"
       "  return ui.toggle { label = \"On\", value = on, on_change = function(v) on = v end }\nend",
       "after switching 'On': visual:3: now broken"},
      {"walk after the handler",
       "local late = false\nreturn function()\n  return ui.column {\n"
       "    ui.button { label = \"Go\", on_click = function() late = true end },\n"
       "    ui.canvas { height = 40, draw = function() if late then error(\"late draw\") end end },\n"
       "  }\nend",
       "after pressing 'Go': in a canvas draw: visual:5: late draw"},
      // Renders: the check's, then before and after the first press; the
      // fourth, before the second press, fails on its own.
      {"render before an interaction",
       "local renders = 0\nreturn function()\n  renders += 1\n"
       "  if renders == 4 then error(\"fourth render\") end\n"
       "  return ui.row { ui.button { label = \"A\", on_click = function() end },\n"
       "    ui.button { label = \"B\", on_click = function() end } }\nend",
       "visual:4: fourth render"},
      // A row whose click handler is gone by the replay is skipped.
      {"a row without its handler is skipped",
       "local clicked = false\nreturn function()\n"
       "  if clicked then return ui.column { ui.row { ui.text \"a\" }, ui.row { ui.text \"b\" } } end\n"
       "  return ui.column { ui.row { on_click = function() clicked = true end, ui.text \"a\" },\n"
       "    ui.row { on_click = function() error(\"second row\") end, ui.text \"b\" } }\nend",
       "(passed 1)"},
  };
  for (const Case& c : cases) {
    VisualResult<CheckReport> report = check_with_assets(c.source, 1, Assets{});
    // Success and failure are folded into one string, so a case can expect either an error text or
    // the number of interactions carried out.
    std::string got = report ? "(passed " + std::to_string(report->interactions) + ")"
                             : report.error().message;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavik::visual
