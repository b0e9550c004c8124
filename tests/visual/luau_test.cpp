/*
 * Feeds small Luau scripts to translate and compares the outcome with a written answer. Tables of
 * scripts go through check and run: run translates, loads the helpers and then the emitted Lua
 * into a fixture, and turns a result, a compile error or a runtime error into one string, so a row
 * of name, source and wanted text can cover all three. Tests that need the error object, the
 * newline count, a deadline or the mere loading of a chunk call translate themselves.
 */
#include "visual/luau.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "lua_fixture.hpp"

namespace tavik::visual::luau {
namespace {

// Small stand-ins for the runtime's helpers: whole floats print without
// ".0", the way Luau prints numbers.
constexpr std::string_view kHelpers = R"(
local function show(v)
  if math.type(v) == "float" and v == math.floor(v) and math.abs(v) < 1e15 then
    return string.format("%d", v)
  end
  return tostring(v)
end
function __cat(a, b)
  if type(a) ~= "string" and type(a) ~= "number" then error("attempt to concatenate " .. type(a), 2) end
  if type(b) ~= "string" and type(b) ~= "number" then error("attempt to concatenate " .. type(b), 2) end
  return show(a) .. show(b)
end
function __tostr(v) return show(v) end
function __iter(t, ...)
  if type(t) == "table" then return next, t end
  return t, ...
end
)";

// Translates and runs a script; returns the text of its first result, or
// "error: " and the message of a compile or runtime error.
std::string run(std::string_view source) {
  auto lua = translate(source, "visual");
  if (!lua) return "error: " + lua.error().message;
  testing::LuaFixture fixture;
  EXPECT_EQ(fixture.run(kHelpers), "");
  // Clears whatever loading the helpers left on the stack, so that slot 1 is the script's first
  // result and a top of zero means it returned nothing.
  lua_settop(fixture.L(), 0);
  std::string failure = fixture.run(*lua);
  // An empty string from the fixture stands for success. A runtime failure gets the same prefix as
  // a failed translation, so the wanted text alone does not tell which stage refused the script.
  if (!failure.empty()) return "error: " + failure;
  if (lua_gettop(fixture.L()) == 0) return "(nothing)";
  size_t length = 0;
  // Converts a result of any type, so a boolean is compared as the text true or false. The text is
  // copied out because the pointer is good only while the Lua string is alive.
  const char* text = luaL_tolstring(fixture.L(), 1, &length);
  return std::string(text, length);
}

// The views own no text, so a row must point at literals or at other text that outlives the check.
// A row that expects a failure spells out the prefix, chunk name, line and whole message.
struct LuauCase {
  std::string_view name;
  std::string_view source;
  std::string_view want;
};

// Takes a half-open range, and records mismatches without stopping, so the rows after a failed one
// still run.
void check(const LuauCase* begin, const LuauCase* end) {
  for (const LuauCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    // This second translation serves the failure text alone: run keeps its Lua to itself, and a
    // mismatch is hard to understand without the emitted code.
    auto lua = translate(c->source, "visual");
    EXPECT_EQ(run(c->source), c->want) << c->source << "\n--- emitted:\n" << (lua ? *lua : lua.error().message);
  }
}

// A wrong evaluation order or a double evaluation changes the text. In obj()[key()] += 5, obj adds
// 1 to n and key adds 10, so 11 proves one call of each, and 2 + 5 gives the 7. Where swap
// replaces t during t.n += swap(), the old table was already picked as the target: first.n becomes
// 1 + 1 = 2 and the new t keeps 100. In the repeat loop with continue, i == 2 is skipped, yet the
// condition still reads the local a declared before it, which gives 134.
constexpr LuauCase kSyntax[] = {
    {"compound arithmetic", "local x = 10; x += 5; x -= 1; x *= 2; x /= 4; return '' .. x", "7"},
    {"compound floor division, modulo, power", "local a, b, c = 7, 7, 2; a //= 2; b %= 4; c ^= 10; return a .. ',' .. b .. ',' .. c",
     "3,3,1024"},
    {"compound concatenation", "local s = 'a'; s ..= 1; s ..= 'b'; return s", "a1b"},
    {"compound on a field evaluates the object and key once",
     "local n = 0; local t = {a = {1, 2}}; local function obj() n += 1; return t.a end\n"
     "local function key() n += 10; return 2 end\nobj()[key()] += 5; return t.a[2] .. ' ' .. n",
     "7 11"},
    {"compound on a dotted field", "local t = {x = {y = 1}}; t.x.y += 2; t.x.y ..= '!'; return t.x.y", "3!"},
    {"compound on a simple field keeps the script's names in errors", "local t = {}\nt.n += 1",
     "error: visual:2: attempt to perform arithmetic on a nil value (field 'n')"},
    {"compound whose value reassigns the target's table",
     "local t = {n = 1}\nlocal first = t\nlocal function swap() t = {n = 100}; return 1 end\nt.n += swap()\nreturn first.n .. ' ' .. t.n",
     "2 100"},
    {"compound value is one value", "local function two() return 1, 2 end; local x = 1; x += two(); return '' .. x", "2"},
    {"continue in while", "local i, s = 0, ''\nwhile i < 5 do\n i += 1\n local j = i\n if j % 2 == 0 then continue end\n s ..= j\nend\nreturn s",
     "135"},
    {"continue in numeric for after a local", "local s = ''\nfor i = 1, 6 do\n local k = i * 2\n if i == 3 then continue end\n s ..= k\nend\nreturn s",
     "2481012"},
    {"continue in generic for", "local s = ''\nfor _, v in ipairs({1, 2, 3, 4}) do\n if v == 2 then continue end\n s ..= v\nend\nreturn s",
     "134"},
    {"continue in repeat with locals before and after",
     "local i, s = 0, ''\nrepeat\n local a = i\n i += 1\n if i == 2 then continue end\n local b = i\n s ..= b\nuntil a >= 3\nreturn s",
     "134"},
    {"continue in nested loops goes to the inner loop",
     "local s = ''\nfor i = 1, 2 do\n for j = 1, 3 do\n  if j == 2 then continue end\n  s ..= i .. j .. ' '\n end\n s ..= '| '\nend\nreturn s",
     "11 13 | 21 23 | "},
    {"continue as a variable name", "local continue = 3; continue += 1; return '' .. continue", "4"},
    {"continue as a called function", "local function continue(x) return x end\nreturn continue('ok')", "ok"},
    {"continue in loops whose body ends in return",
     "local function first(t)\n for _, v in ipairs(t) do\n  if v < 0 then continue end\n  return v\n end\nend\n"
     "local i = 0\nlocal function w()\n while i < 5 do\n  i += 1\n  if i < 3 then continue end\n  return i\n end\nend\n"
     "local function r()\n repeat\n  if i > 100 then continue end\n  return 'r'\n until true\nend\n"
     "return first({-1, -2, 7, 8}) .. w() .. r()",
     "73r"},
    {"break still works", "local s = ''\nfor i = 1, 10 do\n if i > 3 then break end\n s ..= i\nend\nreturn s", "123"},
    {"if expression picks a branch", "local function f(x) return if x > 0 then 'pos' elseif x < 0 then 'neg' else 'zero' end\n"
     "return f(1) .. f(-1) .. f(0)", "posnegzero"},
    {"if expression keeps nil and false", "local a = if true then false else 1\nlocal b = if true then nil else 2\nreturn tostring(a) .. tostring(b)",
     "falsenil"},
    {"if expression evaluates only the chosen branch",
     "local n = 0; local function bump() n += 1; return n end\nlocal v = if n == 0 then 'x' else bump()\nreturn v .. n", "x0"},
    {"if expression with an or condition", "local a, b = false, true\nreturn if a or b then 'yes' else 'no'", "yes"},
    {"if expression inside arithmetic", "local x = 2\nreturn '' .. (1 + if x > 1 then 10 else 20)", "11"},
    {"interpolation", "local x, t = 3, {1}\nreturn `x={x}, sum={x + 1.5}, {'s'}!`", "x=3, sum=4.5, s!"},
    {"interpolation without expressions", "return `plain`", "plain"},
    {"interpolation escapes", "return `a\\{b\\}\\`c\\n`", "a{b}`c\n"},
    {"interpolation nested", "local n = 2\nreturn `outer {`inner {n}`} {({a = 1}).a}`", "outer inner 2 1"},
    {"interpolation with a table inside", "return `{#{1, 2, 3}} items`", "3 items"},
    {"interpolation as the only call argument", "local function id(s) return s end\nreturn id`v{1}`", "v1"},
    {"generalized iteration over a table", "local t = {10, 20, 30}; local s = 0\nfor _, v in t do s += v end\nreturn '' .. s", "60"},
    {"generalized iteration keeps iterator triples", "local s = ''\nfor i, v in ipairs({'a', 'b'}) do s ..= i .. v end\nreturn s",
     "1a2b"},
    {"generalized iteration with an explicit list", "local s = ''\nfor k, v in next, {5} do s ..= k .. v end\nreturn s", "15"},
    {"iteration lists use their first three values",
     "local function it(_, i) if i < 3 then return i + 1 end end\nlocal function rest() return 0, 'extra' end\n"
     "local s = ''\nfor i in it, nil, 0, 'extra' do s ..= i end\nfor i in it, nil, rest() do s ..= i end\n"
     "local function v(...) for i in it, ... do s ..= i end end\nv(nil, 1, true)\nreturn s",
     "12312323"},
    {"binary and underscore literals", "return (0b1010 + 1_000 + 0x_ff) .. ''", "1265"},
    {"numbers are floats", "return math.type(1) .. ' ' .. math.type(0x10) .. ' ' .. (1 // 0) .. ' ' .. tostring(1 % 0 ~= 1 % 0)",
     "float float inf true"},
    {"decimal literal forms", "return .5 .. ' ' .. 5. .. ' ' .. 1e3 .. ' ' .. 2.5E-1 .. ' ' .. 1e400 .. ' ' .. 1e-400", "0.5 5 1000 0.25 inf 0"},
    {"out-of-range literals by their magnitude",
     "return (0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000001) .. ' ' .. (1"
     "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000e-5) .. ' ' .. "
     "(0.001e-400) .. ' ' .. (0.001e400)",
     "0 inf 0 inf"},
    {"large hex literal keeps its value", "return 0xFFFFFFFFFFFFFFFF > 0", "true"},
    {"integer division and modulo", "return (7 // 2) .. ' ' .. (-7 // 2) .. ' ' .. (7 % -3)", "3 -4 -2"},
    {"concatenation is right-associative", "return 1 .. 2 .. 3 .. (4 + 5)", "1239"},
    {"concatenation error comes from the helper", "local t = {}\nreturn 'a' .. t", "error: visual:2: attempt to concatenate table"},
    {"type annotations are dropped",
     "local x: number = 1\nlocal y: {string}? = nil\nlocal function f<T>(a: T, b: (number) -> string, ...: any): T\n return a\nend\n"
     "local g = function(self: any, c: {[string]: number}, d: 'lit' | \"other\" | nil): (number, string) return 1, '' end\n"
     "return f(x + 1) .. tostring(y)",
     "2nil"},
    {"type aliases are dropped",
     "type Point = {x: number, y: number}\nexport type Pair<T, U = string> = {first: T, second: U}\n"
     "type Fn = <A...>(A...) -> ...any\ntype Rec = {read a: number, write b: string, [number]: boolean}\n"
     "type U = | 'a' | 'b'\ntype I = {x: number} & {y: number}\ntype Pk<T...> = (T...) -> ()\nreturn 'ok'",
     "ok"},
    {"type arguments closed right before an equals sign", "type Box<T> = {T}\nlocal b: Box<number>= {4}\nreturn '' .. b[1]", "4"},
    {"type is still a function", "return type(1)", "number"},
    {"typeof in a type", "local base = {n = 1}\nlocal c: typeof(base) = base\nreturn '' .. c.n", "1"},
    {"casts", "local t = {5}\nlocal v = (t :: any)[1] :: number\nreturn '' .. (v + 1 :: number)", "6"},
    {"cast of a call keeps one value", "local function two() return 1, 2 end\nreturn select('#', two() :: number)", "1"},
    {"attributes are dropped", "@native\nlocal function f() return 'n' end\n@checked function g() return 'c' end\nreturn f() .. g()", "nc"},
    {"generic function with return annotation", "local function id<T>(x: T): T return x end\nreturn id('z')", "z"},
    {"method declarations", "local obj = {v = 4}\nfunction obj:get(): number return self.v end\nfunction obj.make(n) return n end\n"
     "return obj:get() .. obj.make(2)", "42"},
    {"goto is an ordinary name", "local goto = 1\nlocal t = {goto = 2}\nt.goto += 1\nreturn goto .. t.goto", "13"},
    {"_ENV is an ordinary name", "local _ENV = nil\nreturn type(_ENV) .. tostring(print ~= nil)", "niltrue"},
    {"strings and escapes", "return 'a\\tb\\65\\x41\\u{48}\\z\n   c' .. \"\\\"\" .. [[\nlong]] .. [==[x]]y]==]", "a\tbAAHc\"longx]]y"},
    {"varargs", "local function f(...) local a, b = ...; return select('#', ...) .. (a + b) end\nreturn f(1, 2, 3)", "33"},
    {"top-level varargs", "return select('#', ...)", "0"},
    {"semicolons and calls on parenthesised values", "local s = ('x'):rep(3); local n = #s;; return s .. n", "xxx3"},
    {"table constructors", "local t = {1, 2; x = 3, ['y'] = 4, [5] = 5,}\nreturn #t .. t.x .. t.y .. t[5]", "2345"},
    {"continue in loops of nested functions",
     "local s = ''\nfor i = 1, 3 do\n local f = function()\n  local n = 0\n  for j = 1, 3 do if j == 2 then continue end n += j end\n  return n\n end\n"
     " if i == 2 then continue end\n s ..= f()\nend\nreturn s",
     "44"},
    {"break inside a repeat body after continue",
     "local i, s = 0, ''\nrepeat\n i += 1\n if i == 2 then continue end\n if i == 4 then break end\n s ..= i\nuntil i > 10\nreturn s",
     "13"},
    {"typed locals and loop variables",
     "local a: number, b: string = 1, 'x'\nlocal s = ''\nfor k: number, v: string in ipairs({'p'}) do s ..= k .. v end\n"
     "for i: number = 1, 2 do s ..= i end\nreturn a .. b .. s",
     "1x1p12"},
    {"comments", "--[[ long\ncomment ]] local x = 1 -- tail\n--[==[\n]==]\nreturn x .. ''", "1"},
};

// A generic for uses three values: it, nil, rest() starts from the 0 that rest returns and drops
// 'extra', giving 123, while v(nil, 1, true) starts from 1 and gives 23, hence 12312323. The words
// continue, type and goto stay usable as names, so the translator has to decide by their position
// what they mean. Number literals become floats, and show hides the .0 of whole ones, as in 10 +
// 1000 + 255 printing 1265.
TEST(LuauTranslate, SyntaxForms) { check(std::begin(kSyntax), std::end(kSyntax)); }

constexpr LuauCase kRefused[] = {
    {"goto statement", "local x = 1\ngoto done\n", "error: visual:2: goto is not supported; use 'break', 'continue' or a function instead"},
    {"label", "do end\n::done::\n", "error: visual:2: Labels are not supported; use 'break', 'continue' or a function instead"},
    {"bitwise and", "return 1 & 2",
     "error: visual:1: Bitwise operators are not supported; use the bit32 library (bit32.band, bit32.bor, bit32.bxor, "
     "bit32.bnot, bit32.lshift, bit32.rshift)"},
    {"bitwise or", "local a = 1\nlocal b = a | 2", "error: visual:2: Bitwise operators are not supported; use the bit32 library "
     "(bit32.band, bit32.bor, bit32.bxor, bit32.bnot, bit32.lshift, bit32.rshift)"},
    {"bitwise xor", "return 1 ~ 2", "error: visual:1: Bitwise operators are not supported; use the bit32 library (bit32.band, "
     "bit32.bor, bit32.bxor, bit32.bnot, bit32.lshift, bit32.rshift)"},
    {"unary bitwise not", "return ~1", "error: visual:1: Bitwise operators are not supported; use the bit32 library (bit32.band, "
     "bit32.bor, bit32.bxor, bit32.bnot, bit32.lshift, bit32.rshift)"},
    {"shift left", "return 1 << 2", "error: visual:1: Bitwise operators are not supported; use the bit32 library (bit32.band, "
     "bit32.bor, bit32.bxor, bit32.bnot, bit32.lshift, bit32.rshift)"},
    {"shift right", "return 8 >> 1", "error: visual:1: Bitwise operators are not supported; use the bit32 library (bit32.band, "
     "bit32.bor, bit32.bxor, bit32.bnot, bit32.lshift, bit32.rshift)"},
    {"const attribute", "local x <const> = 1", "error: visual:1: Local attributes such as <const> and <close> are not supported"},
    {"close attribute", "\nlocal f <close> = nil", "error: visual:2: Local attributes such as <const> and <close> are not supported"},
};

TEST(LuauTranslate, RefusesFormsLuauDoesNotHave) { check(std::begin(kRefused), std::end(kRefused)); }

constexpr LuauCase kErrors[] = {
    {"unclosed function", "local function f()\n return 1\n", "error: visual:3: Expected 'end' (to close 'function' at line 1), got <eof>"},
    {"unclosed while", "while true do\nx = 1\nuntil", "error: visual:3: Expected 'end' (to close 'while' at line 1), got 'until'"},
    {"missing then", "if x\nreturn 1 end", "error: visual:2: Expected 'then', got 'return'"},
    {"bad expression", "local x = = 2", "error: visual:1: Expected identifier when parsing expression, got '='"},
    {"incomplete statement", "local x = 1\nx\n", "error: visual:2: Incomplete statement: expected assignment or a function call"},
    {"assignment to a call", "f() = 1", "error: visual:1: Assigned expression must be a variable or a field"},
    {"unfinished string", "local s = 'abc\nreturn s", "error: visual:1: Unfinished string"},
    {"unfinished long string", "\nlocal s = [[abc\n", "error: visual:2: Unfinished long string"},
    {"malformed number", "return 12abc", "error: visual:1: Malformed number"},
    {"empty interpolation", "return `a{}b`", "error: visual:1: Malformed interpolated string, expected expression inside '{}'"},
    {"double brace in interpolation", "return `a{{b}}`",
     "error: visual:1: Double braces are not permitted within interpolated strings; did you mean '\\{'?"},
    {"unfinished interpolation", "return `a{1", "error: visual:1: Malformed interpolated string; did you forget to add a '`'?"},
    {"unfinished interpolation text", "return `a{1}b", "error: visual:1: Unfinished string"},
    {"if expression without else", "return if x then 1", "error: visual:1: Expected 'else' when parsing if-then-else expression, got <eof>"},
    {"break outside a loop", "break", "error: visual:1: break statement must be inside a loop"},
    {"continue outside a loop", "local x = 1\ncontinue", "error: visual:2: continue statement must be inside a loop"},
    {"statement after break", "while true do break; x = 1 end", "error: visual:1: Expected 'end' (to close 'while' at line 1), got 'x'"},
    {"varargs outside a vararg function", "local function f() return ... end",
     "error: visual:1: Cannot use '...' outside of a vararg function"},
    {"ambiguous call across lines", "local f = print\n(f)(1)",
     "error: visual:2: Ambiguous syntax: this looks like an argument list for a function call, but could also be a start of "
     "new statement; use ';' to separate statements"},
    {"repeat condition using a local after continue",
     "repeat\n if true then continue end\n local done = true\nuntil done",
     "error: visual:4: Local done used in the repeat..until condition is declared after the first continue statement"},
    {"unexpected character", "local x = 1 $ 2", "error: visual:1: Unexpected character '$'"},
    {"C-style not equal", "return 1 != 2", "error: visual:1: Unexpected '!='; did you mean '~='?"},
    {"C-style not", "return !true", "error: visual:1: Unexpected '!'; did you mean 'not'?"},
    {"C-style and", "return true && false", "error: visual:1: Unexpected '&&'; did you mean 'and'?"},
    {"C-style or", "local a = false\nif a || true then end", "error: visual:2: Unexpected '||'; did you mean 'or'?"},
    {"bad escape", "return '\\xZZ'", "error: visual:1: Invalid hexadecimal escape sequence"},
    {"escape too large", "return '\\300'", "error: visual:1: Escape sequence too large"},
    {"trailing tokens", "return 1 end", "error: visual:1: Expected <eof>, got 'end'"},
};

TEST(LuauTranslate, SyntaxErrorsNameTheScriptLine) { check(std::begin(kErrors), std::end(kErrors)); }

TEST(LuauTranslate, ChunkNameStartsTheErrorText) {
  // Calls translate directly, because run fixes the chunk name to visual.
  auto result = translate("x = = 1", "ui");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "ui:1: Expected identifier when parsing expression, got '='");
}

