#pragma once
// Building blocks shared by the mock's turns: short constructors for the
// agent events it plays, the queue a script fills, and the streams a run
// answers with (prebuilt, paced, or fed by a script task).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.hpp"
#include "json/value.hpp"

namespace tavik::harness::mock {

using proto::AgentEvent;

AgentEvent text_delta(std::string text);
AgentEvent reasoning_delta(std::string text);
AgentEvent exec_call(std::string id, std::string command);
AgentEvent tool_call(std::string id, proto::ToolCall call);
AgentEvent unknown_call(std::string id, std::string name, json::Value input);
// A subagent's spawning call: "Agent: <description>" with the input
// {"description": ..., "prompt": ...}, keys in that order.
AgentEvent agent_call(std::string id, std::string_view description, std::string_view prompt);
// A result with no output, not an error.
AgentEvent tool_result(std::string id);
AgentEvent tool_result(std::string id, std::optional<std::string> output, bool is_error,
                       std::optional<std::int32_t> exit_code = std::nullopt);
AgentEvent done(proto::DoneStatus status = proto::DoneStatus::Completed);
AgentEvent error_event(std::string message);
AgentEvent user_message(std::string text);
AgentEvent steered();
AgentEvent subagent(std::string parent, AgentEvent event);

// The producing end of a script's queue. Both answer false once the run's
// stream is gone. `push` never waits, for the scripts that queue a handful
// of events between their pauses on an unbounded queue; `send` waits for
// room in a bounded one, so that a stream that plays many events goes at
// the engine's pace, as a real agent's stream does, instead of piling them
// up in memory.
class EventQueue {
 public:
  explicit EventQueue(async::Sender<RunItem> tx) : tx_(std::move(tx)) {}
  bool push(AgentEvent event);
  boost::asio::awaitable<bool> send(AgentEvent event);

 private:
  async::Sender<RunItem> tx_;
};

// A script's queue and the run stream it feeds; the stream ends once the
// queue is dropped. Unbounded unless given a capacity.
std::pair<EventQueue, RunEvents> script_queue(std::size_t capacity = async::kUnbounded);

// The events one after another, without pauses, as the stream is read.
RunEvents plain_stream(const boost::asio::any_io_executor& ex, std::vector<AgentEvent> events);

// Waits before each event, then yields it: `subagent_delay` before a
// subagent event when given, `step` before any other. Dropping the stream
// stops it at its next event.
RunEvents paced_stream(const boost::asio::any_io_executor& ex, std::vector<AgentEvent> events,
                       std::chrono::milliseconds step,
                       std::optional<std::chrono::milliseconds> subagent_delay);

// The next event of a script made as it is sent; none after the last.
using EventSource = std::function<std::optional<AgentEvent>()>;

// The same for events made one at a time as they are sent.
RunEvents paced_stream(const boost::asio::any_io_executor& ex, EventSource events, std::chrono::milliseconds step,
                       std::optional<std::chrono::milliseconds> subagent_delay);

// The bytes the first `n` characters of `text` take (all of them when it
// is shorter); an ill-formed byte counts as one character of its own.
std::size_t first_chars(std::string_view text, std::size_t n);

// Cuts `text` into pieces of `n` characters (the last may be shorter); an
// empty text gives none.
std::vector<std::string> split_chars(std::string_view text, std::size_t n);

}  // namespace tavik::harness::mock
