/*
 * Runs short Lua snippets that build views with the ui functions, and checks the C++ node tree or
 * the error text that comes out. kind_of and node_of give the tree for inspection, while error_of
 * gives a message that is empty when the reading succeeds. Tests share two pieces of fixture
 * state: lua, where globals such as f must be defined before a snippet names them, and walk, which
 * is looked at right after a reading for its node count and handlers. Most expected values are
 * defaults, clamped limits or exact refusal texts, so changing any of these in the reader means
 * changing them here. The number format and blend tests at the end call C++ directly, without Lua.
 */
#include "visual/node.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "node_fixture.hpp"

namespace tavik::visual {
namespace {

using node::Node;
using testing::ErrorCase;
using testing::NodeFixture;

// Puts each run in its own brackets, so a wrong split shows up as well as wrong text: 'Total: ',
// 42 and 'kg' give "[Total: ][42][kg]", while the same text in one run would give a single pair.
std::string texts_of(const node::Text& text) {
  std::string out;
  for (const node::Span& span : text.spans) out += "[" + span.text + "]";
  return out;
}

// The plain text of a child that is a text node with one run.
std::string text_child(const Node& node) {
  // A node of another kind gives a marker string instead of an exception from std::get, so the
  // failed comparison prints and the test goes on.
  const auto* text = std::get_if<node::Text>(&node.kind);
  if (!text) return "<not text>";
  return texts_of(*text);
}

using ViewTree = NodeFixture;

// Covers four shapes of result: one ui node, a plain list, nil and a bare string. The list and nil
// get a column around them, but the bare string becomes a text node that is itself the root.
TEST_F(ViewTree, OneNodeIsTheRootAndAnythingElseIsWrappedInAColumn) {
  node::Stack column = kind_of<node::Stack>("return ui.column { gap = 4, 'a' }");
  EXPECT_EQ(column.gap, 4);
  ASSERT_EQ(column.children.size(), 1U);

  node::Stack pair = kind_of<node::Stack>("return { ui.text { 'a' }, ui.text { 'b' } }");
  EXPECT_FALSE(pair.row);
  // The gap of 16 tells the implicit root column from a written ui.column, whose own default is 8.
  EXPECT_EQ(pair.gap, 16);
  ASSERT_EQ(pair.children.size(), 2U);
  EXPECT_EQ(text_child(pair.children[1]), "[b]");

  // A view that returns nil is no error; it reads as a column without children, with every other
  // field at its default.
  node::Stack empty = kind_of<node::Stack>("return nil");
  EXPECT_TRUE(empty.children.empty());
  EXPECT_EQ(empty.gap, 16);
  EXPECT_EQ(empty.align, style::Align::start);
  EXPECT_EQ(empty.justify, node::Justify::start);
  EXPECT_FALSE(empty.on_click);

  Node text = node_of("return 'just words'");
  EXPECT_EQ(text_child(text), "[just words]");
  // Key, width and grow stay unset on a node made from a string, which has no options table to
  // take them from.
  EXPECT_FALSE(text.key);
  EXPECT_FALSE(text.width);
  EXPECT_FALSE(text.grow);
}

TEST_F(ViewTree, StringsAndNumbersBecomeTextAndFalseAndNilEndOrSkip) {
  // The false is skipped and reading goes on, but the nil ends the list, so 'after' is never
  // reached. That leaves 'hi', 42, 2.5, 3.0 and 1/3, which makes five children.
  node::Stack column = kind_of<node::Stack>("return ui.column { 'hi', 42, 2.5, false, 3.0, 1/3, nil, 'after' }");
  ASSERT_EQ(column.children.size(), 5U);
  EXPECT_EQ(text_child(column.children[0]), "[hi]");
  EXPECT_EQ(text_child(column.children[1]), "[42]");
  EXPECT_EQ(text_child(column.children[2]), "[2.5]");
  // A float with a whole value loses its fraction part, and 1/3 is shortened to four digits.
  EXPECT_EQ(text_child(column.children[3]), "[3]");
  EXPECT_EQ(text_child(column.children[4]), "[0.3333]");
  const auto& text = std::get<node::Text>(column.children[0].kind);
  EXPECT_EQ(text.size, style::TextSize::body);
  // A run from a bare string carries no color or weight of its own, which is different from
  // carrying the default ones.
  EXPECT_FALSE(text.spans[0].color);
  EXPECT_FALSE(text.spans[0].weight);
}

TEST_F(ViewTree, PlainListsAreSplicedIntoTheirParent) {
  // Lists inside lists flatten at any of the depths used here, in reading order: 'a', then 'b',
  // then 'c' and the rule, then 'd'. The parent therefore has five children and none of them is a
  // list.
  node::Stack column = kind_of<node::Stack>("return ui.column { 'a', { 'b', { 'c', ui.rule() } }, 'd' }");
  ASSERT_EQ(column.children.size(), 5U);
  EXPECT_EQ(text_child(column.children[2]), "[c]");
  EXPECT_TRUE(std::holds_alternative<node::Rule>(column.children[3].kind));
  EXPECT_EQ(text_child(column.children[4]), "[d]");
  // Plain lists are no nodes: the column and its five children.
  EXPECT_EQ(walk.nodes_read, 6U);
}

TEST_F(ViewTree, RefusedValuesAndKinds) {
  // A table counts as a node by its __kind. A number there is turned into text first, so 5 is
  // reported as the unknown node '5', while a boolean is not converted and fails as a wrong type.
  const ErrorCase cases[] = {
      {"return ui.column { true }", "a view child must be a ui node or a string, not a boolean"},
      {"return ui.column { print }", "a view child must be a ui node or a string, not a function"},
      {"return { 'a', ui.span { 'x' } }", "ui.span goes inside ui.text { ... }, not directly in a layout"},
      {"return ui.Column {}", "unknown node 'Column'"},
      {"return { __kind = 5 }", "unknown node '5'"},
      {"return { __kind = true }", "expected string, got boolean"},
  };
  // The snippet is streamed into the failure message, since all cases share this one line and the
  // texts alone would not tell which one failed.
  for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.code), c.want) << c.code;
}

