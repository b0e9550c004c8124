// Branches, refs, switching, fetching, and the worktrees of a repository:
// naming, creation and removal.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <unordered_set>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "engine/repos/repos.hpp"
#include "engine/repos/worktree_settings.hpp"
#include "engine/workspace/workspace_mutations.hpp"
#include "engine/workspace/workspace_paths.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEngineBranchPrefix = "tavik/";

constexpr std::string_view kAdjectives[16] = {"swift", "calm", "bright", "bold",  "keen",  "brave",  "clever", "lucky",
                                              "quiet", "warm", "cool",   "sharp", "gentle", "vivid", "amber", "cobalt"};
constexpr std::string_view kNouns[16] = {"otter", "harbor", "falcon", "cedar",  "meadow", "tavik",  "delta",  "ember",
                                         "lynx",  "maple",  "onyx",   "quartz", "raven",  "summit", "willow", "aspen"};
constexpr int kRandomNameAttempts = 50;
// Suffixes tried once every plain name of a folder is taken.
constexpr int kNameSuffixes = 1000;

EngineError plain(std::string text) { return EngineError::other(std::move(text)); }

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    out.emplace_back(base::trim_white_space(text.substr(0, end)));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

// First-seen order, each name once; never empty nor "HEAD".
struct NameList {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  void add(std::string name) {
    if (name.empty() || name == "HEAD" || !seen.insert(name).second) return;
    names.push_back(std::move(name));
  }
};

std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Whether `outer` is `inner` or a folder above it; both canonical.
bool holds(const fs::path& outer, const fs::path& inner) {
  auto in = inner.begin();
  for (const auto& part : outer) {
    if (in == inner.end() || *in != part) return false;
    ++in;
  }
  return true;
}

// The folder a ".git" file's or a worktree record's text names ("gitdir:
// X", or a bare path), read relative to `base`. None for any other form.
std::optional<fs::path> git_folder_named(std::string_view text, const fs::path& base, bool prefixed) {
  std::string_view rest = base::trim_white_space(text);
  if (prefixed) {
    if (!rest.starts_with("gitdir: ")) return std::nullopt;
    rest.remove_prefix(8);
  }
  if (rest.empty() || rest.find_first_of(std::string_view("\0\n", 2)) != std::string_view::npos) return std::nullopt;
  fs::path named{std::string(rest)};
  return named.is_absolute() ? named : base / named;
}

constexpr std::size_t kGitFileLimit = 4096;

// The text of the small regular file `name` in the open folder `dir`,
// reached without following a link; none for anything else.
std::optional<std::string> small_file_at(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_all(fd.get(), kGitFileLimit + 1);
  if (!text || text->size() > kGitFileLimit) return std::nullopt;
  return std::move(*text);
}

// A folder opened from the root one component at a time, never through a
// link, with the folder that holds it.
struct OpenedFolder {
  UniqueFd parent;
  UniqueFd folder;
  std::string name;
};

