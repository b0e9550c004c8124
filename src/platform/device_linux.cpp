#include "platform/device.hpp"

namespace tavik::platform {

std::string_view platform_id() { return "linux"; }
std::string_view platform_display_name() { return "Linux"; }
// Linux keeps no computer name apart from the host name.
std::optional<std::string> computer_name() { return std::nullopt; }

}  // namespace tavik::platform