// Runtime errors must name the line of the script even where the translation
// rewrote or moved code around it.
TEST(LuauTranslate, RuntimeErrorsKeepScriptLines) {
  constexpr LuauCase kLines[] = {
      {"after a multi-line long string", "local s = [[a\nb\nc]]\nlocal t = nil\nreturn t.x", "error: visual:5: attempt to index a nil value (local 't')"},
      {"after an if expression and interpolation", "local a = if true\n then `x{1}`\n else 'y'\nerror('boom')",
       "error: visual:4: boom"},
      {"inside a repeat body after continue", "local i = 0\nrepeat\n i += 1\n if i < 2 then continue end\n error('late')\nuntil i >= 3",
       "error: visual:5: late"},
      {"after a compound assignment over lines", "local t = {n = 1}\nt.n +=\n 2\nerror('after ' .. t.n)", "error: visual:4: after 3"},
      {"after dropped types", "type T = {\n  a: number,\n  b: string,\n}\nlocal x: T? = nil\nerror('typed')", "error: visual:6: typed"},
  };
  check(std::begin(kLines), std::end(kLines));

  std::string source = "local a = 1\n--[[\n\n]]\nlocal b = `{a}`\nlocal c = if a then 1 else 2\nreturn a\n";
  auto lua = translate(source, "visual");
  ASSERT_TRUE(lua) << lua.error().message;
  // Both counts must be 7. This catches a line gained or lost even where nothing fails at run
  // time, here around a comment over three lines, an interpolated string and an if expression.
  EXPECT_EQ(std::count(lua->begin(), lua->end(), '\n'), std::count(source.begin(), source.end(), '\n'));
}

