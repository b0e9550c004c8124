#pragma once
// Parameter records of the workspace file, folder and search methods.
//
// The workspace file requests carry their target (`chatId`, `spaceId`,
// `checkoutPath`) among their own keys, so they are read from an object only:
// the request's own keys first, the target's from what is left, so a badly
// typed target key is reported only once the request's own keys are sound.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "proto/path_text.hpp"
#include "proto/record_parts.hpp"

namespace tavik::proto {

// ---------------------------------------------------------------------------
// Enumerations of the workspace file requests
// ---------------------------------------------------------------------------

enum class WorkspaceEntryKind : std::uint8_t { File, Directory, Symlink };
constexpr auto json_description(json::tag<WorkspaceEntryKind>) {
  using K = WorkspaceEntryKind;
  return json::enumeration<K>("WorkspaceEntryKind",
                              {{K::File, "file"}, {K::Directory, "directory"}, {K::Symlink, "symlink"}});
}

// How a text file is encoded when written back: UTF-8 without or with a
// byte-order mark.
enum class WorkspaceWritableEncoding : std::uint8_t { Utf8, Utf8Bom };
constexpr auto json_description(json::tag<WorkspaceWritableEncoding>) {
  using E = WorkspaceWritableEncoding;
  return json::enumeration<E>("WorkspaceWritableEncoding", {{E::Utf8, "utf8"}, {E::Utf8Bom, "utf8Bom"}});
}

enum class WorkspaceWritableLineEnding : std::uint8_t { Lf, Crlf };
constexpr auto json_description(json::tag<WorkspaceWritableLineEnding>) {
  using L = WorkspaceWritableLineEnding;
  return json::enumeration<L>("WorkspaceWritableLineEnding", {{L::Lf, "lf"}, {L::Crlf, "crlf"}});
}

// ---------------------------------------------------------------------------
// Workspace file requests
// ---------------------------------------------------------------------------

// The shape a target must have before it is resolved: exactly one of
// `chatId` and `spaceId` ("workspace target needs exactly one of chatId or
// spaceId"), and `checkoutPath` only beside `spaceId` ("checkoutPath applies
// only to a space target"). The reader leaves this to the method.
[[nodiscard]] std::expected<void, std::string> check_workspace_target(const WorkspaceTarget& target);

// ReadWorkspaceFile.
struct ReadWorkspaceFileRequest {
  WorkspaceTarget target;
  std::string path;

  friend bool operator==(const ReadWorkspaceFileRequest&, const ReadWorkspaceFileRequest&) = default;

  static constexpr auto json = json::record<ReadWorkspaceFileRequest>(
      "ReadWorkspaceFileRequest", json::flatten<&ReadWorkspaceFileRequest::target>(),
      json::field<&ReadWorkspaceFileRequest::path, PathText>("path"));
};

// ReadWorkspaceImage: a piece of an image file from `offset`, as long as the
// folder is still the checkout the caller saw.
struct ReadWorkspaceImageRequest {
  WorkspaceTarget target;
  std::string path;
  std::string expected_checkout_id;
  std::uint64_t offset = 0;
  std::optional<std::string> expected_content_hash;

  friend bool operator==(const ReadWorkspaceImageRequest&, const ReadWorkspaceImageRequest&) = default;

  static constexpr auto json = json::record<ReadWorkspaceImageRequest>(
      "ReadWorkspaceImageRequest", json::flatten<&ReadWorkspaceImageRequest::target>(),
      json::field<&ReadWorkspaceImageRequest::path, PathText>("path"),
      json::field<&ReadWorkspaceImageRequest::expected_checkout_id>("expectedCheckoutId"),
      json::field<&ReadWorkspaceImageRequest::offset, json::Usize>("offset"),
      json::field<&ReadWorkspaceImageRequest::expected_content_hash>("expectedContentHash",
                                                                     json::optional_default_none));
};

// WriteWorkspaceFile: the edit was made against `expected_checkout_id` and a
// file whose content hash was `expected_content_hash` (required: an edit
// always starts from some content).
struct WriteWorkspaceFileRequest {
  WorkspaceTarget target;
  std::string expected_checkout_id;
  std::string path;
  std::string text;
  std::string expected_content_hash;
  WorkspaceWritableEncoding encoding = WorkspaceWritableEncoding::Utf8;
  WorkspaceWritableLineEnding line_ending = WorkspaceWritableLineEnding::Lf;

  friend bool operator==(const WriteWorkspaceFileRequest&, const WriteWorkspaceFileRequest&) = default;

