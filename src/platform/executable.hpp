#pragma once
// Facts about the running executable.
#include <expected>
#include <filesystem>
#include <string>

namespace tavik::platform {

// The path of the running executable, or errno.
[[nodiscard]] std::expected<std::filesystem::path, int> current_executable();

// The build id: the source revision, a point, and the executable file's
// modification time in whole seconds since the Unix epoch (0 when it cannot
// be read). Worked out once per process.
const std::string& build_id();

}  // namespace tavik::platform
