#pragma once
// Records, enumerations and unions described once; readers and writers come
// from the description. See json/json.hpp for a worked example.
//
// Everything a type needs is one constexpr description:
//   - a record:       static constexpr auto json = json::record<T>("Name", json::field<&T::m>("key", ...), ...);
//   - a union:        static constexpr auto json = json::internally_tagged<&T::value>("Name", "kind", ...);
//                     (or externally_tagged / untagged)
//   - an enumeration: constexpr auto json_description(json::tag<E>) { return json::enumeration<E>(...); }
//                     (a free function found by argument-dependent lookup, since
//                     an enum cannot hold members; records may use it too)
//
// Value types a field may hold (each "codec" reads and writes one type):
//   bool ("a boolean"), std::string ("a string"), the integer types ("u8" ...
//   "i64"; use the codec json::Usize for "usize"), double ("f64"), float
//   ("f32", written as the double it holds), std::optional<X> (null is none),
//   json::Tristate<X> (absent, null and X kept apart; declared defaulted),
//   std::vector<X> ("a sequence"), std::map<std::string, X> ("a map"; a
//   repeated key keeps the later value), json::Value (any JSON, kept as given;
//   a repeated key keeps its first position and last value),
//   base::Timestamp (RFC 3339 date-time), std::unique_ptr<X> (for recursion),
//   json::Box<X> (X kept on the heap, read and written as X: json/box.hpp),
//   and every described record, union and enumeration.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "json/box.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace tavik::json {

// ---------------------------------------------------------------------------
// Reading options and state
// ---------------------------------------------------------------------------

// Which input a read started from. The rules differ only in a few places:
//   Text:     failures carry " at line L column C"; surplus array elements of a
//             record give "trailing characters"; enumerations given another
//             token or a second key give "expected value"; tags are strings.
//   Parsed:   a parsed generic value (RPC params): no position; surplus gives
//             "invalid length N, expected fewer elements in array".
//   Buffered: a buffered copy (everything inside an internally tagged or
//             untagged union): no position; surplus gives "invalid length N,
//             expected M elements in sequence"; an internal tag may also be
//             an unsigned integer (the variant's index).
enum class Path : std::uint8_t { Text, Parsed, Buffered };

// How surplus array elements of a record read from a buffered copy are
// reported: by the path's rule, or always as "fewer elements in array" (the
// readers that say so).
enum class Surplus : std::uint8_t { ByPath, FewerInArray };

struct ReadOptions {
  // How null is shown in failures: "null", or "unit value" for the readers
  // whose messages say so.
  std::string_view null_name = "null";
  // Strict RFC 3339, or the lenient form (blanks between components, offset
  // without colon, digits past the ninth ignored).
  base::DateTimeReading date_time = base::DateTimeReading::Strict;
  Surplus surplus = Surplus::ByPath;
  // Nesting limit of text reads ("recursion limit exceeded").
  std::uint32_t max_depth = 128;
};

// Where a failure of a text read points, relative to the value it names.
enum class Anchor : std::uint8_t {
  End,         // after the value's last character
  Begin,       // before the value's first character
  Peek,        // at the value's first character
  KeyEnd,      // after the closing quote of the member key holding the value
  AfterValue,  // after the value and the white space that follows it
};

// The state of one read: its path and options, and its first failure.
// Codecs report a failure through it and return false:
//   if (!v.is_string()) return r.invalid_type(v, "a string");
class Reader {
 public:
  Reader(Path path, const ReadOptions& options) noexcept : path_(path), options_(&options) {}

  Path path() const noexcept { return path_; }
  const ReadOptions& options() const noexcept { return *options_; }
  // Inside the buffered copy of an internally tagged union, where `{}` stands
  // for a unit value.
  bool in_tagged_copy() const noexcept { return tagged_copy_; }

  // "invalid type: FOUND, expected EXPECTED"
  bool invalid_type(const Node& found, std::string_view expected);
  // "invalid value: FOUND, expected EXPECTED"
  bool invalid_value(const Node& found, std::string_view expected);
  // Any other message, pointing at `at` (when given) in text reads.
  bool fail(std::string message, const Node* at = nullptr, Anchor anchor = Anchor::End);
  // How `v` is named in failures: "integer `5`", "string \"x\"", "map", ...
  std::string found(const Node& v) const;

  bool failed() const noexcept { return failed_; }
  void clear_failure() noexcept;
  const std::string& message() const noexcept { return message_; }
  const Node* anchor_node() const noexcept { return anchor_node_; }
  Anchor anchor() const noexcept { return anchor_; }

  // Reads below this scope see a buffered copy (`tagged_copy`: made by an
  // internally tagged union).
  class BufferedScope {
   public:
    BufferedScope(Reader& r, bool tagged_copy) noexcept
        : r_(r), path_(r.path_), tagged_(r.tagged_copy_) {
      r.path_ = Path::Buffered;
      r.tagged_copy_ = tagged_copy;
    }
    ~BufferedScope() {
      r_.path_ = path_;
      r_.tagged_copy_ = tagged_;
    }
    BufferedScope(const BufferedScope&) = delete;
    BufferedScope& operator=(const BufferedScope&) = delete;

   private:
    Reader& r_;
    Path path_;
    bool tagged_;
  };

