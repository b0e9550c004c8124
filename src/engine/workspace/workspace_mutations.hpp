#pragma once
// Moving, creating and deleting entries of a workspace, and the revision by
// which listings and mutations name one state of an entry.
//
// The blocking operations reach the entry's folder one folder at a time
// without following a link (`open_parent_directory`) and act relative to
// its handle: an exclusive rename that never replaces a name, a create that
// never follows one, and a delete that removes names (a folder's content
// depth first through handles), never the targets of links. They run on a
// blocking worker while the RPC body holds the checkout's gate exclusively.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/workspace/workspace_files.hpp"

namespace tavik::engine {

// The revision of an entry's link status: changes with its content, size,
// times, permissions, identity or kind. Opaque to clients.
std::string mutation_revision(const struct stat& st);

// The entry a listing or a mutation reports for `st` at `wire` (the path
// from the root), with `name` its last component, but no
// `mutation_revision` yet: that digest is the caller's to take, for the
// entries it answers.
WorkspaceEntry workspace_entry(const struct stat& st, std::string wire, std::string name);

// Removes everything inside the open folder `dirfd`, depth first, through
// handles opened without following links (a link goes as a name, never
// what it names); a tree nested deeper than the walk goes (ELOOP), or one
// holding a folder of another mount (EXDEV: a bind mount, say, whose files
// are not the folder's to take), is refused whole before anything is
// removed. 0, or the first errno.
int remove_folder_contents(int dirfd);

// Where a walk inside a folder stopped: an errno (0 when it walked to the
// end), and the path of the entry below the folder where it did.
struct FolderWalkStop {
  int error = 0;
  std::string path;
};

// Walks inside the open folder `dirfd` as a delete of it does (no link
// followed, never into another file system, at most as deep as a delete
// goes), asking `stops_at(name)` before going into each folder. Stops with
// ECANCELED at the first folder `stops_at` names, EXDEV at a folder of
// another mount, ELOOP where the tree is too deep, or any errno met.
FolderWalkStop survey_folder(int dirfd, const std::function<bool(const std::string& name)>& stops_at);

// A refusal of a mutation: its reason and a sentence for the person.
struct MutationRefusal {
  WorkspaceMutationRejection reason = WorkspaceMutationRejection::InvalidDestination;
  std::string message;
};

template <class T>
using MutationResult = std::expected<T, MutationRefusal>;

MutationResult<WorkspaceEntry> move_blocking(const std::filesystem::path& root,
                                             const proto::MoveWorkspaceEntryRequest& request, const CancelFlag& cancel);
MutationResult<WorkspaceEntry> create_blocking(const std::filesystem::path& root,
                                               const proto::CreateWorkspaceEntryRequest& request,
                                               const CancelFlag& cancel);
MutationResult<void> delete_blocking(const std::filesystem::path& root, const proto::DeleteWorkspaceEntryRequest& request,
                                     const CancelFlag& cancel);

// The outcomes the RPC bodies reply with.
WorkspaceMutationResult move_outcome(const std::string& checkout_id, const proto::MoveWorkspaceEntryRequest& request,
                             MutationResult<WorkspaceEntry> result);
WorkspaceMutationResult create_outcome(const std::string& checkout_id, const proto::CreateWorkspaceEntryRequest& request,
                               MutationResult<WorkspaceEntry> result);
WorkspaceMutationResult delete_outcome(const std::string& checkout_id, const proto::DeleteWorkspaceEntryRequest& request,
                               MutationResult<void> result);

}  // namespace tavik::engine