// `folder` opened so; none when it is not absolute, holds "." or "..", or
// has a link (or anything but a folder) on the way.
std::optional<OpenedFolder> open_without_links(const fs::path& folder) {
  if (!folder.is_absolute()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : folder.relative_path())
    if (!part.empty()) names.push_back(part.string());
  if (names.empty()) return std::nullopt;
  auto parent = open_parent_directory("/", names);  // refuses "." and ".."
  if (!parent) return std::nullopt;
  UniqueFd opened(::openat(parent->get(), names.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return std::nullopt;
  return OpenedFolder{std::move(*parent), std::move(opened), names.back()};
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Whether the folder open as `dir`, reached without a link at `folder`, is
// provably an unlocked linked worktree of the repository whose common git
// folder is `common`: its own ".git" is a plain file naming
// `common`/worktrees/<id>, that record's "gitdir" names `folder`'s ".git"
// back, and the record holds no lock. A worktree record alone proves
// nothing: it lies in the repository, which anyone (or a plain copy of
// another repository) writes.
bool provably_own_worktree(int dir, const fs::path& folder, const fs::path& common) {
  const auto own = small_file_at(dir, ".git");
  if (!own) return false;
  const auto record_text = git_folder_named(*own, folder, true);
  if (!record_text) return false;
  const auto record = real_path(*record_text);
  const auto records = real_path(common / "worktrees");
  if (!record || !records || record->parent_path() != *records) return false;
  // A lock is the person's word that the worktree stays.
  if (exists_at(*record / "locked")) return false;
  auto back = base::read_regular_file(*record / "gitdir", kGitFileLimit);
  if (!back) return false;
  const auto named = git_folder_named(*back, *record, false);
  // `folder` has no link on the way, so its text is where it lies: the
  // record must name that very text.
  return named && repos::same_folder_text(named->string(), (folder / ".git").string());
}

// Whether the worktree at `folder` holds a submodule whose own git folder
// goes with it, the only copy of that submodule's history: one inside the
// worktree, or one git keeps in the worktree's own record (a submodule
// added or cloned in a linked worktree lives in its "modules" folder,
// which the removal deletes). One whose git folder is elsewhere has its
// history there. Also when its index or its git folder cannot be read.
bool holds_submodule_history(const fs::path& folder) {
  auto own = repos::exec_git(repos::GitCall{folder, {"rev-parse", "--path-format=absolute", "--git-dir"}});
  if (!own || !own->status.success()) return true;
  std::error_code ec;
  const fs::path record{std::string(base::trim_white_space(own->out))};
  if (fs::symlink_status(record / "modules", ec).type() == fs::file_type::directory) return true;
  auto staged = repos::exec_git(repos::GitCall{folder, {"ls-files", "--stage", "-z"}});
  if (!staged || !staged->status.success()) return true;
  for (const auto& path : repos::gitlink_paths(staged->out)) {
    if (fs::symlink_status(folder / path / ".git", ec).type() == fs::file_type::directory) return true;
  }
  return false;
}

// Why the worktree at `folder` must not go with what is inside it: another
// file system mounted inside (a delete would empty it; git's does not stop
// there, not even for files it ignores), or, when `repositories`, a
// repository of its own (a ".git" folder, whose history is nowhere else).
// Nothing when none is found.
std::optional<std::string> kept_inside(const fs::path& folder, bool repositories) {
  const std::string refusal = "Will not delete " + folder.string() + ": ";
  UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return refusal + std::system_category().message(errno);
  const auto stop =
      survey_folder(top.get(), [repositories](const std::string& name) { return repositories && name == ".git"; });
  const std::string at = (folder / stop.path).string();
  switch (stop.error) {
    case 0: return std::nullopt;
    case ECANCELED: return refusal + at + " holds a repository's own history, which would go with it";
    case EXDEV: return refusal + "another file system is mounted at " + at;
    case ELOOP: return refusal + "it is nested too deep to look through";
    default: return refusal + at + " could not be looked into (" + std::system_category().message(stop.error) + ")";
  }
}

// Whether `branch` holds a commit that no other ref (nor any worktree's
// HEAD) contains: deleting it would leave that work on no ref. Also when
// git cannot tell.
bool holds_unique_commits(const fs::path& repo, const std::string& branch) {
  const std::string ref = "refs/heads/" + branch;
  auto unique = repos::run_git(repo, {"rev-list", "--max-count=1", ref, "--not", "--exclude=" + ref, "--all"});
  return !unique || !unique->empty();
}

// The repository's folder name under the worktrees root: its last
// component, or "repo" for a root or a path ending in "..".
std::string repo_folder_name(const fs::path& repo) {
  fs::path p = repo;
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  const auto last = p.filename();
  if (last.empty() || last == "." || last == "..") return "repo";
  return base::decode_utf8_lossy(last.string());
}

}  // namespace

namespace repos {

EngineResult<std::string> resolve_commit(const fs::path& folder, std::string_view ref) {
  if (ref.empty()) return std::unexpected(plain("A ref name is required"));
  // No ref name begins with "-": such a text could only be read as an option.
  if (ref.starts_with('-')) return std::unexpected(plain("Invalid ref name: " + std::string(ref)));
  return run_git(folder, {"rev-parse", "--verify", "--end-of-options", std::string(ref) + "^{commit}"});
}

std::pair<std::string, std::string> worktree_name(std::uint64_t n) {
  return {std::string(kAdjectives[n % 16]), std::string(kNouns[(n / 31) % 16])};
}

EngineResult<std::pair<std::string, fs::path>> allocate_worktree_name(const fs::path& folder,
                                                                      const std::unordered_set<std::string>& taken) {
  auto free = [&](const std::string& name) {
    if (exists_at(folder / name)) return false;
    return !taken.contains(std::string(kEngineBranchPrefix) + name);
  };
  auto joined = [](std::uint64_t n) {
    auto [adjective, noun] = worktree_name(n);
    return adjective + "-" + noun;
  };
  for (int attempt = 0; attempt < kRandomNameAttempts; ++attempt) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t s = static_cast<std::uint64_t>(attempt);
    if (since_epoch.count() >= 0)
      s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                                     1'000'000'000);
    const std::uint64_t n = s + static_cast<std::uint64_t>(attempt) * 0x9E3779B9ULL;
    const auto name = joined(n);
    if (free(name)) return std::pair{name, folder / name};
  }
  // Most names are taken: look at each in turn, then at the names with a
  // short suffix, so a busy repository never runs out.
  for (std::uint64_t a = 0; a < 16; ++a)
    for (std::uint64_t b = 0; b < 16; ++b) {
      const auto name = std::string(kAdjectives[a]) + "-" + std::string(kNouns[b]);
      if (free(name)) return std::pair{name, folder / name};
    }
  for (int suffix = 2; suffix < kNameSuffixes; ++suffix)
    for (std::uint64_t a = 0; a < 16; ++a)
      for (std::uint64_t b = 0; b < 16; ++b) {
        const auto name = std::string(kAdjectives[a]) + "-" + std::string(kNouns[b]) + "-" + std::to_string(suffix);
        if (free(name)) return std::pair{name, folder / name};
      }
  return std::unexpected(plain("Could not allocate a worktree name"));
}

bool delete_proved_worktree(const fs::path& place, const fs::path& folder, const fs::path& common) {
  const auto real_place = real_path(place);
  if (!real_place || !holds(*real_place, folder)) return false;
  auto opened = open_without_links(folder);
  // The place itself, or anything above it, is no worktree of it.
  if (!opened || real_path(folder) == real_place) return false;
  if (!provably_own_worktree(opened->folder.get(), folder, common)) return false;
  (void)remove_folder_contents(opened->folder.get());  // what cannot go stays
  // The name may lead elsewhere by now: only the folder emptied goes.
  struct stat emptied {}, named {};
  if (::fstat(opened->folder.get(), &emptied) == 0 &&
      ::fstatat(opened->parent.get(), opened->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      emptied.st_dev == named.st_dev && emptied.st_ino == named.st_ino)
    (void)::unlinkat(opened->parent.get(), opened->name.c_str(), AT_REMOVEDIR);
  return true;
}

EngineResult<void> worktree_placement_guard(const fs::path& repo, std::string_view folder_name,
                                            const fs::path& root) {
  const auto real_root = real_path(root);
  const auto real_repo = real_path(repo);
  if (!real_root || !real_repo) return {};
  const fs::path target = *real_root / std::string(folder_name);
  auto [r, t] = std::mismatch(real_repo->begin(), real_repo->end(), target.begin(), target.end());
  if (r == real_repo->end())
    return std::unexpected(plain("Worktrees for " + std::string(folder_name) +
                                 " would be created inside the repository at " + repo.string() +
                                 ". Choose a different worktree location in Settings."));
  return {};
}

EngineResult<std::vector<std::string>> list_branch_names(const fs::path& folder) {
  auto out = run_git(folder, {"branch", "-a", "--format=%(refname)"});
  if (!out) return std::unexpected(std::move(out.error()));
  const auto lines = lines_of(*out);
  NameList list;
  for (const auto& line : lines)
    if (line.size() >= 11 && line.starts_with("refs/heads/")) list.add(line.substr(11));
  for (const auto& line : lines) {
    if (line.size() < 13 || !line.starts_with("refs/remotes/")) continue;
    const auto slash = line.find('/', 13);
    if (slash != std::string::npos) list.add(line.substr(slash + 1));
  }
  std::optional<std::string> default_branch;
  if (auto head = run_git(folder, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"})) {
    if (auto slash = head->find('/'); slash != std::string::npos) default_branch = head->substr(slash + 1);
  }
  if (!default_branch) {
    if (auto current = current_branch(folder); current && *current != "HEAD") default_branch = *current;
  }
  if (default_branch) {
    auto it = std::ranges::find(list.names, *default_branch);
    if (it != list.names.end()) std::rotate(list.names.begin(), it, it + 1);
  }
  return std::move(list.names);
}

}  // namespace repos

fs::path Repos::worktrees_root() const { return worktrees_->root(); }

EngineResult<std::vector<std::string>> Repos::list_branches(std::string_view repo) {
  return repos::list_branch_names(fs::path(std::string(repo)));
}

EngineResult<std::vector<LocalRef>> Repos::list_refs(std::string_view repo) {
  const fs::path folder{std::string(repo)};
  auto names = TAVIK_TRY(repos::list_branch_names(folder));
  const auto current = repos::current_branch(folder);
  std::map<std::string, std::string> worktree_of;
  const auto worktrees = repos::list_worktrees(folder);
  // The main worktree (listed first) is never named.
  for (std::size_t i = 1; i < worktrees.size(); ++i)
    if (worktrees[i].branch) worktree_of[*worktrees[i].branch] = worktrees[i].path;
  std::vector<LocalRef> out;
  for (auto& name : names) {
    LocalRef ref;
    ref.current = current && *current == name;
    if (auto it = worktree_of.find(name); it != worktree_of.end()) ref.worktree_path = it->second;
    ref.name = std::move(name);
    out.push_back(std::move(ref));
  }
  return out;
}

EngineResult<void> Repos::fetch_all(std::string_view repo) {
  (void)TAVIK_TRY(repos::run_git(repos::GitCall{.folder = fs::path(std::string(repo)),
                                                .args = {"fetch", "--all", "--quiet"},
                                                .limit = repos::kGitTransferLimit,
                                                .programs = repos::RepositoryPrograms::AsPlainGit}));
  return {};
}

EngineResult<std::string> Repos::switch_ref(std::string_view repo, std::string_view ref) {
  const fs::path folder{std::string(repo)};
  const std::string name(ref);
  if (name.empty() || name.starts_with('-')) return std::unexpected(plain("Invalid ref name: " + name));
  auto checkout = [&](std::vector<std::string> args) {
    return repos::run_git(repos::GitCall{.folder = folder,
                                         .args = std::move(args),
                                         .limit = repos::kGitTransferLimit,
                                         .programs = repos::RepositoryPrograms::AsPlainGit});
  };
  if (repos::branch_exists(folder, name)) {
    // "--" ends the refs: a name that is also a file never restores it.
    (void)TAVIK_TRY(checkout({"checkout", name, "--"}));
  } else if (repos::run_git(folder, {"show-ref", "--verify", "--quiet", "refs/remotes/origin/" + name})) {
    (void)TAVIK_TRY(checkout({"checkout", "--track", "origin/" + name, "--"}));
  } else {
    (void)TAVIK_TRY(repos::resolve_commit(folder, name));
    (void)TAVIK_TRY(checkout({"checkout", name, "--"}));
  }
  return repos::run_git(folder, {"branch", "--show-current"});
}

EngineResult<NewWorktree> Repos::create_worktree(std::string_view repo, std::string_view base) {
  const fs::path repo_path{std::string(repo)};
  // The base is fixed before anything is made: git receives an object id,
  // never a text it could read as an option or a path.
  const auto commit = TAVIK_TRY(repos::resolve_commit(repo_path, base));
  return add_worktree(repo_path, commit);
}

EngineResult<NewWorktree> Repos::add_worktree(const fs::path& repo_path, const std::string& commit) {
  const std::string folder_name = repo_folder_name(repo_path);
  const fs::path root = worktrees_root();
  (void)TAVIK_TRY(repos::worktree_placement_guard(repo_path, folder_name, root));
  std::unordered_set<std::string> taken;
  if (auto names = repos::list_branch_names(repo_path))
    for (auto& n : *names) taken.insert(std::move(n));
  const fs::path repo_worktrees = root / folder_name;
  auto [name, folder] = TAVIK_TRY(repos::allocate_worktree_name(repo_worktrees, taken));
  std::error_code ec;
  fs::create_directories(repo_worktrees, ec);
  if (ec) return std::unexpected(EngineError(base::io_error_from_errno("create", repo_worktrees, ec.value())));
  const std::string branch = std::string(kEngineBranchPrefix) + name;
  (void)TAVIK_TRY(repos::run_git(repos::GitCall{.folder = repo_path,
                                                .args = {"worktree", "add", "-b", branch, "--", folder.string(), commit},
                                                .limit = repos::kGitTransferLimit,
                                                .programs = repos::RepositoryPrograms::AsPlainGit}));
  auto identity = TAVIK_TRY(repos::checkout_identity(device_id_, folder));
  NewWorktree out;
  out.repo_path = base::decode_utf8_lossy(repo_path.string());
  out.path = base::decode_utf8_lossy(folder.string());
  out.branch = branch;
  out.name = std::move(name);
  out.checkout_id = std::move(identity.id);
  return out;
}

EngineResult<WorktreeRemoval> Repos::delete_worktree(std::string_view repo, std::string_view worktree,
                                                     std::vector<fs::path> kept_folders) {
  const fs::path repo_path{std::string(repo)};
  const fs::path requested{std::string(worktree)};
  // Only a folder git lists as a linked worktree of this repository: never
  // the main checkout, never any other folder.
  const auto worktrees = repos::list_worktrees(repo_path);
  const auto wanted = real_path(requested);
  std::optional<repos::WorktreeEntry> entry;
  for (std::size_t i = 1; i < worktrees.size() && !entry; ++i) {
    const fs::path listed(worktrees[i].path);
    if (listed == requested) {
      entry = worktrees[i];
    } else if (wanted) {
      if (auto real = real_path(listed); real && *real == *wanted) entry = worktrees[i];
    }
  }
  if (!entry && !exists_at(requested)) {
    // Gone already, and unknown to git's list: only git's records to tidy.
    (void)repos::run_git(repo_path, {"worktree", "prune"});
    return WorktreeRemoval{};
  }
  if (!entry) return std::unexpected(plain("Not a worktree of " + repo_path.string() + ": " + requested.string()));

  const fs::path folder(entry->path);
  std::string branch;
  if (exists_at(folder)) {
    // Whatever git's records say, never a folder that holds the home folder,
    // the root, this engine's data, this repository, a registered one or a
    // space.
    std::vector<fs::path> kept = std::move(kept_folders);
    kept.emplace_back("/");
    if (const char* home = std::getenv("HOME"); home && *home) kept.emplace_back(home);
    kept.push_back(data_dir_);
    kept.push_back(repo_path);
    for (auto& path : load_paths()) kept.emplace_back(std::move(path));
    const auto real_folder = real_path(folder);
    if (!real_folder) return std::unexpected(plain("Not a worktree of " + repo_path.string() + ": " + folder.string()));
    for (const auto& path : kept) {
      if (auto real = real_path(path); real && holds(*real_folder, *real))
        return std::unexpected(
            plain("Will not delete " + folder.string() + ": it holds a repository, a space or the home folder"));
    }
    if (auto current = repos::current_branch(folder)) branch = *current;
    // --force would also delete a submodule's git folder that lies inside
    // the worktree; without it git refuses such a worktree, saying why.
    const bool keeps_history = holds_submodule_history(folder);
    // Where a submodule's history is at stake git refuses, naming it, and
    // a repository inside is its to name too.
    if (auto reason = kept_inside(folder, !keeps_history)) return std::unexpected(plain(std::move(*reason)));
    std::vector<std::string> remove = {"worktree", "remove"};
    if (!keeps_history) remove.emplace_back("--force");
    remove.emplace_back("--");
    remove.push_back(folder.string());
    auto removed = repos::run_git(repos::GitCall{repo_path, std::move(remove), repos::kGitTransferLimit});
    if (!removed) {
      // A lock and a submodule's history are git's reasons to keep the
      // worktree, and stay so. Whatever else git refused goes only when it
      // is provably this repository's unlocked worktree in the folder where
      // the engine makes them; otherwise git's refusal is the answer.
      if (keeps_history) return std::unexpected(removed.error());
      const auto common = repos::run_git(repo_path, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
      const fs::path place = worktrees_root() / repo_folder_name(repo_path);
      if (!common || !repos::delete_proved_worktree(place, folder, fs::path(*common)))
        return std::unexpected(removed.error());
    }
  }
  (void)repos::run_git(repo_path, {"worktree", "prune"});
  WorktreeRemoval out;
  if (branch.size() >= kEngineBranchPrefix.size() && branch.starts_with(kEngineBranchPrefix)) {
    // The agent's committed work that no other ref holds keeps its branch.
    if (holds_unique_commits(repo_path, branch))
      out.kept_branch = branch;
    else
      (void)repos::run_git(repo_path, {"branch", "-D", branch});
  }
  return out;
}

}  // namespace tavik::engine
