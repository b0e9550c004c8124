/*
 * Carries values, errors and host objects between C++ and Lua. Readers turn stack slots, arguments
 * and raw table fields into C++ values or a `BindingError`, which is passed up as a result and
 * becomes text only at the end. Host objects live in a userdata `Slot`: `push_object_slot` makes
 * it empty, `adopt` gives it the value, method calls and field reads borrow it, and either the
 * collector or `take_object` ends its ownership. Metatables are kept in the Lua registry, one for
 * each class met and one shared by destroyed objects.
 */
#include "visual/binding.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "visual/luau_libs.hpp"

namespace tavik::visual::binding {

// A conversion from nil to table without detail reads "error converting Lua nil to table".
// Argument and self errors wrap a message that was already rendered from their cause.
std::string BindingError::display() const {
  switch (kind) {
    case Kind::Conversion: {
      std::string text = "error converting Lua " + from + " to " + to;
      if (!detail.empty()) text += " (" + detail + ")";
      return text;
    }
    case Kind::Runtime:
      return message;
    case Kind::BadArgument:
      return "bad argument #" + std::to_string(position) + " to `" + method + "`: " + message;
    case Kind::BadSelf:
      return "bad argument `self` to `" + method + "`: " + message;
  }
  // Reached only when `kind` holds none of the values above.
  return message;
}

BindingError BindingError::conversion(std::string from, std::string to, std::string detail) {
  BindingError error;
  error.kind = Kind::Conversion;
  error.from = std::move(from);
  error.to = std::move(to);
  error.detail = std::move(detail);
  return error;
}

BindingError BindingError::runtime(std::string message) {
  BindingError error;
  error.message = std::move(message);
  return error;
}

std::unexpected<BindingError> conversion_error(std::string from, std::string to, std::string detail) {
  return std::unexpected(BindingError::conversion(std::move(from), std::move(to), std::move(detail)));
}

std::unexpected<BindingError> runtime_error(std::string message) {
  return std::unexpected(BindingError::runtime(std::move(message)));
}

// The cause is flattened to its text here, so its own kind and fields are gone. `method` stays
// empty because the readers don't know who called them; `call_method_body` fills it in.
std::unexpected<BindingError> bad_argument(int position, const BindingError& cause) {
  BindingError error;
  error.kind = BindingError::Kind::BadArgument;
  error.message = cause.display();
  error.position = position;
  return std::unexpected(std::move(error));
}

// A shorter wording for conversions that leaves out the detail; other kinds read as usual.
std::string conversion_text(const BindingError& error) {
  if (error.kind == BindingError::Kind::Conversion) return "expected " + error.to + ", got " + error.from;
  return error.display();
}

VisualError to_visual(const BindingError& error) { return VisualError{error.display()}; }

// Only the text survives the way through a `VisualError`, so an error that goes there and back
// returns as a runtime error whatever it was before.
BindingError from_visual(const VisualError& error) {
  return BindingError::runtime(error.message);
}

// An index beyond the arguments has the type none; it is reported as nil, so a missing argument
// and an explicit nil read alike.
std::string type_name_at(lua_State* L, int idx) {
  if (lua_type(L, idx) == LUA_TNONE) return "nil";
  return type_name(L, idx);
}

void raise(lua_State* L, std::string_view text) {
  lua_pushlstring(L, text.data(), text.size());
  lua_error(L);
  std::abort();  // lua_error does not return
}

// Leaves the text on the stack without raising it; that step is the caller's.
void push_error(lua_State* L, const BindingError& error) {
  std::string text = error.display();
  lua_pushlstring(L, text.data(), text.size());
}

// ---------------------------------------------------------------------------
// Conversions.

std::optional<double> number_at(lua_State* L, int idx) {
  int type = lua_type(L, idx);
  if (type != LUA_TNUMBER && type != LUA_TSTRING) return std::nullopt;
  int is_number = 0;
  lua_Number value = lua_tonumberx(L, idx, &is_number);
  if (!is_number) return std::nullopt;
  return static_cast<double>(value);
}

namespace {

// A whole number from 0 to `limit` (a number or a numeric string); `target`
// names the kind in its failure.
BindingResult<double> whole_number(lua_State* L, int idx, double limit, const char* target) {
  std::optional<double> value = number_at(L, idx);
  if (!value) return conversion_error(type_name_at(L, idx), target, std::string(kNumberDetail));
  // Written as a negated comparison so that NaN, which fails every comparison, is refused as well.
  // 3.5 fails because its truncation is 3, and 4294967296 is one too many for a u32. What passes
  // converts exactly to the integer type.
  if (!(*value >= 0) || *value > limit || std::trunc(*value) != *value) {
    return conversion_error(type_name_at(L, idx), target, "out of range");
  }
  return *value;
}

}  // namespace

BindingResult<double> to_f64(lua_State* L, int idx) {
  std::optional<double> value = number_at(L, idx);
  if (!value) return conversion_error(type_name_at(L, idx), "f64", std::string(kNumberDetail));
  return *value;
}

// The value is read as a double and rounded to the nearest float, so 0.1 comes back slightly
// changed.
BindingResult<float> to_f32(lua_State* L, int idx) {
  std::optional<double> value = number_at(L, idx);
  if (!value) return conversion_error(type_name_at(L, idx), "f32", std::string(kNumberDetail));
  return static_cast<float>(*value);
}

BindingResult<std::uint32_t> to_u32(lua_State* L, int idx) {
  BindingResult<double> whole = whole_number(L, idx, 4294967295.0, "u32");
  if (!whole) return std::unexpected(whole.error());
  return static_cast<std::uint32_t>(*whole);
}

BindingResult<std::size_t> to_usize(lua_State* L, int idx) {
  // Doubles are exact up to 2^53; larger indices name nothing anyway.
  BindingResult<double> whole = whole_number(L, idx, 9007199254740992.0, "usize");
  if (!whole) return std::unexpected(whole.error());
  return static_cast<std::size_t>(*whole);
}

BindingResult<std::string> to_text(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
      std::size_t size = 0;
      // Copied with its length, so zero bytes inside a Lua string survive.
      const char* data = lua_tolstring(L, idx, &size);
      return std::string(data, size);
    }
    case LUA_TNUMBER:
      // Numbers are formatted here because lua_tolstring would turn the stack value itself into a
      // string. Integers print without a fraction; others take the Luau form.
      if (lua_isinteger(L, idx)) return std::to_string(lua_tointeger(L, idx));
      return luau_number_text(lua_tonumber(L, idx));
    default:
      return conversion_error(type_name_at(L, idx), "string", "expected string or number");
  }
}

