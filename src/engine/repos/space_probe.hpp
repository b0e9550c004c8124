#pragma once
// The git facts of one space folder (`probe_git`): whether it lies in a
// working tree, its checkout identity, a repository identity that every
// checkout of the same repository shares across devices, and the GitHub
// repository its "origin" points at. And the cheap fingerprint of what git
// reads from disk (`GitInputs`), so that a probe, which runs several git
// children, runs only when something git reads may have changed.
//
//   auto inputs = GitInputs::read(folder);                       // metadata and small reads only
//   GitProbe probe = probe_git(space_id, folder, repos, inputs.git);   // blocking: runs git

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavik::engine {

class Repos;

// What one metadata query says about a path.
struct FileStamp {
  bool exists = false;
  unsigned __int128 modified = 0;  // ns since the epoch; 0 for folders
  std::uint64_t inode = 0;
  std::uint64_t size = 0;  // 0 for folders

  static FileStamp of(const std::filesystem::path& path);
  // Stamps of missing paths are equal whatever else they hold.
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    if (!a.exists || !b.exists) return a.exists == b.exists;
    return a.modified == b.modified && a.inode == b.inode && a.size == b.size;
  }
};

// The fingerprint of what git reads for one folder: the stamps of the global
// and repository configuration, the ref files HEAD leads to, and the texts
// of the small files that were interpreted on the way.
struct GitInputs {
  std::vector<std::pair<std::string, FileStamp>> stamps;
  std::vector<std::pair<std::string, std::optional<std::string>>> contents;
  bool git = false;  // a ".git" entry in the folder or above it

  // Never fails: what cannot be read is a missing stamp or content.
  static GitInputs read(const std::filesystem::path& folder);
  friend bool operator==(const GitInputs&, const GitInputs&) = default;
};

// A probed text: undecided (the stored value stays), absent, or a text.
struct Undecided {
  friend bool operator==(Undecided, Undecided) = default;
};
struct Absent {
  friend bool operator==(Absent, Absent) = default;
};
using ProbedText = std::variant<Undecided, Absent, std::string>;

struct GitProbe {
  std::optional<std::string> checkout;  // the checkout identity's id
  ProbedText repository_id = Absent{};
  ProbedText github_repo = Absent{};
  bool git = false;
  // May be reused while the folder's GitInputs stay equal.
  bool conclusive = false;

  friend bool operator==(const GitProbe&, const GitProbe&) = default;
};

// HEAD commit -> root commit along first parents, shared by every probe; at
// most 4096 entries (a full cache is emptied before the next insert).
class RootCommitCache {
 public:
  static constexpr std::size_t kLimit = 4096;
  std::optional<std::string> find(const std::string& head) const;
  void insert(std::string head, std::string root);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // never held while git runs
  std::map<std::string, std::string> roots_;
};

// Probes `folder` with git; `inputs_git` is the `git` flag of its current
// inputs, none when they could not be read. Never fails: a question git
// cannot answer leaves its field absent or undecided and is logged at debug
// level. Blocking: runs git children one after another.
GitProbe probe_git(std::string_view space_id, const std::filesystem::path& folder, const Repos& repos,
                   RootCommitCache& roots, std::optional<bool> inputs_git);

// A remote address as host (lower-cased), owner and repository name; none
// for anything but ssh, http and https URLs and the user@host:path form.
struct GitRemote {
  std::string host;
  std::string owner;
  std::string name;
  friend bool operator==(const GitRemote&, const GitRemote&) = default;
};
std::optional<GitRemote> parse_git_remote(std::string_view text);

}  // namespace tavik::engine