TEST_F(ViewTree, NodeLimitCountsNodesAndTextsButNotLists) {
  // A column and 3999 texts made from strings and numbers: 4000 nodes.
  EXPECT_EQ(error_of("local t = {} for i = 1, 3999 do t[i] = (i % 2 == 0) and 'x' or i end "
                     "return ui.column { { t } }"),
            "");
  EXPECT_EQ(walk.nodes_read, 4000U);
  // One text more than above: 4000 texts and the column make 4001 nodes.
  EXPECT_EQ(error_of("local t = {} for i = 1, 4000 do t[i] = 'x' end return ui.column(t)"),
            "the view has more than 4000 nodes; summarize or paginate the data");
  // The same table is listed twice and counts each time it is read: 2 times 2001 rules and the
  // root column make 4003. Counting distinct tables would give about half of that and let the view
  // pass.
  EXPECT_EQ(error_of("local t = {} for i = 1, 2001 do t[i] = ui.rule() end return { t, t }"),
            "the view has more than 4000 nodes; summarize or paginate the data");
}

TEST_F(ViewTree, NestingStopsBelowDepthFortyEight) {
  // The root column at depth 0, the text at depth 48.
  EXPECT_EQ(error_of("local n = ui.text { 'deep' } for i = 1, 48 do n = ui.column { n } end return n"), "");
  // One more column puts the text at depth 49, which is the first depth refused.
  EXPECT_EQ(error_of("local n = ui.text { 'deep' } for i = 1, 49 do n = ui.column { n } end return n"),
            "the view nests too deeply");
  // Plain lists take a level each.
  EXPECT_EQ(error_of("local n = 'deep' for i = 1, 49 do n = { n } end return n"), "the view nests too deeply");
  // With 48 lists around it the string is still accepted, so lists and columns share the same
  // limit even though lists do not count as nodes.
  EXPECT_EQ(error_of("local n = 'deep' for i = 1, 48 do n = { n } end return n"), "");
}

// The limit is 8000 bytes, not characters. A euro sign takes 3 bytes in UTF-8, so 2667 of them are
// 8001 bytes; cutting at 8000 would split the last one, so the cut falls back to 2666 signs, or
// 7998 bytes. A string of exactly 8000 bytes is left whole.
TEST_F(ViewTree, LongStringsAreCutAtACharacterBoundary) {
  node::Stack column = kind_of<node::Stack>(
      "return ui.column { string.rep('a', 9000), string.rep('\\u{20AC}', 2667), string.rep('a', 8000) }");
  ASSERT_EQ(column.children.size(), 3U);
  // Uses at(0), so a text without runs throws and fails the test instead of reading past the end.
  const auto span = [&](int i) { return std::get<node::Text>(column.children[i].kind).spans.at(0).text; };
  EXPECT_EQ(span(0), std::string(8000, 'a'));
  EXPECT_EQ(span(1).size(), 7998U);
  EXPECT_EQ(span(1).substr(0, 3), "\xE2\x82\xAC");
  EXPECT_EQ(span(2).size(), 8000U);
  // Text options are cut the same way; invalid bytes become U+FFFD first.
  node::Node keyed = node_of("return ui.rule { key = string.rep('\\u{20AC}', 2667) }");
  EXPECT_EQ(keyed.key->size(), 7998U);
  // The expected literal is split before the b because a hex escape takes in every hex digit that
  // follows, and b is one.
  EXPECT_EQ(text_child(node_of("return 'a\\xFFb'")), "[a\xEF\xBF\xBD" "b]");
  // Repaired bytes count after the repair: 2667 broken bytes are 2666 U+FFFD.
  node::Node broken = node_of("return string.rep('\\xFF', 5000)");
  // The 5000 raw bytes are under the limit, but each becomes 3 bytes when repaired, 15000 in all.
  // A cut made before the repair would let all of them through.
  EXPECT_EQ(std::get<node::Text>(broken.kind).spans.at(0).text.size(), 7998U);
}

// Size alone cannot show this: a string shortened in place has the right size but may still hold
// its old buffer. The capacity is checked for that reason, with room up to twice the limit so that
// the string's own growth does not fail the test.
TEST_F(ViewTree, ACutTextKeepsNoMoreThanItsLimit) {
  // A megabyte string shown a thousand times would otherwise keep a
  // gigabyte: each node holds only its cut text.
  node::Stack column = kind_of<node::Stack>(
      "local s = string.rep('a', 1000000) local t = { key = s } for i = 1, 1000 do t[i] = s end "
      "return ui.column(t)");
  ASSERT_EQ(column.children.size(), 1000U);
  for (const Node& child : column.children) {
    const std::string& text = std::get<node::Text>(child.kind).spans.at(0).text;
    ASSERT_EQ(text.size(), 8000U);
    ASSERT_LT(text.capacity(), 2 * node::kMaxTextBytes);
  }
  // The key option goes through a different path from child texts, so its capacity is checked on
  // its own.
  node::Node keyed = node_of("return ui.rule { key = string.rep('a', 1000000) }");
  EXPECT_LT(keyed.key->capacity(), 2 * node::kMaxTextBytes);
}

