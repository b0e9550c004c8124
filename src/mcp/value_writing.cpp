/*
 * Builds a JSON object from members held as finished JSON text. Each write_member overload
 * serialises its value and hands the text to put, which stores it by key; value does the same
 * under a key set beforehand. finish joins the stored texts and parses the result into one value.
 */
#include "mcp/value_writing.hpp"

#include <algorithm>

namespace tavik::mcp {
namespace {

// The callback must write exactly one complete value, because finish places this text after the
// colon unchanged.
template <class F>
std::string written(F write) {
  std::string text;
  json::Writer w(text);
  write(w);
  return text;
}

}  // namespace

// A repeated key keeps its first position and takes the last value: a=1, b=2, then a=3 gives
// {"a":3,"b":2}.
void ObjectWriter::put(std::string_view key, std::string text) {
  auto same = std::ranges::find(members_, key, &std::pair<std::string, std::string>::first);
  if (same != members_.end())
    same->second = std::move(text);
  else
    members_.emplace_back(std::string(key), std::move(text));
}

void ObjectWriter::write_member(std::string_view key, std::string_view text) {
  put(key, written([&](json::Writer& w) { w.string(text); }));
}

// An empty optional writes null and keeps the key, which is how wait_turn reports absent members.
void ObjectWriter::write_member(std::string_view key, const std::optional<std::string>& text) {
  put(key, written([&](json::Writer& w) { text ? w.string(*text) : w.null(); }));
}

void ObjectWriter::write_member(std::string_view key, std::int64_t n) {
  put(key, written([&](json::Writer& w) { w.integer(n); }));
}

void ObjectWriter::write_member(std::string_view key, std::uint64_t n) {
  put(key, written([&](json::Writer& w) { w.unsigned_integer(n); }));
}

void ObjectWriter::write_member(std::string_view key, std::optional<std::uint8_t> n) {
  put(key, written([&](json::Writer& w) { n ? w.unsigned_integer(*n) : w.null(); }));
}

void ObjectWriter::write_member(std::string_view key, bool b) {
  put(key, written([&](json::Writer& w) { w.boolean(b); }));
}

void ObjectWriter::write_member(std::string_view key, const std::vector<std::string>& texts) {
  put(key, written([&](json::Writer& w) {
        w.begin_array();
        for (const std::string& t : texts) w.string(t);
        w.end_array();
      }));
}

void ObjectWriter::write_member(std::string_view key, const std::map<std::string, std::string>& map) {
  // std::map iterates its keys in ascending byte order.
  put(key, written([&](json::Writer& w) {
        w.begin_object();
        for (const auto& [k, v] : map) {
          w.key(k);
          w.string(v);
        }
        w.end_object();
      }));
}

void ObjectWriter::write_member(std::string_view key, const json::Value& value) {
  put(key, json::to_text(*value));
}

void ObjectWriter::write_member(std::string_view key, const std::optional<json::Value>& value) {
  put(key, value ? json::to_text(**value) : std::string("null"));
}

void ObjectWriter::write_member(std::string_view key, const base::Timestamp& at) {
  put(key, written([&](json::Writer& w) { json::write(at, w); }));
}

void ObjectWriter::value(const json::Value& value) {
  std::string key = std::move(pending_key_);
  // A moved-from string has no guaranteed content, so the key is cleared explicitly.
  pending_key_.clear();
  write_member(key, value);
}

json::Value ObjectWriter::finish() const {
  std::string text = "{";
  for (const auto& [key, value] : members_) {
    // Length 1 means only the brace is there, so no comma precedes the first member; with no
    // members the result is {}.
    if (text.size() > 1) text += ',';
    json::append_string(text, key);
    text += ':';
    text += value;
  }
  text += '}';
  return json::parse_own(text);
}

}  // namespace tavik::mcp
