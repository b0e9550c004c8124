// The registered repositories: "repos.json", and adding, creating, cloning
// and listing repositories.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/repos/repos.hpp"
#include "json/json.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

constexpr std::string_view kReposLogTarget = "tavik_engine::repos";

namespace {

constexpr std::string_view kGitHubHost = "github.com";

bool owner_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Probes of ListRepos running at once: enough that a few unreachable
// folders (each costing the reachability limit) do not hold up the list,
// few enough not to flood the machine with git children.
constexpr std::size_t kListProbes = 8;

EngineError plain(std::string text) { return EngineError::other(std::move(text)); }

EngineError io_failure(std::string operation, const fs::path& path, const std::error_code& ec) {
  return EngineError(base::io_error_from_errno(std::move(operation), path, ec.value()));
}

// The folder and its missing parents, 0777 before the creation mask.
EngineResult<void> create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_failure("create", folder, ec));
  return {};
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool exists_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A URL that carries a user name or password before its host
// ("https://user:token@host/..."). SSH-style addresses ("git@host:path",
// "ssh://git@host/path") name an account, not a secret, and pass.
bool carries_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string scheme(url.substr(0, scheme_end));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  if (scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git") {
    // An account name alone is how SSH addresses are written; a password
    // in one is still a secret.
    return authority.substr(0, at).find(':') != std::string_view::npos;
  }
  return true;
}

std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A path made absolute against the engine's folder; dot components and
// repeated slashes are kept.
std::string absolutize(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::error_code ec;
  const auto here = fs::current_path(ec);
  if (ec) return std::string(path);
  return (here / std::string(path)).string();
}

// The folder a clone of `url` goes to.
std::string clone_folder_name(std::string_view url) {
  std::string_view text = url;
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  while (text.ends_with(".git")) text.remove_suffix(4);
  const auto cut = text.find_last_of("/\\:");
  const std::string_view part = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (part.empty() || part == "." || part == "..") return "repo";
  return std::string(part);
}

// The folder name of a new repository: letters, digits, "-", "." and "_"
// kept, every other character one hyphen.
std::string create_repo_folder_name(std::string_view name) {
  std::string out;
  const std::string_view trimmed = base::trim_white_space(name);
  for (std::size_t at = 0; at < trimmed.size();) {
    const unsigned char c = static_cast<unsigned char>(trimmed[at]);
    std::size_t size = 1;
    if (c >= 0x80) {
      // One hyphen per character, however many bytes it takes.
      size = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      out += '-';
    } else if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '-';
    }
    at += size;
  }
  return out;
}

}  // namespace

namespace repos {
namespace {

// The text two URLs of one repository share.
std::string remote_key(std::string_view url) {
  std::string_view text = base::trim_white_space(url);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.ends_with(".git") && text.size() > 7) text.remove_suffix(4);
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) text = text.substr(scheme + 3);
  // "git@host:owner/name" names the host before its colon.
  const auto slash = text.find('/');
  std::string_view authority = slash == std::string_view::npos ? text : text.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (auto colon = authority.find(':'); colon != std::string_view::npos && slash == std::string_view::npos) {
    path = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  } else if (auto colon2 = authority.find(':'); colon2 != std::string_view::npos) {
    // "host:owner/name" (SSH-style) or "host:port/owner/name".
    const auto after = authority.substr(colon2 + 1);
    const bool port = !after.empty() && std::ranges::all_of(after, [](char c) { return c >= '0' && c <= '9'; });
    const std::string head(authority.substr(0, colon2));
    if (!port) return lower_ascii(head + "/" + std::string(after) + (path.empty() ? "" : "/" + std::string(path)));
    authority = authority.substr(0, colon2);
  }
  if (path.empty()) return lower_ascii(std::string(authority));
  return lower_ascii(std::string(authority) + "/" + std::string(path));
}

}  // namespace

