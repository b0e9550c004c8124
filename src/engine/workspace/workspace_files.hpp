#pragma once
// Reading, editing, searching and watching the files of a workspace: a
// chat's folder or one of a project space's checkouts.
//
// Each operation takes the service and the method's whole request, resolves
// the request's target itself and may block (disk walks, git, file reads):
// callers run them on the runtime's blocking pool. This engine does none of
// that work yet: every operation answers "<Method> is not available in this
// engine yet" and no file is watched. What is answered for real: a space's
// root on this device.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"
#include "proto/entities.hpp"
#include "proto/workspace_params.hpp"

namespace tavik::engine {

class Repos;
class WorkspaceHost;
class CheckoutWatches;
std::shared_ptr<CheckoutWatches> make_checkout_watches();

// A failure of a workspace operation or of resolving its target. Callers
// tell one kind apart: an invalid request is the caller's fault (a
// bad-params refusal); the others are failures shown as they are.
struct WorkspaceFilesError {
  enum class Kind { InvalidRequest, Unavailable, NotFound, Internal };
  Kind kind = Kind::Internal;
  std::string message;

  static WorkspaceFilesError invalid_request(std::string m) { return {Kind::InvalidRequest, std::move(m)}; }
  static WorkspaceFilesError unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
  static WorkspaceFilesError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static WorkspaceFilesError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

  // The message alone.
  const std::string& display() const { return message; }
  friend bool operator==(const WorkspaceFilesError&, const WorkspaceFilesError&) = default;
};

template <class T>
using WorkspaceFilesResult = std::expected<T, WorkspaceFilesError>;

// ---------------------------------------------------------------------------
// Replies
// ---------------------------------------------------------------------------

// One entry of a workspace folder. `mutation_revision` names the state a
// move or delete must still find.
struct WorkspaceEntry {
  std::optional<std::string> mutation_revision;
  std::string path;
  std::string name;
  proto::WorkspaceEntryKind kind = proto::WorkspaceEntryKind::File;
  std::optional<std::uint64_t> size;
  std::optional<base::Timestamp> modified_at;
  bool ignored = false;
  bool read_only = false;

  static constexpr auto json = json::record<WorkspaceEntry>(
      "WorkspaceEntry", json::field<&WorkspaceEntry::mutation_revision>("mutationRevision", json::optional_default_none),
      json::field<&WorkspaceEntry::path>("path"), json::field<&WorkspaceEntry::name>("name"),
      json::field<&WorkspaceEntry::kind>("kind"),
      json::field<&WorkspaceEntry::size>("size", json::optional_default_none),
      json::field<&WorkspaceEntry::modified_at>("modifiedAt", json::optional_default_none),
      json::field<&WorkspaceEntry::ignored>("ignored"), json::field<&WorkspaceEntry::read_only>("readOnly"));
};

struct MutationCapabilities {
  bool move_entry = false;
  bool delete_entry = false;
  bool create_entry = false;

  static constexpr auto json = json::record<MutationCapabilities>(
      "MutationCapabilities", json::field<&MutationCapabilities::move_entry>("moveEntry"),
      json::field<&MutationCapabilities::delete_entry>("deleteEntry"),
      json::field<&MutationCapabilities::create_entry>("createEntry"));
};

// One page of a workspace folder; `next_cursor` asks for the next.
struct WorkspaceDirectoryListing {
  std::optional<std::string> checkout_id;
  std::optional<MutationCapabilities> mutation_capabilities;
  std::string directory;
  std::vector<WorkspaceEntry> entries;
  std::optional<std::string> next_cursor;
  bool truncated = false;

  static constexpr auto json = json::record<WorkspaceDirectoryListing>(
      "WorkspaceDirectoryListing",
      json::field<&WorkspaceDirectoryListing::checkout_id>("checkoutId", json::optional_default_none),
      json::field<&WorkspaceDirectoryListing::mutation_capabilities>("mutationCapabilities",
                                                                    json::optional_default_none),
      json::field<&WorkspaceDirectoryListing::directory>("directory"),
      json::field<&WorkspaceDirectoryListing::entries>("entries"),
      json::field<&WorkspaceDirectoryListing::next_cursor>("nextCursor", json::optional_default_none),
      json::field<&WorkspaceDirectoryListing::truncated>("truncated"));
};

struct WorkspaceNameMatch {
  std::string path;
  std::string name;
  proto::WorkspaceEntryKind kind = proto::WorkspaceEntryKind::File;
  double score = 0;

