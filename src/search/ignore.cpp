/*
 * Turns ignore files into pattern lists and tells whether a path is ignored. for_folder finds the
 * repository, loads the rules files that apply and records where the walk starts inside it;
 * with_folder then adds one folder's files at a time on the way down. ignored puts the path in
 * terms of the rules' top and asks the layers in order of precedence, each file trying its
 * patterns from last to first through match_from. Answers travel as an optional bool: true
 * ignores, false re-includes, none passes the question on to the next file or layer. Parsed files
 * are immutable and shared between stacks, so copying a stack parses nothing again.
 */
#include "search/ignore.hpp"

#include "base/file.hpp"
#include "base/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <utility>

namespace tavik::search {
namespace fs = std::filesystem;
namespace {

// A "[...]" class at `p` (just past the "["); advances `p` past its "]".
// None when the class is not closed (the "[" is then literal).
std::optional<bool> match_class(std::string_view& p, char c) {
  std::size_t i = 0;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  // A "]" in first place is a member, not the end: "[]a]" matches "]" or "a".
  bool first = true;
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const auto end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        const auto name = p.substr(i + 2, end - i - 2);
        const auto u = static_cast<unsigned char>(c);
        if ((name == "alpha" && std::isalpha(u)) || (name == "digit" && std::isdigit(u)) ||
            (name == "alnum" && std::isalnum(u)) || (name == "space" && std::isspace(u)) ||
            (name == "upper" && std::isupper(u)) || (name == "lower" && std::islower(u)) ||
            (name == "punct" && std::ispunct(u)) || (name == "xdigit" && std::isxdigit(u)))
          matched = true;
        // A "[:name:]" group is stepped over whether or not it matched, so an unknown name adds
        // nothing to the class.
        i = end + 2;
        continue;
      }
    }
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    // A "-" just before the closing "]" is no range: "[a-]" matches "a" or "-".
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      char hi = p[i + 2];
      i += 2;
      if (hi == '\\' && i + 1 < p.size()) hi = p[++i];
      if (c >= lo && c <= hi) matched = true;
    } else if (c == lo) {
      matched = true;
    }
    ++i;
  }
  // `p` is still untouched here, as only a closed class advances it.
  if (i >= p.size()) return std::nullopt;
  p.remove_prefix(i + 1);
  return matched != negate;
}

// Compares one character per turn and calls itself only at stars, to try each place where the rest
// of the pattern could begin. `at_segment_start` says whether `t` begins a path component; only
// there can "**" span folders.
bool match_from(std::string_view p, std::string_view t, bool at_segment_start) {
  while (!p.empty()) {
    const char pc = p.front();
    if (pc == '*') {
      std::size_t stars = 0;
      while (stars < p.size() && p[stars] == '*') ++stars;
      std::string_view rest = p.substr(stars);
      // Elsewhere a run of stars acts as a single "*": "a**b" matches "axxb" but not "ax/b".
      const bool double_star = stars >= 2 && at_segment_start && (rest.empty() || rest.front() == '/');
      if (double_star) {
        if (rest.empty()) return true;
        // "**/": no folder or any number of them.
        rest.remove_prefix(1);
        for (std::string_view s = t;;) {
          if (match_from(rest, s, true)) return true;
          const auto slash = s.find('/');
          if (slash == std::string_view::npos) return false;
          s.remove_prefix(slash + 1);
        }
      }
      if (rest.empty()) return t.find('/') == std::string_view::npos;
      // `i` runs up to and including the end of `t` or the next "/", so the star may take nothing
      // or a whole component. Passing false is harmless: `rest` never begins with a star, and the
      // flag is set again once a character is consumed.
      for (std::size_t i = 0;; ++i) {
        if (match_from(rest, t.substr(i), false)) return true;
        if (i >= t.size() || t[i] == '/') return false;
      }
    }
    if (t.empty()) return false;
    const char tc = t.front();
    if (pc == '?') {
      if (tc == '/') return false;
      p.remove_prefix(1);
    } else if (pc == '[') {
      std::string_view after = p.substr(1);
      // A "/" is refused before the class is read, otherwise a negated class such as "[!a]" would
      // cross folders.
      auto in = tc == '/' ? std::optional<bool>(false) : match_class(after, tc);
      if (!in) {  // an unclosed "[" is an ordinary character
        if (tc != '[') return false;
        p.remove_prefix(1);
      } else {
        if (!*in) return false;
        p = after;
      }
    } else if (pc == '\\' && p.size() > 1) {
      if (p[1] != tc) return false;
      p.remove_prefix(2);
    } else {
      if (pc != tc) return false;
      p.remove_prefix(1);
    }
    at_segment_start = tc == '/';
    t.remove_prefix(1);
  }
  return t.empty();
}

