#pragma once
// The task that sends a recovered chat's interrupted message again once the
// engine is up: it waits (a bounded time) for the engine's RPC port, leaves
// a chat that moved on alone, dispatches, and notes a failed dispatch in the
// transcript. Whatever happens it ends the chat's resume and restarts the
// queue drains, so the chat is never left stuck.
//
//   co_spawn(executor, run_resume(std::move(order), host), detached);

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/core/runtime.hpp"
#include "engine/sessions/recovery.hpp"

namespace tavik::engine {

// How long a resume waits for the engine's RPC port before it goes on.
inline constexpr std::chrono::seconds kResumePortWait{10};

// The transcript note of a resume whose dispatch failed.
std::string resume_failure_note(std::string_view error);

// What a resume asks of the sessions engine.
class ResumeHost {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ResumeHost() = default;

  // Returns once the engine's RPC port is known (or the engine says it is
  // ready without one), or at `deadline` at the latest.
  virtual Task<void> wait_until_ready(Clock::time_point deadline) = 0;
  // The chat has a run of this engine: somebody sent it a message.
  virtual bool has_run(std::string_view chat_id) = 0;
  // Drops the chat's revival, if it is still the one for `message_id`.
  virtual void drop_revival(std::string_view chat_id, std::string_view message_id) = 0;
  // Dispatches the order's request as the message `message_id`; the new
  // run's id (empty when no run was started).
  virtual Task<EngineResult<std::string>> dispatch(const ResumeOrder& order) = 0;
  virtual EngineResult<void> note_turn_failure(std::string_view chat_id, std::string_view entry_id,
                                               std::string_view note) = 0;
  // Takes the chat out of the chats being revived.
  virtual void end_reviving(std::string_view chat_id) = 0;
  // The chat's queue may move again: whoever drains it is told.
  virtual void kick_drains(std::string_view chat_id) = 0;
};

Task<void> run_resume(ResumeOrder order, std::shared_ptr<ResumeHost> host);

}  // namespace tavik::engine
