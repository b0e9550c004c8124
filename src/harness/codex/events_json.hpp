#pragma once
// The JSON form in which the Codex harness writes an agent event: compact,
// "type" first, members in their declared order. It is the events' own form
// except that a todo item without a status carries "status": null.

#include <string>

#include "proto/agent.hpp"

namespace tavik::harness::codex {

// Appends the event's JSON text to `out`. Writing never fails.
void write_event_json(const proto::AgentEvent& event, std::string& out);

}  // namespace tavik::harness::codex
