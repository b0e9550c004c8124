/*
 * Tests the layer between Lua scripts and host values from both sides. The HostObjects tests push
 * a small Probe type into a state, let scripts use it, and check the exact error texts, the borrow
 * rules and what happens once the host takes the object back. The Conversions, RawReads and
 * ListReaders tests put values on the stack through Table and call the readers directly, often
 * comparing the stack height afterwards. The last test covers plain host functions. In the script
 * tests, an empty string from run() means success, and any other string is the error text.
 */
#include "visual/binding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua_fixture.hpp"
#include "visual/draw.hpp"
#include "visual/luau_libs.hpp"

namespace tavik::visual::binding {
namespace {

using testing::LuaFixture;

// The tail of the f32 and f64 conversion errors expected below. Out-of-range errors for whole
// numbers do not carry it.
const std::string kNumber = "(expected number or string coercible to number)";

// A small host type of the tests: a value field, a setter, a method that
// calls back into the script the way a scene's height function does, and a
// method and a field whose Lua calls fail the way they do when the script's
// memory runs out (the error is thrown from inside the operation).
struct Probe {
  double value = 0;
  // Counts only operations that succeeded: set and sample raise it after their last check, so a
  // failed call leaves both fields as they were.
  int calls = 0;
};

// The type is built once, on the first call, and the same object is returned afterwards, so
// pushing and taking back refer to one description.
const ObjectType<Probe>& probe_type() {
  static const ObjectType<Probe> type = [] {
    ObjectType<Probe> t("Probe");
    t.field("value", [](lua_State* L, const Probe& p) { lua_pushnumber(L, p.value); })
        .field("failing", [](lua_State* L, const Probe&) { luaL_error(L, "out of memory"); })
        .method("fail", [](lua_State* L, Probe&) -> BindingResult<void> { luaL_error(L, "out of memory"); return {}; })
        .method("set",
                [](lua_State* L, Probe& p) -> BindingResult<void> {
                  // The object itself is argument 1, so the first value a script passes with
                  // p:set(...) is argument 2, also in the error text. It is read as a float and
                  // then widened, so the tests use values that a float holds exactly.
                  BindingResult<float> value = arg_number(L, 2);
                  if (!value) return std::unexpected(value.error());
                  p.value = *value;
                  ++p.calls;
                  return {};
                })
        .method("sample", [](lua_State* L, Probe& p) -> BindingResult<void> {
          if (lua_type(L, 2) != LUA_TFUNCTION) return bad_argument(2, BindingError::conversion("nil", "function"));
          // The script's function runs here, with x = 1 and z = 2, while this method still holds
          // the probe. That makes sample the way to test what a script may do with an object in
          // use. An error from the function is passed on before value or calls change.
          BindingResult<float> height = call_height(L, 2, 1.0f, 2.0f);
          if (!height) return std::unexpected(height.error());
          p.value = *height;
          ++p.calls;
          return {};
        });
    return t;
  }();
  return type;
}

// A state with a Probe as the global p and, as a host object of another type, a 100 by 50 Graphics
// as g.
struct Objects {
  LuaFixture lua;

  Objects() {
    push_object(lua.L(), probe_type(), Probe{});
    lua_setglobal(lua.L(), "p");
    draw::push_graphics(lua.L(), draw::Graphics::create(100, 50, std::nullopt, 0));
    lua_setglobal(lua.L(), "g");
  }

