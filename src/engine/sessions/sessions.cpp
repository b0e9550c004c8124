#include "engine/sessions/sessions.hpp"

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

}  // namespace tavik::engine
