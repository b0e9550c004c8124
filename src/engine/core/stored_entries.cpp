#include "engine/core/stored_entries.hpp"

namespace tavik::engine {

std::optional<StoredEntries> stored_entries(std::string_view text, std::string_view key) {
  auto value = json::parse(text);
  if (!value || !value->root().is_object()) return std::nullopt;
  const json::Node* version = value->root().find("version");
  const json::Node* entries = value->root().find(key);
  if (!version || version->kind() != json::Kind::Unsigned || version->as_unsigned() != 1 || !entries ||
      !entries->is_object())
    return std::nullopt;
  return StoredEntries{std::move(*value), entries};
}

}  // namespace tavik::engine