bool same_remote(std::string_view a, std::string_view b) { return remote_key(a) == remote_key(b); }

std::optional<std::pair<std::string, std::string>> parse_github_remote(std::string_view url) {
  std::string_view text = base::trim_white_space(url);
  if (text.size() < 15) return std::nullopt;
  const std::string host(kGitHubHost);
  std::string_view rest;
  bool matched = false;
  for (const std::string& prefix : {"https://" + host + "/", "http://" + host + "/", "ssh://git@" + host + "/",
                                    "git@" + host + ":"}) {
    if (text.starts_with(prefix)) {
      rest = text.substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.size() > 3 && rest.ends_with(".git")) rest.remove_suffix(4);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = rest.substr(0, slash);
  const std::string_view name = rest.substr(slash + 1);
  if (owner.empty() || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  if (!std::ranges::all_of(owner, owner_char)) return std::nullopt;
  if (!std::ranges::all_of(name, [](char c) { return owner_char(c) || c == '.'; })) return std::nullopt;
  return std::pair{std::string(owner), std::string(name)};
}

}  // namespace repos

std::vector<std::string> Repos::load_paths() const {
  auto text = base::read_file(registry_path());
  if (!text) return {};
  auto paths = json::read_text<std::vector<std::string>>(*text);
  if (!paths) {
    TAVIK_LOG_WARN(kReposLogTarget, "registered repositories unreadable", {"path", registry_path()},
                   {"error", paths.error().display()});
    return {};
  }
  return std::move(*paths);
}

EngineResult<void> Repos::set_aside_unreadable() const {
  const fs::path path = registry_path();
  auto text = base::read_file(path);
  if (!text || json::read_text<std::vector<std::string>>(*text)) return {};
  // Kept beside it as found, under a name no later damage overwrites.
  const fs::path aside = path.string() + ".damaged-" + std::to_string(base::now_ms());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return std::unexpected(EngineError::other("could not set aside " + path.string() + ": " + ec.message()));
  TAVIK_LOG_WARN(kReposLogTarget, "unreadable registered repositories set aside", {"path", aside});
  return {};
}

EngineResult<void> Repos::register_path(std::string_view path) {
  // One registration at a time: each reads the file, adds its path and
  // writes the whole list back, so two at once must not interleave.
  std::lock_guard lock(registry_mutex_);
  // A list that failed to read is never written over.
  TAVIK_TRY(set_aside_unreadable());
  auto paths = load_paths();
  paths.emplace_back(path);
  std::unordered_set<std::string> seen;
  std::vector<std::string> unique;
  for (auto& p : paths)
    if (seen.insert(p).second) unique.push_back(std::move(p));
  std::string text = "[";
  for (std::size_t i = 0; i < unique.size(); ++i) {
    text += i == 0 ? "\n  " : ",\n  ";
    json::append_string(text, unique[i]);
  }
  text += unique.empty() ? "]" : "\n]";
  (void)TAVIK_TRY(create_folders(data_dir_));
  // Whole or not at all: a crash mid-write never leaves a torn list.
  auto written = base::write_file_atomic(registry_path(), text, base::kPrivateFileMode);
  if (!written) return std::unexpected(EngineError(std::move(written.error())));
  return {};
}

RepoSummary Repos::repo_from_path(const fs::path& folder) {
  RepoSummary out;
  out.path = base::decode_utf8_lossy(folder.string());
  // "/a/b/" is named "b", as "/a/b" is.
  const auto last = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
  if (!last.empty() && last != "." && last != "..")
    out.name = base::decode_utf8_lossy(last.string());
  else
    out.name = out.path;
  if (auto branch = repos::current_branch(folder)) out.default_branch = std::move(*branch);
  return out;
}

std::vector<RepoSummary> Repos::list_repos() const {
  const auto paths = load_paths();
  std::vector<std::optional<RepoSummary>> found(paths.size());
  std::atomic<std::size_t> next{0};
  auto probe = [&] {
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      const fs::path folder(paths[i]);
      if (!repos::path_reachable(folder)) continue;
      if (!repos::is_work_tree(folder)) continue;
      found[i] = repo_from_path(folder);
    }
  };
  std::vector<std::thread> probes;
  const std::size_t count = std::min(kListProbes, paths.size());
  for (std::size_t i = 1; i < count; ++i) {
    try {
      probes.emplace_back(probe);
    } catch (const std::system_error&) {
      break;  // fewer threads: the calling thread still works through the list
    }
  }
  probe();
  for (auto& t : probes) t.join();
  std::vector<RepoSummary> out;
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  return out;
}

