#pragma once
// The host of chat documents: opening and publishing them, draining their
// message queues into runs, and saving them to the documents store. This
// engine opens no chat document, so there is nothing to drain, flush or
// salvage.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "doc/commands.hpp"
#include "engine/core/error.hpp"
#include "engine/sessions/sessions.hpp"
#include "proto/upload_params.hpp"

namespace tavik::store {
class DocsStore;
}

namespace tavik::engine {

class Auth;
class ProjectActionsStore;
class RepoConfigStore;
class Repos;
class Terminals;
class Uploads;
class WorkspaceHost;

// An attachment that travels with a queued command.
using AttachmentTransfer = proto::AttachmentTransfer;

// What the document host is built with.
struct DocHostDeps {
  std::shared_ptr<store::DocsStore> store;
  std::string device_id;
  bool mock_harness = false;
  std::shared_ptr<WorkspaceHost> workspace;
  std::shared_ptr<SessionsEngine> sessions;  // the host listens to its runs
  std::shared_ptr<Repos> repos;
  std::shared_ptr<ProjectActionsStore> project_actions;
  std::shared_ptr<Terminals> terminals;  // where project actions run
  std::shared_ptr<RepoConfigStore> repo_configs;
  std::shared_ptr<Uploads> uploads;
  std::shared_ptr<Auth> auth;
};

class DocHost final : public RunListener {
 public:
  // Builds the host and makes it a listener of the sessions engine's runs.
  static std::shared_ptr<DocHost> create(DocHostDeps deps);

  const std::shared_ptr<store::DocsStore>& store() const { return deps_.store; }
  const std::string& device_id() const { return deps_.device_id; }

  // A run ended: its chat's queue may drain again.
  void run_ended(std::string_view) override { kick_drains(); }

  // Queue drains wait while the host is quiesced (an engine under update
  // trial) and once every queue is paused (shutdown).
  void quiesce() { quiesced_.store(true); }
  void lift_quiesce() { quiesced_.store(false); kick_drains(); }
  bool quiesced() const { return quiesced_.load(); }
  void kick_drains() {}
  void pause_all_queues() { paused_.store(true); }
  bool queues_paused() const { return paused_.load(); }

  // Queues `command` in the chat's command list and answers the new
  // command's id; fails, as no chat document is open here.
  [[nodiscard]] EngineResult<std::string> queue_command_with_transfers(std::string_view chat_id, doc::SessionCommandPayload command,
                                                         std::vector<AttachmentTransfer> transfers) {
    (void)command;
    (void)transfers;
    return std::unexpected(EngineError::other("no chat document is open for " + std::string(chat_id)));
  }

  void spawn_transcript_salvage(const std::filesystem::path&) {}

  // Stops the host's workers and writes the final snapshots.
  [[nodiscard]] EngineResult<void> shutdown_workers() { return {}; }
  // Saves every open chat document to the store.
  [[nodiscard]] EngineResult<void> flush_all() { return {}; }

 private:
  explicit DocHost(DocHostDeps deps) : deps_(std::move(deps)) {}

  const DocHostDeps deps_;
  std::atomic<bool> quiesced_{false};
  std::atomic<bool> paused_{false};
};

inline std::shared_ptr<DocHost> DocHost::create(DocHostDeps deps) {
  std::shared_ptr<SessionsEngine> sessions = deps.sessions;
  std::shared_ptr<DocHost> host(new DocHost(std::move(deps)));
  if (sessions) sessions->listen(host);
  return host;
}

}  // namespace tavik::engine
