#include "engine/sessions/input_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/runtime.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;
using Event = proto::AgentEvent;

std::vector<proto::UserInputQuestion> one_question(std::string id) {
  proto::UserInputQuestion q;
  q.id = std::move(id);
  q.header = "Plan";
  q.question = "Which way?";
  q.options = {"left", "right"};
  return {q};
}

Event requested(std::string id, std::vector<proto::UserInputQuestion> questions) {
  return Event{Event::InputRequested{std::move(id), std::move(questions)}};
}
Event resolved(std::string id, InputAnswers answers) {
  return Event{Event::InputResolved{std::move(id), std::move(answers)}};
}

// Every event the queue carries until its last sender is gone.
boost::asio::awaitable<std::vector<Event>> all_events(async::Receiver<Event> rx) {
  std::vector<Event> out;
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) break;
    out.push_back(std::move(*event));
  }
  co_return out;
}

boost::asio::awaitable<std::optional<InputAnswers>> agent_waits(async::SlotReceiver<InputAnswers> rx) {
  auto got = co_await rx.recv();
  co_return got;
}

// A run's record as far as questions go: its pending inputs and event
// queue, and the callback its agent asks through.
struct AskingRun {
  testing::Runtime rt{2};
  std::shared_ptr<Guarded<PendingInputs>> pending = std::make_shared<Guarded<PendingInputs>>();
  std::pair<async::Sender<Event>, async::Receiver<Event>> events = async::make_channel<Event>(async::kUnbounded);
  harness::Ask ask = make_input_request_callback(pending, events.first, rt.executor());

  std::vector<std::string> pending_ids() const {
    std::lock_guard lock(pending->mutex);
    std::vector<std::string> ids;
    for (const auto& entry : pending->value) ids.push_back(entry.first);
    return ids;
  }

  // The person's answer as the engine takes it: the stored slot leaves the
  // table as the answer is announced, then gets the answers. False when the
  // question is no longer there.
  bool answer(const std::string& request_id, std::optional<InputAnswers> answers, bool announce = true) {
    async::SlotSender<InputAnswers> slot;
    {
      std::lock_guard lock(pending->mutex);
      auto it = pending->value.find(request_id);
      if (it == pending->value.end()) return false;
      slot = std::move(it->second);
      pending->value.erase(it);
      if (answers && announce) {
        auto event = resolved(request_id, *answers);
        (void)events.first.try_send(event);
      }
    }
    if (!answers) return true;  // dropped without answers
    slot.send(std::move(*answers));
    return true;
  }

  // Closes the run's side of the queue and waits for every relay to end:
  // the events they and the run pushed, in order.
  std::vector<Event> finish() {
    ask = nullptr;
    events.first.reset();
    return rt.run(all_events(std::move(events.second)));
  }
};

// The agent stops waiting before anyone answers: the question is withdrawn
// from the run's table and marked resolved without answers.
TEST(InputRelay, AgentThatStopsWaitingWithdrawsTheQuestion) {
  AskingRun run;
  auto questions = one_question("q1");
  std::optional<async::SlotReceiver<InputAnswers>> agent(run.ask(questions));
  const auto ids = run.pending_ids();
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids.front();
  EXPECT_FALSE(id.empty());

  agent.reset();
  const auto events = run.finish();
  EXPECT_EQ(events, (std::vector<Event>{requested(id, questions), resolved(id, {})}));
  EXPECT_TRUE(run.pending_ids().empty());
  EXPECT_FALSE(run.answer(id, InputAnswers{}));
}

// Whatever becomes of the stored slot reaches the agent as it is, and the
// relay itself announces nothing: the answerer does.
TEST(InputRelay, StoredSlotReachesTheAgent) {
  struct Case {
    std::string name;
    std::optional<InputAnswers> answers;  // none: the slot is dropped without answers
  };
  const Case cases[] = {
      {"the person's answers", InputAnswers{{"q1", {"left"}}}},
      {"a stop's empty answers", InputAnswers{}},
      {"dropped without answers", std::nullopt},
  };
  for (const auto& c : cases) {
    AskingRun run;
    auto questions = one_question("q1");
    auto agent = run.ask(questions);
    const std::string id = run.pending_ids().at(0);
    ASSERT_TRUE(run.answer(id, c.answers, /*announce=*/false)) << c.name;
    EXPECT_EQ(run.rt.run(agent_waits(std::move(agent))), c.answers) << c.name;
    EXPECT_EQ(run.finish(), (std::vector<Event>{requested(id, questions)})) << c.name;
  }
}

// The person answers just as the agent stops waiting. Either the relay
// withdrew the question first (the answer finds nothing), or the answer took
// it and the relay forwarded it to the gone agent, or noticed the agent gone
// and followed the answer with its own empty resolution.
TEST(InputRelay, AnswerMeetsTheAgentsDeparture) {
  for (int round = 0; round < 50; ++round) {
    AskingRun run;
    auto questions = one_question("q1");
    std::optional<async::SlotReceiver<InputAnswers>> agent(run.ask(questions));
    const std::string id = run.pending_ids().at(0);
    const InputAnswers answers{{"q1", {"right"}}};
    agent.reset();
    const bool answered = run.answer(id, answers);
    const auto events = run.finish();
    if (!answered) {
      EXPECT_EQ(events, (std::vector<Event>{requested(id, questions), resolved(id, {})})) << round;
    } else if (events.size() == 2) {
      EXPECT_EQ(events, (std::vector<Event>{requested(id, questions), resolved(id, answers)})) << round;
    } else {
      EXPECT_EQ(events, (std::vector<Event>{requested(id, questions), resolved(id, answers), resolved(id, {})}))
          << round;
    }
    EXPECT_TRUE(run.pending_ids().empty()) << round;
  }
}

// Each question has its own id and relay: answering one leaves the other
// waiting, and the agent leaving the other withdraws only that one.
TEST(InputRelay, QuestionsAreRelayedOneByOne) {
  AskingRun run;
  auto first_questions = one_question("a");
  auto second_questions = one_question("b");
  auto first = run.ask(first_questions);
  const std::string first_id = run.pending_ids().at(0);
  std::optional<async::SlotReceiver<InputAnswers>> second(run.ask(second_questions));
  const auto ids = run.pending_ids();
  ASSERT_EQ(ids.size(), 2u);
  const std::string second_id = ids[0] == first_id ? ids[1] : ids[0];
  ASSERT_NE(first_id, second_id);

  const InputAnswers answers{{"a", {"left"}}};
  ASSERT_TRUE(run.answer(first_id, answers, /*announce=*/false));
  EXPECT_EQ(run.rt.run(agent_waits(std::move(first))), answers);
  EXPECT_EQ(run.pending_ids(), std::vector<std::string>{second_id});

  second.reset();
  EXPECT_EQ(run.finish(), (std::vector<Event>{requested(first_id, first_questions),
                                               requested(second_id, second_questions), resolved(second_id, {})}));
  EXPECT_TRUE(run.pending_ids().empty());
}

// With the run's event queue gone, a question is still stored and relayed,
// and withdrawn when the agent stops waiting.
TEST(InputRelay, ClosedEventQueueDropsTheEvents) {
  AskingRun run;
  run.events.second.close();
  std::optional<async::SlotReceiver<InputAnswers>> agent(run.ask(one_question("q1")));
  ASSERT_EQ(run.pending_ids().size(), 1u);
  agent.reset();
  // The relay runs on its own task: wait, bounded, for the withdrawal.
  for (int i = 0; i < 10'000 && !run.pending_ids().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(run.pending_ids().empty());
}

}  // namespace
}  // namespace tavik::engine
