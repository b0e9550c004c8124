/*
 * Splits a slash-separated path into typed components and rebuilds it from the plain names alone.
 * Each component passes through the same check, so a root, a leading dot, a parent step or a name
 * that is not UTF-8 ends the walk with that component's error. No file system call is made: the
 * work is on the text only.
 */
#include "store/workspace_files.hpp"

#include <cstdint>
#include <vector>

#include "base/utf8.hpp"

namespace tavik::store {
namespace {

std::vector<PathComponent> components(std::string_view path) {
  std::vector<PathComponent> out;
  if (path.empty()) return out;
  std::string_view rest = path;
  if (path.front() == '/') {
    out.push_back({PathComponent::Kind::Root, {}});
  } else if (path == "." || path.starts_with("./")) {
    out.push_back({PathComponent::Kind::CurrentDir, {}});
    // Only the dot goes; the slash left in front yields an empty piece, which the loop skips.
    // "./a" thus becomes CurrentDir and "a".
    rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // "a//b/./c/" gives just a, b and c.
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      out.push_back({PathComponent::Kind::Parent, {}});
    } else {
      out.push_back({PathComponent::Kind::Normal, piece});
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, WorkspaceFilesError> relative_component_text(PathComponent component) {
  if (component.kind != PathComponent::Kind::Normal) {
    return std::unexpected(WorkspaceFilesError{WorkspaceFilesError::Kind::Invalid, "invalid relative path"});
  }
  if (!base::is_valid_utf8(component.bytes)) {
    return std::unexpected(WorkspaceFilesError{WorkspaceFilesError::Kind::Unsupported, "path is not UTF-8"});
  }
  return std::string(component.bytes);
}

std::expected<std::string, WorkspaceFilesError> relative_wire_path(std::string_view path) {
  std::string out;
  bool first = true;
  // An empty path has no components, so it succeeds with an empty string.
  for (const auto& c : components(path)) {
    auto text = relative_component_text(c);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!first) out += '/';
    out += *text;
    first = false;
  }
  return out;
}

}  // namespace tavik::store
