#pragma once
// The mock's one-turn scripts, each a task that queues its events for the
// run's stream: the question script (two questions to the person, or one
// secret one), the approval script (a plan, or a command the person must allow) and the
// scouts script of "/fanout" (many subagents reporting back). A script goes
// on after the run's stream is dropped: the question and approval scripts
// drop what they queue and still run to their end; the scouts script stops
// at the first event it cannot queue.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "harness/harness.hpp"
#include "harness/mock/events.hpp"

namespace tavik::harness::mock {

// The two questions of the question script.
std::vector<proto::UserInputQuestion> mock_question_pair();
// The one question of the secret-question script: a password, marked secret.
proto::UserInputQuestion mock_secret_question();

// The opening of "/fanout" for `scouts` scouts: 1 + 3 × scouts events.
std::vector<proto::AgentEvent> fan_out_opening(std::uint64_t scouts);
// What scout `r` reports: its text, its tool result and its Done.
std::vector<proto::AgentEvent> scout_report(std::uint64_t r);

boost::asio::awaitable<void> question_script(std::chrono::milliseconds step, EventQueue queue, Ask ask);
// Asks for a password marked secret and, as an agent should, never repeats
// it: its reply names the SHA-256 of what it was given instead, so that a
// test can tell it got the answer the person typed.
boost::asio::awaitable<void> secret_question_script(std::chrono::milliseconds step, EventQueue queue,
                                                    Ask ask);
boost::asio::awaitable<void> approval_script(std::chrono::milliseconds step, EventQueue queue, Ask ask,
                                             bool plan);
boost::asio::awaitable<void> scouts_script(std::chrono::milliseconds step, EventQueue queue,
                                           std::uint64_t scouts);

// Waits `d` on the runtime's timer.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d);

}  // namespace tavik::harness::mock