 private:
  Path path_;
  bool tagged_copy_ = false;
  bool failed_ = false;
  Anchor anchor_ = Anchor::End;
  const ReadOptions* options_;
  const Node* anchor_node_ = nullptr;
  std::string message_;
};

// ---------------------------------------------------------------------------
// Codecs: how one C++ type is read and written
// ---------------------------------------------------------------------------

// A codec has `static bool read(T& out, const Node& v, Reader& r)` (fully
// overwrites `out`; false after reporting through `r`) and
// `static void write(const T& value, Writer& w)` (never fails).
template <class T>
struct Codec;

template <class T>
concept HasCodec = requires(T& out, const T& in, const Node& v, Reader& r, Writer& w) {
  { Codec<T>::read(out, v, r) } -> std::same_as<bool>;
  Codec<T>::write(in, w);
};

template <class T>
struct tag {
  using type = T;
};

namespace detail {

std::string alternatives(std::span<const std::string_view> names);

template <class T>
concept HasMemberJson = requires { T::json; };
template <class T>
concept HasAdlJson = requires { json_description(tag<T>{}); };

template <class T>
struct AdlDescription {
  static constexpr auto value = json_description(tag<T>{});
};

template <class T>
constexpr const auto& describe() {
  if constexpr (HasMemberJson<T>)
    return T::json;
  else
    return AdlDescription<T>::value;
}

enum class DescKind : std::uint8_t { Record, Enum, Union };

template <class T>
concept Described = (HasMemberJson<T> || HasAdlJson<T>) && requires {
  { std::remove_cvref_t<decltype(describe<T>())>::desc_kind } -> std::convertible_to<DescKind>;
};

template <class T, DescKind K>
concept DescribedAs = Described<T> && std::remove_cvref_t<decltype(describe<T>())>::desc_kind == K;

}  // namespace detail

// --- scalars ---------------------------------------------------------------

template <>
struct Codec<bool> {
  static bool read(bool& out, const Node& v, Reader& r);
  static void write(bool b, Writer& w) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
  static bool read(std::string& out, const Node& v, Reader& r);
  static void write(const std::string& s, Writer& w) { w.string(s); }
};

namespace detail {
bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view name, const Node& v, Reader& r);
bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name, const Node& v,
                 Reader& r);
bool read_double(double& out, std::string_view name, const Node& v, Reader& r);

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, char8_t> &&
           !std::same_as<I, char16_t> && !std::same_as<I, char32_t> && !std::same_as<I, wchar_t>)
struct Codec<I> {
  static bool read(I& out, const Node& v, Reader& r) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t n = 0;
      if (!detail::read_signed(n, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               detail::integer_name<I>(), v, r))
        return false;
      out = static_cast<I>(n);
    } else {
      std::uint64_t n = 0;
      if (!detail::read_unsigned(n, std::numeric_limits<I>::max(), detail::integer_name<I>(), v, r)) return false;
      out = static_cast<I>(n);
    }
    return true;
  }
  static void write(I n, Writer& w) {
    if constexpr (std::is_signed_v<I>)
      w.integer(n);
    else
      w.unsigned_integer(n);
  }
};

// A 64-bit unsigned count named "usize" in failures (std::size_t and
// std::uint64_t are one type here, so the name is chosen per field:
// field<&T::len, json::Usize>("len")).
struct Usize {
  static bool read(std::uint64_t& out, const Node& v, Reader& r) {
    return detail::read_unsigned(out, UINT64_MAX, "usize", v, r);
  }
  static void write(std::uint64_t n, Writer& w) { w.unsigned_integer(n); }
};

template <>
struct Codec<double> {
  static bool read(double& out, const Node& v, Reader& r) { return detail::read_double(out, "f64", v, r); }
  static void write(double d, Writer& w) { w.number(d); }
};

template <>
struct Codec<float> {
  static bool read(float& out, const Node& v, Reader& r) {
    double d = 0;
    if (!detail::read_double(d, "f32", v, r)) return false;
    out = static_cast<float>(d);
    return true;
  }
  static void write(float f, Writer& w) { w.number(static_cast<double>(f)); }
};

// Any JSON value, kept as given. Reading never fails; an object that repeats
// a key keeps one member for it (first position, last value).
template <>
struct Codec<Value> {
  static bool read(Value& out, const Node& v, Reader& r);
  static void write(const Value& v, Writer& w) { w.value(*v); }
};

// RFC 3339 date-time strings, held in UTC. Read by the reader's
// ReadOptions::date_time; the failure is the date parser's text alone.
template <>
struct Codec<base::Timestamp> {
  static bool read(base::Timestamp& out, const Node& v, Reader& r);
  static void write(const base::Timestamp& t, Writer& w);
};

// The same, always read leniently, whatever the reader's options.
struct LenientDateTime {
  static bool read(base::Timestamp& out, const Node& v, Reader& r);
  static void write(const base::Timestamp& t, Writer& w) { Codec<base::Timestamp>::write(t, w); }
};

// --- containers ------------------------------------------------------------

namespace detail {
// Reserve no more than 1 MiB of elements before they arrive.
template <class T>
constexpr std::size_t reserve_cap() {
  return std::max<std::size_t>(1, (std::size_t{1} << 20) / std::max<std::size_t>(1, sizeof(T)));
}

}  // namespace detail

