#pragma once
// The sessions engine's small enumerations and their debug names, and the
// one-shot event stream the run driver hands out when a run must end with an
// interrupted turn without any agent behind it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "proto/agent.hpp"

namespace tavik::engine {

// What a steer of a chat's live run came to. `NotSteerable` (no run, a run
// that takes no steers, a closed channel) has no debug name.
enum class SteerOutcome : std::uint8_t { Accepted = 0, DeferredByUpdate = 1, NotSteerable = 2 };
// "Accepted", "DeferredByUpdate"; none for NotSteerable.
std::optional<std::string_view> debug_name(SteerOutcome outcome);

// What stale-session recovery decides for one chat after a restart.
enum class Pickup : std::uint8_t { Resume, AwaitingAnswer, Exhausted, Skip };
// The variant's name, as the recovery log's "pickup" field shows it.
std::string_view debug_name(Pickup pickup);

// A stream of at most one event: created with its item, its first poll
// yields an interrupted turn end (no error, no session id); every other poll
// yields the end of the stream.
class OneShotEvents {
 public:
  explicit OneShotEvents(bool with_item) : pending_(with_item) {}
  static std::unique_ptr<OneShotEvents> boxed(bool with_item) { return std::make_unique<OneShotEvents>(with_item); }

  // The next event; none at the end of the stream.
  std::optional<proto::AgentEvent> poll_next();
  // Exactly how many events are left: 1 while the item is pending, else 0.
  std::size_t size_hint() const { return pending_ ? 1 : 0; }

 private:
  bool pending_;
};

}  // namespace tavik::engine
