#pragma once
// Reading, editing, searching and watching the files of a workspace: a
// chat's folder or one of a project space's checkouts.
//
// The RPC bodies resolve the request's target to a root folder and a
// checkout identity, take the checkout's mutation gate and a file's write
// lock where they need them, and hand the file-system work to one of the
// blocking operations below together with a cancel flag. The operations
// never follow a symbolic link inside the workspace and never leave its
// root; they run on a blocking worker, never on the runtime's threads.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/rw_gate.hpp"
#include "base/time.hpp"
#include "engine/workspace/workspace_paths.hpp"
#include "json/json.hpp"
#include "proto/entities.hpp"
#include "proto/workspace_params.hpp"

namespace tavik::engine {

class Repos;
class WorkspaceHost;
class WorkspaceSearch;
class CheckoutWatches;
std::shared_ptr<CheckoutWatches> make_checkout_watches();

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

struct WorkspaceMutationCapabilities {
  bool move_entry = false;
  bool delete_entry = false;
  bool create_entry = false;

  static constexpr auto json = json::record<WorkspaceMutationCapabilities>(
      "WorkspaceMutationCapabilities", json::field<&WorkspaceMutationCapabilities::move_entry>("moveEntry"),
      json::field<&WorkspaceMutationCapabilities::delete_entry>("deleteEntry"),
      json::field<&WorkspaceMutationCapabilities::create_entry>("createEntry"));
};

// One page of a workspace folder; `next_cursor` asks for the next.
struct WorkspaceDirectoryListing {
  std::optional<std::string> checkout_id;
  std::optional<WorkspaceMutationCapabilities> mutation_capabilities;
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
  std::int64_t score = 0;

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

struct WorkspaceContentSearchResult {
  std::vector<WorkspaceContentMatch> matches;
  bool truncated = false;
  bool indexing = false;  // the index was still being built: more may match later

  static constexpr auto json = json::record<WorkspaceContentSearchResult>(
      "WorkspaceContentSearchResult", json::field<&WorkspaceContentSearchResult::matches>("matches"),
      json::field<&WorkspaceContentSearchResult::truncated>("truncated"),
      json::field<&WorkspaceContentSearchResult::indexing>("indexing"));
};

enum class WorkspaceSearchState : std::uint8_t { Building, Ready };
constexpr auto json_description(json::tag<WorkspaceSearchState>) {
  using S = WorkspaceSearchState;
  return json::enumeration<S>("WorkspaceSearchState", {{S::Building, "building"}, {S::Ready, "ready"}});
}

struct WorkspaceSearchWarmup {
  WorkspaceSearchState state = WorkspaceSearchState::Building;
  static constexpr auto json = json::record<WorkspaceSearchWarmup>("WorkspaceSearchWarmup", json::field<&WorkspaceSearchWarmup::state>("state"));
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

enum class WorkspaceFileEncoding : std::uint8_t { Utf8, Utf8Bom, Binary, Unsupported };
constexpr auto json_description(json::tag<WorkspaceFileEncoding>) {
  using E = WorkspaceFileEncoding;
  return json::enumeration<E>(
      "WorkspaceFileEncoding", {{E::Utf8, "utf8"}, {E::Utf8Bom, "utf8Bom"}, {E::Binary, "binary"}, {E::Unsupported, "unsupported"}});
}

enum class WorkspaceLineEnding : std::uint8_t { Lf, Crlf, Mixed, None };
constexpr auto json_description(json::tag<WorkspaceLineEnding>) {
  using L = WorkspaceLineEnding;
  return json::enumeration<L>("WorkspaceLineEnding",
                              {{L::Lf, "lf"}, {L::Crlf, "crlf"}, {L::Mixed, "mixed"}, {L::None, "none"}});
}

// Why a file is shown but cannot be edited.
enum class WorkspaceReadOnlyReason : std::uint8_t {
  Binary,
  UnsupportedEncoding,
  MixedLineEndings,
  Symlink,
  TooLarge,
  PermissionDenied,
  NotRegularFile,
  OutsideWorkspace
};
constexpr auto json_description(json::tag<WorkspaceReadOnlyReason>) {
  using R = WorkspaceReadOnlyReason;
  return json::enumeration<R>("WorkspaceReadOnlyReason", {{R::Binary, "binary"},
                                                 {R::UnsupportedEncoding, "unsupportedEncoding"},
                                                 {R::MixedLineEndings, "mixedLineEndings"},
                                                 {R::Symlink, "symlink"},
                                                 {R::TooLarge, "tooLarge"},
                                                 {R::PermissionDenied, "permissionDenied"},
                                                 {R::NotRegularFile, "notRegularFile"},
                                                 {R::OutsideWorkspace, "outsideWorkspace"}});
}

struct WorkspaceFileText {
  std::string checkout_id;
  std::string path;
  std::optional<std::string> text;
  std::optional<std::string> content_hash;
  std::uint64_t size = 0;
  std::optional<base::Timestamp> modified_at;
  WorkspaceFileEncoding encoding = WorkspaceFileEncoding::Utf8;
  std::optional<WorkspaceLineEnding> line_ending;
  std::optional<WorkspaceReadOnlyReason> read_only_reason;  // none: editable
  bool truncated = false;

