/*
 * Creates the Repos object with its worktree preferences, and answers which checkout, branch and
 * commit a folder stands on. The answers come from git runs and from comparing canonical paths, so
 * a folder reached through a link still matches its project. checkout_for_folder decides whether a
 * folder belongs to a project's repository, and chat_worktree_path builds on it for folders
 * outside the project. source_context gathers checkout, branch and commit into one record, and
 * gives none when the checkout or the branch cannot be told.
 */
#include "engine/repos/repos.hpp"

#include "engine/repos/worktree_settings.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/time.hpp"
#include "proto/entities.hpp"
#include "proto/projectless.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

// The constructor is private, which std::make_shared could not reach, so the object is made with
// new here.
std::shared_ptr<Repos> Repos::create(fs::path data_dir, std::string device_id) {
  return std::shared_ptr<Repos>(new Repos(std::move(data_dir), std::move(device_id)));
}

// worktrees_ is opened from the member data_dir_, since the parameter has been moved from by then.
// This depends on data_dir_ being declared before worktrees_ in the class.
Repos::Repos(fs::path data_dir, std::string device_id)
    : data_dir_(std::move(data_dir)),
      device_id_(std::move(device_id)),
      worktrees_(WorktreePreferences::open(data_dir_, repos::home_dir() / ".vessik" / "worktrees",
                                           WorktreePreferences::environment_override_from_env())) {}


namespace repos {
namespace {

// Canonical form needs the path to exist, so a missing folder gives none and callers treat it as
// no match.
std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}


}  // namespace

EngineResult<std::string> current_branch(const fs::path& folder) {
  auto branch = run_git(folder, {"branch", "--show-current"});
  // On a detached head git succeeds and prints nothing; that becomes "HEAD", while a failed run is
  // passed on as its error.
  if (branch && branch->empty()) return std::string("HEAD");
  return branch;
}

bool branch_exists(const fs::path& folder, std::string_view name) {
  // The full "refs/heads/" name keeps a tag or remote branch of the same name from counting.
  return run_git(folder, {"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(name)}).has_value();
}

// Builds the slug in one pass, then cuts and strips it. "Fix `Login` page (v2)!" loses its
// backticks, each run of other characters becomes one hyphen, and the result is
// "tavik/fix-login-page-v2".
std::string worktree_branch_from_title(std::string_view title) {
  constexpr std::size_t kLongestSlug = 48;
  std::string slug;
  const std::string_view text = base::trim_white_space(title);
  for (std::size_t at = 0; at < text.size();) {
    const auto c = proto::unicode::decode(text, at);
    at += c.size;
    // Quotes vanish instead of separating, so "Don't" becomes "dont" and not "don-t".
    if (c.code == '"' || c.code == '\'' || c.code == '`') continue;
    if (c.code < 0x80 && proto::unicode::is_ascii_alnum(static_cast<char>(c.code))) {
      const char ascii = static_cast<char>(c.code);
      slug += (ascii >= 'A' && ascii <= 'Z') ? static_cast<char>(ascii - 'A' + 'a') : ascii;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  // The slug is pure ASCII here, so cutting bytes cuts characters. The cut comes before the
  // stripping because it may itself leave a hyphen at the end.
  if (slug.size() > kLongestSlug) slug.resize(kLongestSlug);
  const auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return "tavik/" + (slug.empty() ? std::string("update") : slug);
}

std::optional<std::string> checkout_id(std::string_view device_id, const fs::path& folder) {
  auto identity = checkout_identity(device_id, folder);
  if (!identity) return std::nullopt;
  return std::move(identity->id);
}

// Returns the checkout's top folder, not candidate, when a subfolder of a linked worktree is
// given. The device id passed to checkout_identity is empty because only the root and git folder
// of the answer are used, never its id.
std::optional<fs::path> checkout_for_folder(const fs::path& space_root, const fs::path& candidate) {
  const auto root = real_path(space_root);
  const auto folder = real_path(candidate);
  if (!root || !folder) return std::nullopt;
  if (*folder == *root) return *folder;
  // A linked worktree shares the project's git directory: its common
  // directory is the project's ".git".
  auto identity = checkout_identity("", *folder);
  if (!identity) return std::nullopt;
  const auto top = real_path(identity->root);
  const auto common = common_git_dir(identity->git_dir);
  const auto project_git = real_path(*root / ".git");
  if (!top || !common || !project_git || *common != *project_git) return std::nullopt;
  return *top;
}

std::optional<fs::path> chat_worktree_path(std::string_view chat_cwd, const fs::path& space_root) {
  const auto folder = real_path(fs::path(std::string(chat_cwd)));
  if (!folder) return std::nullopt;
  const auto root = real_path(space_root);
  if (!root) return std::nullopt;
  // The project folder itself, or anything inside it.
  auto [r, f] = std::mismatch(root->begin(), root->end(), folder->begin(), folder->end());
  // A cwd inside the project is accepted by its path alone, without running git. For a project at
  // "/w/app", "/w/app/src" ends here, while "/w/app2" differs in a component and must prove itself
  // as a worktree below.
  if (r == root->end()) return *folder;
  auto identity = checkout_identity("", *folder);
  if (!identity) return std::nullopt;
  if (!checkout_for_folder(*root, identity->root)) return std::nullopt;
  // The chat keeps its own cwd, which may be a subfolder of the worktree, not the worktree's top.
  return *folder;
}

namespace {

// The checkout facts of a folder, as a source context records them.
struct CheckoutFacts {
  std::string id;
  std::string top;
};

std::optional<CheckoutFacts> checkout_facts(std::string_view device_id, const std::string& cwd) {
  auto id = checkout_id(device_id, cwd);
  if (!id) return std::nullopt;
  auto top = run_git(fs::path(cwd), {"rev-parse", "--path-format=absolute", "--show-toplevel"});
  if (!top) return std::nullopt;
  std::error_code ec;
  auto real = fs::canonical(*top, ec);
  // If the top folder cannot be made canonical, git's own text for it is used. The lossy decoding
  // keeps path bytes that are not UTF-8 out of the record.
  return CheckoutFacts{std::move(*id), base::decode_utf8_lossy(ec ? *top : real.string())};
}

// The commit HEAD names; none in a repository without commits; the first
// query's failure anywhere else.
EngineResult<std::optional<std::string>> head_commit(const std::string& cwd) {
  const fs::path folder(cwd);
  auto head = run_git(folder, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (head) return std::optional<std::string>(std::move(*head));
  // The first failure alone does not tell a repository without commits from a folder git cannot
  // work in; this second query separates the two.
  auto inside = run_git(folder, {"rev-parse", "--is-inside-work-tree"});
  if (inside && *inside == "true") return std::optional<std::string>();
  return std::unexpected(std::move(head.error()));
}

}  // namespace

// Runs git several times, so the values are read one after another, and observed_at is taken after
// the last of them.
std::optional<proto::ConversationSourceContext> source_context(std::string_view device_id, const std::string& cwd) {
  const auto checkout = checkout_facts(device_id, cwd);
  if (!checkout) return std::nullopt;
  auto branch = current_branch(cwd);
  if (!branch || branch->empty()) return std::nullopt;
  const auto head = head_commit(cwd);
  proto::ConversationSourceContext context;
  context.cwd = cwd;
  context.checkout_id = checkout->id;
  context.repo_root = checkout->top;
  context.branch = std::move(*branch);
  // A head that cannot be read leaves the commit out, not the record.
  if (head) context.head_sha = *head;
  context.observed_at = base::Timestamp::from_ms(base::now_ms());
  return context;
}

}  // namespace repos
}  // namespace tavik::engine