template <class X, class C = Codec<X>>
struct OptionalCodec {
  static bool read(std::optional<X>& out, const Node& v, Reader& r) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return C::read(*out, v, r);
  }
  static void write(const std::optional<X>& x, Writer& w) {
    if (x)
      C::write(*x, w);
    else
      w.null();
  }
};
template <class X>
struct Codec<std::optional<X>> : OptionalCodec<X> {};

template <class X, class C = Codec<X>>
struct ListCodec {
  static bool read(std::vector<X>& out, const Node& v, Reader& r) {
    if (!v.is_array()) return r.invalid_type(v, "a sequence");
    out.clear();
    auto items = v.items();
    out.reserve(std::min(items.size(), detail::reserve_cap<X>()));
    for (const Node& item : items) {
      out.emplace_back();
      if (!C::read(out.back(), item, r)) return false;
    }
    return true;
  }
  static void write(const std::vector<X>& xs, Writer& w) {
    w.begin_array();
    for (const X& x : xs) C::write(x, w);
    w.end_array();
  }
};
template <class X>
struct Codec<std::vector<X>> : ListCodec<X> {};

// A map from string, held sorted by key (byte order) and written in that
// order. A repeated key keeps the later value.
template <class X, class C = Codec<X>>
struct MapCodec {
  static bool read(std::map<std::string, X, std::less<>>& out, const Node& v, Reader& r) {
    if (!v.is_object()) return r.invalid_type(v, "a map");
    out.clear();
    for (const Member& m : v.members()) {
      X x{};
      if (!C::read(x, m.value, r)) return false;
      out.insert_or_assign(std::string(m.name()), std::move(x));
    }
    return true;
  }
  static void write(const std::map<std::string, X, std::less<>>& xs, Writer& w) {
    w.begin_object();
    for (const auto& [k, x] : xs) {
      w.key(k);
      C::write(x, w);
    }
    w.end_object();
  }
};
template <class X>
struct Codec<std::map<std::string, X, std::less<>>> : MapCodec<X> {};

// std::map<std::string, X> with the default comparator: same rules.
template <class X>
struct Codec<std::map<std::string, X>> {
  static bool read(std::map<std::string, X>& out, const Node& v, Reader& r) {
    if (!v.is_object()) return r.invalid_type(v, "a map");
    out.clear();
    for (const Member& m : v.members()) {
      X x{};
      if (!Codec<X>::read(x, m.value, r)) return false;
      out.insert_or_assign(std::string(m.name()), std::move(x));
    }
    return true;
  }
  static void write(const std::map<std::string, X>& xs, Writer& w) {
    w.begin_object();
    for (const auto& [k, x] : xs) {
      w.key(k);
      Codec<X>::write(x, w);
    }
    w.end_object();
  }
};

// For recursive types. Null reads as an empty pointer and is written so.
template <class X>
struct Codec<std::unique_ptr<X>> {
  static bool read(std::unique_ptr<X>& out, const Node& v, Reader& r) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out = std::make_unique<X>();
    return Codec<X>::read(*out, v, r);
  }
  static void write(const std::unique_ptr<X>& x, Writer& w) {
    if (x)
      Codec<X>::write(*x, w);
    else
      w.null();
  }
};

// A value kept on the heap, read and written as the value itself. Reading
// fills a box moved from afresh.
template <class X, class C = Codec<X>>
struct BoxCodec {
  static bool read(Box<X>& out, const Node& v, Reader& r) {
    if (out.valueless_after_move()) out = Box<X>();
    return C::read(*out, v, r);
  }
  static void write(const Box<X>& x, Writer& w) { C::write(*x, w); }
};
template <class X>
struct Codec<Box<X>> : BoxCodec<X> {};

// A key whose absence and null are different requests: left out (leave the
// setting alone), null (clear it) or a value (replace it). std::optional
// folds the first two together, so this keeps all three apart. Declare the
// field `defaulted`: absence (or an element left off the end of an array)
// keeps it absent and null reaches the codec. Written: left out when absent
// (the field's default emit), then null or the value.
template <class T>
class Tristate {
 public:
  Tristate() = default;  // absent
  Tristate(T value) : given_(true), value_(std::move(value)) {}
  static Tristate null() noexcept {
    Tristate t;
    t.given_ = true;
    return t;
  }

  bool absent() const noexcept { return !given_; }
  bool is_null() const noexcept { return given_ && !value_; }
  bool has_value() const noexcept { return value_.has_value(); }

  // Requires has_value().
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }

  T& emplace() {
    given_ = true;
    return value_.emplace();
  }

  friend bool operator==(const Tristate&, const Tristate&) = default;

 private:
  bool given_ = false;
  std::optional<T> value_;  // none with given_: null
};

template <class X, class C = Codec<X>>
struct TristateCodec {
  static bool read(Tristate<X>& out, const Node& v, Reader& r) {
    if (v.is_null()) {
      out = Tristate<X>::null();
      return true;
    }
    return C::read(out.emplace(), v, r);
  }
  // An absent value written at all (a list element, an `always` field) is null.
  static void write(const Tristate<X>& x, Writer& w) {
    if (x.has_value())
      C::write(*x, w);
    else
      w.null();
  }
};
template <class X>
struct Codec<Tristate<X>> : TristateCodec<X> {};