// The backslash before a kept space stays in the text, where match_from reads it as an escape.
// With two spaces after the backslash, the second goes and the first stays.
std::string_view trim_trailing_spaces(std::string_view line) {
  while (!line.empty() && line.back() == ' ') {
    if (line.size() >= 2 && line[line.size() - 2] == '\\') break;  // an escaped space stays
    line.remove_suffix(1);
  }
  return line;
}

// The path relative to `base` (a folder relative to the same top), none when
// it lies elsewhere.
std::optional<std::string_view> below(std::string_view path, std::string_view base) {
  if (base.empty()) return path;
  // The "/" test keeps "srcs/a" from counting as below "src". The folder itself is not below
  // itself either, so its own rules never judge it.
  if (path.size() <= base.size() || !path.starts_with(base) || path[base.size()] != '/') return std::nullopt;
  return path.substr(base.size() + 1);
}

// A rules file (or a git folder's pointer) as a program in the folder may
// have laid it: only a regular file is read, and a FIFO or a device there is
// refused at once instead of waiting in its open. A link is followed to
// what it names, which is judged the same way.
std::optional<std::string> read_text(const fs::path& file) {
  auto text = base::read_regular_file(file, UINT64_MAX, base::LastLink::follow);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The repository that holds `folder`: its top and its git folder.
struct Repository {
  fs::path top;
  // May lie outside `top`, as for a worktree.
  fs::path git_dir;
};

// Climbs from `folder` until a ".git" qualifies. A relative path is climbed only as far as it is
// written out.
std::optional<Repository> repository_of(const fs::path& folder) {
  for (fs::path at = folder;; at = at.parent_path()) {
    // Takes the errors of the checks below, so an unreadable folder counts as holding no
    // repository instead of throwing.
    std::error_code ec;
    const fs::path dot_git = at / ".git";
    if (fs::is_directory(dot_git, ec)) {
      // A folder without HEAD is no git folder (a sandbox leaves empty ones
      // behind as mount points): git looks past it, and so do the rules.
      if (fs::exists(dot_git / "HEAD", ec)) return Repository{at, dot_git};
    } else if (fs::is_regular_file(dot_git, ec)) {
      // A worktree's or submodule's ".git" file names its git folder.
      if (auto text = read_text(dot_git); text && text->starts_with("gitdir:")) {
        std::string dir = text->substr(7);
        while (!dir.empty() && (dir.front() == ' ')) dir.erase(0, 1);
        while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r' || dir.back() == ' ')) dir.pop_back();
        fs::path git_dir = dir;
        // A relative name is meant from the folder holding the ".git" file, not from the process's
        // current folder.
        if (git_dir.is_relative()) git_dir = at / git_dir;
        return Repository{at, git_dir};
      }
      // Without a "gitdir:" line the file still marks the repository's top, which bounds the
      // search for rules.
      return Repository{at, dot_git};
    }
    if (!at.has_relative_path()) return std::nullopt;
  }
}

// A worktree's exclude file lives in the common git folder.
fs::path exclude_file(const fs::path& git_dir) {
  if (auto common = read_text(git_dir / "commondir")) {
    std::string dir = *common;
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
    fs::path base = dir;
    // With git folder "/r/.git/worktrees/w" and "../.." in commondir, the result names
    // "/r/.git/info/exclude".
    if (base.is_relative()) base = git_dir / base;
    return base / "info" / "exclude";
  }
  return git_dir / "info" / "exclude";
}

// Null for a file that is missing, unreadable or without patterns, so a layer list holds no null
// and match_layers can dereference freely.
std::shared_ptr<const IgnoreFile> load(const fs::path& file, std::string base) {
  auto read = IgnoreFile::read(file, std::move(base));
  if (!read || read->empty()) return nullptr;
  return std::make_shared<const IgnoreFile>(std::move(*read));
}

// The lists run from outermost to deepest, so going backwards lets the deepest file with an answer
// win. The test asks whether there is an answer, not whether it is true: a re-include also ends
// the search.
std::optional<bool> match_layers(const std::vector<std::shared_ptr<const IgnoreFile>>& layers, std::string_view path,
                                 bool is_dir) {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    if (auto m = (*it)->match(path, is_dir)) return m;
  }
  return std::nullopt;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) { return match_from(pattern, text, true); }

