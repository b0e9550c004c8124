#pragma once
// A run environment: something that takes part before an agent run starts.
// It may adjust a chat's run request for a harness or refuse it with a
// message, name the credential the chat's runs of a harness would use, and
// hear the plan usage an agent reports. The registry holds up to two, and
// consults them in order (HarnessRegistry::prepare_environment,
// first_environment_answer).

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "proto/agent.hpp"

namespace tavik::engine {

class RunEnvironment {
 public:
  virtual ~RunEnvironment() = default;

  // Adjusts `request` (the caller keeps it alive until this completes), or
  // answers the message that stops the run. Must answer in bounded time.
  virtual boost::asio::awaitable<std::optional<std::string>> prepare(proto::HarnessId harness, std::string chat_id,
                                                                     proto::RunRequest& request) = 0;
  // The credential this environment would give the chat's runs of
  // `harness`; none when it has nothing to say.
  virtual boost::asio::awaitable<std::optional<std::string>> credential(proto::HarnessId harness,
                                                                        std::string chat_id) = 0;
  // An agent's report of its plan usage, for a run that holds `credential`.
  virtual boost::asio::awaitable<void> plan_usage(proto::HarnessId harness, std::string credential,
                                                  std::vector<proto::AgentUsageWindow> windows,
                                                  std::optional<std::string> plan_label) = 0;
};

// The message a preparation answers when the logins are not ready in time.
inline constexpr std::string_view kLoginsNotReady =
    "This machine's agent logins aren't ready yet. Send again in a moment.";

}  // namespace tavik::engine
