/*
 * Makes the shared file map of a visual and finds files in it by exact name; a failed lookup
 * answers with a text that lists the names that do exist.
 */
#include "visual/assets.hpp"

namespace tavik::visual {

Assets Assets::from(AssetFiles files) {
  Assets assets;
  assets.files = std::make_shared<const AssetFiles>(std::move(files));
  return assets;
}

std::optional<AssetBytes> Assets::get(std::string_view name) const {
  auto found = files->find(name);
  if (found == files->end()) return std::nullopt;
  // Hands out the stored shared pointer, so the bytes aren't copied and outlive the map if need
  // be.
  return found->second;
}

VisualResult<AssetBytes> Assets::lookup(std::string_view name) const {
  if (auto bytes = get(name)) return *bytes;
  std::string text = "no asset named '" + std::string(name) + "' ";
  if (files->empty()) return visual_error(text + "(pass files in show_visual's assets)");
  // The map is ordered by bytes, which is the order the author is shown.
  std::string list;
  for (const auto& [asset, bytes] : *files) {
    if (!list.empty()) list += ", ";
    list += asset;
  }
  return visual_error(text + "(this visual has " + list + ")");
}

}  // namespace tavik::visual
