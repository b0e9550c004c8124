/*
 * Answers what git knows about a folder, and fingerprints the files git would consult so that a
 * caller can tell when those answers may be reused. The fingerprint comes from stat calls and
 * small reads alone, while the probe starts git children. A caller takes the fingerprint first and
 * hands its git flag to the probe, which needs it to judge whether a rejection by git is final.
 * Probes share a locked cache of root commits, so that a long history is walked once per HEAD. Git
 * failures end as undecided or empty fields rather than as errors.
 */
#include "engine/repos/space_probe.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/repos/repos.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavik_engine::spaces";
constexpr std::uint64_t kMaxInterpretedBytes = 4096;

std::string lossy(std::string_view bytes) { return base::decode_utf8_lossy(bytes); }

// Missing content and an empty file both give "", so callers test only for the prefix they expect.
// The trim removes the newline that ends git's one-line files.
std::string decoded_trimmed(const std::optional<std::string>& bytes) {
  if (!bytes) return {};
  return std::string(proto::unicode::trim(lossy(*bytes)));
}

// Appends the whole content of a small file (none when unreadable or over
// 4096 bytes) to the inputs, and answers it.
std::optional<std::string> read_text(GitInputs& inputs, const fs::path& path) {
  std::optional<std::string> content;
  if (auto read = base::read_regular_file(path, kMaxInterpretedBytes)) content = std::move(*read);
  // Recorded even when nothing was read, so that a file that appears or becomes readable later
  // makes the inputs differ.
  inputs.contents.emplace_back(path.string(), content);
  return content;
}

void add_stamp(GitInputs& inputs, const fs::path& path) { inputs.stamps.emplace_back(path.string(), FileStamp::of(path)); }

// `base` joined with a path git printed: an absolute one replaces it.
fs::path joined(const fs::path& base, std::string_view text) { return base / fs::path(std::string(text)); }

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines inside are kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The repository identity: the root commit, else the origin's address,
// else this device's common git folder; with the sub-folder appended.
EngineResult<std::string> repository_identity(const fs::path& folder, const Repos& repos, RootCommitCache& roots) {
  std::optional<std::string> base_id;
  auto shallow = TAVIK_TRY(repos::run_git(folder, {"rev-parse", "--is-shallow-repository"}));
  // In a shallow clone the walk would end at the cut-off commit, which depends on the clone's
  // depth, so the root is not used as the identity there.
  if (shallow != "true") {
    auto head = TAVIK_TRY(repos::run_git_optional(folder, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}));
    if (head) {
      std::optional<std::string> root = roots.find(*head);
      if (!root) {
        // Following first parents alone gives one root even when unrelated histories were merged
        // in. This walk can be long, which is why its result is cached by HEAD.
        auto walked = TAVIK_TRY(repos::run_git(folder, {"rev-list", "--first-parent", "--max-parents=0", *head}));
        auto first = lines(walked);
        if (!first.empty()) {
          root = std::string(first.front());
          roots.insert(*head, *root);
        }
      }
      if (root) base_id = "commit:" + *root;
    }
  }
  if (!base_id) {
    std::optional<std::string> address;
    // A failure here only means trying the first remote git lists, and then the local identity.
    // The TAVIK_TRY calls instead leave with the error, which probe_git turns into undecided, so a
    // failing git does not swap a stored identity for a weaker one.
    if (auto origin = repos::run_git(folder, {"remote", "get-url", "origin"})) {
      address = std::move(*origin);
    } else if (auto names = repos::run_git(folder, {"remote"})) {
      auto first = lines(*names);
      if (!first.empty() && !first.front().empty())
        if (auto url = repos::run_git(folder, {"remote", "get-url", std::string(first.front())})) address = std::move(*url);
    }
    // The whole text is lower-cased, so that clones made over ssh as "Acme/App.git" and over https
    // as "acme/app" get the same identity.
    if (address)
      if (auto remote = parse_git_remote(*address))
        base_id = proto::unicode::ascii_lower(remote->host + "/" + remote->owner + "/" + remote->name);
  }
  if (!base_id) {
    auto common = TAVIK_TRY(repos::run_git(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
    std::error_code ec;
    // Resolving symbolic links gives one identity to a repository reached by several paths; the
    // path as git printed it serves when that fails.
    const fs::path real = fs::canonical(common, ec);
    const std::string path = ec ? common : lossy(real.native());
    std::string salted = repos.device_id();
    // The zero byte keeps the device id and the path apart: without it, "ab" with "c" and "a" with
    // "bc" would hash alike.
    salted += '\0';
    salted += path;
    base_id = "local:" + base::sha256_hex(salted);
  }
  // Git prints the folder's place below the top of the working tree with a closing slash, and
  // nothing at the top itself. For "apps/web/" the identity ends in ":apps/web", so two spaces in
  // one repository stay distinct.
  std::string prefix = TAVIK_TRY(repos::run_git(folder, {"rev-parse", "--show-prefix"}));
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty()) return *base_id;
  return *base_id + ":" + prefix;
}

}  // namespace

