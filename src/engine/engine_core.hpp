#pragma once
// The container of every long-lived engine service, built once per engine
// process in a fixed order in which each service receives those it needs.
// The run that owns it (headless or app-managed) holds it in its
// EngineRuntime; the core owns the instance lock for its whole life and
// releases it when it is dropped, after every service it holds.
//
//   auto profile = TAVIK_TRY(EngineProfile::local(data_dir));
//   auto core = TAVIK_TRY(EngineCore::assemble_with_profile(profile, default_registry(), false));
//   auto service = core->rpc_service();   // a new EngineRpc at every call

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/profile.hpp"

namespace tavik::rpc {
class RpcService;
}

namespace tavik::store {
class DocsStore;
class RunJournal;
}

namespace tavik::engine {

class Auth;
class CheckoutChangeRequests;
class CheckoutDiffSync;
class Commands;
class DocHost;
class HarnessRegistry;
class PreviewService;
class ProcessAttachment;
class ProjectActionsStore;
class RepoConfigStore;
class Repos;
class SessionActivity;
class SessionsEngine;
class SpacesSync;
class Terminals;
class TitleGenerator;
class Updater;
class Uploads;
class WorkspaceFiles;
class WorkspaceHost;

// When a chat was last looked at, for the engine service's ordering.
class RecencyTable {
 public:
  void touch(const std::string& key);
  std::optional<std::chrono::steady_clock::time_point> get(const std::string& key) const;

 private:
  mutable std::mutex mutex_;  // guards seen_
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> seen_;
};

// Whether the engine is idle enough for an update to be applied.
using QuietPredicate = std::function<bool()>;

class EngineCore {
 public:
  // Creates the data directory, takes the instance lock (one attempt, which
  // itself waits about a second), then assembles.
  static EngineResult<std::unique_ptr<EngineCore>> assemble_with_profile(const EngineProfile& profile,
                                                                         std::shared_ptr<HarnessRegistry> harnesses,
                                                                         bool mock_harness);
  // For a run that already holds the instance lock on `lock_fd`; the core
  // takes it over. Every failure unlocks and closes it before returning.
  static EngineResult<std::unique_ptr<EngineCore>> assemble_with_profile_locked(
      const EngineProfile& profile, std::shared_ptr<HarnessRegistry> harnesses, bool mock_harness, int lock_fd);

  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;
  // Drops every service, the updater and the process attachment, then
  // unlocks and closes the instance lock.
  ~EngineCore();

  // A new engine service over the core's services at every call; never
  // cached, so the IPC server and the agents' endpoint each get their own.
  std::shared_ptr<rpc::RpcService> rpc_service() const;

  void set_updater(std::shared_ptr<Updater> updater);
  std::shared_ptr<Updater> updater() const;
  // True only when no run is active, no terminal is open and no background
  // command runs, asked in that order.
  QuietPredicate update_quiescence() const;

  const EngineProfile& profile() const { return profile_; }
  const std::filesystem::path& data_dir() const { return profile_.data_dir; }
  const std::string& device_id() const { return device_id_; }
  const std::string& device_name() const { return device_name_; }
  bool mock_harness() const { return mock_harness_; }

