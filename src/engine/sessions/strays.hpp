#pragma once
// Helpers of neighbouring services built with the sessions engine: the
// filter of the home-folder and workspace walks, and the terminals' answer
// to a text-area-size query.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavik::engine {

// Every entry but one named exactly ".git" (".github", ".gitignore" stay).
bool walk_keeps(std::string_view file_name);
bool walk_keeps(const std::filesystem::directory_entry& entry);

// ESC "[4;<height px>;<width px>t" for a terminal of `rows` × `cols` cells of
// `cell_height` × `cell_width` pixels; each product is held at 65535.
std::string text_area_size_reply(std::uint16_t rows, std::uint16_t cols, std::uint16_t cell_height,
                                 std::uint16_t cell_width);

}  // namespace tavik::engine