// The index is made absolute first, so the one returned still names the same slot after the caller
// pushes more values.
BindingResult<int> table_from_value(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TTABLE) return conversion_error(type_name_at(L, idx), "table");
  idx = lua_absindex(L, idx);
  frozen_contents(L, idx);
  return idx;
}

// ---------------------------------------------------------------------------
// Arguments.

BindingResult<float> arg_number(lua_State* L, int position) {
  BindingResult<float> value = to_f32(L, position);
  if (!value) return bad_argument(position, value.error());
  return *value;
}

BindingResult<int> arg_table(lua_State* L, int position) {
  BindingResult<int> table = table_from_value(L, position);
  if (!table) return bad_argument(position, table.error());
  return *table;
}

// None and nil both mean no options; any other value must be a table, so a number in this place is
// an error and isn't ignored.
BindingResult<std::optional<int>> read_options_arg(lua_State* L, int position) {
  if (lua_isnoneornil(L, position)) return std::nullopt;
  BindingResult<int> table = arg_table(L, position);
  if (!table) return std::unexpected(table.error());
  return *table;
}

BindingResult<FourNumbersAndOptions> read_four_numbers_and_options(lua_State* L) {
  FourNumbersAndOptions args;
  float* slots[] = {&args.a, &args.b, &args.c, &args.d};
  for (int i = 0; i < 4; ++i) {
    // Position 1 is the object itself, so the four numbers are at 2 to 5 and the options at 6.
    // Error texts use these same positions, counting the object.
    BindingResult<float> value = arg_number(L, 2 + i);
    if (!value) return std::unexpected(value.error());
    *slots[i] = *value;
  }
  BindingResult<std::optional<int>> options = read_options_arg(L, 6);
  if (!options) return std::unexpected(options.error());
  args.options = *options;
  return args;
}