namespace detail {
template <class C, class M>
concept CanRead = requires(M& m, const Node& v, Reader& r) {
  { C::read(m, v, r) } -> std::same_as<bool>;
};
template <class M, class C>
struct Lift {
  using type = C;
};
template <class X, class C>
  requires(!CanRead<C, std::optional<X>>)
struct Lift<std::optional<X>, C> {
  using type = OptionalCodec<X, typename Lift<X, C>::type>;
};
template <class X, class C>
  requires(!CanRead<C, std::vector<X>>)
struct Lift<std::vector<X>, C> {
  using type = ListCodec<X, typename Lift<X, C>::type>;
};
template <class X, class C>
  requires(!CanRead<C, Tristate<X>>)
struct Lift<Tristate<X>, C> {
  using type = TristateCodec<X, typename Lift<X, C>::type>;
};
template <class X, class C>
  requires(!CanRead<C, Box<X>>)
struct Lift<Box<X>, C> {
  using type = BoxCodec<X, typename Lift<X, C>::type>;
};
template <class M, class C>
struct PickCodec {
  using type = typename Lift<M, C>::type;
};
template <class M>
struct PickCodec<M, void> {
  using type = Codec<M>;
};
}  // namespace detail

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// How a key is read.
enum class Presence : std::uint8_t {
  Required,             // absent: "missing field `k`"; an array needs its element
  Optional,             // absent or null: none; an array still needs its element
  OptionalDefaultNone,  // as Optional, but may be left off the end of an array
  Defaulted,            // absent: the member's initial value; null refused unless the type is optional;
                        // may be left off the end of an array
  Lenient,              // any value that does not read gives the initial value (none); never fails
};
inline constexpr Presence required = Presence::Required;
inline constexpr Presence optional = Presence::Optional;
inline constexpr Presence optional_default_none = Presence::OptionalDefaultNone;
inline constexpr Presence defaulted = Presence::Defaulted;
inline constexpr Presence lenient = Presence::Lenient;

// When a key is written.
enum class Emit : std::uint8_t {
  Auto,                // std::optional / std::unique_ptr members: OmittedWhenAbsent; others: Always
  Always,              // always written (an absent optional as null)
  NullWhenAbsent,      // always written; null when absent
  OmittedWhenAbsent,   // left out when none
  OmittedWhenEmpty,    // left out when the string, list or map is empty (or none)
  OmittedWhenFalse,    // left out when false (or none)
  OmittedWhenDefault,  // left out when equal to the member's initial value
  Never,               // read only
};
inline constexpr Emit always = Emit::Always;
inline constexpr Emit null_when_absent = Emit::NullWhenAbsent;
inline constexpr Emit omitted_when_absent = Emit::OmittedWhenAbsent;
inline constexpr Emit omitted_when_empty = Emit::OmittedWhenEmpty;
inline constexpr Emit omitted_when_false = Emit::OmittedWhenFalse;
inline constexpr Emit omitted_when_default = Emit::OmittedWhenDefault;
inline constexpr Emit never_written = Emit::Never;

namespace detail {

struct RecordInfo;

using ReadFn = bool (*)(void* record, const Node& v, Reader& r);
using WriteFn = void (*)(const void* record, Writer& w);
using EmitFn = bool (*)(const void* record);
using PartFn = void* (*)(void* record);
using ConstPartFn = const void* (*)(const void* record);

}  // namespace detail

// One field of a record description; made by json::field and json::flatten.
struct FieldInfo {
  std::string_view key;
  std::string_view alias;  // a second key filling the same field, or empty
  Presence presence = Presence::Required;
  Emit emit = Emit::Always;
  detail::ReadFn read = nullptr;
  detail::WriteFn write = nullptr;
  detail::EmitFn emitted = nullptr;  // null: always written
  // Flattened parts: the part's description and where it lives.
  bool is_part = false;
  const detail::RecordInfo* part = nullptr;
  detail::PartFn part_of = nullptr;
  detail::ConstPartFn const_part_of = nullptr;

  // A second key for the same field; a repeat through either key is reported
  // under the first ("duplicate field `repoPath`").
  constexpr FieldInfo aliased(std::string_view second) const {
    FieldInfo f = *this;
    f.alias = second;
    return f;
  }
};

