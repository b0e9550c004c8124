/*
 * Turns the text fields of publishing requests into bytes or checked text, or into the message
 * that explains the refusal. The image and asset checks both go through decode_base64, which works
 * out a fault description only after decoding has failed. The methods are const and return new
 * values, so the records keep what was sent.
 */
#include "proto/upload_params.hpp"

#include <cstdio>
#include <set>

#include "base/base64.hpp"
#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

bool in_alphabet(char c) { return unicode::is_ascii_alnum(c) || c == '+' || c == '/'; }

// Why base::base64_decode refused `text`: the first byte outside the
// alphabet, then the length, then padding anywhere but the last one or two
// places.
std::string base64_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_alphabet(c) || c == '=') continue;
    const std::string at = " at offset " + std::to_string(i);
    // Only printable ASCII is echoed as itself. A byte from 0x80 up fails this test whether char
    // is signed or not and is written in hex.
    if (c > ' ' && c < 0x7f) return "invalid character `" + std::string(1, c) + "`" + at;
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(c));
    return "invalid byte " + std::string(hex) + at;
  }
  if (text.size() % 4 != 0) return "invalid length " + std::to_string(text.size());
  // By now the alphabet and length are fine, so padding is what is left: "ab=c" gives offset 2.
  // Without any "=" the end of the text is named.
  const std::size_t pad = text.find('=');
  return "invalid padding at offset " + std::to_string(pad == std::string_view::npos ? text.size() : pad);
}

bool is_plain_file_name(std::string_view name) {
  // Refusing a leading dot rules out "." and ".." along with hidden names; the loop below rules
  // out path separators.
  if (name.empty() || name.size() > PublishVisualParams::kMaxAssetNameBytes || name.front() == '.') return false;
  for (char c : name)
    if (!unicode::is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (auto bytes = base::base64_decode(text)) return std::move(*bytes);
  return std::unexpected(base64_fault(text));
}

std::expected<std::string, std::string> PublishImageParams::decode_data() const {
  if (data.size() > kMaxDataChars) return std::unexpected(std::string("an image is at most 10 MB"));
  auto bytes = decode_base64(data);
  if (!bytes) return std::unexpected("image data is not base64: " + bytes.error());
  return bytes;
}

std::expected<std::string, std::string> PublishVisualParams::shown_title() const {
  const std::string_view trimmed = unicode::trim(title);
  std::size_t end = 0;
  // Counts characters, not bytes, so a title of 200 two-byte letters is kept whole at 400 bytes.
  for (std::size_t chars = 0; end < trimmed.size() && chars < kMaxTitleChars; ++chars)
    end += unicode::decode(trimmed, end).size;
  if (end == 0) return std::unexpected(std::string("title is empty"));
  return std::string(trimmed.substr(0, end));
}

std::expected<void, std::string> PublishVisualParams::check_script() const {
  if (script.size() > kMaxScriptBytes || unicode::trim(script).empty())
    return std::unexpected("script must be 1 to " + std::to_string(kMaxScriptBytes) + " bytes");
  return {};
}

std::expected<std::vector<VisualAsset>, std::string> PublishVisualParams::decode_assets() const {
  if (assets.size() > kMaxAssets)
    return std::unexpected("a visual takes at most " + std::to_string(kMaxAssets) + " assets");
  std::vector<VisualAsset> out;
  out.reserve(assets.size());
  // Lower-cased names seen so far. The map's keys are already distinct, but "A.png" and "a.png"
  // would collide on a file system that ignores case.
  std::set<std::string, std::less<>> folded;
  std::size_t total = 0;
  // In name order, each asset passes every check before the next is looked
  // at, so the first failing asset decides the message.
  for (const auto& [name, value] : assets) {
    if (!is_plain_file_name(name))
      return std::unexpected("asset name '" + name + "' must be a plain file name");
    if (!folded.insert(unicode::ascii_lower(name)).second)
      return std::unexpected("asset names must differ by more than case ('" + name + "')");
    auto bytes = decode_base64(value);
    if (!bytes) return std::unexpected("asset '" + name + "' is not base64: " + bytes.error());
    // Added before the test so that the current asset counts: 8 MiB followed by 3 MiB refuses the
    // second, though it is within its own limit.
    total += bytes->size();
    if (bytes->size() > kMaxAssetBytes || total > kMaxAssetsBytes)
      return std::unexpected("asset '" + name + "' is too large (" + std::to_string(kMaxAssetBytes >> 20) +
                             " MB each, " + std::to_string(kMaxAssetsBytes >> 20) + " MB together)");
    out.push_back({name, std::move(*bytes)});
  }
  return out;
}

}  // namespace tavik::proto
