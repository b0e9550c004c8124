#pragma once
// The engine's long-lived services as the core assembled them, in the order
// they were built: each one received, when it was built, the ones above it
// that it uses. Method handlers and the runs read them from here; nothing
// sets them after assembly.

#include <filesystem>
#include <memory>
#include <string>

namespace tavik::store {
class DocsStore;
class RunJournal;
}  // namespace tavik::store

namespace tavik::engine {

class Auth;
class ChatDocs;
class CheckoutChangeRequests;
class CheckoutDiffSync;
class Commands;
class DocHost;
class GitHistory;
class GitHubCli;
class HarnessRegistry;
class PreviewService;
class ProjectActionsStore;
class RecencyTable;
class RepoConfigStore;
class Repos;
class SessionActivity;
class SessionsEngine;
class SpacesSync;
class Terminals;
class TitleGenerator;
class Updater;
class ViewportFocus;
class Uploads;
class WorkspaceFiles;
class WorkspaceHost;

struct Services {
  std::filesystem::path data_dir;
  std::string device_id;
  std::string device_name;
  bool mock_harness = false;

  std::shared_ptr<store::DocsStore> docs_store;
  std::shared_ptr<store::RunJournal> journal;
  std::shared_ptr<HarnessRegistry> harnesses;
  std::shared_ptr<WorkspaceHost> workspace;
  std::shared_ptr<Auth> auth;
  std::shared_ptr<Repos> repos;
  std::shared_ptr<GitHistory> history;  // the checkouts' history pages, searches and avatars
  std::shared_ptr<RepoConfigStore> repo_configs;
  std::shared_ptr<ProjectActionsStore> project_actions;
  std::shared_ptr<Terminals> terminals;
  std::shared_ptr<Commands> commands;
  std::shared_ptr<Uploads> uploads;
  std::shared_ptr<TitleGenerator> titles;
  std::shared_ptr<CheckoutChangeRequests> change_requests;
  std::shared_ptr<GitHubCli> source_control;  // GitHub requests of the change-request methods
  std::shared_ptr<WorkspaceFiles> workspace_files;
  std::shared_ptr<CheckoutDiffSync> diff_sync;
  std::shared_ptr<SpacesSync> spaces_sync;
  std::shared_ptr<PreviewService> previews;
  std::shared_ptr<ChatDocs> chat_docs;
  std::shared_ptr<SessionsEngine> sessions;
  std::shared_ptr<DocHost> doc_host;
  std::shared_ptr<SessionActivity> session_activity;
  std::shared_ptr<RecencyTable> recency;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<ViewportFocus> viewport_focus;  // which application viewports have focus
};

}  // namespace tavik::engine
