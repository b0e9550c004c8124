/*
 * Answers questions about the device's file system: what a folder holds, which drives are mounted,
 * which folders or files match a query, and which path a home, chat or clone name stands for.
 * Listings and searches work alike: gather candidates, drop hidden, duplicate or unwanted ones,
 * rank them, and cut to a limit last where the whole set is ranked. Both drive sources feed
 * finish_drives, which owns uniqueness and order. The searches resolve their root before asking
 * the index, since hits are relative to that root. The functions do their disk work on the calling
 * thread and report failure as a value or an empty list.
 */
#include "engine/repos/device_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/repos/repos.hpp"
#include "engine/workspace/workspace_search.hpp"
#include "proto/projectless.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVolumesFolder = "/Volumes";
// Each root ends in a slash, so a prefix test takes "/mnt/usb" but neither "/mnt" itself nor
// "/mntold".
constexpr std::string_view kDriveRoots[] = {"/media/", "/run/media/", "/mnt/"};

std::string lossy(const fs::path& path) { return base::decode_utf8_lossy(path.native()); }

// A mount table's field with its octal escapes ("\040" for a blank) undone.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // All three digits must lie inside the field, or the backslash is kept as it stands. "\040"
    // gives 0 * 64 + 4 * 8 + 0 = 32, a blank, and the loop then steps past the digits.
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

// Byte order of the lower-cased names; a prefix sorts first.
bool lower_name_before(const std::string& a, const std::string& b) { return a < b; }

// A variable set to the empty string counts as unset, so callers can fall through to their next
// choice.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Reads the whole folder before sorting and cutting, so the entries kept are the first in display
// order and not merely the first ones the disk returned.
EngineResult<FolderListing> list_folders_blocking(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) {
    if (ec.value() == EACCES || ec.value() == EPERM)
      return std::unexpected(EngineError::other("Vessik doesn't have access to this folder on the device."));
    return std::unexpected(EngineError::other("could not read that folder: " + ec.message()));
  }
  struct Keyed {
    FolderEntry entry;
    std::string key;
  };
  std::vector<Keyed> found;
  // A child that cannot be read is skipped; the listing goes on after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure part way ends the loop but not the call: what was read so far is still sorted and
    // returned.
    if (ec) break;
    std::string name = lossy(it->path().filename());
    if (name.starts_with('.')) continue;
    std::error_code type_ec;
    // Does not follow links, so a link to a folder is listed as a plain entry and is never marked
    // as a repository.
    const fs::file_status status = it->symlink_status(type_ec);
    FolderEntry entry{name, false, false};
    if (!type_ec && fs::is_directory(status)) {
      entry.is_dir = true;
      std::error_code git_ec;
      // Follows links: a ".git" file of a linked worktree counts too.
      (void)fs::status(it->path() / ".git", git_ec);
      // The error code decides, not the status: a missing ".git", a dangling link and a folder
      // that may not be entered all set it and count as no repository.
      entry.is_repo = !git_ec;
    }
    // The key is made once per entry, ahead of the sort, and must be taken before the entry is
    // moved away on the next line.
    std::string key = proto::unicode::lower(entry.name);
    found.push_back(Keyed{std::move(entry), std::move(key)});
  }
  // Folders come before everything else, then names without regard to case. Names with equal keys,
  // such as "Docs" and "docs", keep the order in which they were read.
  std::ranges::stable_sort(found, [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return lower_name_before(a.key, b.key);
  });
  // The truncation flag compares the full count with the limit, so exactly kMaxFolderEntries
  // entries do not count as cut off.
  FolderListing listing{lossy(folder), {}, found.size() > kMaxFolderEntries};
  const std::size_t kept = std::min(found.size(), kMaxFolderEntries);
  listing.entries.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) listing.entries.push_back(std::move(found[i].entry));
  return listing;
}

// Takes each visible child folder as a drive; a folder that cannot be opened gives no drives and
// no error.
std::vector<DriveEntry> drives_in_folder(const fs::path& volumes) {
  std::vector<DriveEntry> drives;
  std::error_code ec;
  fs::directory_iterator it(volumes, fs::directory_options::none, ec);
  if (ec) return drives;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = lossy(it->path().filename());
    if (name.starts_with('.')) continue;
    // Joined from the raw file name and not from the decoded one, which may no longer match the
    // name on disk.
    const fs::path joined = volumes / it->path().filename();
    std::error_code stat_ec;
    // Follows links, unlike the folder listing, so a volume that is only a link to a folder still
    // counts.
    if (!fs::is_directory(fs::status(joined, stat_ec)) || stat_ec) continue;
    // Resolving lets finish_drives see two names for one place as the same path, and lets a link
    // to "/" be sorted as the start-up disk. If resolving fails, the unresolved path is used.
    const fs::path real = fs::canonical(joined, stat_ec);
    drives.push_back(DriveEntry{std::move(name), lossy(stat_ec ? joined : real)});
  }
  return finish_drives(std::move(drives));
}

