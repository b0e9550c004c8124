#include "engine/repos/device_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "engine/repos/repos.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

EngineError listing_error(const fs::path& folder, const std::error_code& ec) {
  if (ec.value() == EACCES || ec.value() == EPERM)
    return EngineError::other("Vessik doesn't have access to this folder on the device.");
  if (ec.value() == ENOENT || ec.value() == ENOTDIR)
    return EngineError::other("could not read that folder: " + folder.string() + ": " + ec.message());
  return EngineError::other("folder listing failed: " + ec.message());
}

// A mount table's field with its octal escapes ("\040" for a blank) undone.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

constexpr std::string_view kDriveRoots[] = {"/media/", "/run/media/", "/mnt/"};

}  // namespace

EngineResult<FolderListing> list_folders(const std::optional<std::string>& path) {
  fs::path folder;
  if (!path || base::trim_white_space(*path).empty()) {
    auto home = repos::session_home_dir();
    if (!home) return std::unexpected(EngineError::other("folder listing failed: " + home.error()));
    folder = *home;
  } else {
    std::error_code ec;
    folder = fs::absolute(*path, ec);
    if (ec) return std::unexpected(EngineError::other("folder listing failed: " + ec.message()));
  }

  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return std::unexpected(listing_error(folder, ec));
  FolderListing listing{folder.string(), {}, false};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(listing_error(folder, ec));
    std::error_code entry_ec;
    // A link to a folder is a folder to the person picking one.
    if (!it->is_directory(entry_ec)) continue;
    listing.entries.push_back(
        FolderEntry{it->path().filename().string(), true, fs::exists(it->path() / ".git", entry_ec)});
  }
  if (ec) return std::unexpected(listing_error(folder, ec));
  std::ranges::sort(listing.entries, {}, &FolderEntry::name);
  if (listing.entries.size() > kMaxFolderEntries) {
    listing.entries.resize(kMaxFolderEntries);
    listing.truncated = true;
  }
  return listing;
}

DriveList drives_in_mount_table(std::string_view table) {
  DriveList list;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // device, mount point, type, options...
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    std::string_view rest = line.substr(first + 1);
    const std::string mount = unescape_mount_field(rest.substr(0, rest.find(' ')));
    const bool below_root = std::ranges::any_of(kDriveRoots, [&](std::string_view root) {
      return mount.size() > root.size() && mount.starts_with(root);
    });
    if (!below_root || std::ranges::find(list.drives, mount, &DriveEntry::path) != list.drives.end()) continue;
    list.drives.push_back(DriveEntry{fs::path(mount).filename().string(), mount});
  }
  std::ranges::sort(list.drives, {}, &DriveEntry::path);
  return list;
}

EngineResult<DriveList> list_drives() {
  auto table = base::read_file("/proc/self/mounts");
  if (!table) return std::unexpected(EngineError(std::move(table.error())));
  return drives_in_mount_table(*table);
}

EngineResult<HomeFolderSearchResult> search_home_folders(Repos&, std::string_view, std::uint16_t) {
  return std::unexpected(EngineError::not_available("SearchHomeFolders"));
}

// Nothing is held while no index is kept.
void release_home_folder_search(Repos&) {}

EngineResult<std::vector<FileSearchMatch>> search_files(Repos&, const proto::FileSearchParams&) {
  return std::unexpected(EngineError::not_available("SearchFiles"));
}

}  // namespace tavik::engine
