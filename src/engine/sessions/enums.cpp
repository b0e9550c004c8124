/*
 * Gives the enums fixed names and plays out the one-shot stream, whose single flag decides both
 * what a poll returns and how many events are left.
 */
#include "engine/sessions/enums.hpp"

namespace tavik::engine {

std::optional<std::string_view> debug_name(SteerOutcome outcome) {
  switch (outcome) {
    case SteerOutcome::Accepted: return "Accepted";
    case SteerOutcome::DeferredByUpdate: return "DeferredByUpdate";
    case SteerOutcome::NotSteerable: break;
  }
  return std::nullopt;
}

std::string_view debug_name(Pickup pickup) {
  switch (pickup) {
    case Pickup::Resume: return "Resume";
    case Pickup::AwaitingAnswer: return "AwaitingAnswer";
    case Pickup::Exhausted: return "Exhausted";
    case Pickup::Skip: return "Skip";
  }
  // Reached only by a value outside the enumerators, which then reads as Skip.
  return "Skip";
}

std::optional<proto::AgentEvent> OneShotEvents::poll_next() {
  if (!pending_) return std::nullopt;
  // Cleared before returning, so the next poll finds nothing.
  pending_ = false;
  proto::agent_event::Done done;
  done.status = proto::DoneStatus::Interrupted;
  proto::AgentEvent event;
  event.value = std::move(done);
  return event;
}

}  // namespace tavik::engine