  // Moves the probe out of the script's reach. The global p stays in place but refers to a dead
  // object afterwards, so a second call gives an error. The pop keeps the stack level on success
  // and on failure.
  BindingResult<Probe> take_probe() {
    lua_getglobal(lua.L(), "p");
    BindingResult<Probe> probe = take_object(lua.L(), -1, probe_type());
    lua_pop(lua.L(), 1);
    return probe;
  }
};

TEST(HostObjects, FieldsAndMethodsWorkOnALiveObject) {
  Objects objects;
  // Covers a number, a string that converts to a number, and an unknown field, which reads as nil
  // rather than failing. The two set calls are the 2 expected in calls below.
  EXPECT_EQ(objects.lua.run("p:set(2.5); p:set('4'); assert(p.value == 4); assert(p.missing == nil)"), "");
  BindingResult<Probe> probe = objects.take_probe();
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->value, 4.0);
  EXPECT_EQ(probe->calls, 2);
}

TEST(HostObjects, CallErrorsFollowTheOrderOfChecks) {
  struct Case {
    std::string_view script;
    std::string want;
  };
  // The object is checked before the arguments. A call with no arguments at all reports a missing
  // argument, while an explicit nil reports nil. Inside sample, another sample, a set and a field
  // read each fail with a text of their own. Errors from the height function or its result carry
  // no argument prefix, since sample passes them on unchanged.
  const Case cases[] = {
      {"p.set()", "bad argument `self` to `Probe.set`: error converting Lua missing argument to userdata"},
      {"p.set(5)",
       "bad argument `self` to `Probe.set`: error converting Lua number to userdata (expected userdata of type "
       "'Probe')"},
      {"p.set(nil, 1)",
       "bad argument `self` to `Probe.set`: error converting Lua nil to userdata (expected userdata of type "
       "'Probe')"},
      // A self failure wins over an argument failure.
      {"p.set('x', {})",
       "bad argument `self` to `Probe.set`: error converting Lua string to userdata (expected userdata of type "
       "'Probe')"},
      {"p.set(g, 1)", "bad argument `self` to `Probe.set`: userdata is not expected type"},
      {"g.line(p, 1, 2, 3, 4)", "bad argument `self` to `Graphics.line`: userdata is not expected type"},
      {"p:set()", "bad argument #2 to `Probe.set`: error converting Lua nil to f32 " + kNumber},
      {"p:set({})", "bad argument #2 to `Probe.set`: error converting Lua table to f32 " + kNumber},
      {"p:set('abc')", "bad argument #2 to `Probe.set`: error converting Lua string to f32 " + kNumber},
      // Integers read as numbers in messages, as every number does for a script.
      {"g:polygon({}, 3)", "bad argument #3 to `Graphics.polygon`: error converting Lua number to table"},
      // Calling back into the object while a method holds it.
      {"p:sample(function() p:sample(function() return 1 end) end)", "mutable callback called recursively"},
      {"p:sample(function() p:set(1) end)",
       "bad argument `self` to `Probe.set`: error mutably borrowing userdata"},
      {"p:sample(function() return p.value end)", "bad argument `self` to `Probe.value`: error borrowing userdata"},
      {"p:sample(function() error('boom', 0) end)", "boom"},
      {"p:sample(function() return 'high' end)", "error converting Lua string to f32 " + kNumber},
      {"p:sample(function() end)", "error converting Lua nil to f32 " + kNumber},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh state, so a failure cannot affect the next case.
    Objects objects;
    EXPECT_EQ(objects.lua.run(c.script), c.want) << c.script;
  }
}

TEST(HostObjects, ErrorsCanBeCaughtAndTheObjectStaysUsable) {
  Objects objects;
  // The inner set fails because sample holds p, and the error travels through the callback and out
  // of sample to pcall. The second sample works only if the first let go of p; it stores 1 * 10 +
  // 2 = 12.
  EXPECT_EQ(objects.lua.run(R"(
    local ok, err = pcall(p.sample, p, function() p:set(1) end)
    assert(not ok)
    p:sample(function(x, z) return x * 10 + z end)
    assert(p.value == 12, p.value)
  )"),
            "");
  // One, not two: the sample that failed was not counted.
  EXPECT_EQ(objects.take_probe()->calls, 1);
}

TEST(HostObjects, AnErrorThrownInsideAnOperationReleasesTheObject) {
  Objects objects;
  // The pcalls would also accept a borrow error, so the real proof is p:set(3), which needs the
  // object free after both kinds of thrown error. The last line then shows that a read during
  // sample is still refused, so the borrow tracking itself still works.
  EXPECT_EQ(objects.lua.run(R"(
    for _ = 1, 2 do
      assert(not pcall(p.fail, p))
      assert(not pcall(function() return p.failing end))
    end
    p:set(3)
    p:sample(function() return p.value end)
  )"),
            "bad argument `self` to `Probe.value`: error borrowing userdata");
  // The previous script ended with an uncaught error from inside sample, and that too must have
  // released the object.
  EXPECT_EQ(objects.lua.run("p:set(7); assert(p.value == 7)"), "");
  BindingResult<Probe> probe = objects.take_probe();
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  EXPECT_EQ(probe->value, 7.0);
}

TEST(HostObjects, ATakenObjectIsDeadForTheScript) {
  Objects objects;
  // Keeps a second reference to the object and its method as a plain value, so the loop below can
  // check that neither outlives the taking.
  ASSERT_EQ(objects.lua.run("kept = p; method = p.set"), "");
  ASSERT_TRUE(objects.take_probe().has_value());
  // A field read, a method call, a call through the saved method and an assignment all give the
  // same text, so a script cannot get past the check by another route.
  for (std::string_view script : {"return kept.value", "kept:set(1)", "method(kept, 1)", "kept.value = 3"}) {
    EXPECT_EQ(objects.lua.run(script), std::string(kDestroyedText)) << script;
  }
  EXPECT_EQ(objects.lua.run("assert(getmetatable(kept) == false)"), "");
  // The global p is still a userdata, so this fails for the same reason as the script's own uses.
  BindingResult<Probe> again = objects.take_probe();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), kDestroyedText);
}

