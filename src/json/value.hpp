#pragma once
// The buffered JSON value: an immutable tree whose objects keep every entry
// in input order, repeated keys included, and whose numbers tell unsigned,
// negative and floating-point apart. `parse` builds one from text.
//
//   auto v = TAVIK_TRY(json::parse(R"({"a":1,"a":[true,"x"]})"));
//   for (const json::Member& m : v->members()) ...   // "a" twice, in order
//   if (const json::Node* n = v->find("a")) ...       // the first "a"
//
// A `Value` owns its storage and is cheap to copy (the storage is shared and
// never changes). A `Node` is a view into some Value's storage: keep the
// Value alive while you hold a Node or a string_view taken from one.
//
// Layout: every node is 16 bytes; the elements of an array and the members of
// an object lie contiguously in the value's arena; strings of up to 8 bytes
// live inside their node, longer ones are copied once into the arena.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::json {

// The JSON kinds as readers tell them apart.
enum class Kind : std::uint8_t {
  Null,
  Bool,
  Unsigned,  // an integer written without a minus sign
  Negative,  // an integer written with a minus sign (held as int64)
  Float,     // a number with a fraction or an exponent, or beyond 64 bits
             // (whose digits are kept: Node::integer_digits)
  String,
  Array,
  Object,
};

struct Member;
class Builder;

namespace detail {
class Arena;
class TreeBuilder;
}  // namespace detail

class Node {
 public:
  Node() noexcept : u_(0) {}  // null

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }
  bool is_number() const noexcept {
    return kind_ == Kind::Unsigned || kind_ == Kind::Negative || kind_ == Kind::Float;
  }
  bool is_integer() const noexcept { return kind_ == Kind::Unsigned || kind_ == Kind::Negative; }

  // Accessors: each is only meaningful for its own kind.
  bool as_bool() const noexcept { return bool_; }
  std::uint64_t as_unsigned() const noexcept { return u_; }  // Kind::Unsigned
  std::int64_t as_negative() const noexcept { return i_; }   // Kind::Negative
  double as_float() const noexcept { return bool_ ? digits_value() : d_; }  // Kind::Float
  // The text of an integer beyond 64 bits, as it came ("-" and digits), so
  // that it is written back unchanged; empty for every other node.
  std::string_view integer_digits() const noexcept {
    return kind_ == Kind::Float && bool_ ? std::string_view(str_, size_) : std::string_view();
  }
  double as_number() const noexcept;                         // any number kind, as a double
  std::string_view as_string() const noexcept {
    return size_ <= kInline ? std::string_view(inline_, size_) : std::string_view(str_, size_);
  }
  std::span<const Node> items() const noexcept;      // Kind::Array
  std::span<const Member> members() const noexcept;  // Kind::Object
  // Element count of an array or object, byte length of a string, else 0.
  std::size_t size() const noexcept { return size_; }

  // The first member named `key`, or nullptr (also when this is no object).
  const Node* find(std::string_view key) const noexcept;

  // Structural equality: same kinds, same numbers, same members in the same
  // order (repeats included).
  friend bool operator==(const Node& a, const Node& b) noexcept;

  static constexpr std::size_t kInline = 8;

 private:
  friend class detail::TreeBuilder;
  friend class detail::Arena;
  friend class Builder;

  double digits_value() const noexcept;

  Kind kind_ = Kind::Null;
  bool bool_ = false;  // a Float: its value is the integer text at str_
  std::uint32_t size_ = 0;
  union {
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    const char* str_;
    const Node* items_;
    const Member* members_;
    char inline_[kInline];
  };
};
static_assert(sizeof(Node) == 16);

struct Member {
  Node key;  // always a string
  Node value;
  std::string_view name() const noexcept { return key.as_string(); }
};

inline std::span<const Node> Node::items() const noexcept {
  return kind_ == Kind::Array ? std::span<const Node>(items_, size_) : std::span<const Node>();
}
inline std::span<const Member> Node::members() const noexcept {
  return kind_ == Kind::Object ? std::span<const Member>(members_, size_) : std::span<const Member>();
}

