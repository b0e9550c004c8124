#include "store/workspace_files.hpp"

#include <cstdint>
#include <vector>

namespace tavik::store {
namespace {

// Well-formed UTF-8 as the Unicode standard defines it (Table 3-7): no
// overlong forms, no surrogates, nothing above U+10FFFF, no cut sequences.
bool is_well_formed_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

std::vector<PathComponent> components(std::string_view path) {
  std::vector<PathComponent> out;
  if (path.empty()) return out;
  std::string_view rest = path;
  if (path.front() == '/') {
    out.push_back({PathComponent::Kind::Root, {}});
  } else if (path == "." || path.starts_with("./")) {
    out.push_back({PathComponent::Kind::CurrentDir, {}});
    rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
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
  if (!is_well_formed_utf8(component.bytes)) {
    return std::unexpected(WorkspaceFilesError{WorkspaceFilesError::Kind::Unsupported, "path is not UTF-8"});
  }
  return std::string(component.bytes);
}

std::expected<std::string, WorkspaceFilesError> relative_wire_path(std::string_view path) {
  std::string out;
  bool first = true;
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