TEST(HostObjects, TakingBackRefusesOtherValues) {
  Objects objects;
  lua_getglobal(objects.lua.L(), "g");
  // A host object of another type and a value that is no host object give different messages; only
  // the second names the wanted type.
  EXPECT_EQ(take_object(objects.lua.L(), -1, probe_type()).error().display(), "userdata is not expected type");
  lua_pushnumber(objects.lua.L(), 1);
  EXPECT_EQ(take_object(objects.lua.L(), -1, probe_type()).error().display(),
            "error converting Lua number to userdata (expected userdata of type 'Probe')");
  // The script cannot reach the metatable to run or remove the finaliser.
  EXPECT_EQ(objects.lua.run("assert(getmetatable(p) == false)"), "");
}

TEST(HostObjects, ObjectsNeverTakenBackAreFreedWithTheState) {
  // Runs under the leak checker: the values of collected objects are freed.
  LuaFixture lua;
  for (int i = 0; i < 100; ++i) {
    push_object(lua.L(), probe_type(), Probe{});
    // Once popped, the object is unreachable, so the full collection below can free it.
    lua_pop(lua.L(), 1);
  }
  lua_gc(lua.L(), LUA_GCCOLLECT);
  // This one stays reachable through a global, so it is freed only when the state closes.
  push_object(lua.L(), probe_type(), Probe{});
  lua_setglobal(lua.L(), "left");
}

// ---------------------------------------------------------------------------
// Conversions and raw reads.

struct Table {
  // Must outlive each index handed out: the values of the expression stay on this state's stack.
  LuaFixture lua;
  // Stack index of the last value of the expression, which is the table itself when there is only
  // one. It is also the stack height a reader that leaves nothing behind must return to.
  int t = 0;
  // An expression with several values, separated by commas, puts them at indices 1, 2 and so on. A
  // failure is reported with EXPECT because a gtest ASSERT cannot be used in a constructor.
  explicit Table(std::string_view expression) {
    EXPECT_EQ(lua.run("return " + std::string(expression)), "");
    t = lua_gettop(lua.L());
  }
  lua_State* L() const { return lua.L(); }
};