  static constexpr auto json = json::record<WorkspaceFileText>(
      "WorkspaceFileText", json::field<&WorkspaceFileText::checkout_id>("checkoutId"),
      json::field<&WorkspaceFileText::path>("path"),
      json::field<&WorkspaceFileText::text>("text", json::optional_default_none),
      json::field<&WorkspaceFileText::content_hash>("contentHash", json::optional_default_none),
      json::field<&WorkspaceFileText::size>("size"),
      json::field<&WorkspaceFileText::modified_at>("modifiedAt", json::optional_default_none),
      json::field<&WorkspaceFileText::encoding>("encoding"),
      json::field<&WorkspaceFileText::line_ending>("lineEnding", json::optional_default_none),
      json::field<&WorkspaceFileText::read_only_reason>("readOnlyReason", json::optional_default_none),
      json::field<&WorkspaceFileText::truncated>("truncated"));
};

enum class WorkspaceWriteConflict : std::uint8_t { Changed, Deleted, Replaced, NotRegularFile };
constexpr auto json_description(json::tag<WorkspaceWriteConflict>) {
  using R = WorkspaceWriteConflict;
  return json::enumeration<R>("WorkspaceWriteConflict", {{R::Changed, "changed"},
                                                      {R::Deleted, "deleted"},
                                                      {R::Replaced, "replaced"},
                                                      {R::NotRegularFile, "notRegularFile"}});
}

struct WrittenWorkspaceFile {
  std::string path;
  std::string content_hash;
  std::uint64_t size = 0;
  std::optional<base::Timestamp> modified_at;
  static constexpr auto json = json::record<WrittenWorkspaceFile>(
      "WrittenWorkspaceFile", json::field<&WrittenWorkspaceFile::path>("path"), json::field<&WrittenWorkspaceFile::content_hash>("contentHash"),
      json::field<&WrittenWorkspaceFile::size>("size"),
      json::field<&WrittenWorkspaceFile::modified_at>("modifiedAt", json::optional_default_none));
};
struct FileWritten {
  WrittenWorkspaceFile file;
  static constexpr auto json = json::record<FileWritten>("FileWritten", json::field<&FileWritten::file>("file"));
};
struct WriteConflict {
  WorkspaceWriteConflict reason = WorkspaceWriteConflict::Changed;
  std::optional<std::string> current_content_hash;
  std::optional<base::Timestamp> current_modified_at;
  static constexpr auto json = json::record<WriteConflict>(
      "WriteConflict", json::field<&WriteConflict::reason>("reason"),
      json::field<&WriteConflict::current_content_hash>("currentContentHash", json::optional_default_none),
      json::field<&WriteConflict::current_modified_at>("currentModifiedAt", json::optional_default_none));
};

// A write either lands or finds the file no longer as the editor saw it.
struct WorkspaceWriteResult {
  std::variant<FileWritten, WriteConflict> value;

