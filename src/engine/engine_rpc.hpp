#pragma once
// The engine's own RPC service, behind the transport's RpcService interface.
// It answers "EngineInfo" (the engine's self-description) and "AccessToken"
// (the signed-in account's token); every other method is refused as unknown
// until its handler exists.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/service.hpp"

namespace tavik::engine {

class Auth;
class CheckoutChangeRequests;
class CheckoutDiffSync;
class Commands;
class DocHost;
class HarnessRegistry;
class PreviewService;
class ProjectActionsStore;
class RecencyTable;
class RepoConfigStore;
class Repos;
class SessionsEngine;
class Terminals;
class Updater;
class Uploads;
class WorkspaceFiles;
class WorkspaceHost;

// The "EngineInfo" reply: {"deviceId", "workspaceScope", "capabilities"
// (left out when empty), "build"}. The deferred boot answers with it before
// the core exists.
json::Value engine_info_reply(std::string device_id, std::string workspace_scope,
                              std::vector<std::string> capabilities, std::optional<std::string> build);

// A single reply from JSON text the caller wrote: a fixed shape with its
// values filled in.
rpc::HandleResult reply_text(std::string_view text);

// What the service is built from: the core's services, shared with every
// other service the core builds.
struct EngineRpcParts {
  std::string device_id;
  std::string workspace_scope = "local";
  std::vector<std::string> capabilities;
  std::string build;
  std::shared_ptr<SessionsEngine> sessions;
  std::shared_ptr<DocHost> doc_host;
  std::shared_ptr<WorkspaceHost> workspace;
  std::shared_ptr<HarnessRegistry> harnesses;
  std::shared_ptr<Repos> repos;
  std::shared_ptr<WorkspaceFiles> workspace_files;
  std::shared_ptr<Terminals> terminals;
  std::shared_ptr<ProjectActionsStore> project_actions;
  std::shared_ptr<CheckoutChangeRequests> change_requests;
  std::shared_ptr<CheckoutDiffSync> diff_sync;
  std::shared_ptr<Uploads> uploads;
  std::shared_ptr<PreviewService> previews;
  std::shared_ptr<Commands> commands;
  std::shared_ptr<RecencyTable> recency;
  std::shared_ptr<RepoConfigStore> repo_configs;
  std::shared_ptr<Auth> auth;
  std::shared_ptr<Updater> updater;  // none when the core has no updater
};

class EngineRpc : public rpc::RpcService {
 public:
  explicit EngineRpc(EngineRpcParts parts) : parts_(std::move(parts)) {}
  const EngineRpcParts& parts() const { return parts_; }
  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value params) override;

 private:
  EngineRpcParts parts_;
};

}  // namespace tavik::engine