// A failure of parsing or reading. `message` is the bare text ("missing field
// `id`"); reads from text also carry the position the reader had reached
// (line from 1, column of the last character read, in bytes).
struct Error {
  std::string message;
  std::uint32_t line = 0;  // 0: no position
  std::uint32_t column = 0;

  // The message, followed by " at line L column C" when there is a position.
  std::string display() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// An owning, immutable JSON value. Copies share the storage.
class Value {
 public:
  Value();  // null

  const Node& root() const noexcept { return *root_; }
  const Node& operator*() const noexcept { return *root_; }
  const Node* operator->() const noexcept { return root_; }

  // A deep copy of `node` into storage of its own, exactly as it stands
  // (repeated keys kept).
  static Value copy_of(const Node& node);
  // As copy_of, but an object that repeats a key keeps one member for it, at
  // the key's first position, holding the last value (at every depth).
  static Value merged_copy_of(const Node& node);
  // `node`, a node of `owner`'s tree, as merged_copy_of gives it: sharing
  // `owner`'s storage, no copy made, when no object in it repeats a key.
  static Value merged_within(const Value& owner, const Node& node);

  // Bytes this value's storage holds (arena blocks), for memory accounting.
  std::size_t storage_bytes() const noexcept;

  friend bool operator==(const Value& a, const Value& b) noexcept { return *a.root_ == *b.root_; }

 private:
  friend class detail::TreeBuilder;
  friend class Builder;
  Value(std::shared_ptr<const detail::Arena> arena, const Node* root) noexcept
      : arena_(std::move(arena)), root_(root) {}

  std::shared_ptr<const detail::Arena> arena_;
  const Node* root_;
};

struct ParseOptions {
  // Arrays and objects may nest this deep; one more fails with "recursion
  // limit exceeded".
  std::uint32_t max_depth = 128;
};

// Builds a Value piece by piece, the way a Writer writes text: the tree is
// the one `parse` gives for the text a Writer would write from the same
// calls (integers of either sign, floats that stay floats, a float that is
// not finite as null, bytes that are not UTF-8 as U+FFFD), without the text
// being made. Like `parse`, it gives null for the whole value when arrays
// and objects nest deeper than `max_depth`.
//
//   json::Builder b;
//   b.begin_object(); b.key("id"); b.string("m1"); b.end_object();
//   json::Value v = b.finish();
class Builder {
 public:
  // `bytes_hint`: about how many bytes of strings and nodes the value holds.
  explicit Builder(std::size_t bytes_hint = 0, std::uint32_t max_depth = 128);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  void null();
  void boolean(bool b);
  void integer(std::int64_t n);
  void number(double d);
  void string(std::string_view s);
  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view k);
  void end_object();

  // The value built; the builder is spent.
  Value finish();

 private:
  struct Frame {
    bool object;
    std::size_t base;
    Node key;  // the key of the object member the container stands in
  };
  void place(const Node& node);
  void end(bool object);
  // `s` as a string node; left null, failing the whole value, when not UTF-8.
  void text_node(Node& node, std::string_view s);

  std::shared_ptr<detail::Arena> arena_;
  std::vector<Frame> frames_;
  std::vector<Node> items_;
  std::vector<Member> members_;
  Node root_;
  Node key_;
  std::uint32_t max_depth_;
  bool failed_ = false;
};

// Parses exactly one JSON value surrounded by optional white space. Failures
// carry the syntax texts ("EOF while parsing a list", "expected `,` or `]`",
// "trailing characters", "invalid unicode code point" for invalid UTF-8 in a
// string, ...) and a position.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

// The value of JSON text this process wrote itself with a `Writer`, at any
// depth. Such text always parses (the writer writes bytes that are not UTF-8
// as U+FFFD, and no number it writes is out of range), so this cannot fail;
// were a fault to break that, the value would be null, not a read of a
// failed parse.
Value parse_own(std::string_view text);

}  // namespace tavik::json
