#pragma once
// Notifications as JSON text in, agent events as their JSON lines out: the
// codex tests compare whole event lists in the form a person can read.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "proto/agent.hpp"

namespace tavik::testing {

inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().display());
  return v ? *v : json::Value();
}

// One event per line, each as its own compact JSON text.
inline std::string events_text(const std::vector<proto::AgentEvent>& events) {
  std::string out;
  for (const proto::AgentEvent& e : events) {
    if (!out.empty()) out += '\n';
    out += json::to_text(e);
  }
  return out;
}

}  // namespace tavik::testing
