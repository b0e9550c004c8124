/*
 * Runs run_resume against a host that records its calls, and compares the ordered list. The host's
 * fields choose the path: a chat that already has a run, a dispatch that fails, or a failure note
 * that cannot be written. On each of these paths the chat must be released and its drains
 * restarted, in that order, as the last two calls.
 */
#include "engine/sessions/resume_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <optional>
#include <vector>

namespace tavik::engine {
namespace {

// Keeps every call in order, as "<call> <arguments>".
class Host final : public ResumeHost {
 public:
  // Returns at once, so no test waits in real time. The deadline is kept out of the call list
  // because it changes with the clock.
  Task<void> wait_until_ready(Clock::time_point deadline) override {
    waited_until = deadline;
    calls.push_back("wait");
    co_return;
  }
  // Not logged, so the expected lists do not show when run_resume asks.
  bool has_run(std::string_view) override { return moved_on; }
  void drop_revival(std::string_view chat, std::string_view message) override {
    calls.push_back("drop " + std::string(chat) + " " + std::string(message));
  }
  Task<EngineResult<std::string>> dispatch(const ResumeOrder& order) override {
    calls.push_back("dispatch " + order.request.prompt);
    co_return dispatch_result;
  }
  EngineResult<void> note_turn_failure(std::string_view chat, std::string_view entry,
                                       std::string_view note) override {
    // Logged before the failure is returned, so a note that fails still shows as attempted.
    calls.push_back("note " + std::string(chat) + " " + std::string(entry) + " " + std::string(note));
    if (note_fails) return std::unexpected(EngineError::other("document closed"));
    return {};
  }
  void end_reviving(std::string_view chat) override { calls.push_back("end " + std::string(chat)); }
  void kick_drains(std::string_view chat) override { calls.push_back("drains " + std::string(chat)); }

  bool moved_on = false;
  bool note_fails = false;
  EngineResult<std::string> dispatch_result = std::string("run-1");
  std::optional<Clock::time_point> waited_until;
  std::vector<std::string> calls;
};

ResumeOrder order() {
  ResumeOrder o;
  o.chat_id = "chat-a";
  o.message_id = "u1";
  o.request.prompt = "fix the bug";
  o.attempt = 2;
  return o;
}

class ResumeTask : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.has_value());
    runtime_ = std::move(*rt);
  }
  // The coroutine has finished when block_on returns, so the tests can then read the host's fields
  // directly.
  void run() { runtime_->block_on(run_resume(order(), host_)); }

  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
};

TEST_F(ResumeTask, DispatchesOnceTheEngineIsReadyThenRestartsTheDrains) {
  // The deadline comes from a clock reading inside run_resume that the test cannot see. Two
  // readings around the run bracket it between before + kResumePortWait and after +
  // kResumePortWait.
  const auto before = ResumeHost::Clock::now();
  run();
  const auto after = ResumeHost::Clock::now();
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"wait", "dispatch fix the bug", "end chat-a", "drains chat-a"}));
  ASSERT_TRUE(host_->waited_until.has_value());
  EXPECT_GE(*host_->waited_until, before + kResumePortWait);
  EXPECT_LE(*host_->waited_until, after + kResumePortWait);
}

TEST_F(ResumeTask, ChatThatMovedOnIsNotDispatched) {
  host_->moved_on = true;
  run();
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"wait", "drop chat-a u1", "end chat-a", "drains chat-a"}));
}

TEST_F(ResumeTask, FailedDispatchDropsTheRevivalAndNotesTheRefusal) {
  host_->dispatch_result = std::unexpected(EngineError::other("Skill $deploy is native to Codex and cannot be sent to Mock"));
  run();
  EXPECT_EQ(host_->calls,
            (std::vector<std::string>{
                "wait", "dispatch fix the bug", "drop chat-a u1",
                "note chat-a u1 Run interrupted by engine restart, and couldn't be resumed (Skill $deploy is native to "
                "Codex and cannot be sent to Mock). Send a message to continue.",
                "end chat-a", "drains chat-a"}));
}

TEST_F(ResumeTask, ChatIsReleasedEvenWhenTheNoteCannotBeWritten) {
  host_->dispatch_result = std::unexpected(EngineError::other("no harness"));
  host_->note_fails = true;
  run();
  // Checked first because size() - 2 is unsigned and would wrap around on a shorter list.
  ASSERT_GE(host_->calls.size(), 2u);
  EXPECT_EQ(host_->calls[host_->calls.size() - 2], "end chat-a");
  EXPECT_EQ(host_->calls.back(), "drains chat-a");
}

}  // namespace
}  // namespace tavik::engine