// Follows symbolic links, so a linked file is stamped by its target. Folders keep only existence
// and inode: files coming and going inside them would otherwise change the stamp each time.
FileStamp FileStamp::of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStamp stamp;
  stamp.exists = true;
  stamp.inode = st.st_ino;
  if (!S_ISDIR(st.st_mode)) {
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. A time before the
    // epoch stays 0, as the field is unsigned.
    if (st.st_mtim.tv_sec >= 0)
      stamp.modified = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                       static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  return stamp;
}

GitInputs GitInputs::read(const fs::path& folder) {
  GitInputs inputs;
  add_stamp(inputs, folder);
  std::error_code ec;
  // The walk upwards must follow the real parents, which differ from the written ones when the
  // folder is reached through a link.
  fs::path start = fs::canonical(folder, ec);
  if (ec) start = folder;
  add_stamp(inputs, "/etc/gitconfig");
  if (const char* home = std::getenv("HOME")) {
    add_stamp(inputs, fs::path(home) / ".gitconfig");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const fs::path config_base = xdg ? fs::path(xdg) : fs::path(home) / ".config";
    add_stamp(inputs, config_base / "git/config");
  }
  fs::path dir = start;
  for (;;) {
    // Levels without a ".git" are stamped too, so a repository created later in any folder above
    // changes the inputs. For "/a/b" the stamps cover "/a/b/.git", "/a/.git" and "/.git".
    add_stamp(inputs, dir / ".git");
    // A ".git" folder without HEAD is none (a sandbox leaves empty ones
    // behind as mount points): git looks past it, and so does this. Its
    // stamp stays, so a HEAD made in it later changes the inputs.
    if (inputs.stamps.back().second.exists &&
        !(fs::is_directory(dir / ".git", ec) && !fs::exists(dir / ".git" / "HEAD", ec)))
      break;
    // The root folder has no relative part, which ends the walk with `git` still false.
    if (!dir.has_relative_path() || dir.parent_path() == dir) return inputs;
    dir = dir.parent_path();
  }
  inputs.git = true;
  fs::path git_dir;
  if (fs::is_directory(dir / ".git", ec)) {
    git_dir = dir / ".git";
  } else {
    // In a linked working tree or a submodule ".git" is a file of the form "gitdir: <path>", where
    // a relative path counts from the folder holding it. The 7 below skips the prefix "gitdir:".
    const std::string text = decoded_trimmed(read_text(inputs, dir / ".git"));
    if (!text.starts_with("gitdir:")) return inputs;
    git_dir = joined(dir, proto::unicode::trim(std::string_view(text).substr(7)));
  }
  // A linked working tree has its own HEAD but shares configuration and refs with the main
  // repository, and "commondir" leads there. With "../.." in ".git/worktrees/w1" the shared folder
  // is ".git". Without the file both are the same folder.
  const auto common_text = read_text(inputs, git_dir / "commondir");
  const fs::path common = common_text ? joined(git_dir, decoded_trimmed(common_text)) : git_dir;
  const std::string head = decoded_trimmed(read_text(inputs, git_dir / "HEAD"));
  add_stamp(inputs, common / "config");
  add_stamp(inputs, git_dir / "config.worktree");
  add_stamp(inputs, common / "packed-refs");
  add_stamp(inputs, common / "shallow");
  // A commit on the current branch rewrites the ref file but not HEAD, so the ref needs its own
  // stamp. The 4 skips "ref:". A detached HEAD holds the commit itself, which the recorded text
  // already covers.
  if (head.starts_with("ref:")) add_stamp(inputs, joined(common, proto::unicode::trim(std::string_view(head).substr(4))));
  return inputs;
}

// A miss does not reserve the key: two probes may walk the same history at once and then insert
// the same root.
std::optional<std::string> RootCommitCache::find(const std::string& head) const {
  std::lock_guard lock(mutex_);
  auto it = roots_.find(head);
  if (it == roots_.end()) return std::nullopt;
  return it->second;
}

void RootCommitCache::insert(std::string head, std::string root) {
  std::lock_guard lock(mutex_);
  // Emptying the whole cache costs only repeated walks, since a commit's hash fixes its ancestry
  // and an entry can be computed again.
  if (roots_.size() >= kLimit) roots_.clear();
  roots_.insert_or_assign(std::move(head), std::move(root));
}

