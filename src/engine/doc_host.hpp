#pragma once
// The host of chat documents: opening and publishing them, draining their
// message queues into runs, and saving them to the documents store. No chat
// document is opened yet, so there is nothing to drain, flush or salvage;
// what assembly links into it is kept for the documents to come.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "doc/commands.hpp"
#include "engine/error.hpp"

namespace tavik::store {
class DocsStore;
}

namespace tavik::engine {

class Auth;
class ProjectActionsStore;
class RepoConfigStore;
class Repos;
class SessionsEngine;
class Terminals;
class Uploads;
class WorkspaceHost;

// An attachment that travels with a queued command; commands carry none yet.
struct AttachmentTransfer {};

class DocHost {
 public:
  static std::shared_ptr<DocHost> create(std::shared_ptr<store::DocsStore> store, std::string device_id,
                                         bool mock_harness) {
    return std::shared_ptr<DocHost>(new DocHost(std::move(store), std::move(device_id), mock_harness));
  }

  const std::shared_ptr<store::DocsStore>& store() const { return store_; }
  const std::string& device_id() const { return device_id_; }

  void set_workspace(std::shared_ptr<WorkspaceHost> w) { std::lock_guard l(mutex_); workspace_ = std::move(w); }
  void set_sessions(std::shared_ptr<SessionsEngine> s) { std::lock_guard l(mutex_); sessions_ = std::move(s); }
  void set_repos(std::shared_ptr<Repos> r) { std::lock_guard l(mutex_); repos_ = std::move(r); }
  void set_project_action_runtime(std::shared_ptr<ProjectActionsStore> actions, std::shared_ptr<Terminals> terminals) {
    std::lock_guard l(mutex_);
    project_actions_ = std::move(actions);
    terminals_ = std::move(terminals);
  }
  void set_repo_configs(std::shared_ptr<RepoConfigStore> c) { std::lock_guard l(mutex_); repo_configs_ = std::move(c); }
  void set_uploads(std::shared_ptr<Uploads> u) { std::lock_guard l(mutex_); uploads_ = std::move(u); }
  void set_auth(std::shared_ptr<Auth> a) { std::lock_guard l(mutex_); auth_ = std::move(a); }

  // Queue drains wait while the host is quiesced (an engine under update
  // trial) and once every queue is paused (shutdown).
  void quiesce() { quiesced_.store(true); }
  void lift_quiesce() { quiesced_.store(false); kick_drains(); }
  bool quiesced() const { return quiesced_.load(); }
  void kick_drains() {}
  void pause_all_queues() { paused_.store(true); }
  bool queues_paused() const { return paused_.load(); }

  // Queues `command` in the chat's command list and answers the new
  // command's id. No chat document can be opened yet, so it fails.
  EngineResult<std::string> queue_command_with_transfers(std::string_view chat_id, doc::SessionCommandPayload command,
                                                         std::vector<AttachmentTransfer> transfers) {
    (void)command;
    (void)transfers;
    return std::unexpected(EngineError::other("no chat document is open for " + std::string(chat_id)));
  }

  void spawn_transcript_salvage(const std::filesystem::path&) {}

  // Stops the host's workers and writes the final snapshots.
  EngineResult<void> shutdown_workers() { return {}; }
  // Saves every open chat document to the store.
  EngineResult<void> flush_all() { return {}; }

 private:
  DocHost(std::shared_ptr<store::DocsStore> store, std::string device_id, bool mock_harness)
      : store_(std::move(store)), device_id_(std::move(device_id)), mock_harness_(mock_harness) {}

  const std::shared_ptr<store::DocsStore> store_;
  const std::string device_id_;
  const bool mock_harness_;
  std::atomic<bool> quiesced_{false};
  std::atomic<bool> paused_{false};
  std::mutex mutex_;  // guards the links below; taken before SessionsEngine's
  std::shared_ptr<WorkspaceHost> workspace_;
  std::shared_ptr<SessionsEngine> sessions_;
  std::shared_ptr<Repos> repos_;
  std::shared_ptr<ProjectActionsStore> project_actions_;
  std::shared_ptr<Terminals> terminals_;
  std::shared_ptr<RepoConfigStore> repo_configs_;
  std::shared_ptr<Uploads> uploads_;
  std::shared_ptr<Auth> auth_;
};

}  // namespace tavik::engine
