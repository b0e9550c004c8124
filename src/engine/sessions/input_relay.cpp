#include "engine/sessions/input_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "async/run_on.hpp"
#include "base/id.hpp"

namespace tavik::engine {

namespace {

// Queues the event unless the run's event queue is closed.
void push_event(async::Sender<proto::AgentEvent>& events, proto::AgentEvent event) {
  if (!events) return;
  (void)events.try_send(event);
}

}  // namespace

boost::asio::awaitable<void> relay_input_request(std::string request_id,
                                                 std::shared_ptr<Guarded<PendingInputs>> pending,
                                                 async::Sender<proto::AgentEvent> events,
                                                 async::SlotReceiver<InputAnswers> answers,
                                                 async::SlotSender<InputAnswers> to_agent) {
  try {
    auto won = co_await async::first_of(answers.recv(), to_agent.wait_closed());
    if (won.index() == 0) {
      // Answers go on to the agent (dropped there when it just stopped
      // waiting); whoever answered announced them. A slot dropped without
      // answers (the question was replaced, or the run is gone) ends the
      // relay, and the agent sees its question end unanswered.
      auto& got = std::get<0>(won);
      if (got) to_agent.send(std::move(*got));
      co_return;
    }
    // The agent no longer waits: withdraw the question. The slot is closed
    // outside the lock.
    async::SlotSender<InputAnswers> withdrawn;
    {
      std::lock_guard lock(pending->mutex);
      auto it = pending->value.find(request_id);
      if (it != pending->value.end()) {
        withdrawn = std::move(it->second);
        pending->value.erase(it);
      }
    }
    withdrawn.reset();
    push_event(events, proto::AgentEvent{proto::AgentEvent::InputResolved{request_id, InputAnswers{}}});
  } catch (...) {
    // The runtime is going away; so is the run.
  }
  co_return;
}

harness::Ask make_input_request_callback(std::shared_ptr<Guarded<PendingInputs>> pending,
                                         async::Sender<proto::AgentEvent> events,
                                         boost::asio::any_io_executor executor) {
  return [pending = std::move(pending), events = std::move(events),
          executor = std::move(executor)](std::vector<proto::UserInputQuestion> questions) mutable {
    std::string request_id = base::new_id();
    auto answer_slot = async::make_slot<InputAnswers>();
    async::SlotSender<InputAnswers> replaced;  // closed outside the lock
    {
      std::lock_guard lock(pending->mutex);
      auto& stored = pending->value[request_id];
      replaced = std::move(stored);
      stored = std::move(answer_slot.first);
    }
    replaced.reset();
    push_event(events,
               proto::AgentEvent{proto::AgentEvent::InputRequested{request_id, std::move(questions)}});
    auto agent_slot = async::make_slot<InputAnswers>();
    // On a strand of its own: the race inside the relay cancels its loser,
    // and a cancellation must not meet the loser's start on another thread.
    boost::asio::co_spawn(boost::asio::make_strand(executor),
                          relay_input_request(request_id, pending, events, std::move(answer_slot.second),
                                              std::move(agent_slot.first)),
                          boost::asio::detached);
    return std::move(agent_slot.second);
  };
}

}  // namespace tavik::engine