  static constexpr auto json = json::record<WorkspaceNameMatch>(
      "WorkspaceNameMatch", json::field<&WorkspaceNameMatch::path>("path"),
      json::field<&WorkspaceNameMatch::name>("name"), json::field<&WorkspaceNameMatch::kind>("kind"),
      json::field<&WorkspaceNameMatch::score>("score"));
};

// One line that matched; each range is [start, end) within `preview`.
struct WorkspaceContentMatch {
  std::string path;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string preview;
  std::vector<std::vector<std::uint64_t>> ranges;

  static constexpr auto json = json::record<WorkspaceContentMatch>(
      "WorkspaceContentMatch", json::field<&WorkspaceContentMatch::path>("path"),
      json::field<&WorkspaceContentMatch::line>("line"), json::field<&WorkspaceContentMatch::column>("column"),
      json::field<&WorkspaceContentMatch::preview>("preview"), json::field<&WorkspaceContentMatch::ranges>("ranges"));
};

struct WorkspaceContentSearch {
  std::vector<WorkspaceContentMatch> matches;
  bool truncated = false;
  bool indexing = false;  // the index was still being built: more may match later

  static constexpr auto json = json::record<WorkspaceContentSearch>(
      "WorkspaceContentSearch", json::field<&WorkspaceContentSearch::matches>("matches"),
      json::field<&WorkspaceContentSearch::truncated>("truncated"),
      json::field<&WorkspaceContentSearch::indexing>("indexing"));
};

enum class SearchIndexState : std::uint8_t { Building, Ready };
constexpr auto json_description(json::tag<SearchIndexState>) {
  using S = SearchIndexState;
  return json::enumeration<S>("SearchIndexState", {{S::Building, "building"}, {S::Ready, "ready"}});
}

struct SearchWarmth {
  SearchIndexState state = SearchIndexState::Building;
  static constexpr auto json = json::record<SearchWarmth>("SearchWarmth", json::field<&SearchWarmth::state>("state"));
};

// A piece of an image file from an offset; `data` is the piece's bytes in
// Base64.
struct WorkspaceImageChunk {
  std::string checkout_id;
  std::string content_hash;
  std::string mime_type;
  std::string data;
  std::uint64_t next_offset = 0;
  std::uint64_t size = 0;
  bool done = false;

  static constexpr auto json = json::record<WorkspaceImageChunk>(
      "WorkspaceImageChunk", json::field<&WorkspaceImageChunk::checkout_id>("checkoutId"),
      json::field<&WorkspaceImageChunk::content_hash>("contentHash"),
      json::field<&WorkspaceImageChunk::mime_type>("mimeType"), json::field<&WorkspaceImageChunk::data>("data"),
      json::field<&WorkspaceImageChunk::next_offset>("nextOffset"), json::field<&WorkspaceImageChunk::size>("size"),
      json::field<&WorkspaceImageChunk::done>("done"));
};

enum class FileEncoding : std::uint8_t { Utf8, Utf8Bom, Binary, Unsupported };
constexpr auto json_description(json::tag<FileEncoding>) {
  using E = FileEncoding;
  return json::enumeration<E>(
      "FileEncoding", {{E::Utf8, "utf8"}, {E::Utf8Bom, "utf8Bom"}, {E::Binary, "binary"}, {E::Unsupported, "unsupported"}});
}

enum class FileLineEnding : std::uint8_t { Lf, Crlf, Mixed, None };
constexpr auto json_description(json::tag<FileLineEnding>) {
  using L = FileLineEnding;
  return json::enumeration<L>("FileLineEnding",
                              {{L::Lf, "lf"}, {L::Crlf, "crlf"}, {L::Mixed, "mixed"}, {L::None, "none"}});
}

// Why a file is shown but cannot be edited.
enum class ReadOnlyReason : std::uint8_t { MixedLineEndings, PermissionDenied, OutsideWorkspace };
constexpr auto json_description(json::tag<ReadOnlyReason>) {
  using R = ReadOnlyReason;
  return json::enumeration<R>("ReadOnlyReason", {{R::MixedLineEndings, "mixedLineEndings"},
                                                 {R::PermissionDenied, "permissionDenied"},
                                                 {R::OutsideWorkspace, "outsideWorkspace"}});
}

struct WorkspaceFileContent {
  std::string checkout_id;
  std::string path;
  std::optional<std::string> text;
  std::optional<std::string> content_hash;
  std::uint64_t size = 0;
  std::optional<base::Timestamp> modified_at;
  FileEncoding encoding = FileEncoding::Utf8;
  std::optional<FileLineEnding> line_ending;
  std::optional<ReadOnlyReason> read_only_reason;  // none: editable
  bool truncated = false;

