#include "engine/workspace/workspace_files.hpp"

#include "engine/workspace/checkout_watch.hpp"

namespace tavik::engine {
namespace {

WorkspaceFilesError not_available(std::string_view method) {
  return WorkspaceFilesError::unavailable(std::string(method) + " is not available in this engine yet");
}

}  // namespace

void WorkspaceFiles::shutdown() { checkout_watches_->shutdown(); }

std::optional<std::filesystem::path> WorkspaceFiles::space_root(const proto::Space& space) const {
  if (space.device_id != device_id_) return std::nullopt;
  return std::filesystem::path(space.path);
}

WorkspaceFilesResult<WorkspaceDirectoryListing> list_workspace_directory(WorkspaceFiles&,
                                                                         const proto::ListWorkspaceDirectoryRequest&) {
  return std::unexpected(not_available("ListWorkspaceDirectory"));
}
WorkspaceFilesResult<std::vector<WorkspaceNameMatch>> search_workspace_files(WorkspaceFiles&,
                                                                             const proto::SearchWorkspaceFilesRequest&) {
  return std::unexpected(not_available("SearchWorkspaceFiles"));
}
WorkspaceFilesResult<WorkspaceContentSearch> search_workspace_content(WorkspaceFiles&,
                                                                     const proto::SearchWorkspaceContentRequest&) {
  return std::unexpected(not_available("SearchWorkspaceContent"));
}
WorkspaceFilesResult<SearchWarmth> warm_workspace_search(WorkspaceFiles&, const proto::WarmWorkspaceSearchRequest&) {
  return std::unexpected(not_available("WarmWorkspaceSearch"));
}
WorkspaceFilesResult<WorkspaceImageChunk> read_workspace_image(WorkspaceFiles&,
                                                               const proto::ReadWorkspaceImageRequest&) {
  return std::unexpected(not_available("ReadWorkspaceImage"));
}
WorkspaceFilesResult<WorkspaceFileContent> read_workspace_file(WorkspaceFiles&, const proto::ReadWorkspaceFileRequest&) {
  return std::unexpected(not_available("ReadWorkspaceFile"));
}
WorkspaceFilesResult<WriteOutcome> write_workspace_file(WorkspaceFiles&, const proto::WriteWorkspaceFileRequest&) {
  return std::unexpected(not_available("WriteWorkspaceFile"));
}
WorkspaceFilesResult<MutationOutcome> create_entry(WorkspaceFiles&, const proto::CreateWorkspaceEntryRequest&) {
  return std::unexpected(not_available("CreateWorkspaceEntry"));
}
WorkspaceFilesResult<MutationOutcome> move_entry(WorkspaceFiles&, const proto::MoveWorkspaceEntryRequest&) {
  return std::unexpected(not_available("MoveWorkspaceEntry"));
}
WorkspaceFilesResult<MutationOutcome> delete_entry(WorkspaceFiles&, const proto::DeleteWorkspaceEntryRequest&) {
  return std::unexpected(not_available("DeleteWorkspaceEntry"));
}

}  // namespace tavik::engine