TEST_F(ViewTree, TextsOfListEntriesAreCutLikeTextOptions) {
  // long is a Lua global and stays defined for the three readings below. It holds 8001 bytes, one
  // more than the limit, and is expected back as 7998 bytes each time.
  ASSERT_EQ(lua.run("function f() end long = string.rep('\\u{20AC}', 2667)"), "");
  node::Tabs tabs = kind_of<node::Tabs>("return ui.tabs { options = { long, 'b' }, value = long, on_change = f }");
  EXPECT_EQ(tabs.options.at(0).size(), 7998U);
  // The selected value must be cut exactly like the options. If only one of the two were cut, the
  // value would no longer equal any option and no tab would match it.
  EXPECT_EQ(tabs.value, tabs.options.at(0));
  node::Chart chart = kind_of<node::Chart>("return ui.chart { x = { long, 2 }, series = { { values = { 1 } } } }");
  EXPECT_EQ(chart.data->categories.at(0).size(), 7998U);
  // Categories may be numbers, which become text.
  EXPECT_EQ(chart.data->categories.at(1), "2");
  // A column can be a bare string or a table with a label, and both forms must apply the same cut.
  node::Table table = kind_of<node::Table>("return ui.table { columns = { long, { label = long } } }");
  EXPECT_EQ(table.columns.at(0).label.size(), 7998U);
  EXPECT_EQ(table.columns.at(1).label.size(), 7998U);
}

// The refusal depends on the option's name. Container styling such as padding or bg and font names
// such as fontSize get advice on what to use instead; other names get the list of options that the
// kind takes itself. ui.rule has none of its own, so its message ends without a list. Names are
// case-sensitive, so 'Size' is refused although 'size' exists.
TEST_F(ViewTree, OptionsAKindDoesNotTakeAreRefusedWithAHint) {
  const ErrorCase cases[] = {
      {"return ui.row { padding = 4 }",
       "ui.row has no 'padding': visuals have no containers, fills, borders, or shadows: lay content directly on "
       "the chat with gap, ui.rule(), and type"},
      {"return ui.rule { bg = 'accent' }",
       "ui.rule has no 'bg': visuals have no containers, fills, borders, or shadows: lay content directly on the "
       "chat with gap, ui.rule(), and type"},
      {"return ui.text { fontSize = 12 }",
       "ui.text has no 'fontSize': text always renders in Tavik's interface font; size it with size = xs, sm, "
       "body, lg, xl, or 2xl"},
      {"return ui.button { color = 'accent' }", "ui.button has no 'color' (it takes label, on_click, primary)"},
      {"return ui.rule { size = 2 }", "ui.rule has no 'size'"},
      {"return ui.text { 'x', Size = 'lg' }",
       "ui.text has no 'Size' (it takes size, weight, color, mono, italic, align, truncate)"},
      {"return ui.text { ui.span { 'x', size = 'lg' } }", "ui.span has no 'size' (it takes weight, color, mono, italic)"},
      {"return ui.grid { [true] = 1, [2.5] = 'x', onclick = 1 }", "ui.grid has no 'onclick' (it takes columns, gap)"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.code), c.want) << c.code;
  // Every kind takes grow, key and width; numeric keys are children, never options.
  EXPECT_EQ(error_of("return ui.rule { grow = true, key = 'k', width = 10 }"), "");
  // A kind without children still accepts numeric keys, even with gaps between them, and does not
  // report them as options.
  EXPECT_EQ(error_of("return ui.space { [1] = 'x', [5] = 'y' }"), "");
}

// Width is clamped to 0 through 2000 and not refused: 5000 gives 2000 and -3 gives 0. Numeric
// strings are accepted as widths, and numbers as keys.
TEST_F(ViewTree, OptionsEveryNodeTakes) {
  EXPECT_EQ(node_of("return ui.rule { width = 5000 }").width, 2000.0F);
  EXPECT_EQ(node_of("return ui.rule { width = -3 }").width, 0.0F);
  EXPECT_EQ(node_of("return ui.rule { width = '120' }").width, 120.0F);
  EXPECT_EQ(node_of("return ui.rule { key = 7 }").key, "7");
  EXPECT_EQ(node_of("return ui.rule { key = 7.5, grow = true }").key, "7.5");
  EXPECT_TRUE(node_of("return ui.rule { grow = true }").grow);
  // Conversion has limits: a word is no width, a boolean is no key, and grow takes only a real
  // boolean, although Lua itself would treat 1 and 'true' as true.
  const ErrorCase cases[] = {
      {"return ui.text { width = 'wide' }", "ui.text 'width': expected f64, got string"},
      {"return ui.rule { width = {} }", "ui.rule 'width': expected f64, got table"},
      {"return ui.text { key = true }", "ui.text 'key' must be a string"},
      {"return ui.text { grow = 1 }", "ui.text 'grow' must be true or false"},
      {"return ui.text { grow = 'true' }", "ui.text 'grow' must be true or false"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.code), c.want) << c.code;
}

// on_click holds an index into walk.handlers, not the function itself. Children are read before
// their parent's own on_click, so the button gets 0, the row gets 1 and the enclosing column comes
// last with 2, even though its handler is written first. Code that assumes source order would call
// the wrong function.
TEST_F(ViewTree, HandlersAreNumberedInReadingOrder) {
  ASSERT_EQ(lua.run("function f() end function g() end function h() end"), "");
  node::Stack column = kind_of<node::Stack>(
      "return ui.column { on_click = f, ui.button { label = 'go', on_click = g }, "
      "ui.row { on_click = h } }");
  ASSERT_EQ(walk.handlers.size(), 3U);
  EXPECT_EQ(std::get<node::Button>(column.children[0].kind).on_click, 0U);
  EXPECT_EQ(std::get<node::Stack>(column.children[1].kind).on_click, 1U);
  EXPECT_EQ(column.on_click, 2U);
  // Checks the functions behind the numbers too; correct indices with the functions stored in
  // another order would pass the checks above.
  EXPECT_TRUE(handler_is(0, "g"));
  EXPECT_TRUE(handler_is(1, "h"));
  EXPECT_TRUE(handler_is(2, "f"));
}

