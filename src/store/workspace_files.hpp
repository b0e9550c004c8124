#pragma once
// Paths reported by the workspace file operations are relative to the
// workspace root and written as names joined by "/". Such paths come from
// the disk, so their names need not be UTF-8: this is the rule for each
// component of one, and the walk that applies it over a whole path.

#include <expected>
#include <string>
#include <string_view>

namespace tavik::store {

// The workspace files' error: a kind and a message; its display text is the
// message alone.
struct WorkspaceFilesError {
  enum class Kind { Invalid, Outside, NotFound, Unsupported, Failed };
  Kind kind;
  std::string message;

  const std::string& display() const { return message; }
  friend bool operator==(const WorkspaceFilesError&, const WorkspaceFilesError&) = default;
};

// One component of a relative path as the lexical split yields it.
struct PathComponent {
  enum class Kind { Root, CurrentDir, Parent, Normal };
  Kind kind;
  std::string_view bytes;  // a normal component's name; empty otherwise
};

// The text of one component: a normal component's name when it is
// well-formed UTF-8, else "path is not UTF-8" (`Unsupported`); any other
// component is "invalid relative path" (`Invalid`).
[[nodiscard]] std::expected<std::string, WorkspaceFilesError> relative_component_text(
    PathComponent component);

// Splits `path` into components ("/" is the only separator; empty and "."
// pieces after the first are dropped), applies the rule to each in order and
// joins the texts with "/". The first failing component's error is the
// result.
[[nodiscard]] std::expected<std::string, WorkspaceFilesError> relative_wire_path(std::string_view path);

}  // namespace tavik::store