  static constexpr auto json = json::record<WriteWorkspaceFileRequest>(
      "WriteWorkspaceFileRequest", json::flatten<&WriteWorkspaceFileRequest::target>(),
      json::field<&WriteWorkspaceFileRequest::expected_checkout_id>("expectedCheckoutId"),
      json::field<&WriteWorkspaceFileRequest::path, PathText>("path"),
      json::field<&WriteWorkspaceFileRequest::text>("text"),
      json::field<&WriteWorkspaceFileRequest::expected_content_hash>("expectedContentHash"),
      json::field<&WriteWorkspaceFileRequest::encoding>("encoding"),
      json::field<&WriteWorkspaceFileRequest::line_ending>("lineEnding"));
};

// ListWorkspaceDirectory: one page of a folder ("" for the target's folder
// itself); `cursor` is where the previous page stopped.
struct ListWorkspaceDirectoryRequest {
  WorkspaceTarget target;
  std::string directory;
  bool include_ignored = false;
  std::optional<std::string> cursor;

  friend bool operator==(const ListWorkspaceDirectoryRequest&,
                         const ListWorkspaceDirectoryRequest&) = default;

  static constexpr auto json = json::record<ListWorkspaceDirectoryRequest>(
      "ListWorkspaceDirectoryRequest", json::flatten<&ListWorkspaceDirectoryRequest::target>(),
      json::field<&ListWorkspaceDirectoryRequest::directory, PathText>("directory", json::defaulted),
      json::field<&ListWorkspaceDirectoryRequest::include_ignored>("includeIgnored", json::defaulted),
      json::field<&ListWorkspaceDirectoryRequest::cursor>("cursor", json::optional_default_none));
};

// SearchWorkspaceFiles: file names.
struct SearchWorkspaceFilesRequest {
  WorkspaceTarget target;
  std::string query;
  bool include_ignored = false;
  std::optional<std::uint16_t> limit;

  friend bool operator==(const SearchWorkspaceFilesRequest&, const SearchWorkspaceFilesRequest&) = default;

  static constexpr auto json = json::record<SearchWorkspaceFilesRequest>(
      "SearchWorkspaceFilesRequest", json::flatten<&SearchWorkspaceFilesRequest::target>(),
      json::field<&SearchWorkspaceFilesRequest::query>("query"),
      json::field<&SearchWorkspaceFilesRequest::include_ignored>("includeIgnored", json::defaulted),
      json::field<&SearchWorkspaceFilesRequest::limit>("limit", json::optional_default_none));
};

// SearchWorkspaceContent: file contents.
struct SearchWorkspaceContentRequest {
  WorkspaceTarget target;
  std::string query;
  std::optional<std::uint16_t> limit;
  std::optional<std::uint16_t> per_file_limit;

  friend bool operator==(const SearchWorkspaceContentRequest&,
                         const SearchWorkspaceContentRequest&) = default;

  static constexpr auto json = json::record<SearchWorkspaceContentRequest>(
      "SearchWorkspaceContentRequest", json::flatten<&SearchWorkspaceContentRequest::target>(),
      json::field<&SearchWorkspaceContentRequest::query>("query"),
      json::field<&SearchWorkspaceContentRequest::limit>("limit", json::optional_default_none),
      json::field<&SearchWorkspaceContentRequest::per_file_limit>("perFileLimit",
                                                                  json::optional_default_none));
};

// WarmWorkspaceSearch: the target alone.
struct WarmWorkspaceSearchRequest {
  WorkspaceTarget target;

  friend bool operator==(const WarmWorkspaceSearchRequest&, const WarmWorkspaceSearchRequest&) = default;

  static constexpr auto json = json::record<WarmWorkspaceSearchRequest>(
      "WarmWorkspaceSearchRequest", json::flatten<&WarmWorkspaceSearchRequest::target>());
};

// WatchWorkspaceFiles and WatchWorkspaceGitStatus: the target alone.
struct WatchWorkspaceFilesRequest {
  WorkspaceTarget target;

  friend bool operator==(const WatchWorkspaceFilesRequest&, const WatchWorkspaceFilesRequest&) = default;

  static constexpr auto json = json::record<WatchWorkspaceFilesRequest>(
      "WatchWorkspaceFilesRequest", json::flatten<&WatchWorkspaceFilesRequest::target>());
};

// CreateWorkspaceEntry. `operation_id` is the caller's name for the change.
struct CreateWorkspaceEntryRequest {
  WorkspaceTarget target;
  std::string operation_id;
  std::string expected_checkout_id;
  std::string path;
  WorkspaceEntryKind kind = WorkspaceEntryKind::File;

  friend bool operator==(const CreateWorkspaceEntryRequest&, const CreateWorkspaceEntryRequest&) = default;

  static constexpr auto json = json::record<CreateWorkspaceEntryRequest>(
      "CreateWorkspaceEntryRequest", json::flatten<&CreateWorkspaceEntryRequest::target>(),
      json::field<&CreateWorkspaceEntryRequest::operation_id>("operationId"),
      json::field<&CreateWorkspaceEntryRequest::expected_checkout_id>("expectedCheckoutId"),
      json::field<&CreateWorkspaceEntryRequest::path, PathText>("path"),
      json::field<&CreateWorkspaceEntryRequest::kind>("kind"));
};

// MoveWorkspaceEntry: moves the entry only while it is still the revision
// and kind the caller saw.
struct MoveWorkspaceEntryRequest {
  WorkspaceTarget target;
  std::string operation_id;
  std::string expected_checkout_id;
  std::string source_path;
  std::string destination_path;
  std::string expected_source_revision;
  WorkspaceEntryKind expected_kind = WorkspaceEntryKind::File;