// The order of the steps matters. "!/build/" loses its "!" and then its last "/", is found
// anchored by the "/" left in front, and ends as the glob "build", negated, for folders only.
IgnoreFile IgnoreFile::parse(std::string_view text, std::string base) {
  IgnoreFile file;
  file.base_ = std::move(base);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Goes before the space trimming, which would otherwise stop at the "\r" and keep the spaces
    // before it.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_trailing_spaces(line);
    if (line.empty() || line.front() == '#') continue;
    Pattern p;
    if (line.front() == '!') {
      p.negated = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // Asked after the trailing "/" is gone, so "build/" matches at any depth, and before the
    // leading one goes, so "/build" stays anchored.
    p.anchored = line.find('/') != std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    // Lines such as "//" have nothing left by now; an empty glob is never stored.
    if (line.empty()) continue;
    p.glob = std::string(line);
    file.patterns_.push_back(std::move(p));
  }
  return file;
}

std::optional<IgnoreFile> IgnoreFile::read(const fs::path& file, std::string base) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  return parse(*text, std::move(base));
}

// Judges this path alone, not the folders above it: "build/" ignores the folder "build" but not
// "build/a.o". A caller must therefore ask about each folder on the way down and not enter an
// ignored one.
std::optional<bool> IgnoreFile::match(std::string_view relative, bool is_dir) const {
  auto inside = below(relative, base_);
  if (!inside) return std::nullopt;
  const auto slash = inside->rfind('/');
  const std::string_view name = slash == std::string_view::npos ? *inside : inside->substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    // An unanchored glob holds no "/", so the last component is all it needs to see: "*.o" finds
    // "src/lib/a.o" by "a.o".
    if (wildmatch(it->glob, it->anchored ? *inside : name)) return !it->negated;
  }
  return std::nullopt;
}

