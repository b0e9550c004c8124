#pragma once
// Commands a prompt may start with to drive the engine's heavy paths on
// demand: "/longthread [steps]" (a long transcript of tool calls), "/stream
// [seconds]" (one long streamed answer), "/error <message>" (a failed turn),
// "/fanout [scouts]" (many subagents; played by the scouts script) and
// "/touch <name>" (a file of that name made in the run's folder, for tests
// that follow where a run works).

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "harness/harness.hpp"

namespace tavik::harness::mock {

struct LongThread {
  std::uint64_t steps = 1000;
  friend bool operator==(const LongThread&, const LongThread&) = default;
};
struct StreamText {
  std::size_t target_bytes = 57600;
  friend bool operator==(const StreamText&, const StreamText&) = default;
};
struct FailTurn {
  std::string message;
  friend bool operator==(const FailTurn&, const FailTurn&) = default;
};
struct FanOut {
  std::uint64_t scouts = 40;
  friend bool operator==(const FanOut&, const FanOut&) = default;
};
struct TouchFile {
  std::string name;  // a plain file name: no slash, not "." or ".."
  friend bool operator==(const TouchFile&, const TouchFile&) = default;
};
using PromptCommand = std::variant<LongThread, StreamText, FailTurn, FanOut, TouchFile>;

// The command the prompt starts, if any.
std::optional<PromptCommand> parse_prompt_command(std::string_view prompt);

// "/longthread": 3 events per step, then the closing text and Done.
std::vector<proto::AgentEvent> long_thread_events(std::uint64_t steps);
// The same events, made one step at a time as the stream is read, so that
// a long turn never holds more than the stream's capacity of them.
RunEvents long_thread_turn(const boost::asio::any_io_executor& ex, std::uint64_t steps);
// "/stream": the whole text, whole paragraphs until it reaches the target.
std::string stream_text(std::size_t target_bytes);
// "/stream": 16-character pieces, one every 50 ms, then Done.
RunEvents stream_turn(const boost::asio::any_io_executor& ex, std::size_t target_bytes);
// "/touch": the file made in `cwd` (empty; left as it is when it exists),
// then "Touched <name>." and Done, or an Error when it cannot be made.
std::vector<proto::AgentEvent> touch_file_events(const std::string& cwd, const std::string& name);
// "/error": the Error, then Done(errored).
std::vector<proto::AgentEvent> fail_turn_events(std::string message);

}  // namespace tavik::harness::mock