// The returned indices are stack positions, good only while the call's arguments stay in place.
BindingResult<TableAndOptions> read_table_and_options(lua_State* L) {
  BindingResult<int> table = arg_table(L, 2);
  if (!table) return std::unexpected(table.error());
  BindingResult<std::optional<int>> options = read_options_arg(L, 3);
  if (!options) return std::unexpected(options.error());
  return TableAndOptions{*table, *options};
}

// ---------------------------------------------------------------------------
// Raw table reads.

int raw_field(lua_State* L, int t, std::string_view key) {
  t = lua_absindex(L, t);
  lua_pushlstring(L, key.data(), key.size());
  return lua_rawget(L, t);
}

namespace {

// Reads t[key] raw, converts it with `convert` unless nil, pops it.
template <class T, class Convert>
BindingResult<std::optional<T>> raw_optional(lua_State* L, int t, std::string_view key, Convert convert) {
  if (raw_field(L, t, key) == LUA_TNIL) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  // The value is popped whether or not the conversion worked, so the stack is balanced on every
  // return. `convert` must therefore copy what it needs and can't return a stack index.
  BindingResult<T> value = convert(L, -1);
  lua_pop(L, 1);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

}  // namespace

namespace {

// Pushes t[key] when it is of `type` and returns its absolute index; nothing
// stays pushed on absence or failure.
BindingResult<std::optional<int>> raw_of_type(lua_State* L, int t, std::string_view key, int type,
                                              std::string_view target) {
  int found = raw_field(L, t, key);
  if (found == LUA_TNIL) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  if (found != type) {
    // The failure is built before the pop, since the type name is read from the value on top.
    std::unexpected<BindingError> failure = conversion_error(type_name_at(L, -1), std::string(target));
    lua_pop(L, 1);
    return failure;
  }
  frozen_contents(L, -1);
  return lua_absindex(L, -1);
}

}  // namespace

// On success the table stays pushed and the caller pops it when done; an absent field or a wrong
// type leaves the stack as it was.
BindingResult<std::optional<int>> raw_table(lua_State* L, int t, std::string_view key) {
  return raw_of_type(L, t, key, LUA_TTABLE, "table");
}

BindingResult<int> raw_required_table(lua_State* L, int t, std::string_view key) {
  BindingResult<std::optional<int>> table = raw_table(L, t, key);
  if (!table) return std::unexpected(table.error());
  // An absent field is reported as a conversion from nil. Nothing is pushed in that case, so there
  // is nothing to pop.
  if (!*table) return conversion_error("nil", "table");
  return **table;
}

// Follows the same stack rule as `raw_table`: a function that is found stays pushed under the
// returned index.
BindingResult<std::optional<int>> raw_function(lua_State* L, int t, std::string_view key) {
  return raw_of_type(L, t, key, LUA_TFUNCTION, "function");
}

BindingResult<std::optional<double>> raw_f64(lua_State* L, int t, std::string_view key) {
  return raw_optional<double>(L, t, key, to_f64);
}

BindingResult<std::optional<float>> raw_f32(lua_State* L, int t, std::string_view key) {
  return raw_optional<float>(L, t, key, to_f32);
}

BindingResult<std::optional<std::uint32_t>> raw_u32(lua_State* L, int t, std::string_view key) {
  return raw_optional<std::uint32_t>(L, t, key, to_u32);
}

// Takes any value by Lua's truth rule, so it can't fail: 0 and "" count as true, false as false,
// and nil as absent.
std::optional<bool> raw_bool(lua_State* L, int t, std::string_view key) {
  std::optional<bool> value;
  if (raw_field(L, t, key) != LUA_TNIL) value = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return value;
}

BindingResult<std::optional<std::string>> raw_text(lua_State* L, int t, std::string_view key) {
  return raw_optional<std::string>(L, t, key, to_text);
}

// Leaves the element pushed, nil included, and returns its type; the caller pops it.
int raw_index(lua_State* L, int t, lua_Integer i) { return lua_rawgeti(L, lua_absindex(L, t), i); }

BindingResult<std::optional<std::string>> raw_index_text(lua_State* L, int t, lua_Integer i) {
  if (raw_index(L, t, i) == LUA_TNIL) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  BindingResult<std::string> text = to_text(L, -1);
  lua_pop(L, 1);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// A missing element isn't optional here: nil goes to `to_f64` and comes back as a conversion
// error, whereas `raw_index_text` returns an empty optional for it.
BindingResult<double> raw_index_f64(lua_State* L, int t, lua_Integer i) {
  raw_index(L, t, i);
  BindingResult<double> value = to_f64(L, -1);
  lua_pop(L, 1);
  return value;
}

BindingResult<float> raw_index_f32(lua_State* L, int t, lua_Integer i) {
  raw_index(L, t, i);
  BindingResult<float> value = to_f32(L, -1);
  lua_pop(L, 1);
  return value;
}

// Ignores a __len metamethod. For a table with holes Lua may return any border, so the result is a
// dependable count only for a proper sequence.
std::size_t raw_len(lua_State* L, int t) { return static_cast<std::size_t>(lua_rawlen(L, t)); }

namespace {

// Converts t[1], t[2], ... up to the first nil with `convert`.
template <class T, class Convert>
BindingResult<std::vector<T>> list_of(lua_State* L, int t, Convert convert) {
  t = lua_absindex(L, t);
  std::vector<T> values;
  // The first nil ends the list, so {1, 2, nil, 4} gives two values and the fourth is never looked
  // at. One element that doesn't convert drops the whole list.
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(L, t, i) == LUA_TNIL) {
      lua_pop(L, 1);
      return values;
    }
    BindingResult<T> value = convert(L, -1);
    lua_pop(L, 1);
    if (!value) return std::unexpected(value.error());
    values.push_back(std::move(*value));
  }
}

// Reads elements 1 and 2, both required; further elements are ignored.
BindingResult<std::pair<float, float>> uv_pair(lua_State* L, int idx) {
  BindingResult<int> table = table_from_value(L, idx);
  if (!table) return std::unexpected(table.error());
  BindingResult<float> u = raw_index_f32(L, *table, 1);
  if (!u) return std::unexpected(u.error());
  BindingResult<float> v = raw_index_f32(L, *table, 2);
  if (!v) return std::unexpected(v.error());
  return std::pair{*u, *v};
}

}  // namespace