  friend bool operator==(const MoveWorkspaceEntryRequest&, const MoveWorkspaceEntryRequest&) = default;

  static constexpr auto json = json::record<MoveWorkspaceEntryRequest>(
      "MoveWorkspaceEntryRequest", json::flatten<&MoveWorkspaceEntryRequest::target>(),
      json::field<&MoveWorkspaceEntryRequest::operation_id>("operationId"),
      json::field<&MoveWorkspaceEntryRequest::expected_checkout_id>("expectedCheckoutId"),
      json::field<&MoveWorkspaceEntryRequest::source_path, PathText>("sourcePath"),
      json::field<&MoveWorkspaceEntryRequest::destination_path, PathText>("destinationPath"),
      json::field<&MoveWorkspaceEntryRequest::expected_source_revision>("expectedSourceRevision"),
      json::field<&MoveWorkspaceEntryRequest::expected_kind>("expectedKind"));
};

// DeleteWorkspaceEntry. `recursive` has no default: deleting a folder's
// content is always asked for in so many words.
struct DeleteWorkspaceEntryRequest {
  WorkspaceTarget target;
  std::string operation_id;
  std::string expected_checkout_id;
  std::string path;
  std::string expected_source_revision;
  WorkspaceEntryKind expected_kind = WorkspaceEntryKind::File;
  bool recursive = false;

  friend bool operator==(const DeleteWorkspaceEntryRequest&, const DeleteWorkspaceEntryRequest&) = default;

  static constexpr auto json = json::record<DeleteWorkspaceEntryRequest>(
      "DeleteWorkspaceEntryRequest", json::flatten<&DeleteWorkspaceEntryRequest::target>(),
      json::field<&DeleteWorkspaceEntryRequest::operation_id>("operationId"),
      json::field<&DeleteWorkspaceEntryRequest::expected_checkout_id>("expectedCheckoutId"),
      json::field<&DeleteWorkspaceEntryRequest::path, PathText>("path"),
      json::field<&DeleteWorkspaceEntryRequest::expected_source_revision>("expectedSourceRevision"),
      json::field<&DeleteWorkspaceEntryRequest::expected_kind>("expectedKind"),
      json::field<&DeleteWorkspaceEntryRequest::recursive>("recursive"));
};

// ---------------------------------------------------------------------------
// Folders and searches of the device
// ---------------------------------------------------------------------------

// The longest query the searches take, in characters (not bytes).
inline constexpr std::size_t kMaxSearchQueryChars = 256;

// ListFolders: the child folders of `path` (none: the method's own choice).
struct ListFoldersParams {
  std::optional<std::string> path;

  friend bool operator==(const ListFoldersParams&, const ListFoldersParams&) = default;

  static constexpr auto json = json::record<ListFoldersParams>(
      "ListFoldersParams", json::field<&ListFoldersParams::path, PathText>("path", json::optional_default_none));
};

// SearchHomeFolders: folders of the home-folder index.
struct SearchHomeFoldersRequest {
  std::string query;
  std::optional<std::uint16_t> limit;

  static constexpr std::uint16_t kDefaultLimit = 20;
  static constexpr std::uint16_t kMaxLimit = 50;

  friend bool operator==(const SearchHomeFoldersRequest&, const SearchHomeFoldersRequest&) = default;

  // "SearchHomeFolders query must not exceed 256 characters".
  [[nodiscard]] std::expected<void, std::string> check() const;
  // 20 when none, else at most 50 (0 stays 0).
  std::uint16_t effective_limit() const;

  static constexpr auto json = json::record<SearchHomeFoldersRequest>(
      "SearchHomeFoldersRequest", json::field<&SearchHomeFoldersRequest::query>("query"),
      json::field<&SearchHomeFoldersRequest::limit>("limit", json::optional_default_none));
};

// SearchFiles: file paths of a chat's or a space's folder, or (`path`,
// beside `space_id`) of a checkout of that space.
struct FileSearchParams {
  std::string query;
  std::optional<std::string> chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> path;

  friend bool operator==(const FileSearchParams&, const FileSearchParams&) = default;

  // "SearchFiles query must not exceed 256 characters".
  [[nodiscard]] std::expected<void, std::string> check() const;
  // The folder to search as a workspace target, `path` standing for the
  // checkout path (so its failures name `checkoutPath`).
  WorkspaceTarget target() const { return WorkspaceTarget{chat_id, space_id, path}; }

  static constexpr auto json = json::record<FileSearchParams>(
      "FileSearchParams", json::field<&FileSearchParams::query>("query"),
      json::field<&FileSearchParams::chat_id>("chatId", json::optional_default_none),
      json::field<&FileSearchParams::space_id>("spaceId", json::optional_default_none),
      json::field<&FileSearchParams::path, PathText>("path", json::optional_default_none));
};

}  // namespace tavik::proto
