#pragma once
// The JSON writer. Compact by default (no white space between tokens); the
// indented form puts each element and member on its own line, two spaces per
// level, ": " between key and value, and writes empty containers as [] / {}.
//
// Text rules: strings are UTF-8 between quotes with \" \\ \b \f \n \r \t and
// lower-case \u00XX for other characters below U+0020; the solidus and
// non-ASCII characters are written as they are, and bytes that are not UTF-8
// as U+FFFD (one for each maximal ill-formed sequence), so that what the
// writer writes always parses. Integers in decimal. Floats
// in the shortest form that reads back to the same double, always with a
// point or an exponent (3 -> 3.0, 1e21 -> 1e21, 5e-324 -> 5e-324); NaN and
// infinities as null. Writing never fails.
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object();
//   w.key("id"); w.string("c1");
//   w.key("tags"); w.begin_array(); w.string("x"); w.end_array();
//   w.end_object();                       // {"id":"c1","tags":["x"]}

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tavik::json {

struct WriteOptions {
  bool indented = false;
};

class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {});

  void null();
  void boolean(bool b);
  void integer(std::int64_t n);
  void unsigned_integer(std::uint64_t n);
  void number(double d);  // a float: shortest round-trip form, null when not finite
  void string(std::string_view s);

  void begin_object();
  void key(std::string_view k);  // then exactly one value
  void end_object();
  void begin_array();
  void end_array();

  // Writes a buffered value unchanged (members in order, repeats included).
  void value(const Node& node);
  // Writes one value already written as compact JSON text by a Writer, as
  // it is.
  void value_text(std::string_view text);

  std::string& out() noexcept { return out_; }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool indented_;
  bool after_key_ = false;
  // Per open container, 1 once it has an element (a string: shallow nesting
  // needs no allocation).
  std::string filled_;
};

// Appends `s` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view s);
// Appends a float in the writer's form ("3.0", "0.1", "1e21"); non-finite
// values as "null".
void append_float(std::string& out, double d);
// The compact text of a buffered value.
std::string to_text(const Node& node, WriteOptions options = {});

}  // namespace tavik::json