BindingResult<std::vector<float>> list_numbers(lua_State* L, int t) { return list_of<float>(L, t, to_f32); }

BindingResult<std::vector<std::pair<float, float>>> list_uv_pairs(lua_State* L, int t) {
  return list_of<std::pair<float, float>>(L, t, uv_pair);
}

BindingResult<std::vector<std::size_t>> list_indices(lua_State* L, int t) {
  return list_of<std::size_t>(L, t, to_usize);
}

// The function is copied to the top first, so the original stays in place for further calls and a
// relative index is still right. The protected call consumes the copy and both numbers and leaves
// one value, either the result or the error object, which is popped on both paths.
BindingResult<float> call_height(lua_State* L, int fn, float x, float z) {
  lua_pushvalue(L, fn);
  lua_pushnumber(L, x);
  lua_pushnumber(L, z);
  if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
    // A script may raise any value, such as a table; one that isn't a string is described by
    // `value_text`.
    std::string text = lua_type(L, -1) == LUA_TSTRING ? std::string(lua_tostring(L, -1)) : value_text(L, -1);
    lua_pop(L, 1);
    return runtime_error(std::move(text));
  }
  // A function that returns nothing yields nil here, which fails as a conversion.
  BindingResult<float> height = to_f32(L, -1);
  lua_pop(L, 1);
  return height;
}