TEST(LuauTranslate, DeepNestingIsRefusedAndLongChainsWork) {
  // The translator has to stop at its own depth limit and return an error; recursing through all
  // 5000 levels could exhaust the C++ stack.
  std::string deep = "return " + std::string(5000, '(') + "1" + std::string(5000, ')');
  auto result = translate(deep, "visual");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "visual:1: Exceeded allowed recursion depth; simplify your expression to make the code compile");

  // A long concatenation chain stays within Lua's limits and keeps its order.
  std::string chain = "local s = 0";
  // Grows in step with the chain: after the leading 0 come 1 to 299 modulo 10, so both hold 300
  // digits, and a lost or swapped operand changes the text.
  std::string want = "0";
  for (int i = 1; i < 300; ++i) {
    // A new line starts at operands 40, 80 and so on up to 280. The conditional needs its
    // parentheses, because + binds tighter than ?:.
    chain += (i % 40 == 0 ? "\n.. " : " .. ") + std::to_string(i % 10);
    want += std::to_string(i % 10);
  }
  // 300 operands are more than the 255 registers of one Lua function, so this chain could not be
  // passed on as a single plain concatenation.
  EXPECT_EQ(run(chain + "\nreturn s"), want);

  // The counterpart to the refusal: 50 levels must be accepted and still yield the value.
  std::string moderate = "return " + std::string(50, '(') + "1" + std::string(50, ')') + " .. ''";
  EXPECT_EQ(run(moderate), "1");
}