// Goes through the table line by line, keeping "/" and mounts below kDriveRoots. A last line
// without a line break is still read, and a line without a blank is passed over.
std::vector<DriveEntry> drives_in_mount_table(std::string_view table) {
  std::vector<DriveEntry> drives;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // device, mount point, type, options...
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    std::string_view rest = line.substr(first + 1);
    // The field is cut at the blank before its escapes are undone; the other way round, a blank in
    // the name would end it early. "/dev/sdb1 /media/My\040Disk ext4 rw" gives "/media/My Disk",
    // named "My Disk".
    const std::string mount = unescape_mount_field(rest.substr(0, rest.find(' ')));
    // The start-up disk, which has no name of its own here.
    if (mount == "/") {
      drives.push_back(DriveEntry{"/", "/"});
      continue;
    }
    const bool below_root = std::ranges::any_of(kDriveRoots, [&](std::string_view root) {
      return mount.size() > root.size() && mount.starts_with(root);
    });
    if (!below_root) continue;
    // Only the last part names the drive: "/run/media/user/USB" is shown as "USB".
    std::string name = lossy(fs::path(mount).filename());
    if (name.starts_with('.')) continue;
    drives.push_back(DriveEntry{std::move(name), base::decode_utf8_lossy(mount)});
  }
  return finish_drives(std::move(drives));
}

// Of several drives with one path the first is kept. The cut comes after the duplicates are gone
// and the root is in front, so duplicates use up no places and the root is not cut off by the
// others.
std::vector<DriveEntry> finish_drives(std::vector<DriveEntry> drives) {
  std::vector<DriveEntry> unique;
  for (auto& drive : drives)
    if (std::ranges::find(unique, drive.path, &DriveEntry::path) == unique.end()) unique.push_back(std::move(drive));
  std::ranges::stable_sort(unique, [](const DriveEntry& a, const DriveEntry& b) {
    const bool a_root = a.path == "/";
    const bool b_root = b.path == "/";
    if (a_root != b_root) return a_root;
    return lower_name_before(proto::unicode::lower(a.name), proto::unicode::lower(b.name));
  });
  if (unique.size() > kMaxDrives) unique.resize(kMaxDrives);
  return unique;
}

// A "/Volumes" folder settles the source even when it yields no drives; the mount table is read
// only without one. A table that cannot be read gives an empty list.
std::vector<DriveEntry> list_drives_blocking() {
  if (std::error_code ec; fs::is_directory(std::string(kVolumesFolder), ec)) return drives_in_folder(kVolumesFolder);
  auto table = base::read_file("/proc/self/mounts");
  if (!table) return {};
  return drives_in_mount_table(*table);
}

namespace {

constexpr std::size_t kFileSearchResults = 8;

// Compares whole components: "a/.git/config" matches, while ".gitignore" and "app.git" do not.
bool has_exact_git_component(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == ".git") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Fails when the folder does not exist, since canonical needs a real path to resolve.
EngineResult<fs::path> canonical_search_root(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::unexpected(EngineError::other("could not search workspace: " + ec.message()));
  return real;
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and slashes at the ends do not matter.
std::vector<std::string> segments(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto slash = text.find('/');
    if (auto part = text.substr(0, slash); !part.empty()) out.emplace_back(part);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  }
  return out;
}

// 3, 2 or 1 as the candidate's name (or last segments) match the query
// better; 0 drops it.
int home_folder_class(const std::string& query, const std::string& relative) {
  const auto parts = segments(relative);
  const std::string name = parts.empty() ? std::string() : parts.back();
  // Both texts must already be lower-cased, as the comparisons here are exact. An empty query is a
  // prefix of any name and so drops no candidate.
  if (query.find('/') == std::string::npos) {
    if (name == query) return 3;
    if (name.starts_with(query)) return 2;
    return name.find(query) != std::string::npos ? 1 : 0;
  }
  const auto wanted = segments(query);
  // The wanted segments are lined up with the end of the candidate, each as a prefix. For
  // "proj/ta" against "work/projects/tavik", "proj" meets "projects" and "ta" meets "tavik", which
  // gives 2; "proj/tavik" gives 3 because the last segment is equal.
  if (wanted.empty() || wanted.size() > parts.size()) return 0;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!parts[parts.size() - wanted.size() + i].starts_with(wanted[i])) return 0;
  }
  return parts.back() == wanted.back() ? 3 : 2;
}

}  // namespace