  static constexpr auto json = json::internally_tagged<&WorkspaceWriteResult::value>(
      "WorkspaceWriteResult", "status", json::struct_variant<FileWritten>("written", "Written"),
      json::struct_variant<WriteConflict>("conflict", "Conflict"));
};

enum class WorkspaceMutationRejection : std::uint8_t {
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
constexpr auto json_description(json::tag<WorkspaceMutationRejection>) {
  using R = WorkspaceMutationRejection;
  return json::enumeration<R>("WorkspaceMutationRejection", {{R::InvalidPath, "invalidPath"},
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
  WorkspaceMutationRejection reason = WorkspaceMutationRejection::InvalidPath;
  std::string message;  // for the person
  static constexpr auto json = json::record<MutationRejected>(
      "MutationRejected", json::field<&MutationRejected::operation_id>("operationId"),
      json::field<&MutationRejected::reason>("reason"), json::field<&MutationRejected::message>("message"));
};

// What a create, move or delete did.
struct WorkspaceMutationResult {
  std::variant<MutationApplied, MutationRejected> value;

  static constexpr auto json = json::internally_tagged<&WorkspaceMutationResult::value>(
      "WorkspaceMutationResult", "status", json::struct_variant<MutationApplied>("applied", "Applied"),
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

// The request's cancel flag: set when the request is dropped (the client
// went away or its deadline passed); operations look at it at their
// checkpoints and stop.
using CancelFlag = std::atomic<bool>;

class WorkspaceFiles {
 public:
  // `data_folders`: the engine's own data, which no search of a folder
  // holding it walks.
  // `save_notes`: where saves note the name their file takes for the moment
  // before it replaces the target (`write_file_blocking`); none: no notes.
  static std::shared_ptr<WorkspaceFiles> create(std::shared_ptr<Repos> repos, std::shared_ptr<WorkspaceHost> workspace,
                                                std::string device_id,
                                                std::vector<std::filesystem::path> data_folders = {},
                                                std::filesystem::path save_notes = {}) {
    return std::shared_ptr<WorkspaceFiles>(new WorkspaceFiles(std::move(repos), std::move(workspace),
                                                              std::move(device_id), std::move(data_folders),
                                                              std::move(save_notes)));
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

  const std::filesystem::path& save_notes() const { return save_notes_; }

  // The engine's one search service: folder indexes and the home index.
  const std::shared_ptr<WorkspaceSearch>& search() const { return search_; }

  // The checkout's gate: file writes hold it shared, entry mutations
  // exclusively, so no write overlaps a move, create or delete of the same
  // checkout. Gates live only while somebody holds or awaits them.
  std::shared_ptr<async::RwGate> mutation_gate(const std::string& checkout_id);
  // The write lock of one file of a checkout, keyed by the file's identity
  // (device and inode; the wire path for a file that does not exist yet), so
  // two spellings of one file share a lock. Held exclusively.
  std::shared_ptr<async::RwGate> file_lock(const std::string& checkout_id, const std::string& file_key);

  // Tells the watchers of the checkout's folder `root` (and of folders
  // above and below it) of an entry mutation's outcome, before the mutation
  // releases its gate: an applied one's change, and for one that stopped
  // half-way a resync, since the disk holds what nobody saw.
  void publish_mutation(const std::filesystem::path& root, const WorkspaceMutationResult& outcome);

 private:
  WorkspaceFiles(std::shared_ptr<Repos> repos, std::shared_ptr<WorkspaceHost> workspace, std::string device_id,
                 std::vector<std::filesystem::path> data_folders, std::filesystem::path save_notes);
  const std::shared_ptr<Repos> repos_;
  const std::shared_ptr<WorkspaceHost> workspace_;
  const std::string device_id_;
  const std::shared_ptr<WorkspaceSearch> search_;
  const std::filesystem::path save_notes_;

  std::mutex gates_mutex_;  // guards gates_; held for one lookup only
  std::unordered_map<std::string, std::weak_ptr<async::RwGate>> gates_;
  std::mutex locks_mutex_;  // guards locks_; held for one lookup only
  std::unordered_map<std::string, std::weak_ptr<async::RwGate>> locks_;
  const std::shared_ptr<CheckoutWatches> checkout_watches_ = make_checkout_watches();
};

// ---------------------------------------------------------------------------
// Reading (blocking)
// ---------------------------------------------------------------------------

inline constexpr std::uint64_t kReadLimit = 8 * 1024 * 1024;
inline constexpr std::uint64_t kEditableLimit = 1024 * 1024;

// The file at `root`/`path` for the editor: its text when it is editable
// text, otherwise why it is shown read-only. `checkout_id` is left empty.
// "file read cancelled", "file changed while it was being read; retry",
// the lookup's refusals or the system's text.
WorkspaceFilesResult<WorkspaceFileText> read_file_blocking(const std::filesystem::path& root,
                                                              const WorkspaceRelativePath& path, const CancelFlag& cancel);

// Where an absolute path of a chat's read lies: below the workspace root,
// or elsewhere on this host ("/" and the path below it). Both hold the
// canonical path.
struct AbsoluteRead {
  bool in_workspace = false;
  std::filesystem::path root;
  WorkspaceRelativePath relative;
  std::string canonical;
};
WorkspaceFilesResult<AbsoluteRead> resolve_absolute_read(const std::filesystem::path& workspace_root,
                                                         std::string_view absolute);

// A read by absolute path, where `resolve_absolute_read` placed it: inside
// the workspace it is the relative read
// with `checkout_id`; outside it the reply's path is the canonical path read
// and the file is read-only ("outsideWorkspace" unless another reason
// holds).
WorkspaceFilesResult<WorkspaceFileText> read_absolute_file_blocking(const std::string& checkout_id,
                                                                       const AbsoluteRead& where,
                                                                       const CancelFlag& cancel);
// The same for the path `absolute`, placed against `root`.
WorkspaceFilesResult<WorkspaceFileText> read_absolute_file_blocking(const std::string& checkout_id,
                                                                       const std::filesystem::path& root,
                                                                       std::string_view absolute,
                                                                       const CancelFlag& cancel);

// ---------------------------------------------------------------------------
// Writing (blocking)
// ---------------------------------------------------------------------------

// The bytes a write stores: the text with its line endings and mark.
// Refuses NUL and CR in the text and an empty expected hash (`Invalid`),
// and content over the editable limit.
WorkspaceFilesResult<std::string> encode_write_text(const proto::WriteWorkspaceFileRequest& request);

// Compare-and-swap save of `bytes` over the existing file at `root`/`path`
// when its content still hashes to `expected_hash`: through a temporary
// file of the same folder (created 0600 without a name where the file
// system allows it, given the old file's bits, flushed, named and renamed
// over the old one relative to the folder's handle) and read back. A file
// that moved on is a conflict, not an error. Before the temporary file
// takes a name in the person's folder, a note in the folder `save_notes`
// (when given) says where, until the rename: a crash in that moment leaves
// the note, by which the next start removes the file
// (`remove_files_of_cut_saves`).
WorkspaceFilesResult<WorkspaceWriteResult> write_file_blocking(const std::filesystem::path& root,
                                                       const WorkspaceRelativePath& path,
                                                       const std::string& expected_hash, const std::string& bytes,
                                                       const CancelFlag& cancel,
                                                       const std::filesystem::path& save_notes = {});

// Removes, on a thread of its own that nobody waits for (a folder may lie on
// a volume that hangs), the temporary files that saves cut short by a crash
// left in people's folders, as the notes in `save_notes` tell; the notes
// are listed before this returns, so that no save made after it is touched.
void remove_files_of_cut_saves(const std::filesystem::path& save_notes);

// The key of a file's write lock: its device and inode when it exists, else
// its wire path.
std::string file_lock_key(const std::filesystem::path& root, const WorkspaceRelativePath& path);

// ---------------------------------------------------------------------------
// Listing (blocking)
// ---------------------------------------------------------------------------

inline constexpr std::size_t kDirectoryPageSize = 500;
inline constexpr std::size_t kDirectoryEntryCap = 50'000;
// How long a listing may take before it gives up: a folder on a volume that
// stops answering must not hold the worker past the request's own deadline.
inline constexpr std::chrono::seconds kDirectoryListingLimit{6};

// One page of the direct children of `directory` in display order (folders,
// files, links; by lower-cased name, then path), hiding what the ignore
// rules hide unless `include_ignored`, which then marks it. The cursor
// carries the page's position and the folder's fingerprint. Leaves
// `checkout_id` and `mutation_capabilities` to the caller. Past `limit` the
// listing gives up.
WorkspaceFilesResult<WorkspaceDirectoryListing> list_directory_blocking(
    const std::filesystem::path& root, const WorkspaceRelativePath& directory, bool include_ignored,
    const std::optional<std::string>& cursor, const CancelFlag& cancel,
    std::chrono::steady_clock::duration limit = kDirectoryListingLimit);

// ---------------------------------------------------------------------------
// Image preview (blocking)
// ---------------------------------------------------------------------------

inline constexpr std::uint64_t kImageChunk = 393'216;

// One chunk of the image at `root`/`relative` from the request's offset,
// tied to the file's content hash.
WorkspaceFilesResult<WorkspaceImageChunk> read_image_blocking(const std::filesystem::path& root,
                                                              const WorkspaceRelativePath& relative,
                                                              const proto::ReadWorkspaceImageRequest& request);

// ---------------------------------------------------------------------------
// Searching (blocking)
// ---------------------------------------------------------------------------

inline constexpr std::size_t kMaxSearchQuery = 256;

// "query must not be empty" for a blank query, "query must not exceed 256
// characters" past 256 characters (both `Invalid`).
WorkspaceFilesResult<void> validate_workspace_search_query(std::string_view query);

// Names matching `query` below `root`, best first, at most `limit`: from
// the root's index, or with `include_ignored` by walking the whole tree with
// no ignore rules. Never a temporary save file, a ".git" path or a path
// through a linked folder.
WorkspaceFilesResult<std::vector<WorkspaceNameMatch>> search_workspace_blocking(
    WorkspaceSearch& search, const std::filesystem::path& root, const std::string& query, bool include_ignored,
    std::size_t limit, const CancelFlag& cancel);

// Lines holding the query literally, from the root's index; an abandoned
// search stops at its next file.
WorkspaceFilesResult<WorkspaceContentSearchResult> search_content_blocking(WorkspaceSearch& search,
                                                                     const std::filesystem::path& root,
                                                                     const proto::SearchWorkspaceContentRequest& request,
                                                                     const CancelFlag& cancel);

// Starts the root's index without waiting; whether it is ready.
WorkspaceFilesResult<WorkspaceSearchWarmup> warm_search_blocking(WorkspaceSearch& search, const std::filesystem::path& root);

// ---------------------------------------------------------------------------
// Watching
// ---------------------------------------------------------------------------

// The change batches of a resolved checkout (its identity and canonical
// root, as target resolution gives them), shared with every other watcher
// of it. Fails with "workspace file service is shutting down" once it is.
WorkspaceFilesResult<std::unique_ptr<WorkspaceFileFeed>> watch_workspace_files(WorkspaceFiles& files,
                                                                               const std::string& checkout_id,
                                                                               const std::filesystem::path& root);

}  // namespace tavik::engine