TEST(LuauTranslate, TranslatingStopsAtTheDeadline) {
  // Long enough that the clock is read many times; a field chain like this
  // once took time growing with the square of its length.
  std::string source = "local a = {}\nlocal x = a";
  // Adds 20000 field accesses to one expression. The script is translated but not run: a has no
  // field b, so the second access would index nil.
  for (int i = 0; i < 20000; ++i) source += ".b";
  source += "\nreturn x";
  EXPECT_TRUE(translate(source, "visual").has_value());
  // The deadline is already reached when translate starts. Its text becomes the whole message,
  // with no chunk name or line in front.
  auto passed = translate(source, "visual", Deadline{Clock::now(), "out of time"});
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message, "out of time");
  auto far = translate(source, "visual", Deadline{Clock::now() + std::chrono::hours(1)});
  EXPECT_TRUE(far.has_value());
}

// Loads a translated chunk from inside a C function run by lua_pcall, as the
// runtime does.
int load_chunk(lua_State* L) {
  size_t size = 0;
  const char* text = lua_tolstring(L, 1, &size);
  // Mode t accepts source text only, and the = makes Lua print the chunk name as it stands. On
  // failure the message is left on top of the stack, where lua_error takes it and hands it to the
  // lua_pcall in the test below.
  if (luaL_loadbufferx(L, text, size, "=visual", "t") != LUA_OK) return lua_error(L);
  // The loaded function is dropped and never called, so the scripts may use globals such as a and
  // f that have no value.
  return 0;
}