// ---------------------------------------------------------------------------
// Host objects.

namespace {

// The block of every host userdata. `borrow` counts readers (> 0) or marks
// the one writer (-1); a plain counter, since an object never leaves the
// thread of its script.
struct Slot {
  const ObjectClass* cls;
  void* value;
  int borrow;
};

// The registry key of the shared metatable of destroyed objects.
const char kDestroyedKey = 0;

int raise_destroyed(lua_State* L) {
  lua_pushlstring(L, kDestroyedText.data(), kDestroyedText.size());
  return lua_error(L);
}

// The finaliser destroys a value only when the slot still owns one and nothing borrows it.
// Clearing the pointer afterwards keeps a second run from destroying it twice.
int collect_object(lua_State* L) {
  auto* slot = static_cast<Slot*>(lua_touserdata(L, 1));
  if (slot != nullptr && slot->value != nullptr && slot->borrow == 0) {
    slot->cls->destroy(slot->value);
    slot->value = nullptr;
  }
  return 0;
}

std::unexpected<BindingError> bad_self(const std::string& method, std::string cause) {
  BindingError error;
  error.kind = BindingError::Kind::BadSelf;
  error.message = std::move(cause);
  error.method = method;
  return std::unexpected(std::move(error));
}

// Pushes the metatable of destroyed objects, made on first use.
void push_destroyed_metatable(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kDestroyedKey) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 3);
  lua_pushcfunction(L, raise_destroyed);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, raise_destroyed);
  lua_setfield(L, -2, "__newindex");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kDestroyedKey);
}

// The class's metatable is the one of the value at idx (which must have one).
bool has_metatable(lua_State* L, int idx, const void* key) {
  // Pushes nothing when there is no metatable, so this early return needs no pop. Below, a class
  // this state has not met yet gives nil from the registry, which equals no metatable.
  if (!lua_getmetatable(L, idx)) return false;
  lua_rawgetp(L, LUA_REGISTRYINDEX, key);
  bool same = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return same;
}

// The object check of every call: a live object of this class, not borrowed
// in a way that conflicts with `exclusive`.
BindingResult<Slot*> check_self(lua_State* L, int idx, const ObjectClass& cls, const std::string& method,
                                bool exclusive) {
  if (lua_type(L, idx) != LUA_TUSERDATA) {
    return bad_self(method,
                    BindingError::conversion(type_name_at(L, idx), "userdata",
                                             "expected userdata of type '" + cls.name + "'")
                        .display());
  }
  // Has to come before the class check: a taken object has had its metatable swapped and would
  // otherwise be reported as the wrong type.
  if (has_metatable(L, idx, &kDestroyedKey)) return runtime_error(std::string(kDestroyedText));
  if (!has_metatable(L, idx, &cls)) return bad_self(method, "userdata is not expected type");
  auto* slot = static_cast<Slot*>(lua_touserdata(L, idx));
  if (slot->value == nullptr) return runtime_error(std::string(kDestroyedText));
  // An exclusive borrow needs a count of 0, a shared one only that no writer is active. At 2
  // readers a third is let in and a writer refused; at -1 both are refused.
  if (exclusive ? slot->borrow != 0 : slot->borrow < 0) {
    return bad_self(method, exclusive ? "error mutably borrowing userdata" : "error borrowing userdata");
  }
  return slot;
}