// The button is read and its handler taken before the boolean after it is refused, so this fails
// only if the error path forgets to drop what was already collected.
TEST_F(ViewTree, AFailedReadingDropsItsHandlers) {
  ASSERT_EQ(lua.run("function f() end"), "");
  EXPECT_EQ(error_of("return ui.column { ui.button { label = 'a', on_click = f }, true }"),
            "a view child must be a ui node or a string, not a boolean");
  EXPECT_TRUE(walk.handlers.empty());
}

// children gives a uniform view over kinds that store their children differently. A table yields
// its cells, not its rows: { 1, 2 } and { 3 } give 3. A text yields nothing.
TEST_F(ViewTree, ChildrenAreThoseOfStacksGridsAndTables) {
  Node column = node_of("return ui.column { 'a', ui.grid { 'b', 'c' }, ui.table { rows = { { 1, 2 }, { 3 } } } }");
  ASSERT_EQ(children(column).size(), 3U);
  EXPECT_EQ(children(*children(column)[1]).size(), 2U);
  EXPECT_EQ(children(*children(column)[2]).size(), 3U);
  EXPECT_TRUE(children(*children(column)[0]).empty());
  // Columns and rows are both node::Stack, so the name has to come from the row flag and not from
  // the type alone.
  EXPECT_EQ(node::kind_name(column), "column");
  EXPECT_EQ(node::kind_name(node_of("return ui.row {}")), "row");
  EXPECT_EQ(node::kind_name(node_of("return ui.space {}")), "space");
}

// Frozen tables read as the same tables unfrozen, and reading them never
// writes into them.
TEST_F(ViewTree, FrozenTablesReadAsUnfrozenOnes) {
  // f must exist before the cases run. Without it on_change would be nil, and the tabs cases meant
  // to succeed would compare two equal errors instead of two trees.
  ASSERT_EQ(lua.run("function f() end"), "");
  // freeze is applied to whole nodes, nested lists, spans, color tables and option lists, because
  // these are read in different places. The last group fails on purpose, to compare messages as
  // well as trees.
  constexpr std::string_view kCases[] = {
      "return freeze(ui.text { 'x', size = 'lg', key = 'k', width = 40 })",
      "return freeze(ui.column { gap = 4, align = 'center', 'a', freeze(ui.text { 'b' }), freeze(ui.rule()) })",
      "return freeze(ui.row { wrap = true, justify = 'between', freeze(ui.grid { columns = 2, 'c', 'd' }) })",
      "return freeze({ ui.text { 'a' }, 'b', freeze({ 'c', freeze({ 'd' }) }) })",
      "return ui.column { 'a', freeze({ 'b', freeze({ 'c', ui.rule() }) }), 'd' }",
      "return ui.text { freeze(ui.span { 'bold ', weight = 'bold', color = 'accent' }), 'plain' }",
      "return ui.text { 'tinted', color = freeze(ui.color('success', 0.5)) }",
      "return freeze(ui.stat { value = '3', label = 'done', tone = freeze(ui.mix('accent', 'danger', 0.25)) })",
      "return ui.tabs { options = freeze({ 'a', 'b', 'c' }), value = 'b', on_change = f }",
      "return freeze(ui.tabs { options = freeze({ 'a', 'b' }), on_change = f })",
      // Failures name the same option either way.
      "return freeze(ui.text { 'x', fill = 'red' })",
      "return freeze(ui.column { freeze({ 'a', true }) })",
      "return ui.tabs { options = freeze({}), on_change = f }",
      "return freeze(ui.button { label = 'go' })",
  };
  expect_frozen_reads_as_plain(kCases);
}

using TextNodes = NodeFixture;

// Each direct child of ui.text becomes a run of its own, numbers included, and only a span can
// give a run its own style.
TEST_F(TextNodes, RunsFromStringsNumbersAndSpans) {
  node::Text text = kind_of<node::Text>("return ui.text { 'Total: ', 42, ui.span { 'kg', weight = 'bold' } }");
  EXPECT_EQ(texts_of(text), "[Total: ][42][kg]");
  EXPECT_FALSE(text.spans[0].weight);
  EXPECT_EQ(text.spans[2].weight, style::Weight::bold);

  // Text is more lenient than a layout, which refuses these values: true is written out, a
  // function shows as its type name, and false is skipped.
  EXPECT_EQ(texts_of(kind_of<node::Text>("return ui.text { true, false, print, 'x' }")), "[true][function][x]");
  // Inside a span the pieces are joined into one run, since they share the span's style: 'a', 1,
  // 'b' and 2.5 give "a1b2.5".
  EXPECT_EQ(texts_of(kind_of<node::Text>("return ui.text { ui.span { 'a', 1, 'b', 2.5 } }")), "[a1b2.5]");

  node::Text styled = kind_of<node::Text>(
      "return ui.text { ui.span { 'x', color = 'danger', mono = true, italic = true } }");
  EXPECT_EQ(styled.spans[0].color, style::Color::plain(style::Token::danger));
  EXPECT_TRUE(styled.spans[0].mono);
  EXPECT_TRUE(styled.spans[0].italic);
}

