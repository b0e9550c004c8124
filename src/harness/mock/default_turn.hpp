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
#include <string>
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

// The turn's events one at a time, made as they are asked for, so that a
// long turn (the script repeated many times, cut into one-character pieces)
// is never held whole.
class TurnEvents {
 public:
  TurnEvents(const std::vector<proto::AgentEvent>& script, const DefaultTurnSettings& settings);
  // The next event; none after the last.
  std::optional<proto::AgentEvent> next();

 private:
  std::optional<proto::AgentEvent> next_whole();

  std::vector<proto::AgentEvent> body_;  // the script before its Done, played `repeat_` times
  std::vector<proto::AgentEvent> rest_;  // the sections, then the script from its Done on
  std::uint64_t repeat_;
  std::uint64_t round_ = 0;
  std::size_t at_ = 0;  // in `body_` while rounds are left, then in `rest_`
  std::optional<std::size_t> piece_chars_;
  std::string cutting_;  // the text of the delta being cut into pieces
  std::size_t cut_at_ = 0;
  bool cutting_reasoning_ = false;
};

// The turn's events, in the order they are played.
std::vector<proto::AgentEvent> default_turn_events(const std::vector<proto::AgentEvent>& script,
                                                   const DefaultTurnSettings& settings);

// The turn's stream: paced when a step or a subagent delay is set.
RunEvents default_turn(const boost::asio::any_io_executor& ex, const std::vector<proto::AgentEvent>& script,
                       const DefaultTurnSettings& settings);

}  // namespace tavik::harness::mock
