#pragma once
// Building the JSON objects the MCP side sends, one member at a time. Each
// member is written by the writer of its kind of value; a record writer calls
// them in its key order and decides itself which keys it leaves out (the
// writers never leave one out: an absent optional value is written as null).
//
//   mcp::ObjectWriter o;
//   o.write_member("requestId", pending.request_id);
//   o.write_member("questions", pending.questions);
//   json::Value object = std::move(o).finish();
//
// Keys keep the order in which they were first written; writing a key again
// replaces its value in place.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"

namespace tavik::mcp {

class ObjectWriter {
 public:
  // Text, and text that may be absent (null).
  void write_member(std::string_view key, std::string_view text);
  void write_member(std::string_view key, const std::string& text) { write_member(key, std::string_view(text)); }
  void write_member(std::string_view key, const char* text) { write_member(key, std::string_view(text)); }
  void write_member(std::string_view key, const std::optional<std::string>& text);
  // Integers: signed 64-bit (negative with a minus), unsigned 64-bit, and an
  // unsigned 8-bit integer that may be absent.
  void write_member(std::string_view key, std::int64_t n);
  void write_member(std::string_view key, std::uint64_t n);
  void write_member(std::string_view key, std::optional<std::uint8_t> n);
  void write_member(std::string_view key, bool b);
  // A list of texts: an array in list order ([] when empty).
  void write_member(std::string_view key, const std::vector<std::string>& texts);
  // A sorted text map: keys in ascending byte order, values as strings.
  void write_member(std::string_view key, const std::map<std::string, std::string>& map);
  // A JSON value or a JSON map (an object kept in its own member order),
  // copied unchanged; an absent one is null.
  void write_member(std::string_view key, const json::Value& value);
  void write_member(std::string_view key, const std::optional<json::Value>& value);
  // A date-time: RFC 3339 in UTC, a fraction only when needed, then Z.
  void write_member(std::string_view key, const base::Timestamp& at);

  // An enumeration (its name), a record (through its own writer), a list of
  // records, and absent ones as null.
  template <class T>
    requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view>)
  void write_member(std::string_view key, const T& value) {
    std::string text;
    json::Writer w(text);
    json::write(value, w);
    put(key, std::move(text));
  }

  // The tag value of an internally tagged union ("kind": "run").
  void write_variant_name(std::string_view key, std::string_view name) { write_member(key, name); }

  // The bare key step: the key waits until the value that follows is stored.
  void key(std::string_view key) { pending_key_ = std::string(key); }
  // Stores `value` unchanged under the key stored just before.
  void value(const json::Value& value);

  // The object built so far.
  json::Value finish() const;

 private:
  void put(std::string_view key, std::string text);

  std::vector<std::pair<std::string, std::string>> members_;  // key, value as JSON text
  std::string pending_key_;
};

}  // namespace tavik::mcp
