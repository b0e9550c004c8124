/*
 * Turns the text of manifest.json into a Manifest: FileTable::read fills the table of files entry
 * by entry, and parse_manifest refuses a blank version once the JSON itself has been read.
 */
#include "update/manifest.hpp"

#include "base/utf8.hpp"

namespace tavik::update {

bool FileTable::read(Files& out, const json::Node& v, json::Reader& r) {
  if (!v.is_object()) return r.invalid_type(v, "a map");
  out.clear();
  for (const json::Member& m : v.members()) {
    // Puts an empty FileMeta under the name for the codec to fill in place; for a repeated name,
    // `it` is the first entry.
    auto [it, fresh] = out.try_emplace(std::string(m.name()));
    if (!fresh) return r.fail("duplicate file `" + it->first + "`", &m.value, json::Anchor::KeyEnd);
    if (!json::Codec<FileMeta>::read(it->second, m.value, r)) return false;
  }
  return true;
}

UpdateResult<Manifest> parse_manifest(std::string_view text) {
  // The manifest's own words for an array with too many elements, wherever
  // it is read from.
  json::ReadOptions options;
  options.surplus = json::Surplus::FewerInArray;
  auto manifest = json::read_text<Manifest>(text, options);
  if (!manifest) return std::unexpected(UpdateError{manifest.error().display(), std::nullopt});
  if (base::trim_white_space(manifest->version).empty()) return std::unexpected(UpdateError{"manifest.json has an empty version", std::nullopt});
  return std::move(*manifest);
}

}  // namespace tavik::update
