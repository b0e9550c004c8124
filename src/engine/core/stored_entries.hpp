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

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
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

// What a store opened without, from a file that did not read whole.
struct Unread {
  std::string why;           // why the file did not read
  std::string_view message;  // the log's words for what the store goes on with
  std::int64_t left_out = 0;  // entries that did not read
};

// Keeps the file at `path` as it was found (base::keep_unreadable), before
// the store's first save replaces it, and logs `unread` as a warning under
// `target` with where the copy is. A copy that cannot be made fails the
// opening: the file would be lost to the next save.
EngineResult<void> keep_unread_store(std::string_view target, const std::filesystem::path& path, const Unread& unread);

}  // namespace tavik::engine
