#include "engine/sessions/strays.hpp"

#include <algorithm>

namespace tavik::engine {

bool walk_keeps(std::string_view file_name) { return file_name != ".git"; }

bool walk_keeps(const std::filesystem::directory_entry& entry) {
  return walk_keeps(std::string_view(entry.path().filename().native()));
}

namespace {

std::uint16_t product16(std::uint16_t a, std::uint16_t b) {
  // A product past 16 bits is held at the largest value rather than wrapped
  // into a small, wrong size.
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{a} * b, 0xFFFF));
}

}  // namespace

std::string text_area_size_reply(std::uint16_t rows, std::uint16_t cols, std::uint16_t cell_height,
                                 std::uint16_t cell_width) {
  return "\x1b[4;" + std::to_string(product16(rows, cell_height)) + ";" + std::to_string(product16(cols, cell_width)) +
         "t";
}

}  // namespace tavik::engine