TEST_F(TextNodes, DefaultsAndOptions) {
  node::Text plain = kind_of<node::Text>("return ui.text { 'x' }");
  EXPECT_EQ(plain.size, style::TextSize::body);
  EXPECT_EQ(plain.weight, style::Weight::regular);
  // An unset color stays empty instead of being filled with a default token.
  EXPECT_FALSE(plain.color);
  EXPECT_FALSE(plain.mono || plain.italic || plain.truncate);
  EXPECT_EQ(plain.align, style::Align::start);

  // Every option here differs from its default, so one that is ignored shows up. 'right' is
  // another word for end and the number 600 is semibold.
  node::Text full = kind_of<node::Text>(
      "return ui.text { 'x', size = 'lg', weight = 600, color = 'accent', mono = true, italic = true, "
      "align = 'right', truncate = true }");
  EXPECT_EQ(full.size, style::TextSize::lg);
  EXPECT_EQ(full.weight, style::Weight::semibold);
  EXPECT_EQ(full.color, style::Color::plain(style::Token::accent));
  EXPECT_TRUE(full.mono && full.italic && full.truncate);
  EXPECT_EQ(full.align, style::Align::end);
  // 'md' is accepted as another word for body, and a text without any children is valid.
  EXPECT_EQ(kind_of<node::Text>("return ui.text { size = 'md' }").size, style::TextSize::body);
}

TEST_F(TextNodes, WeightsFromNumbersAndNames) {
  // weight is Lua source pasted into the snippet, which is why the name carries its own quotes and
  // 0/0 can stand for NaN.
  struct Case {
    std::string_view weight;
    style::Weight want;
  };
  // Numbers go to the nearest named weight and are held within the range: 449.9 is still regular,
  // 450 is already medium, -5 gives regular and 900 gives bold. NaN falls back to regular.
  const Case cases[] = {
      {"600", style::Weight::semibold}, {"449.9", style::Weight::regular}, {"-5", style::Weight::regular},
      {"900", style::Weight::bold},     {"450", style::Weight::medium},    {"'normal'", style::Weight::regular},
      {"0/0", style::Weight::regular},
  };
  for (const Case& c : cases) {
    std::string code = "return ui.text { 'x', weight = " + std::string(c.weight) + " }";
    EXPECT_EQ(kind_of<node::Text>(code).weight, c.want) << c.weight;
  }
}

// An overlong ui.text is refused, unlike a bare string in a layout, which is cut. The sum over all
// runs counts, so 4000 and 4001 bytes fail together. Although the message speaks of characters,
// bytes are counted: 2667 euro signs are 8001 bytes.
TEST_F(TextNodes, Refusals) {
  const std::string text_8000 = "string.rep('a', 8000)";
  const ErrorCase cases[] = {
      {"return ui.text { { 'plain' } }", "ui.text children must be strings or ui.span { ... }"},
      {"return ui.text { ui.column {} }", "ui.text children must be strings or ui.span { ... }"},
      {"return ui.text { string.rep('a', 8001) }", "ui.text is over 8000 characters"},
      {"return ui.text { string.rep('a', 4000), ui.span { string.rep('b', 4001) } }",
       "ui.text is over 8000 characters"},
      {"return ui.text { string.rep('\\u{20AC}', 2667) }", "ui.text is over 8000 characters"},
      {"return ui.text { 'x', weight = true }", "ui.text 'weight' must be a number or a name"},
      {"return ui.text { ui.span { 'x', weight = {} } }", "ui.span 'weight' must be a number or a name"},
      {"return ui.text { 'x', weight = 'heavy' }",
       "unknown weight 'heavy': use 400-700 or regular, medium, semibold, bold"},
      {"return ui.text { 'x', size = 14 }",
       "unknown text size '14': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)"},
      {"return ui.text { 'x', size = true }", "ui.text 'size' must be a string"},
      {"return ui.text { 'x', align = 'centre' }", "unknown alignment 'centre': use start, center, or end"},
      {"return ui.text { 'x', color = 3 }",
       "ui.text a color is a theme token name or ui.color/ui.mix, not a number"},
      {"return ui.text { 'x', color = {} }",
       "ui.text a color is a theme token name or ui.color/ui.mix, not a table"},
      {"return ui.text { ui.span { 'x', color = 'Accent' } }",
       "ui.span unknown color 'Accent': colors are theme tokens (text, muted, faint, accent, on-accent, success, "
       "warning, danger, border, chart1, chart2, chart3, chart4, chart5, chart6), so a visual reads on glass and "
       "opaque, light and dark"},
      {"return ui.text { 'x', mono = 1 }", "ui.text 'mono' must be true or false"},
      {"return ui.text { 'x', truncate = 'yes' }", "ui.text 'truncate' must be true or false"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.code), c.want) << c.code;
  // Exactly 8000 bytes is still allowed, which fixes the limit as inclusive.
  EXPECT_EQ(error_of("return ui.text { " + text_8000 + " }"), "");
}

