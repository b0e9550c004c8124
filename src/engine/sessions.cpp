/*
 * Keeps the links that assembly makes between the sessions engine and its neighbours, and passes
 * session lists and tool output through. The setters and getters share one mutex, and a getter
 * returns a copy, so the caller uses the result after the lock is released. Publishing sessions
 * and reading tool output do not take that mutex.
 */
#include "engine/sessions.hpp"

#include <utility>

#include "base/log.hpp"
#include "store/run_journal.hpp"

namespace tavik::engine {

// The constructor is private, so std::make_shared could not call it; the object is created with
// new inside this member instead.
std::shared_ptr<SessionsEngine> SessionsEngine::create(std::string device_id, std::shared_ptr<store::RunJournal> journal,
                                                       std::shared_ptr<HarnessRegistry> harnesses) {
  return std::shared_ptr<SessionsEngine>(new SessionsEngine(std::move(device_id), std::move(journal), std::move(harnesses)));
}

SessionsEngine::SessionsEngine(std::string device_id, std::shared_ptr<store::RunJournal> journal,
                               std::shared_ptr<HarnessRegistry> harnesses)
    : device_id_(std::move(device_id)), journal_(std::move(journal)), harnesses_(std::move(harnesses)) {}

void SessionsEngine::set_doc_host(std::shared_ptr<DocHost> host) {
  std::lock_guard lock(mutex_);
  doc_host_ = std::move(host);
}

// The pointer is moved into a local that outlives the inner block, so if this was the last
// reference, the host is destroyed with the mutex released. That respects the lock order, in which
// the host's own mutex comes before this one.
void SessionsEngine::clear_doc_host() {
  std::shared_ptr<DocHost> host;
  {
    std::lock_guard lock(mutex_);
    host = std::move(doc_host_);
  }
}

std::shared_ptr<DocHost> SessionsEngine::doc_host() const {
  std::lock_guard lock(mutex_);
  return doc_host_;
}

void SessionsEngine::follow_chat_deletions(std::shared_ptr<WorkspaceHost> workspace) {
  std::lock_guard lock(mutex_);
  workspace_ = std::move(workspace);
}

void SessionsEngine::set_scratch_repos_path(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  scratch_repos_ = std::move(path);
}

// Both values change under one lock, so code that holds the mutex never sees the new uploads with
// the old folder.
void SessionsEngine::set_generated_images(std::shared_ptr<Uploads> uploads, std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  uploads_ = std::move(uploads);
  generated_images_ = std::move(dir);
}

void SessionsEngine::set_titles(std::shared_ptr<TitleGenerator> titles) {
  std::lock_guard lock(mutex_);
  titles_ = std::move(titles);
}

void SessionsEngine::set_turn_listener(TurnListener listener) {
  std::lock_guard lock(mutex_);
  turn_listener_ = std::move(listener);
}

void SessionsEngine::set_ipc_token_file(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  ipc_token_file_ = std::move(path);
}

// Empty until a path has been set.
std::optional<std::filesystem::path> SessionsEngine::ipc_token_file() const {
  std::lock_guard lock(mutex_);
  return ipc_token_file_;
}

// Passing null detaches the endpoint, as the engine's shutdown does to break an ownership cycle.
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

// Needs no lock here, since the sender does its own locking.
void SessionsEngine::publish_sessions(std::vector<proto::Session> sessions) { sessions_.send(std::move(sessions)); }

// The journal pointer is const and set at construction, so it is read without the mutex, and a
// slow file read does not hold up the setters.
std::expected<ToolOutputPage, ToolOutputError> SessionsEngine::read_tool_output(std::string_view chat_id,
                                                                                std::string_view tool_id,
                                                                                std::uint64_t offset) const {
  return read(*journal_, chat_id, tool_id, offset);
}

}  // namespace tavik::engine
