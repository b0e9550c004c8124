#pragma once
// The folders of this device as the person browses them to pick a project:
// the child folders of a folder, the removable drives, and the searches of
// the home folder and of a project's files.
//
// Listing folders and drives is answered for real. The home-folder index
// and the file search belong to the repositories service, which keeps no
// index yet: they answer "<Method> is not available in this engine yet".
// Every operation may block: callers run them on the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "json/json.hpp"
#include "proto/workspace_params.hpp"

namespace tavik::engine {

class Repos;

// A listing stops after this many folders and says it was cut.
inline constexpr std::size_t kMaxFolderEntries = 2000;
// A folder listing that takes longer (a hung network mount) is given up.
inline constexpr std::chrono::seconds kFolderListingLimit{10};

struct FolderEntry {
  std::string name;
  bool is_dir = true;
  bool is_repo = false;  // holds a ".git"

  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;

  static constexpr auto json = json::record<FolderEntry>("FolderEntry", json::field<&FolderEntry::name>("name"),
                                                         json::field<&FolderEntry::is_dir>("isDir"),
                                                         json::field<&FolderEntry::is_repo>("isRepo"));
};

struct FolderListing {
  std::string path;  // the folder listed, absolute
  std::vector<FolderEntry> entries;
  bool truncated = false;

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
  std::string name;
  std::string path;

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

// The child folders of `path` (made absolute), or of the session's home
// folder when `path` is none or blank, sorted by name. Fails with "folder
// listing failed: <reason>", "could not read that folder: <reason>" or
// "Vessik doesn't have access to this folder on the device.".
[[nodiscard]] EngineResult<FolderListing> list_folders(const std::optional<std::string>& path);

// The mounted drives a person plugs in or mounts by hand: the mount points
// below /media, /run/media and /mnt, as this system's mount table lists them.
[[nodiscard]] EngineResult<DriveList> list_drives();
// The same from the text of a mount table (the format of /proc/self/mounts).
DriveList drives_in_mount_table(std::string_view table);

[[nodiscard]] EngineResult<HomeFolderSearchResult> search_home_folders(Repos& repos, std::string_view query,
                                                                       std::uint16_t limit);
// Drops the home-folder index until the next search.
void release_home_folder_search(Repos& repos);
[[nodiscard]] EngineResult<std::vector<FileSearchMatch>> search_files(Repos& repos,
                                                                      const proto::FileSearchParams& params);

}  // namespace tavik::engine