// The index supplies candidates by name; home_folder_class then drops and grades them against the
// full query. The limit applies after ranking, so a good match late in the index's order can still
// come first.
EngineResult<HomeFolderSearchResult> search_home_folders_blocking(WorkspaceSearch& search, std::string_view query,
                                                                  std::uint16_t limit) {
  auto session_home = repos::session_home_dir();
  if (!session_home) return std::unexpected(EngineError::other(session_home.error()));
  auto home = canonical_search_root(*session_home);
  if (!home) return std::unexpected(std::move(home.error()));
  const std::string trimmed(base::trim_white_space(query));
  std::string base = trimmed;
  while (base.ends_with('/')) base.pop_back();
  std::string term(query);
  std::size_t candidates = 300;
  if (const auto slash = base.rfind('/'); slash != std::string::npos) {
    // Only the last segment goes to the index: "code/tav/" asks for "tav". The parent segments are
    // checked afterwards and may drop many hits, hence the larger number of candidates.
    term = base.substr(slash + 1);
    candidates = 2000;
  }
  auto found = search.search_names_within(*home, term, candidates, search::NameKind::Folders, std::chrono::milliseconds(300));
  if (!found) return std::unexpected(EngineError::other("workspace search is unavailable: " + found.error()));
  struct Candidate {
    std::string relative;
    bool is_repo;
    int klass;
    std::size_t depth;
    std::size_t position;
  };
  const std::string q = proto::unicode::lower(trimmed);
  std::vector<Candidate> ranked;
  for (std::size_t i = 0; i < found->matches.size(); ++i) {
    const std::string& relative = found->matches[i].path;
    if (has_exact_git_component(relative)) continue;
    const int klass = home_folder_class(q, proto::unicode::lower(relative));
    if (klass == 0) continue;
    std::error_code ec;
    // An error while looking counts as no repository rather than failing the search.
    const bool is_repo = fs::exists(*home / relative / ".git", ec);
    ranked.push_back({relative, is_repo, klass, static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')), i});
  }
  // Better name matches win, then repositories, then shallower folders, and last the index's own
  // order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) {
    if (a.klass != b.klass) return a.klass > b.klass;
    if (a.is_repo != b.is_repo) return a.is_repo;
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.position < b.position;
  });
  if (ranked.size() > limit) ranked.resize(limit);
  HomeFolderSearchResult result;
  result.indexing = found->indexing;
  // Results are joined to the home as the session names it, not to the resolved one that was
  // searched, so a linked home keeps its familiar path.
  for (auto& c : ranked)
    result.matches.push_back({base::decode_utf8_lossy((*session_home / c.relative).string()), c.relative, c.is_repo});
  return result;
}

void release_home_folder_search(WorkspaceSearch& search) {
  if (search.home()) search.release_unless_warmed(*search.home());
}

