#pragma once
// Subagent routing: a Codex agent's subagents run in child threads beside the
// run's own (parent) thread. Their events travel inside the parent's tool call
// that spawned them, as Subagent events carrying that call's id. Children
// whose spawning call has not been seen yet are held back in a backlog,
// bounded in bytes across all children, and flushed once the call arrives.
// Owned and used by the run session's task alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "harness/codex/items.hpp"
#include "harness/codex/normalize.hpp"
#include "json/value.hpp"
#include "proto/agent.hpp"

namespace tavik::harness::codex {

class Subagents {
 public:
  // Bytes of JSON text the backlogs of all unbound children may hold together.
  static constexpr std::uint64_t kBacklogLimit = 4 * 1024 * 1024;

  explicit Subagents(std::string parent_thread_id);

  // Replays a thread's history (the `thread` of a thread response, or null)
  // so that bindings and announced agent calls survive a resume.
  void restore(const json::Node& thread);

  // The events of an item of the parent thread ("item/started": completed
  // false; "item/completed": true), followed by the held-back events of the
  // child the item binds.
  std::vector<proto::AgentEvent> parent_item(bool completed, const json::Node& item);

  // The events to emit now for a notification of a child thread: wrapped
  // when the child is bound, none while it is held back.
  std::vector<proto::AgentEvent> notification(std::string_view thread_id, std::string_view method,
                                              const json::Node& params);

  std::uint64_t pending_bytes() const { return pending_bytes_; }

 private:
  struct Pending {
    std::vector<proto::AgentEvent> events;
    std::uint64_t bytes = 0;
  };

  std::vector<proto::AgentEvent> wrap(const std::string& parent_tool_use_id,
                                      std::vector<proto::AgentEvent> events) const;
  void hold(const std::string& thread_id, std::vector<proto::AgentEvent> events);

  std::string parent_thread_id_;
  std::unordered_map<std::string, std::string> bindings_;  // child thread -> parent tool item
  std::unordered_map<std::string, Pending> pending_;
  std::unordered_map<std::string, ChildStream> streams_;
  AgentToolIds agent_tools_;
  std::uint64_t pending_bytes_ = 0;
  bool backlog_warned_ = false;
};

}  // namespace tavik::harness::codex
