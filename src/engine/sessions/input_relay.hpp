#pragma once
// Questions a run's agent puts to the person. The run's input-request
// callback registers an answer slot under a new request id in the run's
// pending inputs, announces the question on the run's event queue and starts
// one relay task per question; the relay carries the person's answers (put
// into the stored slot by whoever answers) on to the agent, and withdraws
// the question when the agent stops waiting first.
//
//   RunContext context;
//   context.ask = make_input_request_callback(handle.pending_inputs, handle.event_tx, executor);
//   auto answers = context.ask(questions);   // the agent waits on this
//
// Every failure ends quietly: a closed event queue drops the event, an agent
// that no longer waits drops the answers, an answer slot dropped without
// answers ends the relay.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "engine/sessions/run_table.hpp"
#include "harness/harness.hpp"
#include "proto/agent.hpp"

namespace tavik::engine {

using InputAnswers = std::vector<proto::UserInputAnswer>;

// Carries one question's answers from `answers` (the slot stored under
// `request_id` in `pending`) to `to_agent`, or, when the agent drops its end
// first, removes the stored slot and pushes an `inputResolved` event without
// answers onto `events`. Takes `pending`'s lock only to remove the entry.
boost::asio::awaitable<void> relay_input_request(std::string request_id,
                                                 std::shared_ptr<Guarded<PendingInputs>> pending,
                                                 async::Sender<proto::AgentEvent> events,
                                                 async::SlotReceiver<InputAnswers> answers,
                                                 async::SlotSender<InputAnswers> to_agent);

// A run's input-request callback: each call makes a request id, stores an
// answer slot under it in `pending` (closing one stored under the same id),
// pushes `inputRequested` onto `events`, starts the relay on `executor` and
// returns the end the agent waits on.
harness::Ask make_input_request_callback(std::shared_ptr<Guarded<PendingInputs>> pending,
                                         async::Sender<proto::AgentEvent> events,
                                         boost::asio::any_io_executor executor);

}  // namespace tavik::engine