// Sizes count after repair, so 2667 broken bytes weigh 8001. Passing the cap does not stop the
// reading: later children and the options of spans are still checked, and their errors win. The
// cap error comes before the text's own options, so a bad weight on the ui.text itself is not what
// gets reported.
TEST_F(TextNodes, TheTextCapCountsEveryRunAndStillChecksWhatFollows) {
  const ErrorCase cases[] = {
      {"local s = string.rep('a', 1000000) return ui.text { s, s, s, s, s }", "ui.text is over 8000 characters"},
      {"local s = string.rep('a', 1000000) return ui.text { ui.span { s, s, s } }", "ui.text is over 8000 characters"},
      {"return ui.text { string.rep('a', 7999), '\\u{E9}' }", "ui.text is over 8000 characters"},
      {"return ui.text { string.rep('a', 8000), ui.span { 'b' } }", "ui.text is over 8000 characters"},
      {"return ui.text { string.rep('\\xFF', 2667) }", "ui.text is over 8000 characters"},
      {"return ui.text { ui.span { string.rep('a', 4000), string.rep('\\xFF', 1334) } }",
       "ui.text is over 8000 characters"},
      // Past the cap the children are still checked in order.
      {"return ui.text { string.rep('a', 9000), { 'plain' } }", "ui.text children must be strings or ui.span { ... }"},
      {"return ui.text { string.rep('a', 9000), ui.span { 'x', weight = 'heavy' } }",
       "unknown weight 'heavy': use 400-700 or regular, medium, semibold, bold"},
      {"return ui.text { ui.span { string.rep('a', 5000), string.rep('b', 5000), mono = 1 } }",
       "ui.span 'mono' must be true or false"},
      {"return ui.text { string.rep('a', 9000), weight = true }", "ui.text is over 8000 characters"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.code), c.want) << c.code;
  // The three cases that follow land exactly on 8000 bytes: 7998 + 2, then 2666 * 3 + 2, then 4000
  // + 1333 * 3 + 1. Each would fail if a repaired or multibyte character were counted wrongly by
  // even one byte.
  EXPECT_EQ(error_of("return ui.text { string.rep('a', 7998), '\\u{E9}' }"), "");
  EXPECT_EQ(error_of("return ui.text { string.rep('\\xFF', 2666), 'ab' }"), "");
  EXPECT_EQ(error_of("return ui.text { ui.span { string.rep('a', 4000), string.rep('\\xFF', 1333) }, 'b' }"),
            "");
}

// Alpha and the mix share t end up within 0 to 1 instead of being refused, and a mix without a
// share is half and half.
TEST_F(TextNodes, ColourTables) {
  const auto color = [&](std::string_view value) {
    return kind_of<node::Text>("return ui.text { color = " + std::string(value) + " }").color;
  };
  EXPECT_EQ(color("ui.color('muted', 1.7)")->alpha, 1.0F);
  EXPECT_EQ(color("ui.color('muted', -1)")->alpha, 0.0F);
  EXPECT_EQ(color("ui.color('muted')")->token, style::Token::muted);
  std::optional<style::Color> mixed = color("ui.mix('accent', 'danger')");
  EXPECT_EQ(mixed->mix, style::Token::danger);
  EXPECT_EQ(mixed->t, 0.5F);
  EXPECT_EQ(color("ui.mix('accent', 'danger', 2)")->t, 1.0F);
  // A table written by hand with __color is read like the result of ui.color. Token names count
  // from 1 but chart_color counts from 0, so 'chart3' is index 2.
  EXPECT_EQ(color("{ __color = 1, token = 'chart3' }")->token, style::Token::chart_color(2));
}

using LayoutNodes = NodeFixture;

// Each container has its own default gap: 8 for a column, 12 for a row, 16 for a grid. Given gaps
// are clamped to 0 through 96, and a spacer's size stops at 200.
TEST_F(LayoutNodes, StacksGridsAndSpaces) {
  EXPECT_EQ(kind_of<node::Stack>("return ui.column {}").gap, 8.0F);
  EXPECT_EQ(kind_of<node::Stack>("return ui.row {}").gap, 12.0F);
  EXPECT_TRUE(kind_of<node::Stack>("return ui.row {}").row);
  EXPECT_EQ(kind_of<node::Grid>("return ui.grid {}").gap, 16.0F);
  EXPECT_EQ(kind_of<node::Stack>("return ui.column { gap = 200 }").gap, 96.0F);
  EXPECT_EQ(kind_of<node::Stack>("return ui.column { gap = -1 }").gap, 0.0F);

  struct Columns {
    std::string_view value;
    std::uint16_t want;
  };
  // A missing count means 3. Others are truncated and held to 1 through 12: 2.9 gives 2, 0 gives 1
  // and 20 gives 12. NaN gives 1, so a grid never ends up without columns in these cases, and a
  // numeric string is converted.
  for (const Columns& c : {Columns{"nil", 3}, Columns{"0", 1}, Columns{"20", 12}, Columns{"2.9", 2},
                           Columns{"0/0", 1}, Columns{"'4'", 4}}) {
    std::string code = "return ui.grid { columns = " + std::string(c.value) + " }";
    EXPECT_EQ(kind_of<node::Grid>(code).columns, c.want) << c.value;
  }

  struct Justify {
    std::string_view word;
    node::Justify want;
  };
  // The alternative words do not depend on the axis: a row takes 'bottom' for end just as it takes
  // 'left' for start.
  for (const Justify& c : {Justify{"space-between", node::Justify::between}, Justify{"between", node::Justify::between},
                           Justify{"left", node::Justify::start}, Justify{"middle", node::Justify::center},
                           Justify{"bottom", node::Justify::end}}) {
    std::string code = "return ui.row { justify = '" + std::string(c.word) + "' }";
    EXPECT_EQ(kind_of<node::Stack>(code).justify, c.want) << c.word;
  }
  node::Stack full = kind_of<node::Stack>("return ui.row { align = 'center', wrap = true, hover = true }");
  EXPECT_EQ(full.align, style::Align::center);
  EXPECT_TRUE(full.wrap && full.hover);

  // Calling ui.space without a table works and gives the default size.
  EXPECT_EQ(kind_of<node::Spacer>("return ui.space()").size, 16.0F);
  EXPECT_EQ(kind_of<node::Spacer>("return ui.space { size = 500 }").size, 200.0F);
}

