/*
 * Coroutines that act out one agent turn by pushing text, tool calls and results onto an
 * EventQueue, with pauses between them and a done event at the end. The question and approval
 * scripts also put questions through Ask and wait, and what they push next depends on the answers.
 * The scouts script takes its events from fan_out_opening and scout_report, which must build the
 * same mock-fanout ids, since these tie a report to the agent call that opened it.
 */
#include "harness/mock/scripts.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "harness/approval.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace tavik::harness::mock {

namespace asio = boost::asio;
using proto::AgentEvent;

namespace {

// Applies whatever the step delay is: 40 scouts open with 121 events, so the opening takes about
// 4.8 seconds even at a step of 0.
constexpr std::chrono::milliseconds kOpeningGap{40};

constexpr std::string_view kPlanText =
    "Here's the plan. Nothing has changed yet.\n\n"
    "1. Add `AccessMode` to the run request and the chat's config.\n"
    "2. Map each mode onto the agent's approval policy and sandbox.\n"
    "3. Ask the person for anything the mode does not cover.\n\n"
    "Turn plan mode off to start.";

// Used for both the question and the call, so the command shown as run is the one the person
// allowed.
constexpr std::string_view kApprovalCommand = "cargo test --workspace";

// The answers the person gave, or none when the question went unanswered.
asio::awaitable<std::vector<proto::UserInputAnswer>> put(const Ask& ask,
                                                         std::vector<proto::UserInputQuestion> questions) {
  // No reply becomes an empty list, so callers handle "unanswered" and "answered with nothing" in
  // one branch. `ask` is held by reference and must outlive this wait; the scripts own theirs and
  // await at once.
  auto answers = co_await ask(std::move(questions)).recv();
  co_return answers ? std::move(*answers) : std::vector<proto::UserInputAnswer>{};
}

// The verb changes with each scout and the target after every five: 0 is "Audit the fold path", 5
// "Audit the commit cadence", 12 "Profile the sync client". From 40 on the descriptions repeat, so
// only the id tells scouts apart.
std::string scout_description(std::uint64_t i) {
  static constexpr std::string_view kVerbs[] = {"Audit", "Map", "Profile", "Verify", "Trace"};
  static constexpr std::string_view kTargets[] = {
      "the fold path",     "the commit cadence", "the sync client",     "the registry doc",
      "the composer dock", "the sidebar sort",   "the diff reconciler", "the relay transport",
  };
  return std::string(kVerbs[i % 5]) + " " + std::string(kTargets[(i / 5) % 8]);
}

}  // namespace

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The timer's error lands in `ec`, so a wait cut short returns normally instead of throwing
  // through the script.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::vector<proto::UserInputQuestion> mock_question_pair() {
  proto::UserInputQuestion sync;
  sync.id = "q-sync";
  sync.header = "Question";
  sync.question = "Which sync strategy should the rewrite use?";
  sync.options = {"Poll the doc host every 120ms", "Event-driven fold with coalesced commits",
                  "Hybrid: event-driven with a polling fallback"};
  proto::UserInputQuestion gates;
  gates.id = "q-gates";
  gates.header = "Question";
  gates.question = "Which suites should gate the merge?";
  gates.options = {"Unit tests", "End-to-end (two-device)", "Golden screenshots"};
  gates.multi_select = true;
  return {std::move(sync), std::move(gates)};
}

asio::awaitable<void> question_script(std::chrono::milliseconds step, EventQueue queue, Ask ask) {
  co_await pause(step);
  queue.push(text_delta("Before I wire the reconciliation path I need two decisions from you.\n\n"));
  co_await pause(step);
  auto answers = co_await put(ask, mock_question_pair());
  co_await pause(step);
  std::string choice;
  for (const auto& answer : answers) {
    for (const auto& label : answer.labels) {
      // The joint closes one bold span and opens the next; the outer marks are added below. Labels
      // A and B end up as "**A**, **B**", with the answers to both questions in one list.
      if (!choice.empty()) choice += "**, **";
      choice += label;
    }
  }
  // Reached when nothing was answered or no answer carried a label.
  if (choice.empty()) choice = "your defaults";
  queue.push(text_delta("Locked in: **" + choice + "**. Proceeding with the plan."));
  queue.push(done());
}

proto::UserInputQuestion mock_secret_question() {
  proto::UserInputQuestion password;
  password.id = "q-password";
  password.header = "Password";
  password.question = "What is the staging database's password?";
  password.is_secret = true;
  return password;
}

