#pragma once
// How host objects (the canvas, the scene) reach a visual's script, and how
// host code reads script values.
//
// A host object is a userdata holding a pointer to its value and a borrow
// state (readers or one writer). Each object type has one metatable per
// script state; fields are read through it and methods are closures that
// check the object, borrow it exclusively and run the operation. Taking the
// value back swaps in the metatable of destroyed objects, so a reference the
// script kept fails on every later use.
//
// Operations return their failures as a `BindingResult`; the dispatchers
// (and `host_function`) raise them as script errors once the operation's
// frame has gone. A Lua call inside an operation may still raise (memory
// exhausted): Lua is linked as its C++ build, so that error unwinds the
// operation's objects, and the dispatchers release the object's borrow on
// the way out.

#include <lua.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "visual/error.hpp"
#include "visual/luau_libs.hpp"

namespace tavik::visual::binding {

// A failure of the binding layer or of an operation behind it.
struct BindingError {
  enum class Kind {
    Conversion,   // "error converting Lua {from} to {to}" + " ({detail})"
    Runtime,      // a message raised unchanged
    BadArgument,  // "bad argument #{position} to `{method}`: {cause}"
    BadSelf,      // "bad argument `self` to `{method}`: {cause}"
  };
  Kind kind = Kind::Runtime;
  std::string from;     // Conversion: the value's type name
  std::string to;       // Conversion: the target ("f32", "table", ...)
  std::string detail;   // Conversion: optional detail
  std::string message;  // Runtime: the text; BadArgument/BadSelf: the cause's display text
  int position = 0;     // BadArgument
  std::string method;   // BadArgument/BadSelf: "Graphics.line"; filled in by the dispatcher

  static BindingError conversion(std::string from, std::string to, std::string detail = {});
  static BindingError runtime(std::string message);