TEST_F(LayoutNodes, StatsButtonsTabsTogglesAndLinks) {
  // A stat's value is kept as text, so numbers are written out on reading and 3.0 becomes "3".
  node::Stat stat = kind_of<node::Stat>("return ui.stat { value = 1234.5, label = 'Revenue', tone = 'success' }");
  EXPECT_EQ(stat.value, "1234.5");
  EXPECT_EQ(stat.label, "Revenue");
  EXPECT_FALSE(stat.delta);
  EXPECT_EQ(stat.tone, style::Color::plain(style::Token::success));
  EXPECT_EQ(kind_of<node::Stat>("return ui.stat { value = 3.0 }").value, "3");

  ASSERT_EQ(lua.run("function f() end"), "");
  node::Button button = kind_of<node::Button>("return ui.button { label = 'Go', on_click = f, primary = true }");
  EXPECT_EQ(button.label, "Go");
  EXPECT_TRUE(button.primary);
  EXPECT_TRUE(handler_is(button.on_click, "f"));

  node::Tabs tabs = kind_of<node::Tabs>("return ui.tabs { options = { 'a', 'b' }, on_change = f }");
  EXPECT_EQ(tabs.options, (std::vector<std::string>{"a", "b"}));
  // Without a value the first option is selected. A value that matches no option is kept as given
  // and neither refused nor replaced.
  EXPECT_EQ(tabs.value, "a");
  EXPECT_EQ(kind_of<node::Tabs>("return ui.tabs { options = { 'a', 'b' }, value = 'c', on_change = f }").value,
            "c");
  // Entries that are not strings become text: numbers and booleans are written out, and a table
  // shows as its type name.
  EXPECT_EQ(kind_of<node::Tabs>("return ui.tabs { options = { 1, 2.5, true, {} }, on_change = f }").options,
            (std::vector<std::string>{"1", "2.5", "true", "table"}));

  node::Toggle toggle = kind_of<node::Toggle>("return ui.toggle { on_change = f }");
  EXPECT_FALSE(toggle.value);
  EXPECT_FALSE(toggle.label);
  EXPECT_TRUE(kind_of<node::Toggle>("return ui.toggle { label = 'Dark', value = true, on_change = f }").value);

  node::Link link = kind_of<node::Link>("return ui.link { url = 'https://example.org/a' }");
  // A link without a label shows its url.
  EXPECT_EQ(link.label, "https://example.org/a");
  EXPECT_EQ(kind_of<node::Link>("return ui.link { url = 'http://x', label = 'X' }").label, "X");
}

// Bad bounds are repaired, not refused. max is kept at no less than min plus 2^-52, and the value
// is then held between the two: 12 with max 10 gives 10, and -2 gives 0.
TEST_F(LayoutNodes, SliderBounds) {
  ASSERT_EQ(lua.run("function f() end"), "");
  node::Slider plain = kind_of<node::Slider>("return ui.slider { on_change = f }");
  EXPECT_EQ(plain.min, 0);
  EXPECT_EQ(plain.max, 1);
  EXPECT_EQ(plain.value, 0);
  EXPECT_EQ(plain.step, 0);
  EXPECT_EQ(plain.format.prefix, "");
  EXPECT_FALSE(plain.format.decimals);

  node::Slider zero = kind_of<node::Slider>("return ui.slider { min = 0, max = 0, on_change = f }");
  EXPECT_EQ(zero.max, 0x1p-52);
  EXPECT_EQ(zero.value, 0);
  // Here max is lifted from 2 to just above min, but doubles near 5 are 2^-50 apart, so 5 + 2^-52
  // rounds back to 5. The two bounds are then equal, so code that divides by max - min cannot
  // count on a nonzero range.
  node::Slider reversed = kind_of<node::Slider>("return ui.slider { min = 5, max = 2, on_change = f }");
  EXPECT_EQ(reversed.max, 5);
  EXPECT_EQ(reversed.value, 5);
  EXPECT_EQ(kind_of<node::Slider>("return ui.slider { value = 9, max = 10, on_change = f }").value, 9);
  EXPECT_EQ(kind_of<node::Slider>("return ui.slider { value = 12, max = 10, on_change = f }").value, 10);
  EXPECT_EQ(kind_of<node::Slider>("return ui.slider { value = -2, max = 10, on_change = f }").value, 0);
  EXPECT_EQ(kind_of<node::Slider>("return ui.slider { step = -1, on_change = f }").step, 0);
  EXPECT_EQ(kind_of<node::Slider>("return ui.slider { step = 0.25, on_change = f }").step, 0.25);
  // A NaN max loses against the lower bound, so the result is the same as for max = 0.
  EXPECT_EQ(kind_of<node::Slider>("return ui.slider { max = 0/0, on_change = f }").max, 0x1p-52);
  // Decimals are truncated, not rounded, and held to 0 through 6: 2.7 gives 2, 9 gives 6 and -1
  // gives 0.
  EXPECT_EQ(kind_of<node::Slider>("return ui.slider { decimals = 2.7, on_change = f }").format.decimals, 2);
  EXPECT_EQ(kind_of<node::Slider>("return ui.slider { decimals = 9, on_change = f }").format.decimals, 6);
  node::Slider formatted =
      kind_of<node::Slider>("return ui.slider { prefix = '$', unit = 'k', decimals = -1, on_change = f }");
  EXPECT_EQ(formatted.format.prefix, "$");
  EXPECT_EQ(formatted.format.unit, "k");
  EXPECT_EQ(formatted.format.decimals, 0);
  // A NaN min is kept without stopping anything.
  EXPECT_TRUE(std::isnan(kind_of<node::Slider>("return ui.slider { min = 0/0, on_change = f }").min));
}

