#pragma once
// What the mock harness's tests share: an environment with every mock
// variable cleared, the run context a test drives by hand, and readers of a
// run's stream that give up after a bounded time.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/harness.hpp"
#include "support/runtime.hpp"
#include "support/scoped_env.hpp"

namespace tavik::harness::mock::test {

using proto::AgentEvent;

inline constexpr const char* kMockVariables[] = {
    "TAVIK_MOCK_DELAY_MS",
    "TAVIK_MOCK_QUESTION",
    "TAVIK_MOCK_BACKGROUND",
    "TAVIK_MOCK_LONG_TOOL",
    "TAVIK_MOCK_TOOL_SECS",
    "TAVIK_MOCK_PID_DIR",
    "TAVIK_MOCK_STEER_WAITS",
    "TAVIK_MOCK_REPEAT",
    "TAVIK_MOCK_THINKING",
    "TAVIK_MOCK_CODE",
    "TAVIK_MOCK_SUBAGENT",
    "TAVIK_MOCK_TODO",
    "TAVIK_MOCK_TABLE",
    "TAVIK_MOCK_MEND",
    "TAVIK_MOCK_ERROR",
    "TAVIK_MOCK_CHARS",
    "TAVIK_MOCK_SUBAGENT_DELAY_MS",
};

// Clears every mock variable for its scope, then sets the given ones.
class MockEnv {
 public:
  MockEnv(std::initializer_list<std::pair<const char*, const char*>> set = {}) {
    for (const char* name : kMockVariables) scoped_.emplace_back(name, nullptr);
    for (auto [name, value] : set) scoped_.emplace_back(name, value);
  }
  void set(const char* name, const char* value) { scoped_.emplace_back(name, value); }

 private:
  std::deque<tavik::testing::ScopedEnv> scoped_;
};

// A run context whose ends the test holds: the steering sender, the stop,
// the turn control and the questions asked, answered by `answer`.
struct Driver {
  async::Sender<SteerMessage> steer;
  std::shared_ptr<OnceSignal> stop = std::make_shared<OnceSignal>();
  TurnControl turn;
  std::shared_ptr<std::vector<std::vector<proto::UserInputQuestion>>> asked =
      std::make_shared<std::vector<std::vector<proto::UserInputQuestion>>>();
  // None drops the question unanswered.
  std::function<std::optional<std::vector<proto::UserInputAnswer>>(
      const std::vector<proto::UserInputQuestion>&)>
      answer = [](const auto&) { return std::nullopt; };

  RunContext context() {
    auto [tx, rx] = async::make_channel<SteerMessage>(32);
    steer = std::move(tx);
    auto asked_list = asked;
    auto answering = answer;
    return RunContext{std::move(rx), stop, turn,
                      [asked_list, answering](std::vector<proto::UserInputQuestion> qs) {
                        asked_list->push_back(qs);
                        auto [slot_tx, slot_rx] = async::make_slot<std::vector<proto::UserInputAnswer>>();
                        if (auto a = answering(qs)) slot_tx.send(std::move(*a));
                        return std::move(slot_rx);
                      }};
  }
};

inline boost::asio::awaitable<std::vector<AgentEvent>> drain(RunEvents& events) {
  std::vector<AgentEvent> out;
  while (auto item = co_await events.recv()) out.push_back(std::move(item->value()));
  co_return out;
}

// Reads until an event satisfies `last` (taken too) or the stream ends.
inline boost::asio::awaitable<std::vector<AgentEvent>> read_until(
    RunEvents& events, std::function<bool(const AgentEvent&)> last) {
  std::vector<AgentEvent> out;
  while (auto item = co_await events.recv()) {
    out.push_back(std::move(item->value()));
    if (last(out.back())) break;
  }
  co_return out;
}

inline bool is_done(const AgentEvent& e) {
  return std::holds_alternative<AgentEvent::Done>(e.value);
}

inline std::optional<proto::DoneStatus> done_status(const AgentEvent& e) {
  if (auto* d = std::get_if<AgentEvent::Done>(&e.value)) return d->status;
  return std::nullopt;
}

// A short name of the event's kind, with a subagent's inner kind after "S:".
inline std::string kind(const AgentEvent& e) {
  static constexpr const char* kNames[] = {
      "session", "text",     "image",   "visual", "reasoning", "completed", "call",
      "result",  "reviewed", "context", "plan",   "usage",     "commands",  "error",
      "input",   "resolved", "steered", "done",   "user",      "subagent",
  };
  if (auto* s = std::get_if<AgentEvent::Subagent>(&e.value)) return "S:" + kind(*s->event);
  return kNames[e.value.index()];
}

inline std::vector<std::string> kinds(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(kind(e));
  return out;
}

inline std::string text_of(const AgentEvent& e) {
  if (auto* t = std::get_if<AgentEvent::TextDelta>(&e.value)) return t->text;
  if (auto* r = std::get_if<AgentEvent::ReasoningDelta>(&e.value)) return r->text;
  if (auto* x = std::get_if<AgentEvent::Error>(&e.value)) return x->message;
  if (auto* u = std::get_if<AgentEvent::UserMessage>(&e.value)) return u->text;
  if (auto* s = std::get_if<AgentEvent::Subagent>(&e.value)) return text_of(*s->event);
  return {};
}

// The texts of the top-level text deltas, in order.
inline std::vector<std::string> texts(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* t = std::get_if<AgentEvent::TextDelta>(&e.value)) out.push_back(t->text);
  return out;
}

inline proto::RunRequest request(std::string prompt) {
  proto::RunRequest r;
  r.prompt = std::move(prompt);
  return r;
}

}  // namespace tavik::harness::mock::test