IgnoreStack IgnoreStack::for_folder(const fs::path& top, bool read_parents) {
  IgnoreStack stack;
  stack.active_ = true;
  auto repo = repository_of(top);
  std::vector<fs::path> chain;  // from the rules' top down to `top`
  fs::path rules_top = top;
  if (repo) {
    stack.in_repository_ = true;
    rules_top = repo->top;
    // repository_of climbed by the same parent_path steps, so this loop meets the repository's
    // top. Inserting in front leaves the outermost folder first, as match_layers expects.
    for (fs::path at = top;; at = at.parent_path()) {
      chain.insert(chain.begin(), at);
      if (at == repo->top || !at.has_relative_path()) break;
    }
  } else {
    chain.push_back(top);
  }
  const auto rel_top = top.lexically_relative(rules_top).generic_string();
  // For top "/repo/src" in repository "/repo" this is "src/"; added to "lib/a.o" it gives
  // "src/lib/a.o", the form the files' bases use.
  stack.prefix_ = rel_top == "." || rel_top.empty() ? "" : rel_top + "/";
  // Keeps only `top` itself, the last of the chain. The prefix stays, as the exclude and global
  // patterns are still anchored at the repository's top.
  if (!read_parents && chain.size() > 1) chain.erase(chain.begin(), chain.end() - 1);
  for (const fs::path& folder : chain) {
    std::string base = folder.lexically_relative(rules_top).generic_string();
    if (base == ".") base.clear();
    if (auto f = load(folder / ".ignore", base)) stack.layers_.dot_ignore.push_back(std::move(f));
    if (repo) {
      if (auto f = load(folder / ".gitignore", base)) stack.layers_.git_ignore.push_back(std::move(f));
    }
  }
  if (repo) {
    stack.layers_.exclude = load(exclude_file(repo->git_dir), "");
    if (auto global = global_excludes_file()) stack.layers_.global = load(*global, "");
  }
  return stack;
}

// Leaves this stack unchanged, so a walk can derive one for each sibling folder without their
// rules mixing. Adding at the end keeps the deepest file last.
IgnoreStack IgnoreStack::with_folder(const fs::path& folder, const std::string& relative) const {
  IgnoreStack next = *this;
  if (!active_) return next;
  const std::string base = prefix_ + relative;
  if (auto f = load(folder / ".ignore", base)) next.layers_.dot_ignore.push_back(std::move(f));
  if (in_repository_) {
    if (auto f = load(folder / ".gitignore", base)) next.layers_.git_ignore.push_back(std::move(f));
  }
  return next;
}

bool IgnoreStack::ignored(std::string_view relative, bool is_dir) const {
  if (!active_) return false;
  const std::string path = prefix_ + std::string(relative);
  // An engaged false returns here too: "!a.log" in an ".ignore" file overrides "a.log" in any
  // ".gitignore", even a deeper one.
  if (auto m = match_layers(layers_.dot_ignore, path, is_dir)) return *m;
  if (auto m = match_layers(layers_.git_ignore, path, is_dir)) return *m;
  if (layers_.exclude) {
    if (auto m = layers_.exclude->match(path, is_dir)) return *m;
  }
  if (layers_.global) {
    if (auto m = layers_.global->match(path, is_dir)) return *m;
  }
  return false;
}

// Returns a path without checking that it exists; load turns a missing file into no layer.
std::optional<fs::path> global_excludes_file() {
  const char* home = std::getenv("HOME");
  if (home && *home) {
    if (auto config = read_text(fs::path(home) / ".gitconfig")) {
      // The [core] section's excludesFile, in any letter case.
      std::istringstream lines(*config);
      std::string line;
      bool in_core = false;
      while (std::getline(lines, line)) {
        std::string_view l = line;
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (l.starts_with('[')) {
          // For "[core]" the "]" is at 5, so four characters from 1 give "core". A section with a
          // subsection name does not compare equal and is passed over.
          const std::string section = base::ascii_lower(l.substr(1, l.find(']') - 1));
          in_core = section == "core";
          continue;
        }
        if (!in_core) continue;
        const auto eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = base::ascii_lower(base::trim_ascii_space(l.substr(0, eq)));
        if (key != "excludesfile") continue;
        std::string value(base::trim_ascii_space(l.substr(eq + 1)));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.starts_with("~/")) return fs::path(home) / value.substr(2);
        // The first non-empty value ends the search; an empty one lets it go on to later lines and
        // then to the default places.
        if (!value.empty()) return fs::path(value);
      }
    }
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / "git" / "ignore";
  if (home && *home) return fs::path(home) / ".config" / "git" / "ignore";
  return std::nullopt;
}

}  // namespace tavik::search