TEST(Conversions, NumbersTextsAndTheirErrors) {
  // Fills indices 1 to 11 in this order. Index 15, read below, lies past the top and counts as
  // nil.
  Table v("1.5, '2.25', ' 0x10 ', 'abc', {}, nil, true, 7, 2.5, -1, 4294967296");
  lua_State* L = v.L();
  EXPECT_EQ(to_f32(L, 1).value(), 1.5f);
  EXPECT_EQ(to_f64(L, 2).value(), 2.25);
  // Spaces around the digits and hexadecimal notation are accepted: 0x10 is 16.
  EXPECT_EQ(to_f64(L, 3).value(), 16.0);
  EXPECT_EQ(to_f32(L, 4).error().display(), "error converting Lua string to f32 " + kNumber);
  EXPECT_EQ(to_f64(L, 5).error().display(), "error converting Lua table to f64 " + kNumber);
  EXPECT_EQ(to_f32(L, 6).error().display(), "error converting Lua nil to f32 " + kNumber);
  EXPECT_EQ(to_f32(L, 15).error().display(), "error converting Lua nil to f32 " + kNumber);
  EXPECT_EQ(to_u32(L, 8).value(), 7u);
  // 2.5 is not whole, 4294967296 is 2^32 and so one too large, and -1 is negative; the three share
  // the out-of-range text.
  EXPECT_EQ(to_u32(L, 9).error().display(), "error converting Lua number to u32 (out of range)");
  EXPECT_EQ(to_u32(L, 11).error().display(), "error converting Lua number to u32 (out of range)");
  EXPECT_EQ(to_usize(L, 10).error().display(), "error converting Lua number to usize (out of range)");
  EXPECT_EQ(to_text(L, 2).value(), "2.25");
  EXPECT_EQ(to_text(L, 8).value(), "7");
  EXPECT_EQ(to_text(L, 7).error().display(), "error converting Lua boolean to string (expected string or number)");
  // The result is the table's stack index, not a copy of the table.
  EXPECT_EQ(table_from_value(L, 5).value(), 5);
  EXPECT_EQ(table_from_value(L, 7).error().display(), "error converting Lua boolean to table");
}

TEST(Conversions, MessagesForNodeOptionsAndErrorsForTheChecker) {
  // A bare conversion error is shortened to what was expected and what came, and its detail is
  // dropped. Runtime errors and argument errors keep their full text.
  EXPECT_EQ(conversion_text(BindingError::conversion("string", "f64", std::string(kNumberDetail))),
            "expected f64, got string");
  EXPECT_EQ(conversion_text(BindingError::runtime("boom")), "boom");
  BindingError bad = bad_argument(3, BindingError::conversion("nil", "table")).error();
  // bad_argument is given only the position, so the method name is filled in by hand here.
  bad.method = "Graphics.polygon";
  EXPECT_EQ(conversion_text(bad), "bad argument #3 to `Graphics.polygon`: error converting Lua nil to table");
  EXPECT_EQ(to_visual(BindingError::runtime("a point is NaN or infinite")).message, "a point is NaN or infinite");
  EXPECT_EQ(from_visual(VisualError{"text"}).display(), "text");
}

