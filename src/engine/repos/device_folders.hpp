#pragma once
// The folders of this device as the person browses them to pick a project,
// and the path rules of chats: the child entries of a folder, the mounted
// volumes, the two notions of home folder, "~" expansion, a chat's working
// folder and the folder name of a clone.
//
// The listings, drive search and path checks touch the file system and may
// hang on an unresponsive volume: the RPC layer runs them on disposable
// worker threads with a time limit. The home-folder search reads the
// workspace search's index of the home folder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "json/json.hpp"
#include "proto/workspace_params.hpp"

namespace tavik::engine {

class WorkspaceSearch;

class Repos;

// A listing keeps this many entries and says when it cut more.
inline constexpr std::size_t kMaxFolderEntries = 500;
// At most this many drives are answered.
inline constexpr std::size_t kMaxDrives = 50;

// One child of a listed folder.
struct FolderEntry {
  std::string name;      // lossy UTF-8
  bool is_dir = false;   // the entry itself; a link to a folder is not one
  bool is_repo = false;  // a folder holding a ".git" folder or file

  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;

  static constexpr auto json = json::record<FolderEntry>("FolderEntry", json::field<&FolderEntry::name>("name"),
                                                         json::field<&FolderEntry::is_dir>("isDir"),
                                                         json::field<&FolderEntry::is_repo>("isRepo"));
};

struct FolderListing {
  std::string path;  // the folder listed, as requested
  std::vector<FolderEntry> entries;  // folders first, then by lower-cased name
  bool truncated = false;            // more than kMaxFolderEntries were listable

  static constexpr auto json = json::record<FolderListing>(
      "FolderListing", json::field<&FolderListing::path>("path"), json::field<&FolderListing::entries>("entries"),
      json::field<&FolderListing::truncated>("truncated"));
};

struct HomeFolderMatch {
  std::string path;
  std::string relative;  // to the home folder
  bool is_repo = false;

  static constexpr auto json = json::record<HomeFolderMatch>(
      "HomeFolderMatch", json::field<&HomeFolderMatch::path>("path"),
      json::field<&HomeFolderMatch::relative>("relative"), json::field<&HomeFolderMatch::is_repo>("isRepo"));
};

struct HomeFolderSearchResult {
  std::vector<HomeFolderMatch> matches;
  bool indexing = false;  // the index is still being built

  static constexpr auto json = json::record<HomeFolderSearchResult>(
      "HomeFolderSearchResult", json::field<&HomeFolderSearchResult::matches>("matches"),
      json::field<&HomeFolderSearchResult::indexing>("indexing"));
};

struct DriveEntry {
  std::string name;  // the volume's entry name
  std::string path;  // its canonical mount path; "/" for the start-up disk

  friend bool operator==(const DriveEntry&, const DriveEntry&) = default;

  static constexpr auto json = json::record<DriveEntry>("DriveEntry", json::field<&DriveEntry::name>("name"),
                                                        json::field<&DriveEntry::path>("path"));
};

struct DriveList {
  std::vector<DriveEntry> drives;
  static constexpr auto json = json::record<DriveList>("DriveList", json::field<&DriveList::drives>("drives"));
};

struct FileSearchMatch {
  std::string path;
  bool is_dir = false;

  static constexpr auto json = json::record<FileSearchMatch>(
      "FileSearchMatch", json::field<&FileSearchMatch::path>("path"), json::field<&FileSearchMatch::is_dir>("isDir"));
};

// The children of `folder` (hidden names left out; files too), folders
// first and each group by lower-cased name, at most 500. Fails with
// "Vessik doesn't have access to this folder on the device." or "could not
// read that folder: <reason>". Blocking; may hang on a dead volume.
[[nodiscard]] EngineResult<FolderListing> list_folders_blocking(const std::filesystem::path& folder);

// The mounted volumes: the entries of "/Volumes" where the system has one,
// else the start-up disk and the mount points below /media, /run/media and
// /mnt of the mount table.
// Never fails; problems show as missing drives. Blocking.
std::vector<DriveEntry> list_drives_blocking();
// The volumes of a folder laid out as "/Volumes" is: each visible child that
// is (or links to) a folder, at its canonical path.
std::vector<DriveEntry> drives_in_folder(const std::filesystem::path& volumes);
// The mount points of a mount table's text (the format of /proc/self/mounts):
// the start-up disk "/" (named "/") and those below /media, /run/media and
// /mnt.
std::vector<DriveEntry> drives_in_mount_table(std::string_view table);
// Drops later duplicates of a path, sorts "/" first and then by lower-cased
// name, keeps at most 50.
std::vector<DriveEntry> finish_drives(std::vector<DriveEntry> drives);

// Folders below the home folder whose name matches `query` (a "/" in it
// matches the last segments one by one), best class first, repositories
// before plain folders, shallower first; at most `limit`. Blocking.
[[nodiscard]] EngineResult<HomeFolderSearchResult> search_home_folders_blocking(WorkspaceSearch& search,
                                                                                std::string_view query,
                                                                                std::uint16_t limit);
// Drops the home-folder index until the next search, unless it was warmed.
void release_home_folder_search(WorkspaceSearch& search);
// At most 8 files and folders of the workspace at `root` for a mention
// picker: with a blank query the `recent` paths first, then the index's
// hits; never a ".git" path or one through a linked folder. Blocking.
[[nodiscard]] EngineResult<std::vector<FileSearchMatch>> search_files_blocking(WorkspaceSearch& search,
                                                                               const std::filesystem::path& root,
                                                                               std::string_view query,
                                                                               const std::vector<std::string>& recent);

namespace repos {

inline constexpr std::string_view kHomeUnavailable = "User home directory unavailable on this device";

// $HOME, else $USERPROFILE, else "/": the base of defaults. Never fails.
std::filesystem::path home_dir();

// The home folder "~" means: $HOME, else $USERPROFILE, taken when absolute,
// an existing folder and valid UTF-8. Else "User home directory unavailable
// on this device".
std::expected<std::filesystem::path, std::string> session_home_dir();

// `path` when absolute (unchanged, no clean-up), else joined onto the
// process's current folder (unchanged when that cannot be read).
std::filesystem::path absolutize(std::string_view path);

// "~" and "~/rest" against the session home folder; anything else (also
// "~name" and "") unchanged.
std::expected<std::string, std::string> expand_session_home(std::string_view path);

// A chat's working folder from its cwd: a scratch folder
// ("~/.vessik/scratch/<name>") becomes `<scratch_root>/<name>`, created when
// missing (owner-only); anything else is `expand_session_home` of it.
// Failure: "could not create the chat's folder <folder>: <reason>", or the
// home folder's message.
std::expected<std::string, std::string> resolve_chat_cwd(std::string_view cwd,
                                                         const std::filesystem::path& scratch_root);

// The folder a clone of `url` goes into: its last path part without
// trailing separators and ".git" suffixes; "repo" when nothing usable is
// left.
std::string clone_folder_name(std::string_view url);

}  // namespace repos
}  // namespace tavik::engine
