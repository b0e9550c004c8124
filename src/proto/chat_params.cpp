#include "proto/chat_params.hpp"

#include "proto/invocation.hpp"

namespace tavik::proto {

std::string native_subagents_refusal(HarnessId harness) {
  return std::string(harness_display_name(harness)) + " has no native subagents to turn off";
}

std::expected<std::string_view, std::string> QueuedMessageParams::update_text() const {
  // Worded as the reader words an absent required key, since for this
  // method the key is required.
  if (!text) return std::unexpected(std::string("missing field `text`"));
  return std::string_view(*text);
}

std::expected<void, std::string> AwaitBackgroundParams::check() const {
  if (task_ids.empty() || task_ids.size() > kMaxTasks)
    return std::unexpected("name 1 to " + std::to_string(kMaxTasks) + " task ids");
  return {};
}

}  // namespace tavik::proto