  std::string display() const;
};

template <class T>
using BindingResult = std::expected<T, BindingError>;

std::unexpected<BindingError> conversion_error(std::string from, std::string to, std::string detail = {});
std::unexpected<BindingError> runtime_error(std::string message);
// Wraps a failure of the argument at `position` (the object is position 1);
// the dispatcher adds the method's registered name.
std::unexpected<BindingError> bad_argument(int position, const BindingError& cause);

// The detail of failed number conversions.
inline constexpr std::string_view kNumberDetail = "expected number or string coercible to number";
inline constexpr std::string_view kDestroyedText =
    "a destructed callback or destructed userdata method was called";

// Node option messages: "expected {to}, got {from}" for a conversion, the
// display text otherwise.
std::string conversion_text(const BindingError& error);

// The checker's error from a binding error: its display text.
VisualError to_visual(const BindingError& error);
// A visual error raised unchanged as a script error.
BindingError from_visual(const VisualError& error);

// The type name of a script value as messages write it ("number" for both
// number subtypes).
std::string type_name_at(lua_State* L, int idx);

// ---------------------------------------------------------------------------
// Raising errors.

// Raises `text` as the script error (a plain string, no position).
[[noreturn]] void raise(lua_State* L, std::string_view text);

// Pushes the display text of `error` (what `raise` would raise).
void push_error(lua_State* L, const BindingError& error);

// A lua_CFunction running `Body`; the body's failure is raised after its
// frame (and every C++ object in it) has been destroyed.
template <BindingResult<int> (*Body)(lua_State*)>
int host_function(lua_State* L) {
  bool failed = false;
  int results = 0;
  {
    BindingResult<int> result = Body(L);
    if (result) {
      results = *result;
    } else {
      push_error(L, result.error());
      failed = true;
    }
  }
  if (failed) return lua_error(L);
  return results;
}

// ---------------------------------------------------------------------------
// Value conversions (no metamethods).

// A number, or a string that reads as one; any other value gives none.
std::optional<double> number_at(lua_State* L, int idx);
// A number, or a string that reads as one.
BindingResult<double> to_f64(lua_State* L, int idx);
BindingResult<float> to_f32(lua_State* L, int idx);
// A whole number from 0 to 2^32-1.
BindingResult<std::uint32_t> to_u32(lua_State* L, int idx);
// A whole number from 0 up (mesh face indices).
BindingResult<std::size_t> to_usize(lua_State* L, int idx);
// A string, or a number as its display text.
BindingResult<std::string> to_text(lua_State* L, int idx);
// The table at idx (as an absolute index); nil or another kind fails.
BindingResult<int> table_from_value(lua_State* L, int idx);

// ---------------------------------------------------------------------------
// Arguments by position (the object is 1). Failures are bad-argument errors.

BindingResult<float> arg_number(lua_State* L, int position);
// The absolute index of the table argument.
BindingResult<int> arg_table(lua_State* L, int position);
// No options (nothing, or nil) or the absolute index of the options table.
BindingResult<std::optional<int>> read_options_arg(lua_State* L, int position);

struct FourNumbersAndOptions {
  float a = 0, b = 0, c = 0, d = 0;
  std::optional<int> options;
};
// Positions 2 to 5 as numbers, 6 as options.
BindingResult<FourNumbersAndOptions> read_four_numbers_and_options(lua_State* L);

struct TableAndOptions {
  int table = 0;
  std::optional<int> options;
};
// Position 2 as table, 3 as options.
BindingResult<TableAndOptions> read_table_and_options(lua_State* L);

// ---------------------------------------------------------------------------
// Puts the stack back to its height at construction when a reading step
// ends, whatever its path.
class StackGuard {
 public:
  explicit StackGuard(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
  ~StackGuard() { lua_settop(L_, top_); }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

 private:
  lua_State* L_;
  int top_;
};

// ---------------------------------------------------------------------------
// Raw table reads. `t` is the stack index of a table. Absent keys and nil give
// none; wrong kinds fail with the conversion error.
//
// A table the script froze keeps its entries in a hidden table; every reader
// that hands out a table (the table and options arguments, `raw_table`,
// `raw_required_table`, the entries of `list_tables`) puts that hidden table
// in its place on the stack, so raw reads see what the script sees. It is
// for reading only and never goes back to the script.

// Pushes the raw value of t[key] and returns its Lua type.
int raw_field(lua_State* L, int t, std::string_view key);
// Pushes the table when present and returns its absolute index; nothing is
// pushed on absence or failure.
BindingResult<std::optional<int>> raw_table(lua_State* L, int t, std::string_view key);
BindingResult<int> raw_required_table(lua_State* L, int t, std::string_view key);
// Pushes the function when present and returns its absolute index.
BindingResult<std::optional<int>> raw_function(lua_State* L, int t, std::string_view key);
BindingResult<std::optional<double>> raw_f64(lua_State* L, int t, std::string_view key);
BindingResult<std::optional<float>> raw_f32(lua_State* L, int t, std::string_view key);
BindingResult<std::optional<std::uint32_t>> raw_u32(lua_State* L, int t, std::string_view key);
// nil gives none, false false, anything else true.
std::optional<bool> raw_bool(lua_State* L, int t, std::string_view key);
BindingResult<std::optional<std::string>> raw_text(lua_State* L, int t, std::string_view key);

// Pushes the raw value of t[i] and returns its Lua type.
int raw_index(lua_State* L, int t, lua_Integer i);
BindingResult<std::optional<std::string>> raw_index_text(lua_State* L, int t, lua_Integer i);
// Required: nil or a non-number fails with the number conversion error.
BindingResult<double> raw_index_f64(lua_State* L, int t, lua_Integer i);
BindingResult<float> raw_index_f32(lua_State* L, int t, lua_Integer i);
// The raw length (border) of the table.
std::size_t raw_len(lua_State* L, int t);

// Walks t[1], t[2], ... up to the first nil; each entry must be a table and is
// on the top of the stack (at `lua_absindex(L, -1)`) while `each` runs, popped
// afterwards. The first failure ends the walk.
template <class Each>
BindingResult<void> list_tables(lua_State* L, int t, Each&& each) {
  t = lua_absindex(L, t);
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(L, t, i) == LUA_TNIL) {
      lua_pop(L, 1);
      return {};
    }
    if (!lua_istable(L, -1)) {
      std::unexpected<BindingError> failure = conversion_error(type_name_at(L, -1), "table");
      lua_pop(L, 1);
      return failure;
    }
    frozen_contents(L, -1);
    BindingResult<void> done = each(lua_absindex(L, -1));
    lua_pop(L, 1);
    if (!done) return done;
  }
}

