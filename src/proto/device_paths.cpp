#include "proto/device_paths.hpp"

#include <algorithm>

#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

// From `pos`: a non-empty server name up to the next "\", then a non-empty
// share name up to the following "\" or the end. Returns where the share ends.
std::optional<std::size_t> server_and_share(std::string_view path, std::size_t pos) {
  const std::size_t server_end = path.find('\\', pos);
  if (server_end == std::string_view::npos || server_end == pos) return std::nullopt;
  const std::size_t share_start = server_end + 1;
  std::size_t share_end = path.find('\\', share_start);
  if (share_end == std::string_view::npos) share_end = path.size();
  if (share_end == share_start) return std::nullopt;
  return share_end;
}

bool is_drive(std::string_view path, std::size_t pos) {
  return path.size() >= pos + 3 && unicode::is_ascii_alpha(path[pos]) && path[pos + 1] == ':' && path[pos + 2] == '\\';
}

std::string backslashed(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

std::optional<WindowsRoot> windows_root(std::string_view path) {
  std::string normal = backslashed(path);
  const std::string_view p = normal;
  std::optional<std::size_t> root;
  if (p.starts_with("\\\\?\\")) {
    // Verbatim forms only; a "\\?\" path of any other shape has no root.
    if (p.size() >= 8 && unicode::ascii_lower(p.substr(4, 4)) == "unc\\") root = server_and_share(p, 8);
    if (!root && is_drive(p, 4)) root = 7;
  } else if (is_drive(p, 0)) {
    root = 3;
  } else if (p.starts_with("\\\\")) {
    root = server_and_share(p, 2);
  }
  if (!root) return std::nullopt;
  return WindowsRoot{std::move(normal), *root};
}

std::optional<std::string> expand_home(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.starts_with("~/")) return child_folder(home, path.substr(2));
  if (path.starts_with("~\\") && windows_root(home)) return child_folder(home, path.substr(2));
  return std::nullopt;
}

std::string child_folder(std::string_view folder, std::string_view name) {
  if (auto root = windows_root(folder)) {
    std::string joined = std::move(root->path);
    while (!joined.empty() && joined.back() == '\\') joined.pop_back();
    joined += '\\';
    joined += backslashed(name);
    return joined;
  }
  std::string joined(folder);
  if (!joined.ends_with('/')) joined += '/';
  joined += name;
  return joined;
}

}  // namespace tavik::proto