  static constexpr auto json = json::record<WorkspaceFileContent>(
      "WorkspaceFileContent", json::field<&WorkspaceFileContent::checkout_id>("checkoutId"),
      json::field<&WorkspaceFileContent::path>("path"),
      json::field<&WorkspaceFileContent::text>("text", json::optional_default_none),
      json::field<&WorkspaceFileContent::content_hash>("contentHash", json::optional_default_none),
      json::field<&WorkspaceFileContent::size>("size"),
      json::field<&WorkspaceFileContent::modified_at>("modifiedAt", json::optional_default_none),
      json::field<&WorkspaceFileContent::encoding>("encoding"),
      json::field<&WorkspaceFileContent::line_ending>("lineEnding", json::optional_default_none),
      json::field<&WorkspaceFileContent::read_only_reason>("readOnlyReason", json::optional_default_none),
      json::field<&WorkspaceFileContent::truncated>("truncated"));
};

enum class WriteConflictReason : std::uint8_t { Changed, Deleted, Replaced, NotRegularFile };
constexpr auto json_description(json::tag<WriteConflictReason>) {
  using R = WriteConflictReason;
  return json::enumeration<R>("WriteConflictReason", {{R::Changed, "changed"},
                                                      {R::Deleted, "deleted"},
                                                      {R::Replaced, "replaced"},
                                                      {R::NotRegularFile, "notRegularFile"}});
}

struct WrittenFile {
  std::string path;
  std::string content_hash;
  std::uint64_t size = 0;
  std::optional<base::Timestamp> modified_at;
  static constexpr auto json = json::record<WrittenFile>(
      "WrittenFile", json::field<&WrittenFile::path>("path"), json::field<&WrittenFile::content_hash>("contentHash"),
      json::field<&WrittenFile::size>("size"),
      json::field<&WrittenFile::modified_at>("modifiedAt", json::optional_default_none));
};
struct FileWritten {
  WrittenFile file;
  static constexpr auto json = json::record<FileWritten>("FileWritten", json::field<&FileWritten::file>("file"));
};
struct WriteConflict {
  WriteConflictReason reason = WriteConflictReason::Changed;
  std::optional<std::string> current_content_hash;
  std::optional<base::Timestamp> current_modified_at;
  static constexpr auto json = json::record<WriteConflict>(
      "WriteConflict", json::field<&WriteConflict::reason>("reason"),
      json::field<&WriteConflict::current_content_hash>("currentContentHash", json::optional_default_none),
      json::field<&WriteConflict::current_modified_at>("currentModifiedAt", json::optional_default_none));
};

// A write either lands or finds the file no longer as the editor saw it.
struct WriteOutcome {
  std::variant<FileWritten, WriteConflict> value;

  static constexpr auto json = json::internally_tagged<&WriteOutcome::value>(
      "WriteOutcome", "status", json::struct_variant<FileWritten>("written", "Written"),
      json::struct_variant<WriteConflict>("conflict", "Conflict"));
};

enum class MutationRejection : std::uint8_t {
  InvalidPath,
  WorkspaceChanged,
  SourceMissing,
  SourceChanged,
  DestinationExists,
  InvalidDestination,
  PermissionDenied,
  Unsupported,
  Busy,
  PartialFailure
};
constexpr auto json_description(json::tag<MutationRejection>) {
  using R = MutationRejection;
  return json::enumeration<R>("MutationRejection", {{R::InvalidPath, "invalidPath"},
                                                    {R::WorkspaceChanged, "workspaceChanged"},
                                                    {R::SourceMissing, "sourceMissing"},
                                                    {R::SourceChanged, "sourceChanged"},
                                                    {R::DestinationExists, "destinationExists"},
                                                    {R::InvalidDestination, "invalidDestination"},
                                                    {R::PermissionDenied, "permissionDenied"},
                                                    {R::Unsupported, "unsupported"},
                                                    {R::Busy, "busy"},
                                                    {R::PartialFailure, "partialFailure"}});
}

struct MutationApplied {
  std::string operation_id;
  std::string checkout_id;
  proto::WorkspaceFileChange change;
  std::optional<WorkspaceEntry> entry;  // none after a delete
  static constexpr auto json = json::record<MutationApplied>(
      "MutationApplied", json::field<&MutationApplied::operation_id>("operationId"),
      json::field<&MutationApplied::checkout_id>("checkoutId"), json::field<&MutationApplied::change>("change"),
      json::field<&MutationApplied::entry>("entry", json::optional_default_none));
};
struct MutationRejected {
  std::string operation_id;
  MutationRejection reason = MutationRejection::InvalidPath;
  std::string message;  // for the person
  static constexpr auto json = json::record<MutationRejected>(
      "MutationRejected", json::field<&MutationRejected::operation_id>("operationId"),
      json::field<&MutationRejected::reason>("reason"), json::field<&MutationRejected::message>("message"));
};

// What a create, move or delete did.
struct MutationOutcome {
  std::variant<MutationApplied, MutationRejected> value;