TEST(RawReads, FieldsAreReadWithoutMetamethods) {
  // The __index function raises an error, so a read of an absent field that went through
  // metamethods would fail instead of giving no value.
  Table v(R"(setmetatable({
      n = 2, s = '3.5', word = 'hi', flag = false, yes = 0, sub = {1}, fn = print, big = 2^40, whole = 9,
    }, {__index = function() error('metamethod ran') end}))");
  lua_State* L = v.L();
  int t = v.t;
  EXPECT_EQ(raw_f64(L, t, "n").value(), 2.0);
  EXPECT_EQ(raw_f32(L, t, "s").value(), 3.5f);
  // An absent field is no value and no error; a field of the wrong type, as in the next line, is
  // an error.
  EXPECT_EQ(raw_f64(L, t, "absent").value(), std::nullopt);
  EXPECT_EQ(raw_f64(L, t, "word").error().display(), "error converting Lua string to f64 " + kNumber);
  EXPECT_EQ(raw_u32(L, t, "whole").value(), 9u);
  EXPECT_EQ(raw_u32(L, t, "big").error().display(), "error converting Lua number to u32 (out of range)");
  EXPECT_EQ(raw_bool(L, t, "flag"), std::optional<bool>(false));
  // Truth follows Lua, where only nil and false are false, so 0 reads as true.
  EXPECT_EQ(raw_bool(L, t, "yes"), std::optional<bool>(true));
  EXPECT_EQ(raw_bool(L, t, "absent"), std::nullopt);
  EXPECT_EQ(raw_text(L, t, "word").value(), "hi");
  EXPECT_EQ(raw_text(L, t, "n").value(), "2");
  EXPECT_EQ(raw_text(L, t, "sub").error().display(), "error converting Lua table to string (expected string or number)");
  EXPECT_EQ(raw_text(L, t, "absent").value(), std::nullopt);
  // raw_table and raw_function leave the value they find on the stack and return its index. The
  // height is noted here to show that they push nothing when they find nothing or fail.
  int top = lua_gettop(L);
  EXPECT_EQ(raw_table(L, t, "absent").value(), std::nullopt);
  EXPECT_EQ(raw_table(L, t, "n").error().display(), "error converting Lua number to table");
  EXPECT_EQ(raw_required_table(L, t, "absent").error().display(), "error converting Lua nil to table");
  EXPECT_EQ(raw_function(L, t, "word").error().display(), "error converting Lua string to function");
  EXPECT_EQ(lua_gettop(L), top) << "failed and absent reads leave nothing on the stack";
  std::optional<int> sub = raw_table(L, t, "sub").value();
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(raw_len(L, *sub), 1u);
  EXPECT_TRUE(raw_function(L, t, "fn").value().has_value());
  // The two entries are the table sub and the function fn, left there by the successful reads.
  EXPECT_EQ(lua_gettop(L), top + 2);
  EXPECT_EQ(raw_field(L, t, "missing"), LUA_TNIL);
}

TEST(RawReads, FrozenTablesReadAsTheScriptSeesThem) {
  LuaFixture lua;
  lua_State* L = lua.L();
  // Gives scripts a freeze function. lua_settop drops anything above index 1, so the value
  // returned is the one that stands there after freezing.
  lua_pushcfunction(L, [](lua_State* state) {
    freeze_table(state, 1);
    lua_settop(state, 1);
    return 1;
  });
  lua_setglobal(L, "freeze");
  // rows is frozen and holds one frozen and one plain table, so the walk below must read through
  // both levels and treat both kinds of row alike.
  ASSERT_EQ(lua.run("return {sub = freeze({1, 2}), rows = freeze({freeze({3}), {4}})}"), "");
  int t = lua_gettop(L);
  std::optional<int> sub = raw_table(L, t, "sub").value();
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(raw_len(L, *sub), 2u);
  int rows = raw_required_table(L, t, "rows").value();
  std::vector<double> firsts;
  ASSERT_TRUE(list_tables(L, rows, [&](int row) -> BindingResult<void> {
                BindingResult<double> first = raw_index_f64(L, row, 1);
                if (!first) return std::unexpected(first.error());
                firsts.push_back(*first);
                return {};
              }).has_value());
  EXPECT_EQ(firsts, (std::vector<double>{3, 4}));
}

