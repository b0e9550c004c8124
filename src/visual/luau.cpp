#include "visual/luau.hpp"

namespace tavik::visual::luau {

VisualResult<std::string> translate(std::string_view, std::string_view chunk) {
  return visual_error(std::string(chunk) + ":1: the script front end is not built yet");
}

}  // namespace tavik::visual::luau