  static constexpr auto json = json::internally_tagged<&MutationOutcome::value>(
      "MutationOutcome", "status", json::struct_variant<MutationApplied>("applied", "Applied"),
      json::struct_variant<MutationRejected>("rejected", "Rejected"));
};

// The change batches of one watched checkout; none once the watch ends. A
// subscriber that fell behind is caught up by the watch itself (a batch with
// `resyncRequired`).
class WorkspaceFileFeed {
 public:
  virtual ~WorkspaceFileFeed() = default;
  virtual boost::asio::awaitable<std::optional<proto::WorkspaceFileChanges>> next() = 0;
};

// ---------------------------------------------------------------------------
// The service
// ---------------------------------------------------------------------------

class WorkspaceFiles {
 public:
  static std::shared_ptr<WorkspaceFiles> create(std::shared_ptr<Repos> repos, std::shared_ptr<WorkspaceHost> workspace,
                                                std::string device_id) {
    return std::shared_ptr<WorkspaceFiles>(
        new WorkspaceFiles(std::move(repos), std::move(workspace), std::move(device_id)));
  }
  // Stops every watch and waits for its tasks.
  void shutdown();

  // The watches of checkouts' files (`WatchWorkspaceFiles`, and the entry
  // mutations' changes).
  CheckoutWatches& checkout_watches() const { return *checkout_watches_; }
  const std::shared_ptr<WorkspaceHost>& host() const { return workspace_; }
  const std::string& device_id() const { return device_id_; }

  // The space's folder when the space lives on this device; none otherwise.
  std::optional<std::filesystem::path> space_root(const proto::Space& space) const;

 private:
  WorkspaceFiles(std::shared_ptr<Repos> repos, std::shared_ptr<WorkspaceHost> workspace, std::string device_id)
      : repos_(std::move(repos)), workspace_(std::move(workspace)), device_id_(std::move(device_id)) {}
  const std::shared_ptr<Repos> repos_;
  const std::shared_ptr<WorkspaceHost> workspace_;
  const std::string device_id_;
  const std::shared_ptr<CheckoutWatches> checkout_watches_ = make_checkout_watches();
};

WorkspaceFilesResult<WorkspaceDirectoryListing> list_workspace_directory(WorkspaceFiles& files,
                                                                         const proto::ListWorkspaceDirectoryRequest& r);
WorkspaceFilesResult<std::vector<WorkspaceNameMatch>> search_workspace_files(
    WorkspaceFiles& files, const proto::SearchWorkspaceFilesRequest& r);
WorkspaceFilesResult<WorkspaceContentSearch> search_workspace_content(WorkspaceFiles& files,
                                                                     const proto::SearchWorkspaceContentRequest& r);
WorkspaceFilesResult<SearchWarmth> warm_workspace_search(WorkspaceFiles& files,
                                                         const proto::WarmWorkspaceSearchRequest& r);
// Fails with "Workspace changed before image read" when the folder is no
// longer the checkout the caller saw.
WorkspaceFilesResult<WorkspaceImageChunk> read_workspace_image(WorkspaceFiles& files,
                                                               const proto::ReadWorkspaceImageRequest& r);
WorkspaceFilesResult<WorkspaceFileContent> read_workspace_file(WorkspaceFiles& files,
                                                               const proto::ReadWorkspaceFileRequest& r);
WorkspaceFilesResult<WriteOutcome> write_workspace_file(WorkspaceFiles& files, const proto::WriteWorkspaceFileRequest& r);
WorkspaceFilesResult<MutationOutcome> create_entry(WorkspaceFiles& files, const proto::CreateWorkspaceEntryRequest& r);
WorkspaceFilesResult<MutationOutcome> move_entry(WorkspaceFiles& files, const proto::MoveWorkspaceEntryRequest& r);
WorkspaceFilesResult<MutationOutcome> delete_entry(WorkspaceFiles& files, const proto::DeleteWorkspaceEntryRequest& r);
// Fails with "workspace file service is shutting down" once it is.
WorkspaceFilesResult<std::unique_ptr<WorkspaceFileFeed>> watch_workspace_files(
    WorkspaceFiles& files, const proto::WatchWorkspaceFilesRequest& r);

}  // namespace tavik::engine