TEST(RawReads, IndexedEntries) {
  Table v("{10, '20', 'x', nil, 5}");
  lua_State* L = v.L();
  EXPECT_EQ(raw_index_f64(L, v.t, 1).value(), 10.0);
  EXPECT_EQ(raw_index_f32(L, v.t, 2).value(), 20.0f);
  EXPECT_EQ(raw_index_f32(L, v.t, 3).error().display(), "error converting Lua string to f32 " + kNumber);
  // A missing number is an error here, unlike in the field readers, while a missing text at the
  // same index is simply no value.
  EXPECT_EQ(raw_index_f64(L, v.t, 4).error().display(), "error converting Lua nil to f64 " + kNumber);
  EXPECT_EQ(raw_index_text(L, v.t, 1).value(), "10");
  EXPECT_EQ(raw_index_text(L, v.t, 4).value(), std::nullopt);
  // None of the reads above, failed ones included, left anything on the stack.
  EXPECT_EQ(lua_gettop(L), v.t);
}

TEST(ListReaders, WalkUpToTheFirstNil) {
  {
    // The walk ends at index 4, so the 4 at index 5 is not seen.
    Table v("{1, '2.5', 3, nil, 4}");
    EXPECT_EQ(list_numbers(v.L(), v.t).value(), (std::vector<float>{1, 2.5f, 3}));
  }
  {
    Table v("{1, {}, 3}");
    // One bad entry fails the whole list; the numbers before it are not returned.
    EXPECT_EQ(list_numbers(v.L(), v.t).error().display(), "error converting Lua table to f32 " + kNumber);
  }
  {
    Table v("{{0, 1}, {'0.5', 0.25}}");
    EXPECT_EQ(list_uv_pairs(v.L(), v.t).value(), (std::vector<std::pair<float, float>>{{0, 1}, {0.5f, 0.25f}}));
  }
  {
    Table v("{{0, 1}, {0.5}}");
    // The second pair has no second number, and that is an error rather than a default.
    EXPECT_EQ(list_uv_pairs(v.L(), v.t).error().display(), "error converting Lua nil to f32 " + kNumber);
  }
  {
    Table v("{{0, 1}, 7}");
    EXPECT_EQ(list_uv_pairs(v.L(), v.t).error().display(), "error converting Lua number to table");
  }
  {
    Table v("{1, 2, 3}");
    // The indices come back as the script wrote them, counted from 1.
    EXPECT_EQ(list_indices(v.L(), v.t).value(), (std::vector<std::size_t>{1, 2, 3}));
  }
  for (std::string_view bad : {"{1, -1}", "{1, 1.5}"}) {
    Table v(bad);
    EXPECT_EQ(list_indices(v.L(), v.t).error().display(), "error converting Lua number to usize (out of range)");
  }
  {
    // The third entry is no table, so the walk stops there with an error. The callback has run for
    // the first two, giving lengths 1 and 2, and {4} is never reached.
    Table v("{{1}, {2, 3}, 'x', {4}}");
    std::vector<std::size_t> lengths;
    BindingResult<void> walked = list_tables(v.L(), v.t, [&](int entry) -> BindingResult<void> {
      lengths.push_back(raw_len(v.L(), entry));
      return {};
    });
    EXPECT_EQ(walked.error().display(), "error converting Lua string to table");
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(lua_gettop(v.L()), v.t);
  }
}

// Returns the number of results it pushed, as a Lua C function does. The argument count is read
// before the push, so host(1, 2) gives 2.
BindingResult<int> failing_host(lua_State* L) {
  if (lua_gettop(L) == 0) return runtime_error("needs an argument");
  lua_pushinteger(L, lua_gettop(L));
  return 1;
}

TEST(HostFunctions, FailuresBecomeScriptErrorsWithTheirText) {
  LuaFixture lua;
  lua_register(lua.L(), "host", host_function<failing_host>);
  EXPECT_EQ(lua.run("host()"), "needs an argument");
  // The caught error equals the bare text, so no script position is put in front of it.
  EXPECT_EQ(lua.run("local ok, e = pcall(host); assert(e == 'needs an argument'); assert(host(1, 2) == 2)"), "");
}

}  // namespace
}  // namespace tavik::visual::binding