// Ends a method's exclusive borrow and its "in use" mark however the method
// leaves, an error thrown by a Lua call inside the operation included; a
// plain write, so it is safe while that error unwinds.
struct MethodHold {
  // Expects a free slot and a cleared flag, which `call_method_body` has checked just before.
  // Copying is ruled out because a second destructor would end the borrow too early.
  bool* running;
  Slot* slot;
  MethodHold(bool* r, Slot* s) : running(r), slot(s) {
    *running = true;
    slot->borrow = -1;
  }
  MethodHold(const MethodHold&) = delete;
  MethodHold& operator=(const MethodHold&) = delete;
  ~MethodHold() {
    *running = false;
    slot->borrow = 0;
  }
};

// Upvalues: 1 the class, 2 the method's index, 3 a userdata holding the bool
// "running".
BindingResult<int> call_method_body(lua_State* L) {
  const auto* cls = static_cast<const ObjectClass*>(lua_touserdata(L, lua_upvalueindex(1)));
  const ObjectClass::Method& method = cls->methods[static_cast<std::size_t>(lua_tointeger(L, lua_upvalueindex(2)))];
  auto* running = static_cast<bool*>(lua_touserdata(L, lua_upvalueindex(3)));
  // Happens when a script calls obj.method() with a dot and no arguments; `check_self` would
  // otherwise speak of nil.
  if (lua_gettop(L) == 0) {
    return bad_self(method.name, BindingError::conversion("missing argument", "userdata").display());
  }
  // The flag belongs to the method's closure and not to an object. A callback that calls the same
  // method on a second object is therefore refused too, while the slot's borrow guards only the
  // one object.
  if (*running) return runtime_error("mutable callback called recursively");
  BindingResult<Slot*> self = check_self(L, 1, *cls, method.name, true);
  if (!self) return std::unexpected(self.error());
  Slot* slot = *self;

  BindingResult<void> done;
  {
    // The inner scope ends the borrow before the error is handled below.
    MethodHold hold(running, slot);
    done = method.run(L, slot->value);
  }

  if (!done) {
    BindingError error = std::move(done.error());
    // The argument readers leave the name empty; one that is already set comes from deeper down
    // and is kept.
    if (error.kind == BindingError::Kind::BadArgument && error.method.empty()) error.method = method.name;
    return std::unexpected(std::move(error));
  }
  return 0;
}

// Upvalues: 1 the class, 2 its table of method closures.
BindingResult<int> index_object_body(lua_State* L) {
  const auto* cls = static_cast<const ObjectClass*>(lua_touserdata(L, lua_upvalueindex(1)));
  // Only real strings are looked up; lua_tolstring on a number key would change the key in place.
  if (lua_type(L, 2) == LUA_TSTRING) {
    lua_pushvalue(L, 2);
    if (lua_rawget(L, lua_upvalueindex(2)) != LUA_TNIL) return 1;
    lua_pop(L, 1);
    std::size_t size = 0;
    const char* key = lua_tolstring(L, 2, &size);
    // Field names are stored with the class in front, so the key "width" on a class "Box" is
    // compared as "Box.width".
    std::string name = cls->name + "." + std::string(key, size);
    for (const ObjectClass::Field& field : cls->fields) {
      if (field.name != name) continue;
      BindingResult<Slot*> self = check_self(L, 1, *cls, field.name, false);
      if (!self) return std::unexpected(self.error());
      Slot* slot = *self;
      // The reader's mark goes however the push ends (it may throw on memory).
      struct ReadHold {
        Slot* slot;
        ~ReadHold() { --slot->borrow; }
      };
      // Counted up before the holder exists, as the holder only counts down. Reads may nest, so
      // this is a count and not a flag.
      ++slot->borrow;
      ReadHold hold{slot};
      field.push(L, slot->value);
      return 1;
    }
  }
  lua_pushnil(L);
  return 1;
}

