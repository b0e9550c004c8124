#pragma once
// Paths that belong to a device, which need not be this machine: nothing here
// looks at the local file system, and Windows paths are told apart by their
// text alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::proto {

struct WindowsRoot {
  std::string path;           // the path with every "/" turned into "\"
  std::size_t root_size = 0;  // bytes of its root: "C:\", "\\server\share", "\\?\C:\"...
};

// The Windows root of `path`, or nothing when the path has none (a POSIX path,
// a lone "C:", a "\\?\" path of no known form, a UNC path without a share).
std::optional<WindowsRoot> windows_root(std::string_view path);

// `path` with its leading "~" replaced by `home`, or nothing when the path is
// not home-relative ("~user", absolute and empty paths included).
std::optional<std::string> expand_home(std::string_view path, std::string_view home);

// The path of `name` inside `folder`, written in the folder's own style.
std::string child_folder(std::string_view folder, std::string_view name);

}  // namespace tavik::proto
