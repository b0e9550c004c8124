#include "engine/sessions/sessions.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "store/run_journal.hpp"

namespace tavik::engine {

std::shared_ptr<SessionsEngine> SessionsEngine::create(SessionsDeps deps) {
  return std::shared_ptr<SessionsEngine>(new SessionsEngine(std::move(deps)));
}

void SessionsEngine::listen(std::weak_ptr<RunListener> listener) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [](const auto& l) { return l.expired(); });
  listeners_.push_back(std::move(listener));
}

void SessionsEngine::set_ipc_token_file(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  ipc_token_file_ = std::move(path);
}

std::optional<std::filesystem::path> SessionsEngine::ipc_token_file() const {
  std::lock_guard lock(mutex_);
  return ipc_token_file_;
}

void SessionsEngine::set_mcp_server(std::shared_ptr<mcp::McpHttpServer> server) {
  std::shared_ptr<mcp::McpHttpServer> before;
  {
    std::lock_guard lock(mutex_);
    before = std::exchange(mcp_server_, std::move(server));
  }
  // The server held before is dropped outside the lock: dropping it stops
  // its accept loop.
}

std::shared_ptr<mcp::McpHttpServer> SessionsEngine::mcp_server() const {
  std::lock_guard lock(mutex_);
  return mcp_server_;
}

void SessionsEngine::end_warm_start(WarmStart warm) {
  TAVIK_LOG_INFO("tavik_engine::sessions::warm_start", "warm start stopped", {"chat", warm.chat_id});
}

// No chat has had activity while no run can start.
std::vector<proto::Session> SessionsEngine::stopped_sessions(std::int64_t) const { return {}; }

void SessionsEngine::publish_sessions(std::vector<proto::Session> sessions) { sessions_.send(std::move(sessions)); }

std::expected<ToolOutputPage, ToolOutputError> SessionsEngine::read_tool_output(std::string_view chat_id,
                                                                                std::string_view tool_id,
                                                                                std::uint64_t offset) const {
  return read(*deps_.journal, chat_id, tool_id, offset);
}

// --- a chat's run and its background work -------------------------------------
//
// No run ever starts in this engine, so every chat is idle and has no
// background work of its run.

EngineResult<void> SessionsEngine::stop_and_wait_idle(std::string_view chat_id) {
  cancel_run(chat_id);
  // Polls every 10 ms, at most 500 times, until the session is no longer live.
  for (int polls = 0; is_live(chat_id); ++polls) {
    if (polls == 500)
      return std::unexpected(EngineError::other("the run of chat " + std::string(chat_id) + " did not stop"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::expected<SessionsEngine::AwaitedTasks, SessionsEngine::AwaitRefusal> SessionsEngine::await_background(
    std::string_view, const std::vector<std::string>&, bool) {
  return std::unexpected(AwaitRefusal::NoLiveRun);
}

bool SessionsEngine::stop_waiting(std::string_view) { return false; }

bool SessionsEngine::stop_background_task(std::string_view, std::string_view) { return false; }

void SessionsEngine::hide_command(std::string_view, std::string_view) {}

std::optional<SessionsEngine::BackgroundOutput> SessionsEngine::read_background_output(std::string_view,
                                                                                       std::string_view) const {
  return std::nullopt;
}

std::optional<SessionsEngine::HarnessSession> SessionsEngine::harness_session(std::string_view) const {
  return std::nullopt;
}

}  // namespace tavik::engine
