/*
 * Runs small Lua chunks against the libraries that open_luau_libs sets up and compares results and
 * error messages as text. Most expectations go through Libs::eval, with run_cases feeding it a
 * list of chunks that share one state. Where host code reads values itself, the tests build a Lua
 * stack by hand through the public state pointer and call helpers such as value_text, freeze_table
 * and frozen_contents directly. The pattern functions have no written expectations: results_of
 * runs the same expression here and in a state with the stock string library, and the two texts
 * must agree. Globals live as long as their state, while each harness call clears the stack.
 */
#include "visual/luau_libs.hpp"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace tavik::visual {
namespace {

// A state with the libraries a visual gets; chunks are plain Lua text.
class Libs {
 public:
  // luaL_newstate opens no library of its own, so every global a chunk can see was put there by
  // open_luau_libs. The checks that names like io, load or require are nil depend on this.
  Libs() : L(luaL_newstate()) { open_luau_libs(L); }
  // The object owns the state. Closing it also runs finalizers that are still pending, so nothing
  // read from the state may be used afterwards except copied text.
  ~Libs() { lua_close(L); }
  // A copy would hold the same pointer and close the state a second time.
  Libs(const Libs&) = delete;
  Libs& operator=(const Libs&) = delete;

  // Runs `code` and gives the script's tostring of its first result, or
  // "error: " and the message.
  std::string eval(std::string_view code) {
    // Starts from an empty stack whatever the test left there. Only the stack is cleared: globals
    // set by one call are still there for the next, which the finalizer test uses to count across
    // calls.
    lua_settop(L, 0);
    // The "=" makes the chunk name plain "visual", hence the "visual:1:" in expected errors, and
    // "t" accepts source text only. Whether loading or the call fails, the message is on top of
    // the stack, so one branch serves both. Exactly one result is asked for: extra ones are
    // dropped, and a chunk that returns nothing gives nil, which reads as "nil".
    if (luaL_loadbufferx(L, code.data(), code.size(), "=visual", "t") != LUA_OK ||
        lua_pcall(L, 0, 1, 0) != LUA_OK) {
      // lua_tostring gives null for an error value that is neither a string nor a number, such as
      // a table; that case reads as "error: ?".
      std::string text = std::string("error: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
      lua_settop(L, 0);
      return text;
    }
    // Formatting with the script's own tostring makes 10 / 2 read "5", as a visual would see it;
    // lua_tostring alone would use stock formatting.
    lua_getglobal(L, "tostring");
    // lua_call wants the function below its argument, so tostring is moved under the result.
    lua_insert(L, -2);
    // This call is not protected, so the value must be one that tostring can turn into text
    // without raising an error.
    lua_call(L, 1, 1);
    // The characters belong to Lua and are copied before the stack is cleared, after which they
    // could be collected.
    std::string text = lua_tostring(L, -1);
    lua_settop(L, 0);
    return text;
  }

  // Public so that tests can push and inspect values themselves. Values left on the stack do not
  // survive a call to eval.
  lua_State* L;
};

// One chunk and the exact text eval must give for it; a case that expects failure includes the
// "error: " prefix. Both are views, so they must point at text that outlives the run, as string
// literals do.
struct LibCase {
  std::string_view code;
  std::string_view want;
};

// All cases share one state, so a global set by one chunk would leak into the next; the chunks
// therefore declare what they need as locals. A mismatch does not stop the list, and the failing
// chunk is printed with it.
void run_cases(std::initializer_list<LibCase> cases) {
  Libs libs;
  for (const LibCase& c : cases) EXPECT_EQ(libs.eval(c.code), c.want) << c.code;
}

// Covers two formatters with different aims: luau_number_text keeps enough digits to tell doubles
// apart, number_text gives a short form for display.
TEST(LuauLibs, NumberTextsFollowLuau) {
  // The values sit on the edges of the format. 1e20 is still written out while 1e21 switches to an
  // exponent; likewise 1e-6 is positional and 1e-7 becomes "1e-07" with a two-digit exponent. 0.1
  // + 0.2 needs all 17 digits to differ from 0.3, and negative zero keeps its sign.
  const std::pair<double, std::string_view> luau[] = {
      {5.0, "5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-07"},
      {-0.0, "-0"},
      {123.456, "123.456"},
      {9007199254740992.0, "9007199254740992"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (auto [n, want] : luau) EXPECT_EQ(luau_number_text(n), want) << n;

  // Display text keeps at most four decimals here: 1/3 gives "0.3333" and 0.00001 rounds away to
  // "0". 1e15 is written without an exponent, and not-a-number is spelled "NaN", unlike the "nan"
  // above.
  const std::pair<double, std::string_view> display[] = {
      {3.0, "3"},          {-12.0, "-12"},     {2.5, "2.5"},   {1.0 / 3, "0.3333"},
      {0.00001, "0"},      {-0.25, "-0.25"},   {1e15, "1000000000000000"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (auto [n, want] : display) EXPECT_EQ(number_text(n), want) << n;
}

// The values pushed below take stack slots 1 to 7 in order, and the checks address them by those
// absolute numbers, so a push added in the middle would shift the later ones.
TEST(LuauLibs, ValueTextsAndTypeNames) {
  Libs libs;
  lua_State* L = libs.L;
  lua_pushnil(L);
  lua_pushboolean(L, 1);
  lua_pushinteger(L, -42);
  lua_pushnumber(L, 2.5);
  // C3 A9 is a valid two-byte character and must pass through. FF can never occur in UTF-8, so it
  // becomes the replacement character, bytes EF BF BD.
  lua_pushliteral(L, "caf\xC3\xA9 \xFF!");
  lua_newtable(L);
  lua_pushcfunction(L, [](lua_State*) { return 0; });
  // Nil gives empty text, not the word "nil" that tostring would give.
  EXPECT_EQ(value_text(L, 1), "");
  EXPECT_EQ(value_text(L, 2), "true");
  EXPECT_EQ(value_text(L, 3), "-42");
  EXPECT_EQ(value_text(L, 4), "2.5");
  EXPECT_EQ(value_text(L, 5), "caf\xC3\xA9 \xEF\xBF\xBD!");
  EXPECT_EQ(value_text(L, 6), "table");
  EXPECT_EQ(value_text(L, 7), "function");
  EXPECT_EQ(type_name(L, 3), std::string("number"));
  // Slot 20 holds nothing: it lies past the seven values but within the twenty slots Lua
  // guarantees. A missing value is named "nil", the same as a real one.
  EXPECT_EQ(type_name(L, 20), std::string("nil"));
  // The state's own address serves as a handy pointer; only the kind of value matters.
  lua_pushlightuserdata(L, L);
  EXPECT_EQ(type_name(L, -1), std::string("lightuserdata"));
  EXPECT_EQ(value_text(L, -1), "lightuserdata");
  lua_pop(L, 1);

  // Truncated and overlong sequences each become one replacement character.
  EXPECT_EQ(valid_utf8("a\xE2\x82"), "a\xEF\xBF\xBD");
  // C0 can never begin a valid sequence, so it and the stray continuation byte 80 are replaced one
  // by one, giving two marks. E2 82 above is a proper start of a three-byte character that is cut
  // short, so both bytes share one mark.
  EXPECT_EQ(valid_utf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(valid_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

// The "// 0" cases tell doubles from integers: in Lua, integer floor division by zero raises an
// error, while a double gives inf. An "inf" thus proves that the library function or loop handed
// out a double. In the format case, %d cuts 2.7 to 2, %5.1f pads 2.2 to five columns, and %* takes
// a value of whatever type as text.
TEST(LuauLibs, NumbersStayDoublesAndPrintTheLuauWay) {
  run_cases({
      {"return 10 / 2", "5"},
      {"return __cat('n=', 10 / 2)", "n=5"},
      {"return __cat(1.5, __cat('-', 3))", "1.5-3"},
      {"return __tostr(0.1 + 0.2)", "0.30000000000000004"},
      {"return string.format('%s|%d|%5.1f|%*|%%', 4.0, 2.7, 2.25, 0.5)", "4|2|  2.2|0.5|%"},
      {"return __cat('a', nil)", "error: visual:1: attempt to concatenate string with nil"},
      {"return __cat(setmetatable({}, {__concat = function(a, b) return 'joined' end}), 1)",
       "joined"},
      {"return math.floor(2.5) // 0", "inf"},
      {"return math.random(3) // 0", "inf"},
      {"return tonumber('12') // 0", "inf"},
      {"return select('#', 1, 2) // 0", "inf"},
      {"for i in ipairs({'a'}) do return i // 0 end", "inf"},
      {"for k in pairs({'a'}) do return k // 0 end", "inf"},
  });
}

// Stock Lua raises an error when a number with a fraction is given for an integer argument; here
// the fraction is dropped. In the longest case, string.len sees "5" and gives 1, string.rep sees
// "2" and gives "222", and reversing "1.5" gives "5.1", which join to "12225.1". With two
// arguments, table.insert takes 2.5 as the value to append, so it stays 2.5.
TEST(LuauLibs, IntegerArgumentsAreTruncated) {
  run_cases({
      {"return string.sub('hello', 1, 2.5)", "he"},
      {"return string.rep('ab', 2.9)", "abab"},
      {"return string.byte('A', 1.9)", "65"},
      {"return string.char(72.4, 105.8)", "Hi"},
      {"return string.format('%d|%x|%c', 2.5, 255.9, 72.9)", "2|ff|H"},
      {"return table.concat({'a', 'b', 'c'}, ',', 1, 2.7)", "a,b"},
      {"return table.concat({10 / 2, 1.5, 'x', 3}, '-')", "5-1.5-x-3"},
      {"return table.concat({1, {}})", "error: visual:1: invalid value (at index 2) in table for 'concat'"},
      {"local t = {'a', 'c'}; table.insert(t, 2.5, 'b'); return table.concat(t)", "abc"},
      {"local t = {}; table.insert(t, 2.5); return t[1]", "2.5"},
      {"return select(2.5, 'a', 'b', 'c')", "b"},
      {"local v = math.random(1, 2.5); return v == 1 or v == 2", "true"},
      {"return utf8.char(72.2, 105.7)", "Hi"},
      {"return __cat(string.len(10 / 2), __cat(string.rep(2.0, 3), string.reverse(1.5)))", "12225.1"},
      {"return unpack({1, 2, 3}, 2.5)", "2"},
  });
}

// Results are unsigned 32-bit values, so -1 reads as 4294967295, which is also what band gives
// with no arguments, as no bit has been cleared. A negative shift count turns the direction round:
// lshift(8, -2) is 2. arshift copies the top bit, so 0x80000000 by 1 becomes 0xC0000000, or
// 3221225472. Fields must end within bit 31: extract(1, 31, 2) would need bit 32 and is an error.
TEST(LuauLibs, Bit32) {
  run_cases({
      {"return bit32.band(0xFF, 0x0F)", "15"},
      {"return bit32.band()", "4294967295"},
      {"return bit32.band(-1)", "4294967295"},
      {"return bit32.bor(1, 2, 4)", "7"},
      {"return bit32.bxor(3, 1)", "2"},
      {"return bit32.bnot(0)", "4294967295"},
      {"return bit32.btest(1, 2)", "false"},
      {"return bit32.lshift(1, 31)", "2147483648"},
      {"return bit32.lshift(1, 32)", "0"},
      {"return bit32.lshift(8, -2)", "2"},
      {"return bit32.rshift(0x80000000, 31)", "1"},
      {"return bit32.arshift(0x80000000, 1)", "3221225472"},
      {"return bit32.arshift(-1, 40)", "4294967295"},
      {"return bit32.lrotate(0x80000001, 1)", "3"},
      {"return bit32.rrotate(3, 1)", "2147483649"},
      {"return bit32.extract(0xF0, 4, 4)", "15"},
      {"return bit32.extract(5, 2)", "1"},
      {"return bit32.replace(0, 0xF, 4, 4)", "240"},
      {"return bit32.countlz(1)", "31"},
      {"return bit32.countrz(0)", "32"},
      {"return bit32.byteswap(0x01020304)", "67305985"},
      {"return bit32.extract(1, 31, 2)", "error: visual:1: trying to access non-existent bits"},
      {"return bit32.extract(1, -1)",
       "error: visual:1: bad argument #2 to 'extract' (field cannot be negative)"},
  });
}

// round takes halves away from zero, so -2.5 gives -3. noise is 0 at whole coordinates, which huge
// values like 1e300 also are, and is expected to repeat far from the origin: 2^40 + 0.5 is exact
// as a double and must match 0.5. The value at ordinary points is only checked to be repeatable,
// non-zero and between -1 and 1.
TEST(LuauLibs, MathExtras) {
  run_cases({
      {"return math.clamp(5, 0, 3)", "3"},
      {"return math.clamp(-1, 0, 3)", "0"},
      {"return math.clamp(1, 3, 0)",
       "error: visual:1: bad argument #3 to 'clamp' (max must be greater than or equal to min)"},
      {"return math.sign(-2)", "-1"},
      {"return math.sign(0)", "0"},
      {"return math.round(2.5)", "3"},
      {"return math.round(-2.5)", "-3"},
      {"return math.map(5, 0, 10, 0, 100)", "50"},
      {"return math.lerp(0, 10, 0.5)", "5"},
      {"return math.isnan(0/0)", "true"},
      {"return math.isinf(-1/0)", "true"},
      {"return math.isfinite(1/0)", "false"},
      {"return math.noise(1, 2, 3)", "0"},
      {"local a = math.noise(0.3, 0.7, 0.1); return a == math.noise(0.3, 0.7, 0.1) and a ~= 0 "
       "and a > -1 and a < 1",
       "true"},
      {"return math.noise(1e300, -1e300, 3)", "0"},
      {"return math.noise(0.5 + 2^40, 0.25, 0.75) == math.noise(0.5, 0.25, 0.75)", "true"},
      {"return math.tau == 2 * math.pi", "true"},
      {"return math.isnan(math.nan)", "true"},
      {"return math.type == nil and math.tointeger == nil", "true"},
  });
}

// The move cases cover overlap: shifting {1, 2, 3} up by one must give 1,1,2,3, whereas copying
// from the front would smear the first entry into 1,1,1,1. clone is shallow, so writing 9 to the
// copy leaves the original's 1 and the sum is 10. Repeating an empty string 1e15 times is empty,
// but with a separator the length counts and is refused. 9.3e18 is just above the largest 64-bit
// integer.
TEST(LuauLibs, TableAndStringExtras) {
  run_cases({
      {"return table.concat(table.create(3, 'x'))", "xxx"},
      {"return #table.create(4)", "0"},
      {"return table.find({'a', 'b', 'a'}, 'a', 2)", "3"},
      {"return table.find({'a'}, 'z')", "nil"},
      {"local t = {1, 2, x = 3}; table.clear(t); return next(t)", "nil"},
      {"local t = {1, {2}}; local c = table.clone(t); c[1] = 9; return t[1] + c[1]", "10"},
      {"local t = setmetatable({}, {__metatable = 'locked'}); return table.clone(t)",
       "error: visual:1: bad argument #1 to 'clone' (table has a protected metatable)"},
      {"return table.getn({1, 2, 3})", "3"},
      {"return table.maxn({[1] = 1, [10] = 2, x = 3})", "10"},
      {"return table.foreach({a = 1}, function(k, v) return __cat(k, v) end)", "a1"},
      {"return table.foreachi({5, 6}, function(i, v) if v == 6 then return i end end)", "2"},
      {"return table.concat(string.split('a,b,,c'), '|')", "a|b||c"},
      {"return table.concat(string.split('abc', ''), '|')", "a|b|c"},
      {"return table.concat(string.split('one two', ' '), '|')", "one|two"},
      {"return #string.split('')", "1"},
      {"return __cat(string.rep('', 1e15), string.rep('', 3, ''))", ""},
      {"return string.rep('', 1e15, '-')", "error: visual:1: resulting string too large"},
      {"return table.concat(table.move({1, 2, 3}, 1.5, 3, 2), ',')", "1,1,2,3"},
      {"return table.concat(table.move({1, 2, 3}, 2, 3, 1), ',')", "2,3,3"},
      {"return table.concat(table.move({1, 2}, 1, 2, 2, {9}), ',')", "9,1,2"},
      {"return table.concat(table.move({1, 2}, 1, 2, 1, {}), ',')", "1,2"},
      {"return table.move({}, 1, 0, 5) ~= nil", "true"},
      {"return table.move({}, -1, 9.3e18, 1)",
       "error: visual:1: bad argument #3 to 'move' (number has no integer representation)"},
      // Positions that are no whole number in range are refused, not cast.
      {"return table.concat({'a'}, ',', 0/0)",
       "error: visual:1: bad argument #3 to 'concat' (number has no integer representation)"},
      {"return table.concat({'a'}, ',', 1, 1e300)",
       "error: visual:1: bad argument #4 to 'concat' (number has no integer representation)"},
      {"return table.find({'a'}, 'a', 1e300)",
       "error: visual:1: bad argument #3 to 'find' (number has no integer representation)"},
      {"local step = ipairs({}); return step({}, 0/0)",
       "error: visual:1: bad argument #2 to 'step' (number has no integer representation)"},
      {"return ('x'):rep(3)", "xxx"},
  });
}

// Raw host reads do not find a frozen table's entries in the table itself, so each way a script
// can read them (index, length, pairs, ipairs, rawget, clone) needs its own case, as does each way
// of writing. The lock must not show either: getmetatable gives nil for a table that had no
// metatable. A frozen table must also still work as a metatable, which the Class case checks
// through __index.
TEST(LuauLibs, FrozenTablesRefuseWritesAndStillRead) {
  run_cases({
      {"local t = table.freeze({1, 2, a = 'x'}); return t.a .. #t .. t[2]", "x22"},
      // A list with a hole keeps its length once frozen.
      {"local t = {1, nil, 3}; local n = #t; return n .. #table.freeze(t) .. #table.freeze({1, nil, 3})", "333"},
      {"local t = table.freeze({a = 1}); t.a = 2", "error: visual:1: attempt to modify a readonly table"},
      {"local t = table.freeze({}); t.b = 2", "error: visual:1: attempt to modify a readonly table"},
      {"local t = table.freeze({}); table.insert(t, 1)",
       "error: attempt to modify a readonly table"},
      {"local t = table.freeze({}); rawset(t, 'k', 1)",
       "error: visual:1: attempt to modify a readonly table"},
      {"local t = table.freeze({}); setmetatable(t, {})",
       "error: visual:1: attempt to modify a readonly table"},
      {"local t = table.freeze({}); table.freeze(t)",
       "error: visual:1: bad argument #1 to 'freeze' (table is already frozen)"},
      {"local t = table.freeze({k = 5}); return rawget(t, 'k')", "5"},
      {"return table.isfrozen(table.freeze({})) and not table.isfrozen({})", "true"},
      {"local n = 0; for k, v in pairs(table.freeze({a = 1, b = 2})) do n = n + v end; return n", "3"},
      {"local n = 0; for i, v in ipairs(table.freeze({4, 5})) do n = n + v end; return n", "9"},
      {"local mt = {__index = function(_, k) return k .. '!' end}; "
       "local t = table.freeze(setmetatable({}, mt)); return t.hey",
       "hey!"},
      {"local t = table.freeze({}); return getmetatable(t)", "nil"},
      {"local Class = {}; Class.__index = Class; function Class.name() return 'object' end; "
       "table.freeze(Class); return setmetatable({}, Class).name()",
       "object"},
      {"local c = table.clone(table.freeze({a = 1})); c.a = 2; return c.a", "2"},
  });
}

// Several cases pin down counts: pcall keeps a trailing nil, so true, 1 and nil make 3, while an
// xpcall handler's results are cut to one, so false plus one makes 2. An error raised with a
// number arrives as text, with type "string". The loadstring limit is inclusive: 262144 characters
// (256 * 1024) load and one more is refused with a message as second result.
TEST(LuauLibs, BaseDifferences) {
  run_cases({
      {"return typeof(1) .. typeof('') .. typeof(newproxy())", "numberstringuserdata"},
      {"return getmetatable(newproxy(true)) ~= nil", "true"},
      {"return select('#', unpack({1, 2, 3}))", "3"},
      {"return gcinfo() > 0 and collectgarbage('count') > 0", "true"},
      {"collectgarbage('collect')", "error: visual:1: collectgarbage must be called with 'count'"},
      {"return load == nil and loadfile == nil and dofile == nil and require == nil and "
       "string.dump == nil and warn == nil and io == nil and os == nil and debug == nil and "
       "coroutine == nil",
       "true"},
      {"return _VERSION", "Luau 0.740"},
      {"local n = 0; for k, v in __iter({10, 20}) do n = n + v end; return n", "30"},
      {"local n = 0; for k, v in __iter(pairs({10, 20})) do n = n + v end; return n", "30"},
      {"local t = setmetatable({}, {__iter = function() return function(_, i) "
       "if not i then return 1, 'only' end end end}); for _, v in __iter(t) do return v end",
       "only"},
      {"for k in __iter(5) do end", "error: visual:1: attempt to iterate over a number value"},
      // An iterator call's values past the third are dropped, as Luau's loop does.
      {"local function f() return next, {7}, nil, 'extra' end; for _, v in __iter(f()) do return v end",
       "7"},
      {"local callable = newproxy(true); "
       "getmetatable(callable).__call = function(_, _, i) if not i then return 1 end end; "
       "for i in __iter(callable, nil, nil, 'extra') do return i end",
       "1"},
      {"return __cat(tostring(nil), tostring(true))", "niltrue"},
      {"return type(loadstring(string.rep(' ', 262144)))", "function"},
      {"return select(2, loadstring(string.rep(' ', 262145)))",
       "the source given to loadstring is over 256 KB"},
      {"error(10 / 4)", "error: visual:1: 2.5"},
      {"error('cut', 1.5)", "error: visual:1: cut"},
      {"error('plain', 0)", "error: plain"},
      {"local ok, e = pcall(error, 42); return __cat(type(e), e)", "string42"},
      {"return select('#', pcall(function(a, b) return a, b end, 1, nil))", "3"},
      {"return select(2, pcall(nil))", "attempt to call a nil value"},
      {"return select('#', xpcall(function(a, b) return a, b end, error, 1, 2))", "3"},
      {"return select(3, xpcall(function(a, b) return a, b end, error, 1, 2))", "2"},
      {"return select(2, xpcall(error, function(m) return 'handled: ' .. m end, 'x', 0))", "handled: x"},
      {"return select('#', xpcall(error, function(m) return 1, 2 end, 'x'))", "2"},
      {"return select(2, xpcall(error, function() error('again') end, 'x'))", "error in error handling"},
      {"xpcall(print)", "error: visual:1: bad argument #2 to 'xpcall' (function expected, got no value)"},
      {"local ok, e = pcall(error, {}); return type(e)", "table"},
      {"local mt = {__gc = function() end}; setmetatable({}, mt); return mt.__gc", "nil"},
  });
}

// A finalizer would run with the instruction hook off, so outside every
// budget; no way of attaching a metatable may leave one behind. Each route
// makes an object whose finalizer counts, drops it, and collects.
TEST(LuauLibs, NoRouteOfAttachingAMetatableKeepsAFinalizer) {
  // Lua marks an object for finalization when a metatable is attached, and only if __gc is present
  // at that moment. Two routes therefore add __gc after setmetatable and then use clone or freeze,
  // which could attach the metatable again with the field now in place. Another hides __gc inside
  // a frozen metatable.
  const std::string_view routes[] = {
      "local mt = {__gc = count}; table.freeze(mt); setmetatable({}, mt)",
      "local mt = {}; local t = setmetatable({}, mt); mt.__gc = count; table.clone(t)",
      "local mt = {}; local t = setmetatable({}, mt); mt.__gc = count; table.freeze(t)",
      "local mt = table.freeze({__gc = count}); table.clone(setmetatable({}, mt))",
      "local mt = {__gc = count}; setmetatable({}, mt)",
  };
  for (std::string_view route : routes) {
    // A fresh state for each route keeps one route's objects and count out of the next.
    Libs libs;
    ASSERT_EQ(libs.eval("finalized = 0; count = function() finalized = finalized + 1 end"), "nil");
    // The added "return true" proves that the route ran to its end. Without it, a route that
    // failed early would make no object and still report 0 finalized.
    ASSERT_EQ(libs.eval(std::string(route) + "; return true"), "true") << route;
    // Collected from the host because the script's collectgarbage accepts only 'count'. The
    // route's locals are unreachable by now, since eval has returned and cleared the stack. The
    // second pass picks up what only became garbage during the first.
    lua_gc(libs.L, LUA_GCCOLLECT);
    lua_gc(libs.L, LUA_GCCOLLECT);
    EXPECT_EQ(libs.eval("return finalized"), "0") << route;
  }
}

// The string metatable refers to the string library table itself, so freezing has to lock that
// very table; putting a locked replacement in the global would leave methods on strings using the
// old one.
TEST(LuauLibs, FreezingKeepsIdentityForLibraries) {
  Libs libs;
  lua_getglobal(libs.L, "string");
  freeze_table(libs.L, -1);
  EXPECT_TRUE(is_frozen(libs.L, -1));
  lua_pop(libs.L, 1);
  // Methods on strings go through the string table, which is still the same.
  EXPECT_EQ(libs.eval("return ('abc'):upper()"), "ABC");
  EXPECT_EQ(libs.eval("string.upper = nil"), "error: visual:1: attempt to modify a readonly table");

  // Host code reading raw reaches a frozen table's entries through its contents.
  lua_State* L = libs.L;
  // The macro keeps all results, and the last eval left the stack empty, so the frozen table is at
  // slot 1 and the number 5 at slot 2.
  luaL_dostring(L, "return table.freeze({'a', k = 'v'}), 5");
  // An assert, since the fixed slot numbers below mean nothing if the chunk failed and left only a
  // message.
  ASSERT_EQ(lua_gettop(L), 2);
  // A raw read of the locked table finds nothing at index 1. The nil is still pushed, which is why
  // it is popped before the relative indices are used.
  EXPECT_EQ(lua_rawgeti(L, 1, 1), LUA_TNIL);
  lua_pop(L, 1);
  // Swaps the table at that slot for its contents in place, so slot 1 can then be read raw.
  frozen_contents(L, -2);
  // A value that is not a table is left alone: slot 2 still reads 5 at the end.
  frozen_contents(L, -1);
  EXPECT_EQ(lua_rawgeti(L, 1, 1), LUA_TSTRING);
  EXPECT_STREQ(lua_tostring(L, -1), "a");
  EXPECT_EQ(lua_getfield(L, 1, "k"), LUA_TSTRING);
  EXPECT_EQ(lua_tonumber(L, 2), 5);
  lua_settop(L, 0);
}

}  // namespace
}  // namespace tavik::visual

namespace tavik::visual {
namespace {

// Runs `code` in `L` and gives its results as texts joined by '|', or
// "error: " and the message.
std::string results_of(lua_State* L, std::string_view code) {
  // Unlike eval, this shows every result of the call and takes the state as an argument, so the
  // same text can be run in two different states.
  lua_settop(L, 0);
  std::string chunk = "local function show(...) local out = {} for i = 1, select('#', ...) do "
                      "out[#out + 1] = tostring((select(i, ...))) end return table.concat(out, '|') end\n"
                      "return show(" + std::string(code) + ")";
  if (luaL_loadbufferx(L, chunk.data(), chunk.size(), "=visual", "t") != LUA_OK ||
      lua_pcall(L, 0, 1, 0) != LUA_OK) {
    std::string text = std::string("error: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
    lua_settop(L, 0);
    return text;
  }
  // show returns the result of table.concat, which is a string even when there were no results, so
  // this pointer is not null.
  std::string text = lua_tostring(L, -1);
  lua_settop(L, 0);
  return text;
}

TEST(LuauLibs, PatternFunctionsMatchTheStringLibrary) {
  // The script's find, match, gmatch and gsub are our own (they watch the
  // clock); they give what the string library gives, results and errors.
  Libs ours;
  // The stock libraries of the linked Lua serve as the expected answer. Results are compared as
  // text, so a position given as a double here matches an integer there as long as both print
  // alike.
  lua_State* reference = luaL_newstate();
  luaL_openlibs(reference);
  // Malformed patterns and wrong arguments are included on purpose, as the error texts must match
  // too. Some calls aim at limits of the stock matcher: 33 captures exceed its maximum of 32, and
  // 300 optional items nest deeper than it allows. In gmatch a leading '^' is an ordinary
  // character, so '^a' is found twice in '^a^a', while in gsub it anchors and replaces at most
  // once.
  const std::string_view calls[] = {
      "string.find('hello world', 'o w')",
      "string.find('hello', 'l+')",
      "string.find('hello', '(h)(e)')",
      "string.find('hello', '()ll()')",
      "string.find('abc', 'b', -1)",
      "string.find('abc', 'b', -10)",
      "string.find('abc', '', 4)",
      "string.find('abc', '', 10)",
      "string.find('a.b', '.', 1, true)",
      "string.find('a+b', '+', 1, true)",
      "string.find('hello', '^h')",
      "string.find('hello', '^e')",
      "string.find('f(a(b)c)d', '%b()')",
      "string.find('THE (quick) fox', '%f[%a]%a+', 5)",
      "string.find('  x', '%s*()')",
      "string.find('a\\0b', '%z')",
      "string.find('a\\0b', 'b', 1, true)",
      "string.match('key = value', '(%w+)%s*=%s*(%w+)')",
      "string.match('aaab', 'a-b')",
      "string.match('aaa', 'a-b')",
      "string.match('abab', '(ab)%1')",
      "string.match('x]z', '[]]')",
      "string.match('a-b', '[a%-]+')",
      "string.match('0x1F', '%x+$')",
      "string.match('x$y', '$y')",
      "string.match('caf\\195\\169', '[\\128-\\255]+')",
      "string.match('abc1', '[^%a]')",
      "string.match('1.5e3', '^[+-]?%d+%.?%d*[eE]?%d*$')",
      "string.match('  trim me  ', '^%s*(.-)%s*$')",
      "string.match('2024-01-05', '(%d+)-(%d+)-(%d+)')",
      "string.match('abc', '()b()')",
      "string.match('ab', 'a?b?c?')",
      "string.match('hello', 'x')",
      "string.match('[[x]]', '%[(%[?)(.-)%]%1')",
      "string.match('Tab\\tEnd', '%c')",
      "string.match('A_b9!', '%W')",
      "string.match('one two', '%S+$')",
      "('hello'):match('l+')",
      "string.match(12345, '3(4)')",
      "string.match('abc', '%')",
      "string.match('abc', '[a')",
      "string.match('abc', '[^')",
      "string.match('abc', '(a')",
      "string.match('abc', 'a)')",
      "string.match('abc', '%1')",
      "string.match('abc', '(a)%2')",
      "string.match('abc', '%f')",
      "string.match('abc', '%b')",
      "string.match('abc', '%ba')",
      "string.match('abc', string.rep('(a)', 33))",
      "string.match(string.rep('a', 300), string.rep('a?', 300))",
      "string.match('abc', 1)",
      "string.match()",
      "(function() local t = {} for k, v in string.gmatch('k1=v1, k2=v2', '(%w+)=(%w+)') do "
      "t[#t + 1] = k .. v end return table.concat(t, ',') end)()",
      "(function() local n = 0 for _ in string.gmatch('abc', '') do n = n + 1 end return n end)()",
      "(function() local t = {} for w in string.gmatch('abcabc', 'a', 2) do t[#t + 1] = w end "
      "return #t end)()",
      "(function() local t = {} for p in string.gmatch('a,b,,c', '()') do t[#t + 1] = p end "
      "return table.concat(t, ' ') end)()",
      "(function() local t = {} for w in string.gmatch('^a^a', '^a') do t[#t + 1] = w end "
      "return #t end)()",
      "string.gsub('hello world', 'o', '0')",
      "string.gsub('hello', '', '-')",
      "string.gsub('hello world', '(%w+)', '<%1>')",
      "string.gsub('hello', 'l', '%%')",
      "string.gsub('abc', '%w', '%0%0')",
      "string.gsub('abc', 'b', {b = 'B'})",
      "string.gsub('abc', '%w', {a = false, b = 2})",
      "string.gsub('abc', '%w', function(c) if c == 'b' then return nil end return c:upper() end)",
      "string.gsub('abc', '(%w)(%w)', function(a, b) return b .. a end)",
      "string.gsub('abc', 'b', 'x', 0)",
      "string.gsub('aaa', 'a', 'b', 2)",
      "string.gsub('aaa', '^a', 'b')",
      "string.gsub('abc', 'x', 'y')",
      "string.gsub('abc', 'b', 5)",
      "string.gsub('hello world', '%w+', '%0 %0', 1)",
      "string.gsub('abc', '()', '%1')",
      "string.gsub('abc', 'b', '%2')",
      "string.gsub('abc', 'b', '%x')",
      "string.gsub('abc', 'b', true)",
      "string.gsub('abc', 'b')",
      "string.gsub('abc', 'b', {b = {}})",
      "string.gsub('abc', 'b', function() error('inner') end)",
  };
  // Both states are reused for the whole list, so a call must not change globals or library
  // tables, or later comparisons would no longer start equal.
  for (std::string_view call : calls) {
    EXPECT_EQ(results_of(ours.L, call), results_of(reference, call)) << call;
  }
  // Reached even after mismatches, because the loop uses EXPECT and not ASSERT, which would return
  // early and leave this state open.
  lua_close(reference);
}

}  // namespace
}  // namespace tavik::visual