std::size_t RootCommitCache::size() const {
  std::lock_guard lock(mutex_);
  return roots_.size();
}

GitProbe probe_git(std::string_view space_id, const fs::path& folder, const Repos& repos, RootCommitCache& roots,
                   std::optional<bool> inputs_git) {
  GitProbe probe;
  auto inside = repos::run_git(folder, {"rev-parse", "--is-inside-work-tree"});
  // Git answers "false" rather than failing inside a ".git" folder or a bare repository; both
  // cases count as no working tree.
  if (!inside || *inside != "true") {
    // A folder git rejects although a ".git" was found is asked again at
    // every trigger.
    probe.conclusive = inputs_git.has_value() && !*inputs_git;
    return probe;
  }
  probe.git = true;
  if (auto id = repos::checkout_identity(repos.device_id(), folder)) {
    probe.checkout = std::move(id->id);
  } else {
    TAVIK_LOG_DEBUG(kTarget, "spaces: checkout identity failed", {"space", std::string(space_id)},
                    {"error", id.error().display()});
  }
  if (auto id = repository_identity(folder, repos, roots)) {
    probe.repository_id = std::move(*id);
  } else {
    TAVIK_LOG_DEBUG(kTarget, "spaces: repository identity failed", {"space", std::string(space_id)},
                    {"error", id.error().display()});
    // Replaces the default Absent, which would clear the stored identity on a mere failure.
    probe.repository_id = Undecided{};
  }
  // Asking the configuration first tells "no origin", which leaves the field absent, from a failed
  // read, which makes it undecided. The address itself comes from get-url, which applies git's URL
  // rewriting rules.
  auto configured = repos::run_git_optional(folder, {"config", "--get", "remote.origin.url"});
  std::optional<EngineError> origin_error;
  if (!configured) {
    origin_error = std::move(configured.error());
  } else if (*configured) {
    if (auto url = repos::run_git(folder, {"remote", "get-url", "origin"})) {
      if (auto github = repos::parse_github_remote(*url))
        probe.github_repo = github->first + "/" + github->second;
    } else {
      origin_error = std::move(url.error());
    }
  }
  if (origin_error) {
    TAVIK_LOG_DEBUG(kTarget, "spaces: origin read failed", {"space", std::string(space_id)},
                    {"error", origin_error->display()});
    probe.github_repo = Undecided{};
  }
  // Absent counts as an answer, so a repository without a GitHub origin can still be conclusive. A
  // missing checkout id or an undecided field forces another probe even if the inputs stay equal.
  probe.conclusive = probe.checkout && !std::holds_alternative<Undecided>(probe.repository_id) &&
                     !std::holds_alternative<Undecided>(probe.github_repo);
  return probe;
}

std::optional<GitRemote> parse_git_remote(std::string_view text) {
  text = proto::unicode::trim(text);
  if (text.empty()) return std::nullopt;
  // Steps by whole code points, so that white space outside ASCII is found too.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = proto::unicode::decode(text, i);
    if (proto::unicode::is_white_space(c.code)) return std::nullopt;
    i += c.size;
  }
  std::string_view host;
  std::string_view path;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const std::string scheme = proto::unicode::ascii_lower(text.substr(0, sep));
    if (scheme != "ssh" && scheme != "http" && scheme != "https") return std::nullopt;
    const std::string_view rest = text.substr(sep + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
    // The last "@" ends the user part and the first ":" after it starts the port, so "u@Host:22"
    // leaves "Host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    host = authority.substr(0, authority.find(':'));
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view before = text.substr(0, colon);
    // A slash before the colon marks a local path, such as "./a:b", and not a host.
    if (before.find('/') != std::string_view::npos) return std::nullopt;
    path = text.substr(colon + 1);
    if (path.starts_with('/')) return std::nullopt;
    host = before;
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  }
  if (host.empty()) return std::nullopt;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Exactly two parts are accepted: "acme/app" passes, while "app" and "group/sub/app" do not.
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = path.substr(0, slash);
  std::string_view name = path.substr(slash + 1);
  if (owner.empty() || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  // "app.git" becomes "app". A name that is only ".git" becomes empty and is refused by the next
  // check.
  if (name.size() > 3 && name.ends_with(".git")) name.remove_suffix(4);
  if (name.empty()) return std::nullopt;
  // Owner and name keep their case here; repository_identity lowers them itself when it needs to
  // compare.
  return GitRemote{proto::unicode::ascii_lower(host), std::string(owner), std::string(name)};
}

}  // namespace tavik::engine