asio::awaitable<void> secret_question_script(std::chrono::milliseconds step, EventQueue queue, Ask ask) {
  co_await pause(step);
  queue.push(text_delta("I need the staging database's password to go on.\n\n"));
  co_await pause(step);
  std::vector<proto::UserInputQuestion> questions;
  questions.push_back(mock_secret_question());
  auto answers = co_await put(ask, std::move(questions));
  co_await pause(step);
  // Both conditions matter: the id must match mock_secret_question, and the label list must not be
  // empty because its front is read below.
  const auto given = std::find_if(answers.begin(), answers.end(), [](const proto::UserInputAnswer& a) {
    return a.question_id == "q-password" && !a.labels.empty();
  });
  if (given == answers.end())
    queue.push(text_delta("No password given: I'll stop here."));
  else
    queue.push(text_delta("Signed in with the password whose SHA-256 is " +
                          base::sha256_hex(given->labels.front()) + "."));
  queue.push(done());
}

asio::awaitable<void> approval_script(std::chrono::milliseconds step, EventQueue queue, Ask ask, bool plan) {
  // Plan mode ends the turn after the text: it asks nothing and makes no tool call.
  if (plan) {
    co_await pause(step);
    queue.push(text_delta(std::string(kPlanText)));
    queue.push(done());
    co_return;
  }
  queue.push(text_delta("I'll run the test suite first.\n\n"));
  co_await pause(step);
  auto asked = approval::command("Mock", kApprovalCommand);
  std::vector<proto::UserInputQuestion> questions;
  // Pushed as a copy, because the list is moved into the question and `asked.id` is still needed
  // to look up the answer.
  questions.push_back(asked);
  auto answers = co_await put(ask, std::move(questions));
  if (approval::granted(asked.id, answers)) {
    // Nothing is executed: the result is fixed text, linked to the call by the shared id.
    queue.push(exec_call("mock-approved-tool", std::string(kApprovalCommand)));
    co_await pause(step);
    queue.push(tool_result("mock-approved-tool", "test result: ok. 128 passed; 0 failed", false));
    queue.push(text_delta("All 128 tests pass."));
  } else {
    queue.push(text_delta("Understood, I won't run it."));
  }
  queue.push(done());
}

std::vector<AgentEvent> fan_out_opening(std::uint64_t scouts) {
  std::vector<AgentEvent> events;
  events.push_back(
      text_delta(fmt::format("\n### Fan-out\n\nSending {} scouts across the workspace.\n\n", scouts)));
  // Each scout's call comes before the two subagent events that carry its id, the prompt as a user
  // message and then a first line of text.
  for (std::uint64_t i = 0; i < scouts; ++i) {
    std::string id = fmt::format("mock-fanout-{}", i);
    std::string description = scout_description(i);
    std::string prompt = description + " and report anything that breaks its invariants.";
    events.push_back(agent_call(id, description, prompt));
    events.push_back(subagent(id, user_message(prompt)));
    events.push_back(subagent(id, text_delta("Reading the code paths involved.\n\n")));
  }
  return events;
}

std::vector<AgentEvent> scout_report(std::uint64_t r) {
  // Every seventh scout fails, and the text, the result flag and the done status all follow from
  // this. With 40 scouts those are 6, 13, 20, 27 and 34.
  bool fails = r % 7 == 6;
  std::string id = fmt::format("mock-fanout-{}", r);
  return {
      subagent(id, text_delta(fails ? "Could not reproduce the setup; giving up."
                                    : "Invariants hold; nothing to report.")),
      tool_result(id, std::nullopt, fails),
      subagent(id, done(fails ? proto::DoneStatus::Errored : proto::DoneStatus::Completed)),
  };
}

asio::awaitable<void> scouts_script(std::chrono::milliseconds step, EventQueue queue, std::uint64_t scouts) {
  for (auto& event : fan_out_opening(scouts)) {
    if (!queue.push(std::move(event))) co_return;
    co_await pause(kOpeningGap);
  }
  // Scouts report in the order they were opened, one per step, and the three events of a report go
  // out without a pause between them.
  for (std::uint64_t r = 0; r < scouts; ++r) {
    co_await pause(step);
    for (auto& event : scout_report(r))
      if (!queue.push(std::move(event))) co_return;
  }
  queue.push(text_delta(fmt::format("All {} scouts reported back.", scouts)));
  queue.push(done());
}

}  // namespace tavik::harness::mock
