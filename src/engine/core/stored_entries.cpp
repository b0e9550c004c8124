/*
 * Salvages what it can from a settings file that failed to read whole: stored_entries reopens the
 * text as plain JSON, and keep_unread_store sets the damaged file aside before a save can replace
 * it.
 */
#include "engine/core/stored_entries.hpp"

#include "base/file.hpp"
#include "base/log.hpp"

namespace tavik::engine {

std::optional<StoredEntries> stored_entries(std::string_view text, std::string_view key) {
  auto value = json::parse(text);
  if (!value || !value->root().is_object()) return std::nullopt;
  const json::Node* version = value->root().find("version");
  const json::Node* entries = value->root().find(key);
  // The version must be an unsigned number; the string "1" is refused.
  if (!version || version->kind() != json::Kind::Unsigned || version->as_unsigned() != 1 || !entries ||
      !entries->is_object())
    return std::nullopt;
  // `entries` points into the tree moved here, so it must not outlive the `file` beside it.
  return StoredEntries{std::move(*value), entries};
}

EngineResult<void> keep_unread_store(std::string_view target, const std::filesystem::path& path, const Unread& unread) {
  auto kept = base::keep_unreadable(path);
  if (!kept)
    return std::unexpected(EngineError::other(path.string() + " does not read (" + unread.why +
                                              ") and could not be kept aside: " + kept.error().display()));
  TAVIK_LOG_WARN(target, unread.message, {"path", path.string()}, {"error", unread.why},
                 {"kept_at", kept->string()}, {"left_out", unread.left_out});
  return {};
}

}  // namespace tavik::engine
