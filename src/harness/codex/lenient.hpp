#pragma once
// How values from the app server are read: by exact member name; of two
// spellings the first counts whenever it is present, even with the wrong
// type; a text only when it is a JSON string, a count only when it is a
// non-negative integer. Nothing here fails: a missing or ill-typed member
// reads as absent.

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace tavik::harness::codex::lenient {

// The member `first`, or `second` only when `first` is absent.
inline const json::Node* member(const json::Node& v, std::string_view first, std::string_view second = {}) {
  if (const json::Node* n = v.find(first)) return n;
  return second.empty() ? nullptr : v.find(second);
}

inline std::optional<std::string_view> text(const json::Node* n) {
  if (n == nullptr || !n->is_string()) return std::nullopt;
  return n->as_string();
}
inline std::optional<std::string_view> text(const json::Node& v, std::string_view first,
                                            std::string_view second = {}) {
  return text(member(v, first, second));
}
// The text, or the empty string.
inline std::string_view text_or_empty(const json::Node& v, std::string_view first,
                                      std::string_view second = {}) {
  return text(v, first, second).value_or(std::string_view());
}

inline std::optional<std::uint64_t> count(const json::Node* n) {
  if (n == nullptr || n->kind() != json::Kind::Unsigned) return std::nullopt;
  return n->as_unsigned();
}
inline std::optional<std::uint64_t> count(const json::Node& v, std::string_view first,
                                          std::string_view second = {}) {
  return count(member(v, first, second));
}

inline std::optional<bool> boolean(const json::Node* n) {
  if (n == nullptr || !n->is_bool()) return std::nullopt;
  return n->as_bool();
}

// The object member, when it is one.
inline const json::Node* object(const json::Node& v, std::string_view first, std::string_view second = {}) {
  const json::Node* n = member(v, first, second);
  return n != nullptr && n->is_object() ? n : nullptr;
}
inline const json::Node* array(const json::Node& v, std::string_view first, std::string_view second = {}) {
  const json::Node* n = member(v, first, second);
  return n != nullptr && n->is_array() ? n : nullptr;
}

// Whether the text holds nothing but white space.
inline bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace tavik::harness::codex::lenient
