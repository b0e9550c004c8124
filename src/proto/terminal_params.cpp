#include "proto/terminal_params.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace tavik::proto {

namespace {
constexpr std::string_view kSpaceCanvasPrefix = "space-canvas:";
}  // namespace

std::optional<std::string_view> space_canvas_id(std::string_view chat_id) {
  if (chat_id.size() <= kSpaceCanvasPrefix.size() || !chat_id.starts_with(kSpaceCanvasPrefix))
    return std::nullopt;
  return chat_id.substr(kSpaceCanvasPrefix.size());
}

std::expected<std::string, std::string> WriteTerminalParams::bytes() const {
  if (!sequenced()) return data;
  auto decoded = base::base64_decode(data);
  if (!decoded) return std::unexpected(std::string("WriteTerminal data must be base64"));
  return std::move(*decoded);
}

std::chrono::milliseconds RunCommandParams::foreground_timeout() const {
  if (!timeout_ms) return kDefaultTimeout;
  // A duration of any u64 count must not wrap into a negative one.
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*timeout_ms, kMax)));
}

std::string_view working_directory_text(std::initializer_list<std::optional<std::string_view>> candidates) {
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    std::string_view trimmed = base::trim_white_space(*candidate);
    if (!trimmed.empty() && trimmed != "~") return *candidate;
  }
  return "~";
}

}  // namespace tavik::proto