// Pushes the class's metatable, made the first time this state meets it.
void push_class_metatable(lua_State* L, const ObjectClass& cls) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &cls) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 3);
  int mt = lua_gettop(L);

  // Stays on the stack beneath the method table while that is filled; the two then become the
  // upvalues of __index, in this order.
  lua_pushlightuserdata(L, const_cast<ObjectClass*>(&cls));
  lua_createtable(L, 0, static_cast<int>(cls.methods.size()));
  for (std::size_t i = 0; i < cls.methods.size(); ++i) {
    const std::string& full = cls.methods[i].name;
    // Cuts off the class name and the dot: with the class "Box", "Box.draw" loses 4 characters and
    // is stored as "draw". Every method name must carry this prefix.
    std::string_view name = std::string_view(full).substr(cls.name.size() + 1);
    lua_pushlstring(L, name.data(), name.size());
    lua_pushlightuserdata(L, const_cast<ObjectClass*>(&cls));
    lua_pushinteger(L, static_cast<lua_Integer>(i));
    *static_cast<bool*>(lua_newuserdatauv(L, sizeof(bool), 0)) = false;
    lua_pushcclosure(L, host_function<call_method_body>, 3);
    lua_rawset(L, -3);
  }
  lua_pushcclosure(L, host_function<index_object_body>, 2);
  lua_setfield(L, mt, "__index");
  // The finaliser has to be in the metatable before an object receives it, since Lua marks an
  // object for finalising only if __gc is present at that moment.
  lua_pushcfunction(L, collect_object);
  lua_setfield(L, mt, "__gc");
  // Scripts cannot reach the metatable, so they cannot run or remove the
  // finaliser of a value the host still uses.
  lua_pushboolean(L, 0);
  lua_setfield(L, mt, "__metatable");

  // The registry gets a copy of the reference, and the original stays pushed for the caller, as on
  // the early return above.
  lua_pushvalue(L, mt);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &cls);
}

}  // namespace

// Makes the userdata with no value in it, so a Lua memory error on the way has nothing of the
// host's to lose. Until `adopt` is called, uses of the object fail as destroyed and collection
// does nothing. The userdata stays on the stack.
void* push_object_slot(lua_State* L, const ObjectClass& cls) {
  auto* slot = static_cast<Slot*>(lua_newuserdatauv(L, sizeof(Slot), 0));
  *slot = Slot{&cls, nullptr, 0};
  push_class_metatable(L, cls);
  lua_setmetatable(L, -2);
  return slot;
}

// From here on the slot owns `value` and the finaliser destroys it. A value already in the slot
// would be overwritten without being destroyed, so this is meant for a fresh slot.
void adopt(void* slot, void* value) { static_cast<Slot*>(slot)->value = value; }

// Moves the value out of Lua: the caller owns it from then on and must destroy it. The script's
// references remain, but the emptied slot and the swapped metatable make later uses raise the
// destroyed text.
BindingResult<void*> take_object(lua_State* L, int idx, const ObjectClass& cls) {
  idx = lua_absindex(L, idx);
  if (lua_type(L, idx) != LUA_TUSERDATA) {
    return conversion_error(type_name_at(L, idx), "userdata", "expected userdata of type '" + cls.name + "'");
  }
  if (has_metatable(L, idx, &kDestroyedKey)) return runtime_error(std::string(kDestroyedText));
  if (!has_metatable(L, idx, &cls)) return runtime_error("userdata is not expected type");
  auto* slot = static_cast<Slot*>(lua_touserdata(L, idx));
  if (slot->value == nullptr) return runtime_error(std::string(kDestroyedText));
  // Any borrow blocks the move, readers too, because the running method or field read still holds
  // a pointer to the value. An object passed as an argument to its own method ends here.
  if (slot->borrow != 0) return runtime_error("error mutably borrowing userdata");
  void* value = slot->value;
  slot->value = nullptr;
  push_destroyed_metatable(L);
  lua_setmetatable(L, idx);
  return value;
}

}  // namespace tavik::visual::binding