// Entries up to the first nil, each a number (or numeric string) as f32.
BindingResult<std::vector<float>> list_numbers(lua_State* L, int t);
// Entries up to the first nil, each a table with numbers at [1] and [2].
BindingResult<std::vector<std::pair<float, float>>> list_uv_pairs(lua_State* L, int t);
// Entries up to the first nil, each a non-negative whole number.
BindingResult<std::vector<std::size_t>> list_indices(lua_State* L, int t);

// Calls the function at `fn` with (x, z) and reads its first result as f32;
// an error the function raises is returned with its text unchanged.
BindingResult<float> call_height(lua_State* L, int fn, float x, float z);

// ---------------------------------------------------------------------------
// Host object types.

// The type-erased description of one host type. Build it once (a static of
// the owning module) through ObjectType<T>; it must outlive every state.
struct ObjectClass {
  struct Field {
    std::string name;
    std::function<void(lua_State*, const void*)> push;  // pushes exactly one value
  };
  struct Method {
    std::string name;  // registered name, "Graphics.line"
    std::function<BindingResult<void>(lua_State*, void*)> run;
  };
  std::string name;
  std::vector<Field> fields;
  std::vector<Method> methods;
  void (*destroy)(void*) = nullptr;
};

template <class T>
class ObjectType {
 public:
  explicit ObjectType(std::string name) {
    info_.name = std::move(name);
    info_.destroy = [](void* value) { delete static_cast<T*>(value); };
  }

  ObjectType& field(std::string_view name, std::function<void(lua_State*, const T&)> push) {
    info_.fields.push_back({info_.name + "." + std::string(name),
                            [push = std::move(push)](lua_State* L, const void* value) {
                              push(L, *static_cast<const T*>(value));
                            }});
    return *this;
  }

  // `run` reads its own arguments (position 2 up) and returns its failure;
  // it must not raise.
  ObjectType& method(std::string_view name, std::function<BindingResult<void>(lua_State*, T&)> run) {
    info_.methods.push_back({info_.name + "." + std::string(name),
                             [run = std::move(run)](lua_State* L, void* value) {
                               return run(L, *static_cast<T*>(value));
                             }});
    return *this;
  }

  const ObjectClass& info() const { return info_; }

 private:
  ObjectClass info_;
};

// Makes a userdata of the class with no value yet (its metatable set) on the
// top of the stack; `adopt` then hands it the value.
void* push_object_slot(lua_State* L, const ObjectClass& cls);
void adopt(void* slot, void* value);
// Takes the value out of the object at idx (owned by the caller) and marks the
// object destroyed. Fails while the object is borrowed, or when it is not a
// live object of this class.
BindingResult<void*> take_object(lua_State* L, int idx, const ObjectClass& cls);

template <class T>
void push_object(lua_State* L, const ObjectType<T>& type, T value) {
  void* slot = push_object_slot(L, type.info());
  adopt(slot, new T(std::move(value)));
}

template <class T>
BindingResult<T> take_object(lua_State* L, int idx, const ObjectType<T>& type) {
  BindingResult<void*> taken = take_object(L, idx, type.info());
  if (!taken) return std::unexpected(taken.error());
  std::unique_ptr<T> owned(static_cast<T*>(*taken));
  return std::move(*owned);
}

}  // namespace tavik::visual::binding
