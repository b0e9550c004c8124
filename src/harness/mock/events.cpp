/*
 * Makes the agent events that the mock's scripts play and turns a sequence of them into a stream.
 * plain_stream and the list form of paced_stream both lead to the form that takes a source, which
 * opens a bounded queue and spawns pace on the given executor. pace then pulls, waits and sends
 * until the source runs out or the reader is gone. For text cut by character, first_chars measures
 * each piece that split_chars takes.
 */
#include "harness/mock/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "base/utf8.hpp"

namespace tavik::harness::mock {

namespace asio = boost::asio;

AgentEvent text_delta(std::string text) {
  return AgentEvent{AgentEvent::TextDelta{std::move(text)}};
}

AgentEvent reasoning_delta(std::string text) {
  return AgentEvent{AgentEvent::ReasoningDelta{std::move(text)}};
}

AgentEvent tool_call(std::string id, proto::ToolCall call) {
  return AgentEvent{AgentEvent::ToolCall{std::move(id), std::move(call)}};
}

AgentEvent exec_call(std::string id, std::string command) {
  return tool_call(std::move(id), proto::ToolCall{proto::ToolCall::Exec{std::move(command)}});
}

AgentEvent unknown_call(std::string id, std::string name, json::Value input) {
  return tool_call(std::move(id),
                   proto::ToolCall{proto::ToolCall::Unknown{std::move(name), std::move(input)}});
}

AgentEvent agent_call(std::string id, std::string_view description, std::string_view prompt) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("description");
  w.string(description);
  w.key("prompt");
  w.string(prompt);
  w.end_object();
  return unknown_call(std::move(id), "Agent: " + std::string(description), json::parse_own(text));
}

AgentEvent tool_result(std::string id) {
  return tool_result(std::move(id), std::nullopt, false);
}

AgentEvent tool_result(std::string id, std::optional<std::string> output, bool is_error,
                       std::optional<std::int32_t> exit_code) {
  AgentEvent::ToolResult result;
  result.id = std::move(id);
  result.output = std::move(output);
  result.is_error = is_error;
  result.exit_code = exit_code;
  return AgentEvent{std::move(result)};
}

AgentEvent done(proto::DoneStatus status) {
  AgentEvent::Done d;
  d.status = status;
  return AgentEvent{std::move(d)};
}

AgentEvent error_event(std::string message) {
  return AgentEvent{AgentEvent::Error{std::move(message)}};
}

AgentEvent user_message(std::string text) {
  return AgentEvent{AgentEvent::UserMessage{std::move(text)}};
}

AgentEvent steered() {
  return AgentEvent{AgentEvent::Steered{}};
}

AgentEvent subagent(std::string parent, AgentEvent event) {
  // An event that holds another event needs the indirection of Boxed, as a type cannot contain
  // itself directly.
  return AgentEvent{AgentEvent::Subagent{std::move(parent), proto::Boxed<AgentEvent>(std::move(event))}};
}

bool EventQueue::push(AgentEvent event) {
  RunItem item(std::move(event));
  // Every outcome other than Sent becomes false, so a caller cannot tell them apart.
  return tx_.try_send(item) == async::TrySend::Sent;
}

asio::awaitable<bool> EventQueue::send(AgentEvent event) {
  RunItem item(std::move(event));
  co_return co_await tx_.send(std::move(item));
}

std::pair<EventQueue, RunEvents> script_queue(std::size_t capacity) {
  auto [tx, rx] = async::make_channel<RunItem>(capacity);
  return {EventQueue(std::move(tx)), std::move(rx)};
}

RunEvents plain_stream(const asio::any_io_executor& ex, std::vector<AgentEvent> events) {
  // With no delays pace never starts its timer, but the queue's capacity still holds it to the
  // reader's speed.
  return paced_stream(ex, std::move(events), std::chrono::milliseconds(0), std::nullopt);
}

namespace {

// Takes its arguments by value because it runs on after paced_stream has returned, when references
// would dangle. Owning the queue also matters: it is dropped when this coroutine ends, and that
// ends the stream.
asio::awaitable<void> pace(EventQueue queue, EventSource events, std::chrono::milliseconds step,
                           std::optional<std::chrono::milliseconds> subagent_delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::optional<AgentEvent> next = events()) {
    AgentEvent& event = *next;
    bool nested = std::holds_alternative<AgentEvent::Subagent>(event.value);
    // With a step of 20 ms and a subagent delay of 5 ms, a subagent event waits 5 ms and any other
    // 20 ms; with no subagent delay both wait 20 ms.
    auto wait = (nested && subagent_delay) ? *subagent_delay : step;
    if (wait.count() > 0) {
      timer.expires_after(wait);
      // A failed wait is stored here instead of thrown, and the event is sent all the same.
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!co_await queue.send(std::move(event))) co_return;  // the run's stream is gone
  }
}

}  // namespace

RunEvents paced_stream(const asio::any_io_executor& ex, std::vector<AgentEvent> events,
                       std::chrono::milliseconds step,
                       std::optional<std::chrono::milliseconds> subagent_delay) {
  // Sharing the list keeps copies of the std::function from copying the events. The position is
  // held per copy, though, and events are moved out, so only one copy may be run.
  auto list = std::make_shared<std::vector<AgentEvent>>(std::move(events));
  EventSource source = [list, at = std::size_t{0}]() mutable -> std::optional<AgentEvent> {
    if (at == list->size()) return std::nullopt;
    return std::move((*list)[at++]);
  };
  return paced_stream(ex, std::move(source), step, subagent_delay);
}

RunEvents paced_stream(const asio::any_io_executor& ex, EventSource events, std::chrono::milliseconds step,
                       std::optional<std::chrono::milliseconds> subagent_delay) {
  auto [queue, stream] = script_queue(kRunEventsCapacity);
  asio::co_spawn(ex, pace(std::move(queue), std::move(events), step, subagent_delay), asio::detached);
  // A structured binding is not moved implicitly on return, so the std::move is needed.
  return std::move(stream);
}

std::size_t first_chars(std::string_view text, std::size_t n) {
  std::string_view rest = text;
  for (std::size_t count = 0; count < n && !rest.empty(); ++count) {
    const std::string_view before = rest;
    // Restarts from `before` and skips one byte, so ill-formed input still makes progress. For
    // "aéb" and n = 2 the result is 1 + 2 = 3 bytes.
    if (!base::decode_utf8(rest)) rest = before.substr(1);
  }
  return text.size() - rest.size();
}

std::vector<std::string> split_chars(std::string_view text, std::size_t n) {
  std::vector<std::string> pieces;
  // first_chars gives 0 bytes for n = 0, which would keep the loop below from ending, so the text
  // goes out as one piece. With n = 2, "abcde" gives "ab", "cd" and "e".
  if (n == 0) {
    if (!text.empty()) pieces.emplace_back(text);
    return pieces;
  }
  while (!text.empty()) {
    const std::size_t bytes = first_chars(text, n);
    pieces.emplace_back(text.substr(0, bytes));
    text.remove_prefix(bytes);
  }
  return pieces;
}

}  // namespace tavik::harness::mock
