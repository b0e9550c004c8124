#pragma once
// Files and folders as tests lay them out and look at them.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavik::testing {

// Writes `bytes` as the whole file, making its folders first.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The whole file; empty when it cannot be read.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The names in a folder, sorted; none when it cannot be listed.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// `path` followed by enough ".." to climb to the root, whatever its depth.
inline std::filesystem::path up_to_root(std::filesystem::path path) {
  for (int i = 0; i < 32; ++i) path /= "..";
  return path;
}

}  // namespace tavik::testing