namespace detail {

struct RecordInfo {
  std::string_view name;
  std::span<const FieldInfo> fields;
  bool deny_unknown = false;  // "unknown field `k`, expected ..."
  bool object_only = false;   // arrays: "invalid type: sequence, expected struct NAME"
  bool has_parts = false;     // some field is a flattened part
};

// How a record is named in failures: "struct Name" or, for the record
// variant of a union, "struct variant Union::Variant".
struct TypeName {
  std::string_view record;
  std::string_view union_name;  // empty for plain records
  std::string text() const;
};

template <class M>
struct IsOptionalLike : std::false_type {};
template <class X>
struct IsOptionalLike<std::optional<X>> : std::true_type {};
template <class X>
struct IsOptionalLike<std::unique_ptr<X>> : std::true_type {};

template <class M>
struct IsTristate : std::false_type {};
template <class X>
struct IsTristate<Tristate<X>> : std::true_type {};

template <auto Mem>
struct MemberTraits;
template <class T, class M, M T::*Mem>
struct MemberTraits<Mem> {
  using record = T;
  using member = M;
};

// Called while evaluating a description: a compile-time error naming the fault.
void bad_description(const char* why);

template <class M>
concept HasEmptiness = IsOptionalLike<M>::value || requires(const M& m) { m.empty(); };
template <class M>
struct IsSimple : std::bool_constant<std::is_arithmetic_v<M> || std::is_enum_v<M> || std::is_same_v<M, std::string>> {};
template <class X>
struct IsSimple<std::optional<X>> : IsSimple<X> {};
template <class M>
concept SimpleValue = IsSimple<M>::value;
template <class M>
concept IsBoolLike = std::same_as<M, bool> || std::same_as<M, std::optional<bool>>;

template <class M>
bool is_empty_value(const M& m) {
  if constexpr (IsOptionalLike<M>::value) {
    if (!m) return true;
    if constexpr (requires { m->empty(); })
      return m->empty();
    else
      return false;
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

template <class M>
bool is_false_value(const M& m) {
  if constexpr (IsOptionalLike<M>::value)
    return !m || !*m;
  else
    return !m;
}

template <auto Mem, class C>
bool read_field(void* record, const Node& v, Reader& r) {
  using T = typename MemberTraits<Mem>::record;
  return C::read(static_cast<T*>(record)->*Mem, v, r);
}

template <auto Mem, class C>
bool read_field_leniently(void* record, const Node& v, Reader& r) {
  using T = typename MemberTraits<Mem>::record;
  using M = typename MemberTraits<Mem>::member;
  M tmp{};
  if (C::read(tmp, v, r))
    static_cast<T*>(record)->*Mem = std::move(tmp);
  else
    r.clear_failure();
  return true;
}

template <auto Mem, class C>
void write_field(const void* record, Writer& w) {
  using T = typename MemberTraits<Mem>::record;
  C::write(static_cast<const T*>(record)->*Mem, w);
}

template <auto Mem, Emit E>
bool field_emitted(const void* record) {
  using T = typename MemberTraits<Mem>::record;
  const auto& m = static_cast<const T*>(record)->*Mem;
  if constexpr (E == Emit::OmittedWhenAbsent) {
    if constexpr (IsTristate<typename MemberTraits<Mem>::member>::value)
      return !m.absent();
    else
      return static_cast<bool>(m);
  } else if constexpr (E == Emit::OmittedWhenEmpty) {
    return !is_empty_value(m);
  } else if constexpr (E == Emit::OmittedWhenFalse) {
    return !is_false_value(m);
  } else if constexpr (E == Emit::OmittedWhenDefault) {
    static const T initial{};
    return !(m == initial.*Mem);
  } else {
    return true;
  }
}

bool never_emitted(const void*);

template <auto Mem>
void* part_of(void* record) {
  using T = typename MemberTraits<Mem>::record;
  return &(static_cast<T*>(record)->*Mem);
}
template <auto Mem>
const void* const_part_of(const void* record) {
  using T = typename MemberTraits<Mem>::record;
  return &(static_cast<const T*>(record)->*Mem);
}

template <class T>
constexpr RecordInfo make_record_info();

template <class T>
inline constexpr RecordInfo record_info = make_record_info<T>();

// The record core (record.cpp). `out` holds a freshly initialised record.
bool read_record(const RecordInfo& info, TypeName name, void* out, const Node& v, Reader& r);
// The record's object form from the members of `object`, leaving out `skip`
// (an internal union's tag).
bool read_record_members(const RecordInfo& info, TypeName name, void* out, const Node& object, const Member* skip,
                         Reader& r);
// The record's array form from `items` (an internal union's elements after the tag).
bool read_record_items(const RecordInfo& info, TypeName name, void* out, std::span<const Node> items,
                       const Node& array, Reader& r);
// Writes the record's keys and values without the braces.
void write_record_fields(const RecordInfo& info, const void* record, Writer& w);
void write_record(const RecordInfo& info, const void* record, Writer& w);

}  // namespace detail

// field<&T::member>("key", presence, emit): one key of a record. An optional
// codec replaces the member type's own (it also applies to the elements of an
// optional or a list member): field<&T::limit, json::Usize>("limit", optional).
template <auto Mem, class C = void>
constexpr FieldInfo field(std::string_view key, Presence presence = Presence::Required, Emit emit = Emit::Auto) {
  using M = typename detail::MemberTraits<Mem>::member;
  using Cd = typename detail::PickCodec<M, C>::type;
  FieldInfo f;
  f.key = key;
  f.presence = presence;
  constexpr bool absent_or_given = detail::IsOptionalLike<M>::value || detail::IsTristate<M>::value;
  if constexpr (detail::IsTristate<M>::value) {
    // Those presences read null as none, which would fold null into absent.
    if (presence == Presence::Optional || presence == Presence::OptionalDefaultNone)
      detail::bad_description("a three-state member is declared defaulted: null is one of its values");
  }
  if (emit == Emit::Auto) emit = absent_or_given ? Emit::OmittedWhenAbsent : Emit::Always;
  f.emit = emit;
  f.read = presence == Presence::Lenient ? &detail::read_field_leniently<Mem, Cd> : &detail::read_field<Mem, Cd>;
  f.write = &detail::write_field<Mem, Cd>;
  switch (emit) {
    case Emit::OmittedWhenAbsent:
      if constexpr (absent_or_given)
        f.emitted = &detail::field_emitted<Mem, Emit::OmittedWhenAbsent>;
      else
        detail::bad_description("omitted_when_absent needs an optional member");
      break;
    case Emit::OmittedWhenEmpty:
      if constexpr (detail::HasEmptiness<M>)
        f.emitted = &detail::field_emitted<Mem, Emit::OmittedWhenEmpty>;
      else
        detail::bad_description("omitted_when_empty needs a string, list, map or optional member");
      break;
    case Emit::OmittedWhenFalse:
      if constexpr (detail::IsBoolLike<M>)
        f.emitted = &detail::field_emitted<Mem, Emit::OmittedWhenFalse>;
      else
        detail::bad_description("omitted_when_false needs a boolean member");
      break;
    case Emit::OmittedWhenDefault:
      if constexpr (detail::SimpleValue<M>)
        f.emitted = &detail::field_emitted<Mem, Emit::OmittedWhenDefault>;
      else
        detail::bad_description("omitted_when_default needs a number, enumeration, string or optional of one");
      break;
    case Emit::Never: f.emitted = &detail::never_emitted; break;
    default: break;
  }
  return f;
}

// flatten<&T::part>(): the keys of a nested record read from, and written
// into, the enclosing object. The enclosing record hands every key it does
// not know to its parts, in order; a record with a part has no array form.
template <auto Mem>
constexpr FieldInfo flatten() {
  using M = typename detail::MemberTraits<Mem>::member;
  FieldInfo f;
  f.presence = Presence::Required;
  f.is_part = true;
  f.part = &detail::record_info<M>;
  f.part_of = &detail::part_of<Mem>;
  f.const_part_of = &detail::const_part_of<Mem>;
  return f;
}

template <class T, std::size_t N>
struct RecordDesc {
  static constexpr detail::DescKind desc_kind = detail::DescKind::Record;
  static_assert(N <= 64, "a record has at most 64 fields");
  std::string_view name;
  std::array<FieldInfo, N> fields;
  bool deny_unknown = false;
  bool object_only = false;

  // Undeclared keys fail with "unknown field `k`, expected LIST".
  constexpr RecordDesc deny_unknown_fields() const {
    RecordDesc d = *this;
    d.deny_unknown = true;
    return d;
  }
  // Arrays fail with "invalid type: sequence, expected struct NAME".
  constexpr RecordDesc objects_only() const {
    RecordDesc d = *this;
    d.object_only = true;
    return d;
  }
};

// record<T>("Name", fields...): T must be default-constructible; its member
// initialisers are the defaults of `defaulted` keys.
template <class T, class... F>
constexpr RecordDesc<T, sizeof...(F)> record(std::string_view name, F... fields) {
  return RecordDesc<T, sizeof...(F)>{name, {fields...}};
}

namespace detail {
template <class T>
constexpr RecordInfo make_record_info() {
  const auto& d = describe<T>();
  RecordInfo info{d.name, std::span<const FieldInfo>(d.fields), d.deny_unknown, d.object_only, false};
  for (const FieldInfo& f : d.fields)
    if (f.is_part) info.has_parts = true;
  if (info.has_parts) info.object_only = true;
  return info;
}
}  // namespace detail

template <class T>
  requires detail::DescribedAs<T, detail::DescKind::Record>
struct Codec<T> {
  static_assert(std::is_default_constructible_v<T>,
                "a record is default-constructible: its member initialisers are the defaults");
  static bool read(T& out, const Node& v, Reader& r) {
    out = T{};
    return detail::read_record(detail::record_info<T>, {detail::record_info<T>.name, {}}, &out, v, r);
  }
  static void write(const T& x, Writer& w) { detail::write_record(detail::record_info<T>, &x, w); }
};

// ---------------------------------------------------------------------------
// Enumerations (unit variants only)
// ---------------------------------------------------------------------------

namespace detail {
struct EnumInfo {
  std::string_view name;
  std::span<const std::string_view> names;
  int fallback = -1;  // index taken for unknown names, or -1
};
// Reads a variant name from a string or a single-key object whose value is
// null; gives the index into info.names.
bool read_enum(const EnumInfo& info, std::size_t& index, const Node& v, Reader& r);
}  // namespace detail

template <class E, std::size_t N>
struct EnumDesc {
  static constexpr detail::DescKind desc_kind = detail::DescKind::Enum;
  std::string_view name;
  std::array<E, N> values;
  std::array<std::string_view, N> names;
  int fallback_index = -1;

  // A name that is none of the variants reads as `value` (the object form
  // still needs null under its key).
  constexpr EnumDesc fallback(E value) const {
    EnumDesc d = *this;
    for (std::size_t i = 0; i < N; ++i)
      if (values[i] == value) d.fallback_index = static_cast<int>(i);
    return d;
  }
  constexpr std::string_view name_of(E value) const {
    for (std::size_t i = 0; i < N; ++i)
      if (values[i] == value) return names[i];
    return N ? names[0] : std::string_view();
  }
};

// enumeration<E>("Name", {{E::A, "a"}, {E::B, "b"}}): written as the bare
// name; read from the name or from {"name": null}.
template <class E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(std::string_view name, const std::pair<E, std::string_view> (&variants)[N]) {
  EnumDesc<E, N> d{};
  d.name = name;
  for (std::size_t i = 0; i < N; ++i) {
    d.values[i] = variants[i].first;
    d.names[i] = variants[i].second;
  }
  return d;
}

namespace detail {
template <class E>
inline constexpr EnumInfo enum_info = {describe<E>().name, std::span<const std::string_view>(describe<E>().names),
                                       describe<E>().fallback_index};
}

template <class E>
  requires detail::DescribedAs<E, detail::DescKind::Enum>
struct Codec<E> {
  static bool read(E& out, const Node& v, Reader& r) {
    std::size_t i = 0;
    if (!detail::read_enum(detail::enum_info<E>, i, v, r)) return false;
    out = detail::describe<E>().values[i];
    return true;
  }
  static void write(E e, Writer& w) { w.string(detail::describe<E>().name_of(e)); }
};

// The JSON name of an enumeration value.
template <class E>
  requires detail::DescribedAs<E, detail::DescKind::Enum>
constexpr std::string_view name_of(E e) {
  return detail::describe<E>().name_of(e);
}

// ---------------------------------------------------------------------------
// Unions over a std::variant member
// ---------------------------------------------------------------------------

enum class Tagging : std::uint8_t { External, Internal, Untagged };
enum class Shape : std::uint8_t { Unit, Newtype, Struct };

namespace detail {
struct VariantInfo {
  std::string_view name;   // the JSON tag
  std::string_view ident;  // Struct: "Variant" in "struct variant Union::Variant"
  Shape shape = Shape::Unit;
  const RecordInfo* record = nullptr;  // Struct, and Newtype of a record
  void* (*emplace)(void* u) = nullptr;  // makes this the active alternative; gives its address
  const void* (*get)(const void* u) = nullptr;
  ReadFn read = nullptr;    // Newtype: the codec's read on the alternative
  WriteFn write = nullptr;  // Newtype: the codec's write of the alternative
};

struct UnionInfo {
  std::string_view name;
  std::string_view tag;  // Internal
  Tagging tagging = Tagging::External;
  std::span<const VariantInfo> variants;
  std::size_t (*index)(const void* u) = nullptr;
};

bool read_union(const UnionInfo& info, void* u, const Node& v, Reader& r);
void write_union(const UnionInfo& info, const void* u, Writer& w);
}  // namespace detail

// A variant as declared in a union description; `Alt` is its alternative
// type in the std::variant, in the same order.
template <class Alt, Shape S>
struct VariantSpec {
  using type = Alt;
  static constexpr Shape shape = S;
  std::string_view name;
  std::string_view ident;
};

// A variant without data; Alt is an empty struct. External: written "name".
template <class Alt>
constexpr VariantSpec<Alt, Shape::Unit> unit(std::string_view name) {
  return {name, {}};
}
// A variant holding one value of type Alt (read and written by Alt's codec;
// in an internally tagged union Alt must be a record, whose keys then sit
// beside the tag).
template <class Alt>
constexpr VariantSpec<Alt, Shape::Newtype> newtype(std::string_view name) {
  return {name, {}};
}
// A record variant: Alt's fields, named in failures as
// "struct variant Union::Ident".
//
// Any of these may name a boxed alternative, json::Box<X>: the variant reads
// and writes as X would, with X kept on the heap.
template <class Alt>
constexpr VariantSpec<Alt, Shape::Struct> struct_variant(std::string_view name, std::string_view ident) {
  return {name, ident};
}

template <class U, std::size_t N>
struct UnionDesc {
  static constexpr detail::DescKind desc_kind = detail::DescKind::Union;
  std::string_view name;
  std::string_view tag;
  Tagging tagging;
  std::array<detail::VariantInfo, N> variants;
  std::size_t (*index)(const void* u);
};

namespace detail {
// The alternative's address; for a boxed alternative, the address of the
// value it holds (which the readers and writers below take).
template <auto Mem, std::size_t I>
void* emplace_alt(void* u) {
  using T = typename MemberTraits<Mem>::record;
  auto& var = static_cast<T*>(u)->*Mem;
  return &unbox(var.template emplace<I>());
}
template <auto Mem, std::size_t I>
const void* get_alt(const void* u) {
  using T = typename MemberTraits<Mem>::record;
  const auto* alt = std::get_if<I>(&(static_cast<const T*>(u)->*Mem));
  return alt ? &unbox(*alt) : nullptr;
}
template <auto Mem>
std::size_t variant_index(const void* u) {
  using T = typename MemberTraits<Mem>::record;
  return (static_cast<const T*>(u)->*Mem).index();
}
template <class Alt>
bool read_alt(void* alt, const Node& v, Reader& r) {
  return Codec<Alt>::read(*static_cast<Alt*>(alt), v, r);
}
template <class Alt>
void write_alt(const void* alt, Writer& w) {
  Codec<Alt>::write(*static_cast<const Alt*>(alt), w);
}

template <auto Mem, std::size_t I, class Spec>
constexpr VariantInfo variant_info(Spec spec) {
  using Var = typename MemberTraits<Mem>::member;
  using Alt = typename Spec::type;
  static_assert(std::is_same_v<std::variant_alternative_t<I, Var>, Alt>,
                "variants are declared in the order of the std::variant's alternatives");
  static_assert(std::is_default_constructible_v<Alt>,
                "a variant's alternative is default-constructible (reading fills it in place)");
  using Value = unboxed_t<Alt>;
  VariantInfo v;
  v.name = spec.name;
  v.ident = spec.ident;
  v.shape = Spec::shape;
  v.emplace = &emplace_alt<Mem, I>;
  v.get = &get_alt<Mem, I>;
  if constexpr (Spec::shape == Shape::Struct) {
    v.record = &record_info<Value>;
  } else if constexpr (Spec::shape == Shape::Newtype) {
    if constexpr (DescribedAs<Value, DescKind::Record>) v.record = &record_info<Value>;
    v.read = &read_alt<Value>;
    v.write = &write_alt<Value>;
  }
  return v;
}

template <auto Mem, class U, class... Specs, std::size_t... I>
constexpr auto make_union(std::string_view name, std::string_view tag, Tagging tagging, std::index_sequence<I...>,
                          Specs... specs) {
  using Var = typename MemberTraits<Mem>::member;
  static_assert(std::variant_size_v<Var> == sizeof...(Specs), "one variant per alternative");
  return UnionDesc<U, sizeof...(Specs)>{name, tag, tagging, {variant_info<Mem, I>(specs)...}, &variant_index<Mem>};
}

template <class T>
inline constexpr UnionInfo union_info = {describe<T>().name, describe<T>().tag, describe<T>().tagging,
                                         std::span<const VariantInfo>(describe<T>().variants),
                                         describe<T>().index};
}  // namespace detail

// Externally tagged: "unit" for a unit variant, {"name": content} otherwise.
template <auto Mem, class... Specs>
constexpr auto externally_tagged(std::string_view name, Specs... specs) {
  using U = typename detail::MemberTraits<Mem>::record;
  return detail::make_union<Mem, U>(name, {}, Tagging::External, std::index_sequence_for<Specs...>{}, specs...);
}
// Internally tagged by `tag` ("kind", "type", "action"): {"kind":"name", fields...}.
template <auto Mem, class... Specs>
constexpr auto internally_tagged(std::string_view name, std::string_view tag, Specs... specs) {
  using U = typename detail::MemberTraits<Mem>::record;
  return detail::make_union<Mem, U>(name, tag, Tagging::Internal, std::index_sequence_for<Specs...>{}, specs...);
}
// Untagged: the content alone; reading tries the variants in order.
template <auto Mem, class... Specs>
constexpr auto untagged(std::string_view name, Specs... specs) {
  using U = typename detail::MemberTraits<Mem>::record;
  return detail::make_union<Mem, U>(name, {}, Tagging::Untagged, std::index_sequence_for<Specs...>{}, specs...);
}

template <class T>
  requires detail::DescribedAs<T, detail::DescKind::Union>
struct Codec<T> {
  static bool read(T& out, const Node& v, Reader& r) { return detail::read_union(detail::union_info<T>, &out, v, r); }
  static void write(const T& x, Writer& w) { detail::write_union(detail::union_info<T>, &x, w); }
};

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

namespace detail {
// The position of a text read's failure.
Error locate(std::string_view text, const Node& root, Reader& r);
Error unlocated(Reader& r);
}  // namespace detail

// Reads T from JSON text; failures end with " at line L column C" (see
// Error::display).
template <class T, class C = Codec<T>>
[[nodiscard]] std::expected<T, Error> read_text(std::string_view text, const ReadOptions& options = {}) {
  auto value = parse(text, ParseOptions{options.max_depth});
  if (!value) return std::unexpected(std::move(value).error());
  Reader r(Path::Text, options);
  T out{};
  if (!C::read(out, value->root(), r)) return std::unexpected(detail::locate(text, value->root(), r));
  return out;
}

// Reads T from a parsed generic value (such as an RPC request's params).
template <class T, class C = Codec<T>>
[[nodiscard]] std::expected<T, Error> read_value(const Node& v, const ReadOptions& options = {}) {
  Reader r(Path::Parsed, options);
  T out{};
  if (!C::read(out, v, r)) return std::unexpected(detail::unlocated(r));
  return out;
}

// Reads T from a buffered copy (a value that sat inside an internally tagged
// or untagged union).
template <class T, class C = Codec<T>>
[[nodiscard]] std::expected<T, Error> read_buffered(const Node& v, const ReadOptions& options = {}) {
  Reader r(Path::Buffered, options);
  T out{};
  if (!C::read(out, v, r)) return std::unexpected(detail::unlocated(r));
  return out;
}

// Writes T; never fails.
template <class T, class C = Codec<T>>
void write(const T& x, Writer& w) {
  C::write(x, w);
}

template <class T, class C = Codec<T>>
std::string to_text(const T& x, WriteOptions options = {}) {
  std::string out;
  Writer w(out, options);
  C::write(x, w);
  return out;
}

// The JSON value of T (the same members in the same order as its text).
template <class T, class C = Codec<T>>
Value to_value(const T& x) {
  return parse_own(to_text<T, C>(x));
}

}  // namespace tavik::json