// Whatever nests too deeply is refused by the translator with its own
// message; everything it accepts, Lua can load.
TEST(LuauTranslate, EveryAcceptedNestingLoads) {
  auto repeat = [](std::string_view text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
  };
  // 32 operands. In the last form this chain sits inside the innermost parentheses, so its own
  // cost comes on top of the n levels around it.
  std::string chain = "a" + repeat(" .. a", 31);
  struct Form {
    std::string_view name;
    std::function<std::string(int)> source;
  };
  const Form forms[] = {
      {"parentheses", [&](int n) { return "return " + repeat("(", n) + "1" + repeat(")", n); }},
      {"if expressions", [&](int n) { return "local x = " + repeat("if a then ", n) + "b" + repeat(" else 2", n); }},
      {"else branches", [&](int n) { return "local x = " + repeat("if a then b else ", n) + "c"; }},
      {"interpolations", [&](int n) { return "local x = " + repeat("`x{", n) + "1" + repeat("}`", n); }},
      {"tables", [&](int n) { return "local x = " + repeat("{", n) + "1" + repeat("}", n); }},
      {"blocks", [&](int n) { return repeat("do ", n) + repeat("end ", n); }},
      {"calls", [&](int n) { return "local x = " + repeat("f(", n) + "1" + repeat(")", n); }},
      {"functions", [&](int n) { return "local x = " + repeat("function() return ", n) + "1" + repeat(" end", n); }},
      {"negations", [&](int n) { return "local x = " + repeat("- ", n) + "1"; }},
      {"concatenated parentheses", [&](int n) { return "local x = " + repeat("a .. (", n) + "1" + repeat(")", n); }},
      {"indexes", [&](int n) { return "local x = a" + repeat("[a", n) + repeat("]", n); }},
      {"chains in parentheses", [&](int n) { return "return " + repeat("(", n) + chain + repeat(")", n); }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    bool refused = false;
    testing::LuaFixture fixture;
    // Every depth is tried, because the risky ones lie just below the refusal: a script accepted
    // there could still be too deep for Lua's parser. The loop ends at the first refusal or after
    // 260.
    for (int n = 40; n <= 260 && !refused; ++n) {
      auto lua = translate(form.source(n), "visual");
      if (!lua) {
        EXPECT_EQ(lua.error().message,
                  "visual:1: Exceeded allowed recursion depth; simplify your expression to make the code compile")
            << n;
        // Refusing 50 levels or fewer would be too strict; the test of long chains above relies on
        // 50 parentheses being accepted.
        EXPECT_GT(n, 50);
        refused = true;
        continue;
      }
      // lua_pcall expects the function first and its argument above it. The protected call and the
      // C function use up nested call levels that Lua's parser counts as well, so loading here is
      // a stricter test than a direct load.
      lua_pushcfunction(fixture.L(), load_chunk);
      lua_pushlstring(fixture.L(), lua->data(), lua->size());
      // A successful call pops the function and its argument, so one state can serve all depths. A
      // failure ends the whole test, and the later forms are not tried.
      ASSERT_EQ(lua_pcall(fixture.L(), 1, 0, 0), LUA_OK) << n << ": " << lua_tostring(fixture.L(), -1);
    }
    // A form accepted at all depths up to 260 fails here, so each kind of nesting must have a
    // limit.
    EXPECT_TRUE(refused);
  }
}

}  // namespace
}  // namespace tavik::visual::luau
