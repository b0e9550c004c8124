#pragma once
// The pieces tests build transcripts from: a message's text part, and the
// harness event that streams text into one.
#include <string>
#include <utility>

#include "doc/schema_parts.hpp"
#include "proto/agent.hpp"

namespace tavik::testing {

inline doc::MessagePart text_part(std::string id, std::string body) {
  return doc::MessagePart{doc::MessagePart::Text{std::move(id), std::move(body)}};
}

inline proto::AgentEvent text_delta(std::string text) {
  return proto::AgentEvent{proto::AgentEvent::TextDelta{std::move(text)}};
}

}  // namespace tavik::testing
