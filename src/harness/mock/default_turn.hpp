#pragma once
// The mock's default turn: its default script, played once or repeated, with
// sections of sample content (reasoning, a multi-line command, subagents, a
// todo checklist, code, tables, inline styles, an error) put before its
// closing Done, optionally cut into small text pieces and optionally paced.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "harness/harness.hpp"

namespace tavik::harness::mock {

// What shapes a default turn; `from_env` reads the `TAVIK_MOCK_*` variables.
struct DefaultTurnSettings {
  std::uint64_t repeat = 1;
  bool thinking = false;
  bool code = false;
  bool subagent = false;
  bool todo = false;
  bool table = false;
  bool mend = false;
  bool error = false;
  std::optional<std::size_t> piece_chars;  // never 0
  std::chrono::milliseconds step{0};
  std::optional<std::chrono::milliseconds> subagent_delay;

  static DefaultTurnSettings from_env();
};

// The eight events of the default script.
std::vector<proto::AgentEvent> default_script();

// The sections, each as the turn inserts it.
std::vector<proto::AgentEvent> thinking_section();
std::vector<proto::AgentEvent> code_toolset_section();
std::vector<proto::AgentEvent> subagent_section();
std::vector<proto::AgentEvent> todo_section();
std::vector<proto::AgentEvent> code_check_section();
std::vector<proto::AgentEvent> table_check_section();
std::vector<proto::AgentEvent> mend_check_section();
std::vector<proto::AgentEvent> error_section();

// The turn's events, in the order they are played.
std::vector<proto::AgentEvent> default_turn_events(const std::vector<proto::AgentEvent>& script,
                                                   const DefaultTurnSettings& settings);

// The turn's stream: paced when a step or a subagent delay is set.
RunEvents default_turn(const boost::asio::any_io_executor& ex, const std::vector<proto::AgentEvent>& script,
                       const DefaultTurnSettings& settings);

}  // namespace tavik::harness::mock