TEST_F(LayoutNodes, Refusals) {
  // With f defined, a case that passes it gets beyond the handler check and fails on the option it
  // is about.
  ASSERT_EQ(lua.run("function f() end"), "");
  const ErrorCase cases[] = {
      {"return ui.button { on_click = f }", "ui.button needs label"},
      {"return ui.button { label = 'x' }", "ui.button needs on_click = function(...) end"},
      {"return ui.button { label = 'x', on_click = 'go' }", "ui.button 'on_click' must be a function"},
      {"return ui.button { label = {}, on_click = f }", "ui.button 'label' must be a string"},
      {"return ui.button { label = 'x', on_click = f, primary = 1 }", "ui.button 'primary' must be true or false"},
      {"return ui.tabs { on_change = f }", "ui.tabs needs options = { ... }"},
      {"return ui.tabs { options = {}, on_change = f }", "ui.tabs needs options = { ... }"},
      {"return ui.tabs { options = 'a', on_change = f }", "ui.tabs 'options': expected table, got string"},
      {"return ui.tabs { options = { 'a' } }", "ui.tabs needs on_change = function(...) end"},
      {"return ui.toggle { }", "ui.toggle needs on_change = function(...) end"},
      {"return ui.toggle { value = 'on', on_change = f }", "ui.toggle 'value' must be true or false"},
      {"return ui.slider { }", "ui.slider needs on_change = function(...) end"},
      {"return ui.slider { min = {}, on_change = f }", "ui.slider 'min': expected f64, got table"},
      {"return ui.slider { decimals = 'two', on_change = f }", "ui.slider 'decimals': expected f64, got string"},
      {"return ui.column { on_click = 1 }", "ui.column 'on_click' must be a function"},
      {"return ui.row { justify = 'around' }", "unknown alignment 'around': use start, center, or end"},
      {"return ui.row { align = 'between' }", "unknown alignment 'between': use start, center, or end"},
      {"return ui.row { wrap = 1 }", "ui.row 'wrap' must be true or false"},
      {"return ui.stat { tone = 'blue' }",
       "ui.stat unknown color 'blue': colors are theme tokens (text, muted, faint, accent, on-accent, success, "
       "warning, danger, border, chart1, chart2, chart3, chart4, chart5, chart6), so a visual reads on glass and "
       "opaque, light and dark"},
      {"return ui.link { }", "ui.link needs url"},
      {"return ui.link { url = 'ftp://x' }", "ui.link url must be http(s)"},
      {"return ui.link { url = 'HTTPS://x' }", "ui.link url must be http(s)"},
      {"return ui.link { url = 'example.org' }", "ui.link url must be http(s)"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.code), c.want) << c.code;
}

// A nil ends a list, as it does for children, and what follows is neither read nor checked. The
// number 5 among the rows is an error when reached directly, but goes unnoticed behind a nil.
TEST_F(LayoutNodes, ListOptionsReadUpToTheFirstNil) {
  ASSERT_EQ(lua.run("function f() end"), "");
  EXPECT_EQ(kind_of<node::Tabs>("return ui.tabs { options = { 'a', nil, 'c' }, on_change = f }").options,
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(error_of("return ui.table { rows = { { 'a' }, 5 } }"), "ui.table 'rows': expected table, got number");
  EXPECT_EQ(error_of("return ui.table { rows = { { 'a' }, nil, 5 } }"), "");
}

TEST(NumberFormat, WritesDigitsGroupsPrefixAndUnit) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string_view prefix;
    std::string_view unit;
    std::optional<std::uint8_t> decimals;
    std::string_view want;
  };
  const Case cases[] = {
      {1234567, "", "", {}, "1,234,567"},
      {1234.5, "", "", {}, "1,234"},
      {-1234.56, "", "", {}, "-1,235"},
      {12.345, "", "", {}, "12.3"},
      {99.95, "", "", {}, "100.0"},
      {3.14159, "", "", {}, "3.14"},
      {0.5, "", "", {}, "0.50"},
      {-0.004, "", "", {}, "-0.00"},
      {0, "", "", {}, "0"},
      {1e21, "", "", {}, "1,000,000,000,000,000,000,000"},
      {-3.5, "$", "", {}, "-$3.50"},
      {12.5, "", "%", {}, "12.5%"},
      {12.5, "", "% of total", {}, "12.5% of total"},
      {1500, "", "ms", {}, "1,500 ms"},
      {2, "", "", 3, "2.000"},
      {0.25, "", "", 1, "0.2"},
      {0.125, "", "", 2, "0.12"},
      {-0.4, "", "", 0, "-0"},
      {123, "", "", {}, "123"},
      {123456, "", "", {}, "123,456"},
      {kNaN, "", "", {}, "NaN"},
      {-kInf, "", "", {}, "-inf"},
      {kInf, "$", "", {}, "$inf"},
  };
  for (const Case& c : cases) {
    node::NumberFormat format{std::string(c.prefix), std::string(c.unit), c.decimals};
    EXPECT_EQ(format.format(c.value), c.want) << c.value;
  }
  // The widest value with the most decimals fits.
  node::NumberFormat wide{"", "", 255};
  // The sum is the sign, 309 integer digits, 102 commas (one per three digits after the first),
  // the point and 255 decimals, 668 characters in all. A fixed buffer in format has to hold at
  // least that, and 255 is the most a uint8_t can ask for.
  EXPECT_EQ(wide.format(-1.7976931348623157e308).size(), 1U + 309 + 102 + 1 + 255);
}

// 'add' and 'additive' are other words for light. Matching is case-sensitive, and a word that is
// not known gives no value instead of a default, so the caller has to handle that case.
TEST(NodeBlend, Words) {
  EXPECT_EQ(node::parse_blend("alpha"), node::Blend::alpha);
  EXPECT_EQ(node::parse_blend("light"), node::Blend::light);
  EXPECT_EQ(node::parse_blend("add"), node::Blend::light);
  EXPECT_EQ(node::parse_blend("additive"), node::Blend::light);
  EXPECT_EQ(node::parse_blend("opaque"), node::Blend::opaque);
  EXPECT_FALSE(node::parse_blend("Alpha"));
  EXPECT_FALSE(node::parse_blend(""));
}

}  // namespace
}  // namespace tavik::visual
