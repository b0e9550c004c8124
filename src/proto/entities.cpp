#include "proto/entities.hpp"

#include <utility>

#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

// Trims a field; a field blank after trimming becomes absent.
void trim_field(std::optional<std::string>& field) {
  if (!field) return;
  std::string_view trimmed = unicode::trim(*field);
  if (trimmed.empty())
    field.reset();
  else if (trimmed.size() != field->size())
    *field = std::string(trimmed);
}

bool any_char(std::string_view text, bool (*bad)(char32_t)) {
  for (std::size_t pos = 0; pos < text.size();) {
    unicode::Char c = unicode::decode(text, pos);
    if (bad(c.code)) return true;
    pos += c.size;
  }
  return false;
}

bool emoji_valid(std::string_view emoji) {
  // The blank itself may stand inside an emoji text; controls may not.
  return emoji.size() <= 64 && !any_char(emoji, unicode::is_control);
}

bool image_valid(std::string_view image) {
  if (image.size() < 8 || image.size() > 1024 || !image.starts_with("https://")) return false;
  return !any_char(
      image, [](char32_t c) { return c <= 0x20 || unicode::is_control(c) || unicode::is_white_space(c); });
}

bool hue_valid(std::string_view hue) {
  if (hue.size() > 24) return false;
  for (char c : hue)
    if (c < 'a' || c > 'z') return false;
  return true;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

std::string IconError::display() const {
  return "invalid icon: " + std::string(part);
}

std::expected<std::optional<SpaceIcon>, IconError> SpaceIcon::normalized() && {
  SpaceIcon icon = std::move(*this);
  trim_field(icon.emoji);
  trim_field(icon.image);
  trim_field(icon.hue);
  if (icon.emoji && !emoji_valid(*icon.emoji)) return std::unexpected(IconError{"emoji"});
  if (icon.image && !image_valid(*icon.image)) return std::unexpected(IconError{"image"});
  if (icon.hue && !hue_valid(*icon.hue)) return std::unexpected(IconError{"hue"});
  if (icon.emoji && icon.image) return std::unexpected(IconError{"both"});
  if (!icon.emoji && !icon.image && !icon.hue) return std::optional<SpaceIcon>();
  return std::optional<SpaceIcon>(std::move(icon));
}

std::string_view Space::display_name() const {
  if (name && !unicode::trim(*name).empty()) return *name;
  std::string_view p = path;
  std::size_t end = p.size();
  while (end > 0 && is_separator(p[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !is_separator(p[start - 1])) --start;
  if (start == end) return path;
  return p.substr(start, end - start);
}

}  // namespace tavik::proto