  const std::shared_ptr<store::DocsStore>& docs_store() const { return docs_store_; }
  const std::shared_ptr<store::RunJournal>& journal() const { return journal_; }
  const std::shared_ptr<SessionsEngine>& sessions() const { return sessions_; }
  const std::shared_ptr<DocHost>& doc_host() const { return doc_host_; }
  const std::shared_ptr<WorkspaceHost>& workspace() const { return workspace_; }
  const std::shared_ptr<HarnessRegistry>& harnesses() const { return harnesses_; }
  const std::shared_ptr<Repos>& repos() const { return repos_; }
  const std::shared_ptr<WorkspaceFiles>& workspace_files() const { return workspace_files_; }
  const std::shared_ptr<Terminals>& terminals() const { return terminals_; }
  const std::shared_ptr<Commands>& commands() const { return commands_; }
  const std::shared_ptr<ProjectActionsStore>& project_actions() const { return project_actions_; }
  const std::shared_ptr<RepoConfigStore>& repo_configs() const { return repo_configs_; }
  const std::shared_ptr<PreviewService>& previews() const { return previews_; }
  const std::shared_ptr<CheckoutChangeRequests>& change_requests() const { return change_requests_; }
  const std::shared_ptr<CheckoutDiffSync>& diff_sync() const { return diff_sync_; }
  const std::shared_ptr<SpacesSync>& spaces_sync() const { return spaces_sync_; }
  const std::shared_ptr<Uploads>& uploads() const { return uploads_; }
  const std::shared_ptr<Auth>& auth() const { return auth_; }
  const std::shared_ptr<SessionActivity>& session_activity() const { return session_activity_; }
  const std::shared_ptr<RecencyTable>& recency() const { return recency_; }

 private:
  struct Parts;
  EngineCore(EngineProfile profile, bool mock_harness, int lock_fd);

  // The destructor drops the services in reverse order of declaration, then
  // releases the instance lock.
  EngineProfile profile_;
  bool mock_harness_ = false;
  std::string device_id_;
  std::string device_name_;
  std::unique_ptr<ProcessAttachment> process_attachment_;
  std::shared_ptr<store::DocsStore> docs_store_;
  std::shared_ptr<store::RunJournal> journal_;
  std::shared_ptr<SessionsEngine> sessions_;
  std::shared_ptr<DocHost> doc_host_;
  std::shared_ptr<WorkspaceHost> workspace_;
  std::shared_ptr<HarnessRegistry> harnesses_;
  std::shared_ptr<Repos> repos_;
  std::shared_ptr<WorkspaceFiles> workspace_files_;
  std::shared_ptr<Terminals> terminals_;
  std::shared_ptr<Commands> commands_;
  std::shared_ptr<ProjectActionsStore> project_actions_;
  std::shared_ptr<RepoConfigStore> repo_configs_;
  std::shared_ptr<PreviewService> previews_;
  std::shared_ptr<CheckoutChangeRequests> change_requests_;
  std::shared_ptr<CheckoutDiffSync> diff_sync_;
  std::shared_ptr<SpacesSync> spaces_sync_;
  std::shared_ptr<Uploads> uploads_;
  std::shared_ptr<TitleGenerator> titles_;
  std::shared_ptr<Auth> auth_;
  std::shared_ptr<SessionActivity> session_activity_;
  std::shared_ptr<RecencyTable> recency_;
  mutable std::mutex updater_mutex_;  // guards updater_
  std::shared_ptr<Updater> updater_;
  int lock_fd_ = -1;  // the held "engine.lock"; -1 when none
};

// A fresh identifier: a random version 4 UUID, 36 lower-case characters.
std::string new_id();
// Milliseconds since the Unix epoch, UTC.
std::int64_t now_ms();

// This device's lasting identity, kept in "device-id" of the data directory
// and created once, even when several engines start at the same moment.
EngineResult<std::string> device_id(const std::filesystem::path& data_dir);
// The person-facing name of this device; never fails.
std::string device_name(std::string_view device_id);
// The platform this engine runs on, as devices record it.
std::string_view device_platform();

// Whether this process runs the background mode that the desktop
// application starts: set once by that mode, before the engine starts.
bool app_managed();
void set_app_managed(bool value);

// The engine's self-description.
struct EngineInfo {
  std::string device_id;
  std::vector<std::string> capabilities;
  std::string build;
  std::uint32_t number = 0;
};
// The capabilities this engine offers, in the order clients read them.
std::vector<std::string> capabilities();

// Creates the data directory, reads the device id and describes the engine
// (`Engine::engine_info`).
EngineResult<EngineInfo> engine_info(const std::filesystem::path& data_dir, std::uint32_t number);

}  // namespace tavik::engine