// A blank query puts recent files first and fills up from the index; any other query ignores them.
// Both sources share one list of at most kFileSearchResults matches.
EngineResult<std::vector<FileSearchMatch>> search_files_blocking(WorkspaceSearch& search, const fs::path& folder,
                                                                 std::string_view query,
                                                                 const std::vector<std::string>& recent) {
  auto root = canonical_search_root(folder);
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<FileSearchMatch> matches;
  // Captures the list by reference, so it also sees matches added later in either loop.
  auto held = [&](const std::string& path) {
    return std::any_of(matches.begin(), matches.end(), [&](const FileSearchMatch& m) { return m.path == path; });
  };
  if (base::trim_white_space(query).empty()) {
    for (const auto& path : recent) {
      if (matches.size() >= kFileSearchResults) break;
      std::error_code ec;
      // Relative entries are taken from the root. Resolving also drops files that are gone and
      // follows links to where they really lead.
      const fs::path real = fs::canonical(path.starts_with('/') ? fs::path(path) : *root / path, ec);
      if (ec) continue;
      const auto rel = real.lexically_relative(*root);
      // With both sides resolved, the relative path shows whether the file lies inside. From root
      // "/w/app", "/w/lib/a.c" becomes "../lib/a.c" and is dropped; "." is the root itself.
      if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
      std::string text = base::decode_utf8_lossy(rel.generic_string());
      std::replace(text.begin(), text.end(), '\\', '/');
      if (text.empty() || has_exact_git_component(text) || held(text)) continue;
      matches.push_back({text, fs::is_directory(real, ec)});
    }
  }
  // Asks for extra hits to make up for those already held: with 3 recent files it asks for 11, so
  // 3 repeats still leave enough for the 5 free places.
  auto found = search.search_names_within(*root, query, matches.size() + kFileSearchResults, search::NameKind::Mixed,
                                          std::chrono::seconds(2));
  if (!found) return std::unexpected(EngineError::other("workspace search is unavailable: " + found.error()));
  SymlinkEscapes escapes(*root);
  for (auto& hit : found->matches) {
    if (matches.size() >= kFileSearchResults) break;
    if (has_exact_git_component(hit.path) || held(hit.path) || escapes.check(hit.path, true).escapes) continue;
    // The index holds names as they are on disk.
    matches.push_back({base::decode_utf8_lossy(hit.path), hit.is_dir});
  }
  return matches;
}

namespace repos {

// Never fails and checks nothing about the value; session_home_dir is the strict counterpart.
fs::path home_dir() {
  if (auto home = env_text("HOME")) return *home;
  if (auto profile = env_text("USERPROFILE")) return *profile;
  return "/";
}

// Takes the first variable holding an absolute, valid UTF-8 path to an existing folder. An
// unusable HOME does not end the search; USERPROFILE is tried next.
std::expected<fs::path, std::string> session_home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    auto value = env_text(name);
    if (!value || !value->starts_with('/') || !base::is_valid_utf8(*value)) continue;
    std::error_code ec;
    if (fs::is_directory(fs::status(*value, ec)) && !ec) return fs::path(*value);
  }
  return std::unexpected(std::string(kHomeUnavailable));
}

// Only puts the current folder in front: links and ".." stay as they are. If the current folder
// cannot be told, the path comes back still relative.
fs::path absolutize(std::string_view path) {
  if (path.starts_with('/')) return fs::path(path);
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return fs::path(path);
  return here / fs::path(path);
}

// Only "~" alone or before a slash is expanded; "~name" passes through unchanged. The home is
// looked up just for those forms, so other paths work without one.
std::expected<std::string, std::string> expand_session_home(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = TAVIK_TRY(session_home_dir());
  if (path == "~") return lossy(home);
  return lossy(home / fs::path(path.substr(2)));
}

// For a scratch cwd this also creates the folder, so success means that it exists; any other path
// is only expanded, not checked.
std::expected<std::string, std::string> resolve_chat_cwd(std::string_view cwd, const fs::path& scratch_root) {
  if (!proto::is_scratch_cwd(cwd)) return expand_session_home(cwd);
  const std::string_view name = base::trim_ascii_space(cwd.substr(cwd.rfind('/') + 1));
  const fs::path folder = scratch_root / std::string(name);
  // Only the chat's own child of the scratch root, and only its owner may
  // enter it: agents keep their scratch work there.
  if (name.empty() || name == "." || name == "..")
    return std::unexpected("could not create the chat's folder " + folder.string() + ": not a folder name");
  if (auto made = base::create_private_dirs(folder); !made)
    return std::unexpected("could not create the chat's folder " + folder.string() + ": " + made.error().message);
  return lossy(folder);
}

// Trailing slashes go before the ".git" ending, which they would otherwise hide:
// "host:team/app.git/" gives "app".
std::string clone_folder_name(std::string_view url) {
  while (!url.empty() && (url.back() == '/' || url.back() == '\\')) url.remove_suffix(1);
  while (url.ends_with(".git")) url.remove_suffix(4);
  // The colon is a separator too, so "host:app.git", which has no slash, still gives "app".
  const std::size_t cut = url.find_last_of("/\\:");
  const std::string_view part = cut == std::string_view::npos ? url : url.substr(cut + 1);
  // These names could not serve as a new folder. "host/.git" is left as "host/" and has nothing
  // after its slash, so it becomes "repo".
  if (part.empty() || part == "." || part == "..") return "repo";
  return std::string(part);
}

}  // namespace repos

}  // namespace tavik::engine
