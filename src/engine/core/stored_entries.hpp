#pragma once
// The entries of a stored settings file that did not read as a whole, for
// taking them one by one, so that one value a build does not know (or a
// hand edit got wrong) costs that entry only:
//
//   if (auto entries = stored_entries(text, "spaces"))
//     for (const json::Member& m : entries->members()) ... json::read_value<Entry>(m.value) ...
//
// Only a file that says it is of format version 1 is taken apart: what the
// entries of another version mean is not known here.

#include <optional>
#include <span>
#include <string_view>

#include "json/value.hpp"

namespace tavik::engine {

struct StoredEntries {
  json::Value file;  // owns what `entries` points into
  const json::Node* entries = nullptr;
  std::span<const json::Member> members() const { return entries->members(); }
};

// The members of the object under `key` of `text`, when `text` is a JSON
// object whose "version" is 1 and `key` holds an object; none otherwise.
std::optional<StoredEntries> stored_entries(std::string_view text, std::string_view key);

}  // namespace tavik::engine
