#pragma once
// Facts about the machine the engine runs on.
#include <optional>
#include <string>
#include <string_view>

namespace tavik::platform {

// The platform as devices record it: "linux", "macos".
std::string_view platform_id();
// The platform's name for people: "Linux", "macOS".
std::string_view platform_display_name();
// The name the person gave this computer, where the platform keeps one
// apart from the host name.
std::optional<std::string> computer_name();

}  // namespace tavik::platform