EngineResult<RepoSummary> Repos::add_repo(std::string_view path) {
  const fs::path folder = absolutize(path);
  if (!repos::path_reachable(folder)) return std::unexpected(plain("No such folder: " + folder.string()));
  if (!repos::is_work_tree(folder)) return std::unexpected(plain("Not a git repository: " + folder.string()));
  (void)TAVIK_TRY(register_path(folder.string()));
  return repo_from_path(folder);
}

EngineResult<RepoSummary> Repos::create_repo(std::string_view name) {
  const std::string mapped = create_repo_folder_name(name);
  if (mapped.empty() || mapped.find_first_not_of("-.") == std::string::npos)
    return std::unexpected(plain("Invalid repository name"));
  const fs::path target = default_repos_dir() / mapped;
  if (exists_at(target)) return std::unexpected(plain("Already exists: " + target.string()));
  (void)TAVIK_TRY(create_folders(target));
  (void)TAVIK_TRY(repos::run_git(target, {"init", "-b", "main"}));
  (void)TAVIK_TRY(register_path(target.string()));
  return repo_from_path(target);
}

namespace {

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

EngineResult<RepoSummary> Repos::clone_repo(std::string_view url, std::optional<std::string_view> parent) {
  std::string_view clean = base::trim_white_space(url);
  while (clean.ends_with('/')) clean.remove_suffix(1);
  // Secrets belong to git's credential helper, never in a URL the engine
  // keeps, logs or shows; the refusal never repeats the URL.
  if (carries_credentials(clean))
    return std::unexpected(plain(
        "Clone URLs with a user name or password are not accepted; sign in through git's credential helper instead"));
  // A URL git would read as an option, or one the command line would cut
  // (a NUL) or that means something else than it shows.
  if (clean.empty() || clean.starts_with('-') || has_control_character(clean))
    return std::unexpected(plain("Invalid clone URL"));

  fs::path parent_dir = default_repos_dir();
  if (parent && has_control_character(*parent)) return std::unexpected(plain("Invalid parent folder"));
  if (parent && !base::trim_white_space(*parent).empty()) {
    parent_dir = absolutize(*parent);
    if (!is_folder(parent_dir)) return std::unexpected(plain("No such folder: " + parent_dir.string()));
  }
  const fs::path target = parent_dir / clone_folder_name(clean);
  if (exists_at(target)) {
    const auto refusal = plain("Already exists: " + target.string());
    if (!exists_at(target / ".git")) return std::unexpected(refusal);
    auto origin = repos::run_git(target, {"remote", "get-url", "origin"});
    if (!origin || !repos::same_remote(*origin, clean)) return std::unexpected(refusal);
    (void)TAVIK_TRY(register_path(target.string()));
    return repo_from_path(target);
  }
  (void)TAVIK_TRY(create_folders(parent_dir));
  auto cloned = repos::run_git(
      repos::GitCall{std::nullopt, {"clone", "--", std::string(clean), target.string()}, repos::kGitTransferLimit});
  if (!cloned) return std::unexpected(std::move(cloned.error()));
  (void)TAVIK_TRY(register_path(target.string()));
  return repo_from_path(target);
}

}  // namespace tavik::engine
