/*
 * Runs one resume from start to end against a ResumeHost: the branch for a chat that moved on and
 * the branch that dispatches join again before the last two calls, so both reach them.
 */
#include "engine/sessions/resume_task.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"

namespace tavik::engine {
namespace {
constexpr std::string_view kTarget = "tavik_engine::sessions";
}  // namespace

std::string resume_failure_note(std::string_view error) {
  return fmt::format("Run interrupted by engine restart, and couldn't be resumed ({}). Send a message to continue.",
                     error);
}

Task<void> run_resume(ResumeOrder order, std::shared_ptr<ResumeHost> host) {
  const std::string& chat = order.chat_id;
  co_await host->wait_until_ready(ResumeHost::Clock::now() + kResumePortWait);

  // Asked only after the wait, since a message may have started a run in those seconds.
  if (host->has_run(chat)) {
    host->drop_revival(chat, order.message_id);
    TAVIK_LOG_INFO(kTarget, "auto-resume skipped: the chat moved on", {"chat", chat});
  } else {
    auto dispatched = co_await host->dispatch(order);
    if (dispatched) {
      // An empty run id is a success that started nothing, so nothing is logged.
      if (!dispatched->empty())
        TAVIK_LOG_INFO(kTarget, "auto-resumed interrupted run", {"chat", chat}, {"attempt", order.attempt});
    } else {
      host->drop_revival(chat, order.message_id);
      const std::string error = dispatched.error().display();
      TAVIK_LOG_WARN(kTarget, "auto-resume dispatch failed", {"chat", chat}, {"error", error});
      if (auto noted = host->note_turn_failure(chat, order.message_id, resume_failure_note(error)); !noted)
        TAVIK_LOG_WARN(kTarget, "noting a failed resume failed", {"chat", chat}, {"error", noted.error().display()});
    }
  }

  // Ended before the kick, so that a drain told at once no longer finds the chat among those being
  // revived.
  host->end_reviving(chat);
  host->kick_drains(chat);
}

}  // namespace tavik::engine
