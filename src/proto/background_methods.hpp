#pragma once
// AwaitBackground, by which an agent's chat waits on its own background
// tasks after the agent's turn: its declaration and reply.
#include <string>
#include <vector>

#include "json/json.hpp"
#include "proto/chat_params.hpp"
#include "proto/method.hpp"

namespace tavik::proto {

// The task ids the chat now waits on (or no longer does), and those that
// named none of its tasks.
struct AwaitedTasks {
  std::vector<std::string> matched;
  std::vector<std::string> unmatched;

  friend bool operator==(const AwaitedTasks&, const AwaitedTasks&) = default;
  static constexpr auto json =
      json::record<AwaitedTasks>("AwaitedTasks", json::field<&AwaitedTasks::matched>("matched"),
                                 json::field<&AwaitedTasks::unmatched>("unmatched"));
};

inline constexpr Method<AwaitBackgroundParams, AwaitedTasks> kAwaitBackground{"AwaitBackground"};

}  // namespace tavik::proto
